// Counts heap allocations made on the calling thread while a guard is alive.
// The test binary replaces every global operator new/delete form, malloc/calloc/realloc and the
// aligned allocators (memalign, posix_memalign, aligned_alloc, valloc, pvalloc).
#pragma once
#include <cstddef>

struct AllocationCounter
{
    // Counts allocations on this thread from construction until destruction.
    AllocationCounter();
    ~AllocationCounter();
    size_t count() const;

private:
    size_t start;
    bool wasCounting;
};
