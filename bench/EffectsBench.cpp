// Cost of the output stage at 48 kHz, as a share of one core (realtime_share: 0.05 = 5 %).
// The reverb is measured with partitions of the block size, of several fixed near partition
// sizes, and with the response split between the near and the far level at several points,
// to choose the partitioning.
#include "sound/EffectsChain.h"
#include <benchmark/benchmark.h>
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

// args: block size, near partition (0 = the block size), split (0 = near level only)
void BM_Reverb (benchmark::State& state)
{
    const int block = (int) state.range (0);
    Reverb reverb ((int) state.range (1), (int) state.range (2));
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
    ->ArgsProduct ({ { 64, 256 }, { 0, 512, 1024 }, { 0 } })
    ->ArgsProduct ({ { 64, 256 }, { 512 }, { 2048, 4096, 8192 } })
    ->Unit (benchmark::kMicrosecond);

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
