// The output stage's levels, equaliser shapes and time constants measured on audio: master
// volume, expression, the reverb's dry and wet gains, the equaliser's corners and mid Q,
// compressor attack and release, the volume, chorus and drive glides, the tube filter's
// glide and the rotary Stop crossfade.
#include "support/EffectsChainTestAccess.h"
#include "unit/AudioMeasure.h"
#include <gtest/gtest.h>

using namespace measure;
using Access = EffectsChainTestAccess;

namespace
{
// Renders the chain over whole buffers in blocks of 64.
struct Stereo
{
    std::vector<float> left, right;
};

Stereo run (EffectsChain& chain, const std::vector<float>& organ, const std::vector<float>& percussion,
            const EffectControls& controls)
{
    const size_t n = organ.size();
    Stereo out { std::vector<float> (n), std::vector<float> (n) };
    for (size_t start = 0; start < n; start += 64)
    {
        const int count = (int) std::min ((size_t) 64, n - start);
        chain.process (organ.data() + start, percussion.data() + start, out.left.data() + start,
                       out.right.data() + start, count, controls);
    }
    return out;
}

std::vector<float> sine (double hz, double amplitude, size_t n, double rate)
{
    std::vector<float> v (n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (float) (amplitude * std::sin (2.0 * pi * hz * (double) i / rate));
    return v;
}

// Controls that leave only what a test looks at: the rotor stopped (and faded out), no
// reverb, flat equaliser, full volume.
EffectControls quiet()
{
    EffectControls c;
    c.rotary = RotorSpeed::stop;
    c.rev = 0.0f;
    c.vol = 1.0f;
    return c;
}

// A chain in Stop with its rotor signal gone and its glides (at most 20 ms) settled.
void settleInStop (EffectsChain& chain, const EffectControls& controls, double rate)
{
    const std::vector<float> block (64, 0.0f);
    run (chain, block, block, controls);
    Access::finishStopCrossfade (chain);
    const std::vector<float> silence ((size_t) (0.3 * rate), 0.0f);
    run (chain, silence, silence, controls);
}

// Index of the first sample from `from` on where x has crossed `level` in the given direction.
int firstCrossing (const std::vector<float>& x, double level, bool rising, int from = 0)
{
    for (int i = from; i < (int) x.size(); ++i)
        if (rising ? x[(size_t) i] >= level : x[(size_t) i] <= level)
            return i;
    return -1;
}
} // namespace

TEST (OutputLevels, MasterVolumeAndExpressionScaleBothBuses)
{
    // Below the compressor's knee the chain's gain is volume x expression x 1.44; the organ
    // bus also passes the tone low-pass (tone 1 asks for 18200 Hz, which at 32 kHz is held
    // at 0.45 x the rate, 14400 Hz), the percussion bus does not.
    constexpr double rate = 32000.0, hz = 1000.0;
    struct Case { const char* name; float vol, expression; bool percussion; double gainDb; };
    const Case cases[] = {
        { "full volume, organ", 1.0f, 1.0f, false, dB (1.44) },
        { "volume 0.5 is -6 dB", 0.5f, 1.0f, false, dB (0.72) },
        { "volume 0.25 is -12 dB", 0.25f, 1.0f, false, dB (0.36) },
        { "default volume 0.8", 0.8f, 1.0f, false, dB (0.8 * 1.44) },
        { "expression 0.5 on the organ bus", 1.0f, 0.5f, false, dB (0.72) },
        { "expression 0.5 on the percussion bus", 1.0f, 0.5f, true, dB (0.72) },
        { "volume 0.5 on the percussion bus", 0.5f, 1.0f, true, dB (0.72) },
        { "volume and expression multiply", 0.5f, 0.25f, true, dB (0.18) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto controls = quiet();
        controls.tone = 1.0f;
        controls.vol = c.vol;
        controls.expression = c.expression;
        EffectsChain chain;
        chain.prepare (rate, 64);
        settleInStop (chain, controls, rate);
        const size_t n = (size_t) (0.5 * rate);
        const auto tone = sine (hz, 0.1, n, rate);
        const std::vector<float> silence (n, 0.0f);
        const auto out = run (chain, c.percussion ? silence : tone, c.percussion ? tone : silence, controls);
        const double toneFilter = c.percussion ? 0.0 : lowPass (14400.0, 0.5, rate).gainDb (hz, rate);
        const double measured = dB (std::abs (phasor (out.left, n / 2, n, hz, rate)) / 0.1);
        EXPECT_NEAR (measured, c.gainDb + toneFilter, 0.02);
        EXPECT_NEAR (dB (std::abs (phasor (out.right, n / 2, n, hz, rate)) / 0.1), measured, 0.01);
    }

    EffectsChain chain;
    chain.prepare (rate, 64);
    auto silent = quiet();
    silent.vol = 0.0f;
    settleInStop (chain, silent, rate);
    const auto tone = sine (hz, 0.1, 16000, rate);
    const auto out = run (chain, tone, tone, silent);
    // The volume glides towards 0 without reaching it: 0.3 s of 20 ms leaves -130 dB and less.
    EXPECT_LT (rmsDb (out.left, 0, out.left.size()), -120.0) << "volume 0 is silence";
}

TEST (OutputLevels, ReverbMixesDryAndWetByTheRevSetting)
{
    // A small click on the percussion bus: the first output sample carries the dry gain
    // (plus the response's first sample), the rest is the normalised response times the
    // wet gain. All times the compressor's make-up gain, as the click stays under the knee.
    constexpr double rate = 32000.0;
    const auto response = Reverb::normalisedResponse (rate);
    struct Case { float rev; double dry, wet; };
    const Case cases[] = { { 0.0f, 1.0, 0.0 }, { 0.2f, 0.91, 0.14 }, { 0.5f, 0.775, 0.35 }, { 1.0f, 0.55, 0.7 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rev);
        auto controls = quiet();
        controls.rev = c.rev;
        EffectsChain chain;
        chain.prepare (rate, 64);
        settleInStop (chain, controls, rate);

        const size_t n = (size_t) (0.25 * rate);
        std::vector<float> click (n, 0.0f);
        click[0] = 0.01f;
        const std::vector<float> silence (n, 0.0f);
        const auto out = run (chain, silence, click, controls);

        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& y = ch == 0 ? out.left : out.right;
            double cross = 0.0, energy = 0.0;
            for (size_t i = 1; i < n; ++i)
            {
                cross += (double) y[i] * response.getSample (ch, (int) i);
                energy += (double) response.getSample (ch, (int) i) * response.getSample (ch, (int) i);
            }
            const double wet = cross / energy / (0.01 * 1.44);
            const double dry = y[0] / (0.01 * 1.44) - wet * response.getSample (ch, 0);
            EXPECT_NEAR (wet, c.wet, 0.002) << "channel " << ch;
            EXPECT_NEAR (dry, c.dry, 0.002) << "channel " << ch;
        }
    }
}

TEST (EqualiserShape, CornersAndMidQShowWhereTheCurvesAreSteep)
{
    // Gains at a band's corner and an octave either side, where a wrong corner or Q moves
    // the curve by far more than the tolerance; expected values from the textbook sections.
    constexpr double rate = 48000.0;
    struct Case { const char* name; int band; float gainDb; double hz; };
    const Case cases[] = {
        { "low +12 at its 200 Hz corner (half the gain)", 0, 12, 200 },
        { "low +12 an octave down", 0, 12, 100 },
        { "low +12 an octave up", 0, 12, 400 },
        { "low -12 at 200 Hz", 0, -12, 200 },
        { "mid +12 at 1 kHz", 1, 12, 1000 },
        { "mid +12 an octave down", 1, 12, 500 },
        { "mid +12 an octave up", 1, 12, 2000 },
        { "mid -12 an octave up", 1, -12, 2000 },
        { "mid +12 two octaves up", 1, 12, 4000 },
        { "high +12 at its 4 kHz corner (half the gain)", 2, 12, 4000 },
        { "high +12 an octave down", 2, 12, 2000 },
        { "high +12 an octave up", 2, 12, 8000 },
        { "high -12 at 4 kHz", 2, -12, 4000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Equaliser eq;
        eq.prepare (rate);
        float gains[3] = { 0, 0, 0 };
        gains[c.band] = c.gainDb;
        for (int block = 0; block < 200; ++block) // well past the 20 ms glide
            eq.setGains (gains[0], gains[1], gains[2], 64);

        const Section section = c.band == 0 ? lowShelf (200.0, c.gainDb, rate)
                              : c.band == 1 ? peak (1000.0, 0.8, c.gainDb, rate)
                                            : highShelf (4000.0, c.gainDb, rate);
        const size_t n = (size_t) rate;
        const auto in = sine (c.hz, 0.1, n, rate);
        std::vector<float> left (n), right (n);
        for (size_t i = 0; i < n; ++i)
        {
            left[i] = in[i];
            right[i] = -in[i];
            eq.process (left[i], right[i]);
        }
        const double measured = dB (std::abs (phasor (left, n / 2, n, c.hz, rate)) / 0.1);
        EXPECT_NEAR (measured, section.gainDb (c.hz, rate), 0.02);
        EXPECT_NEAR (dB (std::abs (phasor (right, n / 2, n, c.hz, rate)) / 0.1), measured, 1e-3);
    }
    // What the table stands on: shelves at half their gain at the corner, the peak's Q.
    EXPECT_NEAR (lowShelf (200.0, 12, rate).gainDb (200.0, rate), 6.0, 1e-6);
    EXPECT_NEAR (highShelf (4000.0, 12, rate).gainDb (4000.0, rate), 6.0, 1e-6);
    EXPECT_NEAR (peak (1000.0, 0.8, 12, rate).gainDb (1000.0, rate), 12.0, 1e-6);
}

TEST (OutputTimeConstants, CompressorAttacksInThreeAndReleasesInOneFiftyMilliseconds)
{
    // From silence to a steady +6 dBFS the reduction heads for 10.5 dB; back at -40 dBFS it
    // heads for 0. The reduction is read off the output: gain = 1.44 x 10^(-reduction/20).
    constexpr double rate = 48000.0;
    Compressor comp;
    comp.prepare (rate);
    auto reductionAfter = [&] (float level)
    {
        float l = level, r = level;
        comp.process (l, r);
        return -dB (l / level / 1.44);
    };

    const float loud = (float) std::pow (10.0, 6.0 / 20.0), soft = 0.01f;
    int attackAt = -1;
    for (int i = 0; i < (int) rate; ++i)
        if (reductionAfter (loud) >= 10.5 * (1.0 - std::exp (-1.0)) && attackAt < 0)
            attackAt = i + 1;
    EXPECT_NEAR (attackAt, 0.003 * rate, 1.0);

    int releaseAt = -1;
    for (int i = 0; i < (int) rate; ++i)
        if (reductionAfter (soft) <= 10.5 * std::exp (-1.0) && releaseAt < 0)
            releaseAt = i + 1;
    EXPECT_NEAR (releaseAt, 0.15 * rate, 2.0);
}

TEST (OutputTimeConstants, VolumeAndChorusGlideWithTwentyMilliseconds)
{
    // A steady input passes the stopped chain as input x 1.44 x volume x (chorus dry + wet):
    // every gain change shows sample by sample.
    constexpr double rate = 32000.0;
    struct Case { const char* name; float volFrom, volTo, chorusFrom, chorusTo; double from, to; };
    const Case cases[] = {
        { "volume 1 to 0.5", 1.0f, 0.5f, 0.0f, 0.0f, 1.0, 0.5 },
        { "volume 0.2 to 1", 0.2f, 1.0f, 0.0f, 0.0f, 0.2, 1.0 },
        { "chorus 0 to 1: dry 0.75 plus 0.7 of the taps", 1.0f, 1.0f, 0.0f, 1.0f, 1.0, 1.45 },
        { "chorus 1 to 0", 1.0f, 1.0f, 1.0f, 0.0f, 1.45, 1.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto controls = quiet();
        controls.vol = c.volFrom;
        controls.chorus = c.chorusFrom;
        EffectsChain chain;
        chain.prepare (rate, 64);
        settleInStop (chain, controls, rate);
        const std::vector<float> steady ((size_t) (0.3 * rate), 0.1f), silence (steady.size(), 0.0f);
        run (chain, steady, silence, controls);

        controls.vol = c.volTo;
        controls.chorus = c.chorusTo;
        const auto out = run (chain, std::vector<float> ((size_t) (0.2 * rate), 0.1f),
                              std::vector<float> ((size_t) (0.2 * rate), 0.0f), controls);
        const double start = 0.144 * c.from, end = 0.144 * c.to;
        EXPECT_NEAR (out.left[0], start, std::abs (end - start) * 0.01);
        EXPECT_NEAR (out.left.back(), end, std::abs (end - start) * 0.01);
        const int at = firstCrossing (out.left, start + (end - start) * (1.0 - std::exp (-1.0)), end > start);
        EXPECT_NEAR (at, 0.02 * rate, 2.0);
    }
}

TEST (OutputTimeConstants, DriveMixAndTubeLowPassGlide)
{
    // Drive 0 to 1: wet heads for 0.85 and dry for 0.15 with 20 ms, per sample; the tube
    // low-pass from 7500 to 5200 Hz with 50 ms, stepped once a 64-sample block.
    constexpr double rate = 48000.0;
    TubeDrive drive;
    drive.prepare (rate);
    drive.setDrive (0.0f, 64);
    int wetAt = -1, dryAt = -1, lowpassAt = -1;
    for (int block = 0; block < 150; ++block)
    {
        drive.setDrive (1.0f, 64);
        if (lowpassAt < 0 && Access::driveLowpassHz (drive) <= 7500.0 - 2300.0 * (1.0 - std::exp (-1.0)))
            lowpassAt = (block + 1) * 64;
        for (int i = 0; i < 64; ++i)
        {
            drive.process (0.1f);
            const int at = block * 64 + i + 1;
            if (wetAt < 0 && Access::driveWet (drive) >= 0.85 * (1.0 - std::exp (-1.0)))
                wetAt = at;
            if (dryAt < 0 && Access::driveDry (drive) <= 1.0 - 0.85 * (1.0 - std::exp (-1.0)))
                dryAt = at;
        }
    }
    EXPECT_NEAR (wetAt, 0.02 * rate, 1.0);
    EXPECT_NEAR (dryAt, 0.02 * rate, 1.0);
    EXPECT_NEAR (lowpassAt, 0.05 * rate, 64.0); // to the block
}

TEST (OutputTimeConstants, StopFadesTheRotorOutWithThreeHundredFiftyMilliseconds)
{
    // With no depth the rotor is a fixed delay: at 100 Hz its signal arrives about 6.7 ms
    // late, out of phase with the direct signal that Stop fades in. The part of the output in
    // quadrature with the input is the rotor's alone, so it traces the rotor's gain.
    constexpr double rate = 16000.0, hz = 100.0;
    RotarySpeaker rotary;
    rotary.prepare (rate);
    const int total = (int) (2.0 * rate), window = (int) (rate / hz);
    std::vector<float> in, left;
    for (int start = 0; start < total + (int) (0.5 * rate); start += 64)
    {
        const bool stopped = start >= (int) (0.5 * rate);
        rotary.setControls (stopped ? RotorSpeed::stop : RotorSpeed::slow, 36, 360, 0.0f, 64);
        for (int i = start; i < start + 64; ++i)
        {
            const float d = (float) std::sin (2.0 * pi * hz * i / rate);
            float l, r;
            rotary.process (d, l, r);
            if (stopped)
            {
                in.push_back (d);
                left.push_back (l);
            }
        }
    }
    auto quadrature = [&] (int from)
    {
        const auto x = phasor (in, (size_t) from, (size_t) (from + window), hz, rate);
        const auto y = phasor (left, (size_t) from, (size_t) (from + window), hz, rate);
        return std::imag (y / (x / std::abs (x)));
    };
    // Every window is centred half a window after its start, so the ratio to the first
    // window falls to 1/e exactly when the start has moved one time constant on.
    const double initial = quadrature (0);
    ASSERT_GT (std::abs (initial), 0.3);
    int at = -1;
    for (int from = 0; from + window <= (int) in.size(); ++from)
        if (std::abs (quadrature (from)) <= std::abs (initial) * std::exp (-1.0))
        {
            at = from;
            break;
        }
    EXPECT_NEAR (at, 0.35 * rate, 0.005 * rate);
    EXPECT_LT (std::abs (quadrature ((int) in.size() - window)), std::abs (initial) * 0.02);
}
