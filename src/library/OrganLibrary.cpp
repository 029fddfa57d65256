#include "library/OrganLibrary.h"
#include <cstdlib>

const OrganSample* findNearest (const std::vector<OrganSample>& bank, int note)
{
    if (bank.empty())
        return nullptr;

    // Lower bound over the whole bank; when every sample lies below, it ends on the last.
    size_t lo = 0, hi = bank.size() - 1;
    while (lo < hi)
    {
        const size_t mid = (lo + hi) / 2;
        if (bank[mid].rootNote < note)
            lo = mid + 1;
        else
            hi = mid;
    }

    if (lo == 0)
        return &bank[0];
    const auto& below = bank[lo - 1];
    const auto& at = bank[lo];
    return std::abs (below.rootNote - note) <= std::abs (at.rootNote - note) ? &below : &at;
}
