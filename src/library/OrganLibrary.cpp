/*
 * Looks up the records voices play from: the sample nearest a note, the fixed-order list of played
 * records, and the record in the same place in another library.
 */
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

    // lo is 0 when the first sample is not below note, or when the bank holds one sample.
    if (lo == 0)
        return &bank[0];
    const auto& below = bank[lo - 1];
    const auto& at = bank[lo];
    // Ties go to below: with roots 36 and 48, note 42 is 6 from each, so 36 is returned.
    return std::abs (below.rootNote - note) <= std::abs (at.rootNote - note) ? &below : &at;
}

namespace
{
// One body serves both overloads. The pointers lead into the library's vectors and last only while
// those vectors are neither resized nor freed.
template <typename Library, typename Pointer>
std::vector<Pointer> listPlayed (Library& library)
{
    std::vector<Pointer> records;
    for (auto& bank : library.banks)
        for (auto& s : bank)
            records.push_back (&s);
    for (auto& set : library.percussion)
        for (auto& s : set)
            records.push_back (&s);
    if (library.hasClick)
        records.push_back (&library.click);
    return records;
}
} // namespace

std::vector<OrganSample*> playedSamples (OrganLibrary& library)
{
    return listPlayed<OrganLibrary, OrganSample*> (library);
}

std::vector<const OrganSample*> playedSamples (const OrganLibrary& library)
{
    return listPlayed<const OrganLibrary, const OrganSample*> (library);
}

const OrganSample* counterpartOf (const OrganLibrary& from, const OrganLibrary& to, const OrganSample* sample)
{
    if (sample == nullptr)
        return nullptr;
    // The click lies in no vector, so it is matched by address first.
    if (sample == &from.click)
        return to.hasClick ? &to.click : nullptr;
    auto inside = [sample] (const std::vector<OrganSample>& records, const std::vector<OrganSample>& others) -> const OrganSample*
    {
        // The address range tells whether sample lies in this vector. Its index then picks the
        // same place in to's vector, or null when that vector is shorter.
        if (records.empty() || sample < records.data() || sample >= records.data() + records.size())
            return nullptr;
        const auto index = (size_t) (sample - records.data());
        return index < others.size() ? &others[index] : nullptr;
    };
    for (size_t b = 0; b < from.banks.size(); ++b)
        if (auto* found = inside (from.banks[b], to.banks[b]))
            return found;
    for (size_t k = 0; k < from.percussion.size(); ++k)
        if (auto* found = inside (from.percussion[k], to.percussion[k]))
            return found;
    return nullptr;
}
