#include "support/AllocationCounter.h"
#include <cstdlib>
#include "support/Sanitized.h"
#include <new>

#if ORGAN_TEST_SANITIZED
// A sanitizer owns malloc and operator new: replacing them would hide every heap fault from
// it and hand its pointers to glibc's free. Count through its allocation hooks instead, which
// see every malloc, calloc, realloc and new, and every free and delete.
#include <sanitizer/allocator_interface.h>

namespace
{
thread_local bool counting = false;
thread_local size_t allocations = 0;

void onAllocate (const volatile void*, size_t)
{
    if (counting)
        ++allocations;
}

void onFree (const volatile void* p)
{
    if (counting && p != nullptr)
        ++allocations;
}

[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (onAllocate, onFree);
} // namespace

AllocationCounter::AllocationCounter() : start (allocations), wasCounting (counting) { counting = true; }
AllocationCounter::~AllocationCounter() { counting = wasCounting; }
size_t AllocationCounter::count() const { return allocations - start; }

#else

extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void* __libc_memalign (size_t, size_t);
extern "C" void __libc_free (void*);

namespace
{
thread_local bool counting = false;
thread_local size_t allocations = 0;

inline void note() noexcept
{
    if (counting)
        ++allocations;
}

// A release is a heap operation too: glibc's free takes the arena lock like malloc does, and
// dropping the last reference to a large object on the audio thread frees it there.
inline void release (void* p) noexcept
{
    if (counting && p != nullptr)
        ++allocations;
    __libc_free (p);
}

void* allocate (size_t size)
{
    note();
    if (void* p = __libc_malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (size_t size, std::align_val_t alignment)
{
    note();
    if (void* p = __libc_memalign ((size_t) alignment, size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

AllocationCounter::AllocationCounter() : start (allocations), wasCounting (counting) { counting = true; }
AllocationCounter::~AllocationCounter() { counting = wasCounting; }
size_t AllocationCounter::count() const { return allocations - start; }

extern "C"
{
void* malloc (size_t size) { note(); return __libc_malloc (size); }
void* calloc (size_t n, size_t size) { note(); return __libc_calloc (n, size); }
void* realloc (void* p, size_t size) { note(); return __libc_realloc (p, size); }
void free (void* p) { release (p); }

// Aligned allocations are allocations too: libraries that keep SIMD buffers (FFT libraries
// among them) ask for memory this way, and a counter blind to it would pass them unseen.
void* memalign (size_t alignment, size_t size) { note(); return __libc_memalign (alignment, size); }
void* aligned_alloc (size_t alignment, size_t size) { note(); return __libc_memalign (alignment, size); }
void* valloc (size_t size) { note(); return __libc_memalign (4096, size); }
void* pvalloc (size_t size) { note(); return __libc_memalign (4096, (size + 4095) & ~(size_t) 4095); }
int posix_memalign (void** out, size_t alignment, size_t size)
{
    note();
    if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
        return 22; // EINVAL
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr && size != 0)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
}

void* operator new (size_t size) { return allocate (size); }
void* operator new[] (size_t size) { return allocate (size); }
void* operator new (size_t size, const std::nothrow_t&) noexcept { note(); return __libc_malloc (size == 0 ? 1 : size); }
void* operator new[] (size_t size, const std::nothrow_t&) noexcept { note(); return __libc_malloc (size == 0 ? 1 : size); }
void* operator new (size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new (size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { note(); return __libc_memalign ((size_t) a, size == 0 ? 1 : size); }
void* operator new[] (size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { note(); return __libc_memalign ((size_t) a, size == 0 ? 1 : size); }
void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, size_t) noexcept { release (p); }
void operator delete[] (void* p, size_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, size_t, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { release (p); }

#endif
