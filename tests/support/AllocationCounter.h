// Counts heap allocations made on the calling thread while a guard is alive.
// The test binary replaces every global operator new/delete form and malloc/calloc/realloc.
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
