// Counts heap operations made on the calling thread while a guard is alive: allocations and
// releases alike, since either one on the audio thread may take the allocator's lock.
// The test binary replaces every global operator new/delete form, malloc/calloc/realloc/free and
// the aligned allocators (memalign, posix_memalign, aligned_alloc, valloc, pvalloc).
#pragma once
#include <cstddef>

struct AllocationCounter
{
    // Counts allocations and releases (of a non-null pointer) on this thread from construction
    // until destruction.
    AllocationCounter();
    ~AllocationCounter();
    size_t count() const;

private:
    size_t start;
    bool wasCounting;
};
