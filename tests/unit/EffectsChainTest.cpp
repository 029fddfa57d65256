// The whole output stage: routing of the two buses, tone, expression, reverb tail,
// reproducibility and the real-time promise (no allocation with every effect on).
#include "support/AllocationCounter.h"
#include "support/EffectsChainTestAccess.h"
#include "plugin/OrganProcessor.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <vector>

using Access = EffectsChainTestAccess;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Every effect acts: drive, chorus, deep, vol and rev at full, the three EQ bands away from 0 dB,
// tone at 0.3 and the rotor fast.
EffectControls everyEffectOn()
{
    EffectControls c;
    c.tone = 0.3f;
    c.drive = 1.0f;
    c.chorus = 1.0f;
    c.deep = 1.0f;
    c.vol = 1.0f;
    c.rev = 1.0f;
    c.eqLow = 6.0f;
    c.eqMid = -4.0f;
    c.eqHigh = 3.0f;
    c.rotary = RotorSpeed::fast;
    return c;
}

// Runs the chain over whole buffers in blocks, returning left and right.
struct Render
{
    // Left and right output of one render, each as long as the input.
    std::vector<float> left, right;
};

// Feeds the chain block samples at a time, the last block shorter: 1000 samples in blocks of 256
// go as 256, 256, 256 and 232. The chain keeps its state between calls, so this is one continuous
// render; percussion must be at least as long as organ.
Render run (EffectsChain& chain, const std::vector<float>& organ, const std::vector<float>& percussion,
            const EffectControls& controls, int block = 256)
{
    const size_t n = organ.size();
    Render out { std::vector<float> (n), std::vector<float> (n) };
    for (size_t start = 0; start < n; start += (size_t) block)
    {
        const int count = (int) std::min ((size_t) block, n - start);
        chain.process (organ.data() + start, percussion.data() + start, out.left.data() + start,
                       out.right.data() + start, count, controls);
    }
    return out;
}

// juce::Random with a fixed seed repeats its sequence on every run; values lie in [-amplitude,
// amplitude) because nextFloat lies in [0, 1).
std::vector<float> noise (size_t n, int seed, float amplitude = 0.3f)
{
    juce::Random random (seed);
    std::vector<float> v (n);
    for (auto& x : v)
        x = (random.nextFloat() * 2.0f - 1.0f) * amplitude;
    return v;
}

// Mean square over [from, to) in dB; the 1e-30 keeps silence finite at about -300 dB, and from
// must be below to.
double rmsDb (const std::vector<float>& v, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += (double) v[i] * v[i];
    return 10.0 * std::log10 (sum / (double) (to - from) + 1e-30);
}
} // namespace

TEST (EffectsChain, ToneSetsTheLowPassCorner)
{
    struct Case { const char* name; double rate; float tone; double targetHz, measureHz; };
    // The targets agree with 700 × 26^tone: 26^0.75 ≈ 11.51 gives 8057 Hz and 26 gives 18200 Hz.
    // At 32 kHz the filter stops at 14400 Hz, 0.45 of the rate, while toneHz still reports 18200
    // Hz, so the gain is measured at the clamped corner.
    const Case cases[] = {
        { "tone 0 at 48 kHz", 48000, 0.0f, 700.0, 700.0 },
        { "tone 0.75 at 48 kHz", 48000, 0.75f, 8057.0, 8057.0 },
        { "tone 1 at 32 kHz clamps to 14400 Hz", 32000, 1.0f, 18200.0, 14400.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EffectsChain chain;
        chain.prepare (c.rate, 256);
        EffectControls controls;
        controls.tone = c.tone;
        // One second through the chain before the corner is read, so any glide toward the new tone
        // has ended.
        const std::vector<float> silence ((size_t) c.rate, 0.0f);
        run (chain, silence, silence, controls);
        EXPECT_NEAR (Access::toneHz (chain), c.targetHz, c.targetHz * 1e-3);

        // At its corner the Q 0.5 low-pass is 6.02 dB down.
        Biquad tone = Access::toneFilter (chain);
        tone.reset();
        double in = 0, out = 0;
        // Half a second settles and stays out of the sums, leaving out the start-up transient.
        const int settle = (int) c.rate / 2;
        for (int i = 0; i < settle + (int) c.rate; ++i)
        {
            // Rounding to whole hertz puts a whole number of cycles in the measured second, so no
            // partial cycle skews the power sums.
            const float x = (float) std::sin (2.0 * pi * std::round (c.measureHz) * i / c.rate);
            const float y = tone.process (x);
            if (i >= settle)
            {
                in += (double) x * x;
                out += (double) y * y;
            }
        }
        // Power ratio in dB: a gain of 0.5 at the corner gives 10·log10 (0.25) = -6.02 dB, allowed
        // 0.1 dB either way.
        EXPECT_NEAR (10.0 * std::log10 (out / in), -6.02, 0.1);
    }
}

TEST (EffectsChain, PercussionSkipsToneDriveAndChorus)
{
    const size_t n = 48000;
    const std::vector<float> silence (n, 0.0f), signal = noise (n, 1);

    EffectControls plain;
    plain.tone = 1.0f;
    // coloured turns tone down to 0 and drive and chorus fully up, so any path through those
    // stages would change the output.
    EffectControls coloured = plain;
    coloured.tone = 0.0f;
    coloured.drive = 1.0f;
    coloured.chorus = 1.0f;

    auto render = [&] (const std::vector<float>& organ, const std::vector<float>& percussion, const EffectControls& c)
    {
        EffectsChain chain;
        chain.prepare (48000, 256);
        return run (chain, organ, percussion, c);
    };

    // Percussion alone, with the organ silent; the output must match sample for sample under both
    // settings.
    const auto percussionPlain = render (silence, signal, plain);
    const auto percussionColoured = render (silence, signal, coloured);
    for (size_t i = 0; i < n; ++i)
    {
        ASSERT_EQ (percussionPlain.left[i], percussionColoured.left[i]) << i;
        ASSERT_EQ (percussionPlain.right[i], percussionColoured.right[i]) << i;
    }
    // A second-half level above -30 dB shows the match is not that of two silences.
    EXPECT_GT (rmsDb (percussionPlain.left, n / 2, n), -30.0); // it does get through

    // The same settings do change the organ bus: the routing, not the settings, spares percussion.
    const auto organPlain = render (signal, silence, plain);
    const auto organColoured = render (signal, silence, coloured);
    double difference = 0.0;
    for (size_t i = 0; i < n; ++i)
        difference += std::abs (organPlain.left[i] - organColoured.left[i]);
    // Mean absolute difference per sample, on the left channel.
    EXPECT_GT (difference / (double) n, 1e-3);
}

TEST (EffectsChain, ReverbTailOutlastsTheInput)
{
    // Two seconds at 48 kHz, with noise in the first half second only.
    const size_t n = 48000 * 2, stopAt = 24000;
    auto input = noise (n, 2);
    std::fill (input.begin() + (long) stopAt, input.end(), 0.0f);
    const std::vector<float> silence (n, 0.0f);

    EffectControls wet;
    wet.rev = 1.0f;
    EffectControls dry;
    dry.rev = 0.0f;

    EffectsChain wetChain, dryChain;
    wetChain.prepare (48000, 512);
    dryChain.prepare (48000, 512);
    const auto withReverb = run (wetChain, input, silence, wet, 512);
    const auto withoutReverb = run (dryChain, input, silence, dry, 512);

    // Between 0.5 s and 1 s after the last input sample.
    const size_t from = stopAt + 24000, to = stopAt + 48000;
    // Reference level of the wet output while the input plays.
    const double loud = rmsDb (withReverb.left, 0, stopAt);
    // From half a second to a second after the input stops, both channels stay within 50 dB of
    // that level.
    EXPECT_GT (rmsDb (withReverb.left, from, to), loud - 50.0);
    EXPECT_GT (rmsDb (withReverb.right, from, to), loud - 50.0);
    // Without reverb the same window falls more than 100 dB below it, so the tail comes from the
    // reverb.
    EXPECT_LT (rmsDb (withoutReverb.left, from, to), loud - 100.0);
}

TEST (EffectsChain, ExpressionZeroSilencesBothBuses)
{
    const size_t n = 48000;
    EffectControls controls;
    // Reverb off and expression 0 from the first sample: with noise on both buses, the second half
    // must still be below -120 dB on each side.
    controls.rev = 0.0f;
    controls.expression = 0.0f;
    EffectsChain chain;
    chain.prepare (48000, 128);
    const auto out = run (chain, noise (n, 3), noise (n, 4), controls, 128);
    EXPECT_LT (rmsDb (out.left, n / 2, n), -120.0);
    EXPECT_LT (rmsDb (out.right, n / 2, n), -120.0);
}

TEST (EffectsChain, SameInputGivesTheSameOutputOnEveryRun)
{
    const size_t n = 48000;
    // Fixed seeds give both renders identical input.
    const auto organ = noise (n, 5), percussion = noise (n, 6, 0.1f);
    auto render = [&]
    {
        EffectsChain chain;
        chain.prepare (48000, 256);
        return run (chain, organ, percussion, everyEffectOn());
    };
    const auto first = render(), second = render();
    // memcmp demands bit-identical floats, not merely close ones.
    ASSERT_EQ (0, std::memcmp (first.left.data(), second.left.data(), n * sizeof (float)));
    ASSERT_EQ (0, std::memcmp (first.right.data(), second.right.data(), n * sizeof (float)));
}

TEST (EffectsChain, OutputIsFiniteAndBoundedWithEveryEffectOn)
{
    // Hot input: the compressor and drive keep it in a sane range, nothing blows up.
    const size_t n = 48000 * 2;
    EffectsChain chain;
    chain.prepare (44100, 300);
    // Noise peaking near 4.0 on both buses, at 44.1 kHz in 300-sample blocks.
    const auto out = run (chain, noise (n, 7, 4.0f), noise (n, 8, 4.0f), everyEffectOn(), 300);
    for (size_t i = 0; i < n; ++i)
    {
        ASSERT_TRUE (std::isfinite (out.left[i]) && std::isfinite (out.right[i])) << i;
        // Left samples must stay below 20 in magnitude.
        ASSERT_LT (std::abs (out.left[i]), 20.0f) << i;
    }
}

TEST (EffectsChain, LongerBlockThanPreparedStillWorks)
{
    const size_t n = 4096;
    EffectsChain chain;
    // Prepared for 64 samples, then given 4096 in one call.
    chain.prepare (48000, 64);
    const auto organ = noise (n, 9), percussion = noise (n, 10);
    Render out { std::vector<float> (n), std::vector<float> (n) };
    size_t heapOperations = 0;
    {
        AllocationCounter counter;
        chain.process (organ.data(), percussion.data(), out.left.data(), out.right.data(), (int) n, everyEffectOn());
        heapOperations = counter.count();
    }
    EXPECT_EQ (heapOperations, 0u);
    EXPECT_GT (rmsDb (out.left, 0, n), -40.0);
    // The last 64 samples carry signal too, so the whole block was processed, not only its first
    // prepared length.
    EXPECT_GT (rmsDb (out.left, n - 64, n), -40.0);
}

// The reverb takes a block longer than prepared in pieces of the prepared size: the same
// sound as those pieces fed one by one (to the convolution's rounding), with no heap work.
TEST (EffectsChain, ReverbSplitsABlockLongerThanPrepared)
{
    const int prepared = 64, n = 3000; // past the far partitions' start, not a multiple
    Reverb whole, pieces;
    whole.prepare (48000, prepared);
    pieces.prepare (48000, prepared);
    // Both reverbs are fully wet with the same prepared size, so they differ only in how the input
    // is fed.
    whole.setAmount (1.0f, prepared);
    pieces.setAmount (1.0f, prepared);

    auto wholeLeft = noise ((size_t) n, 21), wholeRight = noise ((size_t) n, 22);
    auto pieceLeft = wholeLeft, pieceRight = wholeRight;
    size_t heapOperations = 0;
    {
        AllocationCounter counter;
        whole.process (wholeLeft.data(), wholeRight.data(), n);
        heapOperations = counter.count();
    }
    // 3000 samples in 64-sample pieces: 46 full pieces and a last one of 56.
    for (int start = 0; start < n; start += prepared)
        pieces.process (pieceLeft.data() + start, pieceRight.data() + start, std::min (prepared, n - start));

    EXPECT_EQ (heapOperations, 0u);
    double worst = 0.0, peak = 0.0;
    for (int i = 0; i < n; ++i)
    {
        worst = std::max ({ worst, (double) std::abs (wholeLeft[(size_t) i] - pieceLeft[(size_t) i]),
                            (double) std::abs (wholeRight[(size_t) i] - pieceRight[(size_t) i]) });
        peak = std::max (peak, (double) std::abs (pieceLeft[(size_t) i]));
    }
    // The largest difference relative to the peak, in dB, must lie below -100 dB.
    EXPECT_LT (20.0 * std::log10 (worst / peak + 1e-30), -100.0);
}

TEST (EffectsChainRealTime, NoAllocationWithEveryEffectOn)
{
    struct Case { double rate; int prepared, block; };
    // Rates from 44.1 to 96 kHz, including a 100-sample block under a 256-sample preparation.
    const Case cases[] = { { 44100, 512, 512 }, { 48000, 64, 64 }, { 48000, 256, 100 }, { 96000, 1024, 1024 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + " Hz, block " + juce::String (c.block));
        EffectsChain chain;
        chain.prepare (c.rate, c.prepared);
        const auto organ = noise ((size_t) c.block, 11), percussion = noise ((size_t) c.block, 12);
        std::vector<float> left ((size_t) c.block), right ((size_t) c.block);
        auto controls = everyEffectOn();

        AllocationCounter counter;
        // 400 blocks per case, all counted by one counter.
        for (int b = 0; b < 400; ++b)
        {
            // Move every control while counting: switching and glides must not allocate either.
            controls.rotary = rotorSpeedFromChoice ((b / 50) % 3);
            // eqLow jumps between +12 and -12 dB every 50 blocks, tone steps through 0/7 to 6/7
            // block by block, and rev alternates between 1 and 0.5.
            controls.eqLow = (b % 100) < 50 ? 12.0f : -12.0f;
            controls.tone = (float) (b % 7) / 7.0f;
            controls.rev = (b % 2) ? 1.0f : 0.5f;
            chain.process (organ.data(), percussion.data(), left.data(), right.data(), c.block, controls);
        }
        EXPECT_EQ (counter.count(), 0u);
    }
}

TEST (EffectsChainRealTime, ProcessorBlockDoesNotAllocateWithEveryEffectOn)
{
    OrganProcessor processor;
    // Converts a plain value into the parameter's 0 to 1 range and sets it with host notification.
    auto set = [&] (const char* id, float plain)
    {
        auto* p = processor.getValueTreeState().getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (plain));
    };
    set ("chorus", 1.0f);
    set ("drive", 1.0f);
    set ("rev", 1.0f);
    set ("deep", 1.0f);
    set ("eqLow", 12.0f);
    set ("eqHigh", -6.0f);
    set ("rotary", 2.0f);
    // No inputs, two outputs, 48 kHz, 256 samples.
    processor.setPlayConfigDetails (0, 2, 48000, 256);
    processor.prepareToPlay (48000, 256);

    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    midi.ensureSize (1024); // the host's buffer, not the organ, owns this memory
    processor.processBlock (buffer, midi); // first block picks up config and library

    AllocationCounter counter;
    for (int b = 0; b < 200; ++b)
    {
        midi.clear();
        // A note-on every 20 blocks at sample 17, and ten blocks later a note-off for the same key
        // at sample 200: block 20 starts 60 + 20 % 12 = 68, and block 30 ends 60 + (30 - 10) % 12
        // = 68.
        if (b % 20 == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60 + b % 12, (juce::uint8) 100), 17);
        if (b % 20 == 10)
            midi.addEvent (juce::MidiMessage::noteOff (1, 60 + (b - 10) % 12), 200);
        processor.processBlock (buffer, midi);
    }
    EXPECT_EQ (counter.count(), 0u);
}
