// ORGAN_TEST_SANITIZED is 1 in a build under AddressSanitizer or ThreadSanitizer (gcc spells
// the check one way, clang the other), 0 otherwise.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define ORGAN_TEST_SANITIZED 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  #define ORGAN_TEST_SANITIZED 1
 #endif
#endif
#ifndef ORGAN_TEST_SANITIZED
 #define ORGAN_TEST_SANITIZED 0
#endif
