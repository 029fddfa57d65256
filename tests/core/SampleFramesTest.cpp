#include "library/OrganSample.h"
#include "support/Sanitized.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
// Resident memory of this process in MB.
double residentMb()
{
    long size = 0, resident = 0;
    if (FILE* statm = std::fopen ("/proc/self/statm", "r"))
    {
        if (std::fscanf (statm, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        std::fclose (statm);
    }
    return (double) resident * (double) ::sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

// "AnonHugePages:" of this process in MB, or -1 where the system does not say.
double largePagesMb()
{
    double mb = -1.0;
    if (FILE* rollup = std::fopen ("/proc/self/smaps_rollup", "r"))
    {
        char line[256];
        long kb = 0;
        while (std::fgets (line, sizeof line, rollup) != nullptr)
            if (std::sscanf (line, "AnonHugePages: %ld kB", &kb) == 1)
                mb = (double) kb / 1024.0;
        std::fclose (rollup);
    }
    return mb;
}
} // namespace

// Recordings share regions of pages: each one's frames must start at zero, on a cache line,
// apart from every other's, and the pages must go back once the recordings are let go.
TEST (SampleFrames, RecordingsAreZeroedApartAndTheirPagesGivenBack)
{
    // A set's usual recordings (about 330 KB), tiny ones and ones larger than a region.
    std::vector<size_t> sizes;
    for (int i = 0; i < 200; ++i)
        sizes.push_back (i % 40 == 7 ? 2'500'000 : i % 10 == 3 ? 11 : 165'000 + (size_t) i);
    size_t bytes = 0;
    for (const size_t n : sizes)
        bytes += n * sizeof (int16_t);

    const double before = residentMb();
    std::vector<SampleFrames> recordings (sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        recordings[i].assign (sizes[i], 0);
        const int16_t* frames = std::as_const (recordings[i]).data();
        ASSERT_EQ (reinterpret_cast<uintptr_t> (frames) % 64, 0u) << i;
        ASSERT_EQ (frames[0], 0) << i;
        ASSERT_EQ (frames[sizes[i] - 1], 0) << i;
        // Written whole, as a decoder does: a recording laid over another would overwrite it.
        std::fill (recordings[i].begin(), recordings[i].end(), (int16_t) (i + 1));
    }
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        const SampleFrames& r = recordings[i];
        ASSERT_EQ (r.size(), sizes[i]);
        EXPECT_EQ (r[0], (int16_t) (i + 1)) << i;
        EXPECT_EQ (r[sizes[i] - 1], (int16_t) (i + 1)) << i;
    }
    const double filled = residentMb(), large = largePagesMb();
    std::printf ("[ figures  ] %.1f MB of frames: resident %.1f -> %.1f MB, %.1f MB of it in large pages\n",
                 (double) bytes / 1048576.0, before, filled, large);
    EXPECT_GE (filled - before, 0.9 * (double) bytes / 1048576.0);

    recordings.clear();
    // All goes back to the system but the region still being carved from (8 MB at most) and,
    // under the address sanitizer, the shadow it wrote for the mapped regions (an eighth).
    const double shadowMb = ORGAN_TEST_ADDRESS_SANITIZED ? (double) bytes / 8.0 / 1048576.0 + 2.0 : 0.0;
    EXPECT_LE (residentMb(), before + 12.0 + shadowMb);
}
