// Cost of the output stage at 48 kHz, as a share of one core (realtime_share: 0.05 = 5 %).
// The reverb is measured with partitions of the block size, of several fixed near partition
// sizes, and with the response split between the near and the far level at several points,
// to choose the partitioning.
#include "sound/EffectsChain.h"
#include <benchmark/benchmark.h>
#include <algorithm>
#include <ctime>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

std::vector<float> noise (int n, int seed)
{
    juce::Random random (seed);
    std::vector<float> v ((size_t) n);
    for (auto& x : v)
        x = random.nextFloat() * 0.6f - 0.3f;
    return v;
}

void shareCounter (benchmark::State& state, int block)
{
    // Rate of blocks inverted: seconds of work per second of audio.
    state.counters["realtime_share"] = benchmark::Counter ((double) block / rate,
                                                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// args: block size, near partition (0 = the block size), split (0 = near level only), whether
// a shorter block takes the near level with the partition as a middle level
void BM_Reverb (benchmark::State& state)
{
    const int block = (int) state.range (0);
    Reverb reverb ((int) state.range (1), (int) state.range (2), state.range (3) != 0);
    reverb.prepare (rate, block);
    auto left = noise (block, 1), right = noise (block, 2);
    reverb.setAmount (1.0f, block);
    for (auto _ : state)
    {
        reverb.process (left.data(), right.data(), block);
        benchmark::DoNotOptimize (left.data());
    }
    shareCounter (state, block);
}
BENCHMARK (BM_Reverb)
    ->ArgsProduct ({ { 64, 256 }, { 0, 512, 1024 }, { 0 }, { 0 } })
    ->ArgsProduct ({ { 64, 256 }, { 512 }, { 2048, 4096, 8192 }, { 0, 1 } })
    ->Unit (benchmark::kMicrosecond);

double threadSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

// The reverb at its default partitioning over 20 s of audio, each block timed on its own (CPU
// time of this thread, so another process's preemption does not count): a block that carries
// work belonging to many blocks shows in worst_us and p999_us however small the mean is.
// One iteration is the whole run. args: rate, block size, whether the near partitions follow
// a block shorter than the head (the default) or stay at the head's size.
void BM_ReverbWorstBlock (benchmark::State& state)
{
    const double sampleRate = (double) state.range (0);
    const int block = (int) state.range (1);
    const int blocks = (int) (20.0 * sampleRate / block);
    Reverb reverb (Reverb::defaultHeadSize, Reverb::defaultSplit, state.range (2) != 0);
    reverb.prepare (sampleRate, block);
    auto left = noise (block, 1), right = noise (block, 2);
    reverb.setAmount (1.0f, block);
    std::vector<double> times ((size_t) blocks);
    for (auto _ : state)
    {
        for (auto& t : times)
        {
            const double start = threadSeconds();
            reverb.process (left.data(), right.data(), block);
            t = threadSeconds() - start;
            benchmark::DoNotOptimize (left.data());
        }
    }
    std::sort (times.begin(), times.end());
    auto at = [&times] (double q) { return times[std::min (times.size() - 1, (size_t) (q * (double) times.size()))] * 1e6; };
    state.counters["median_us"] = at (0.5);
    state.counters["p99_us"] = at (0.99);
    state.counters["p999_us"] = at (0.999);
    state.counters["worst_us"] = times.back() * 1e6;
    state.counters["period_us"] = (double) block / sampleRate * 1e6;
}
BENCHMARK (BM_ReverbWorstBlock)
    ->ArgNames ({ "rate", "block", "follow" })
    ->ArgsProduct ({ { 48000 }, { 64, 256 }, { 0, 1 } })->ArgsProduct ({ { 96000 }, { 128 }, { 0, 1 } })
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond);

void BM_EffectsChainEveryEffectOn (benchmark::State& state)
{
    const int block = (int) state.range (0);
    EffectsChain chain;
    chain.prepare (rate, block);
    const auto organ = noise (block, 3), percussion = noise (block, 4);
    std::vector<float> left ((size_t) block), right ((size_t) block);
    EffectControls c;
    c.drive = 1.0f;
    c.chorus = 1.0f;
    c.rev = 1.0f;
    c.rotary = RotorSpeed::fast;
    c.eqLow = 3.0f;
    for (auto _ : state)
    {
        chain.process (organ.data(), percussion.data(), left.data(), right.data(), block, c);
        benchmark::DoNotOptimize (left.data());
    }
    shareCounter (state, block);
}
BENCHMARK (BM_EffectsChainEveryEffectOn)->Arg (64)->Arg (256)->Unit (benchmark::kMicrosecond);
} // namespace

namespace
{
// The rotary speaker alone (crossover, horn and drum units, Stop crossfade), fast rotor, one
// sample at a time (path:0, the baseline) and over the block as the chain runs it (path:1).
void BM_RotarySpeakerFast (benchmark::State& state)
{
    const int block = (int) state.range (0);
    const bool wholeBlock = state.range (1) != 0;
    RotarySpeaker rotary;
    rotary.prepare (rate);
    const auto input = noise (block, 5);
    std::vector<float> left ((size_t) block), right ((size_t) block);
    for (auto _ : state)
    {
        rotary.setControls (RotorSpeed::fast, 48.0f, 400.0f, 0.7f, block);
        if (wholeBlock)
            rotary.process (input.data(), left.data(), right.data(), block);
        else
            for (int i = 0; i < block; ++i)
                rotary.process (input[(size_t) i], left[(size_t) i], right[(size_t) i]);
        benchmark::DoNotOptimize (left.data());
    }
    shareCounter (state, block);
}
BENCHMARK (BM_RotarySpeakerFast)->ArgNames ({ "block", "path" })->ArgsProduct ({ { 256 }, { 0, 1 } })->Unit (benchmark::kMicrosecond);
} // namespace
