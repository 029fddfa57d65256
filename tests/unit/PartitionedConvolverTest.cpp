// The reverb's partitioned convolver against a direct time-domain convolution, over short
// responses that still span several partitions of both levels, fed in pieces of many sizes.
#include "sound/PartitionedConvolver.h"
#include "support/AllocationCounter.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

namespace
{
using Stereo = std::vector<float>[2];

void fillNoise (std::vector<float>& v, int n, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    v.resize ((size_t) n);
    for (auto& x : v)
        x = u (random);
}

// y[n] = sum_k h[k] x[n - k], in double.
std::vector<double> direct (const std::vector<float>& h, const std::vector<float>& x)
{
    std::vector<double> y (x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n)
        for (size_t k = 0; k < h.size() && k <= n; ++k)
            y[n] += (double) h[k] * (double) x[n - k];
    return y;
}

// Largest difference from the direct convolution, relative to the reference's peak.
double worstErrorDb (const Stereo& h, const Stereo& x, const Stereo& y)
{
    double worst = 0.0, peak = 0.0;
    for (int c = 0; c < 2; ++c)
    {
        const auto reference = direct (h[c], x[c]);
        for (size_t n = 0; n < reference.size(); ++n)
        {
            worst = std::max (worst, std::abs (reference[n] - (double) y[c][n]));
            peak = std::max (peak, std::abs (reference[n]));
        }
    }
    return 20.0 * std::log10 (std::max (worst, 1e-30) / peak);
}

void run (PartitionedConvolver& convolver, Stereo& y, int piece)
{
    const int total = (int) y[0].size();
    for (int start = 0; start < total; start += piece)
        convolver.process (y[0].data() + start, y[1].data() + start, std::min (piece, total - start));
}
} // namespace

// Each channel with its own response, no delay, no seam between partitions or levels,
// whatever the pieces the input comes in (shorter than, across and longer than both
// partition sizes, and sizes that are no power of two).
TEST (PartitionedConvolver, MatchesDirectConvolutionAtAnyPieceSize)
{
    struct Case { const char* name; int length, partition, split, mid, nearExpected, midExpected, farExpected; };
    const Case cases[] = {
        { "two levels, far part several partitions long", 3000, 64, 256, 0, 64, 0, 256 },
        { "two levels, last partitions partly filled", 2049, 100, 1024, 0, 128, 0, 1024 },
        { "near level only (no split)", 700, 256, 0, 0, 256, 0, 0 },
        { "response shorter than the split", 300, 512, 1024, 0, 512, 0, 0 },
        { "partition larger than the split is cut to it", 1500, 2048, 256, 0, 256, 0, 256 },
        { "three levels", 5000, 32, 512, 128, 32, 128, 512 },
        { "three levels, far part partly filled", 2100, 16, 512, 64, 16, 64, 512 },
        { "middle level, response ends before the far one", 900, 32, 1024, 128, 32, 128, 0 },
        { "middle level no longer than the near one is left out", 3000, 128, 512, 128, 128, 0, 512 },
    };
    unsigned seed = 1;
    for (const auto& c : cases)
    {
        Stereo h;
        fillNoise (h[0], c.length, seed++);
        fillNoise (h[1], c.length, seed++);
        const float* response[] = { h[0].data(), h[1].data() };
        PartitionedConvolver convolver;
        convolver.prepare (response, c.length, c.partition, c.split, c.mid);
        EXPECT_EQ (convolver.nearPartitionSize(), c.nearExpected) << c.name;
        EXPECT_EQ (convolver.midPartitionSize(), c.midExpected) << c.name;
        EXPECT_EQ (convolver.farPartitionSize(), c.farExpected) << c.name;

        for (int piece : { 1, 37, 64, 256, 1000, 5000 })
        {
            SCOPED_TRACE (std::string (c.name) + ", pieces of " + std::to_string (piece));
            const int total = c.length + 2 * std::max ({ c.split, c.partition, c.mid }) + 1500;
            Stereo x, y;
            fillNoise (x[0], total, seed++);
            fillNoise (x[1], total, seed++);
            y[0] = x[0];
            y[1] = x[1];
            convolver.reset();
            run (convolver, y, piece);
            // Float FFTs give about -130 dB here; a misplaced or missing partition is
            // at the level of the signal.
            EXPECT_LT (worstErrorDb (h, x, y), -100.0);
        }
    }
}

// After reset the convolver has forgotten all earlier input, and runs without touching the
// heap (the allocation counter also sees the aligned allocators FFT libraries use).
TEST (PartitionedConvolver, ResetForgetsTheInputAndProcessingNeverAllocates)
{
    Stereo h;
    fillNoise (h[0], 5000, 11);
    fillNoise (h[1], 5000, 12);
    const float* response[] = { h[0].data(), h[1].data() };
    PartitionedConvolver convolver;
    convolver.prepare (response, 5000, 512, 1024);

    Stereo x, y;
    fillNoise (x[0], 9000, 13);
    fillNoise (x[1], 9000, 14);
    Stereo before = { x[0], x[1] };
    run (convolver, before, 300); // leaves every delay line and position mid-block

    y[0] = x[0];
    y[1] = x[1];
    convolver.reset();
    size_t allocations = 0;
    {
        AllocationCounter counter;
        run (convolver, y, 256);
        allocations = counter.count();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_LT (worstErrorDb (h, x, y), -100.0);
}

// No call carries work that belongs to many: at a reverb's size (2.4 s at 48 kHz, far
// partitions of 4096) fed in blocks of 64, the slowest position within the far partition's
// period costs little more than a typical one. Each position's cost is its cheapest over
// many periods (CPU time of this thread), which leaves out interrupts and other processes;
// work done all at once at one position would cost tens of times the median there.
TEST (PartitionedConvolver, EveryBlockCarriesAboutItsShareOfTheWork)
{
    const int length = 115200, block = 64, far = 4096, phases = far / block, periods = 12;
    Stereo h;
    fillNoise (h[0], length, 31);
    fillNoise (h[1], length, 32);
    const float* response[] = { h[0].data(), h[1].data() };
    PartitionedConvolver convolver;
    convolver.prepare (response, length, 512, far);

    auto threadSeconds = []
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
    };
    Stereo x;
    fillNoise (x[0], block, 33);
    fillNoise (x[1], block, 34);
    std::vector<double> cheapest ((size_t) phases, 1e9);
    for (int period = 0; period < periods; ++period)
        for (int phase = 0; phase < phases; ++phase)
        {
            const double start = threadSeconds();
            convolver.process (x[0].data(), x[1].data(), block);
            const double spent = threadSeconds() - start;
            if (period >= 2) // the first periods fill the history and warm the caches
                cheapest[(size_t) phase] = std::min (cheapest[(size_t) phase], spent);
        }

    auto sorted = cheapest;
    std::sort (sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2], slowest = sorted.back();
    std::printf ("[ figures  ] median %.1f us, slowest %.1f us\n", median * 1e6, slowest * 1e6);
    EXPECT_LT (slowest, 4.0 * median) << "median " << median * 1e6 << " us, slowest " << slowest * 1e6 << " us";
}
