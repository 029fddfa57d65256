// The library cache's test friend: sets the figures its loader publishes, so a progress
// display can be tested without a race against a real build, and looks at its queue.
#pragma once
#include "library/LibraryCache.h"

struct LibraryCacheTestAccess
{
    static void publishLoad (LibraryCache& cache, bool loading, int32_t done, int32_t total)
    {
        cache.progress.total = total;
        cache.progress.done = done;
        cache.loading = loading;
    }

    static bool hasPendingLoads (LibraryCache& cache)
    {
        const juce::ScopedLock sl (cache.lock);
        return ! cache.pending.empty();
    }
};
