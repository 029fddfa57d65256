// ORGAN_TEST_SANITIZED is 1 in a build under AddressSanitizer or ThreadSanitizer (gcc spells
// the check one way, clang the other), 0 otherwise; ORGAN_TEST_ADDRESS_SANITIZED is 1 under
// AddressSanitizer alone.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
 #define ORGAN_TEST_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer)
  #define ORGAN_TEST_ADDRESS_SANITIZED 1
 #endif
#endif
#ifndef ORGAN_TEST_ADDRESS_SANITIZED
 #define ORGAN_TEST_ADDRESS_SANITIZED 0
#endif

#if ORGAN_TEST_ADDRESS_SANITIZED || defined(__SANITIZE_THREAD__)
 #define ORGAN_TEST_SANITIZED 1
#elif defined(__has_feature)
 #if __has_feature(thread_sanitizer)
  #define ORGAN_TEST_SANITIZED 1
 #endif
#endif
#ifndef ORGAN_TEST_SANITIZED
 #define ORGAN_TEST_SANITIZED 0
#endif
