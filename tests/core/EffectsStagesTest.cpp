// The output stage's building blocks measured on their own: filters, drive, compressor,
// equaliser, chorus, rotary speaker and the reverb response.
#include "support/EffectsChainTestAccess.h"
#include "sound/TriangleTable.h"
#include <juce_dsp/juce_dsp.h>
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

using Access = EffectsChainTestAccess;

namespace
{
// Double precision keeps the phase 2·pi·hz·i/rate accurate across the 72000 samples that
// sineGainDb generates at 48 kHz.
constexpr double pi = 3.14159265358979323846;

double dB (double ratio) { return 20.0 * std::log10 (ratio); }

// RMS gain of a per-sample process at an integer frequency: half a second to settle,
// then one second (a whole number of cycles) measured.
double sineGainDb (double sampleRate, double hz, const std::function<float (float)>& process)
{
    // At 48 kHz, 24000 samples settle and then 48000 are measured. At an integer hz that window
    // holds exactly hz whole cycles, so a partial cycle does not bias the RMS.
    const int settle = (int) (sampleRate / 2), window = (int) sampleRate;
    double in = 0.0, out = 0.0;
    for (int i = 0; i < settle + window; ++i)
    {
        const float x = (float) (0.25 * std::sin (2.0 * pi * hz * i / sampleRate));
        // The process runs on every sample, including the settling ones, so a filter's state is
        // already steady when measuring starts.
        const float y = process (x);
        if (i >= settle)
        {
            in += (double) x * x;
            out += (double) y * y;
        }
    }
    // These are sums of squares, so the ratio is a power ratio and takes 10·log10. That equals
    // 20·log10 of the RMS ratio, and the 0.25 amplitude cancels.
    return 10.0 * std::log10 (out / in);
}
} // namespace

// EXPECT_EQ demands identical bits, so a default-made section must pass every value with no
// rounding at all.
TEST (Biquad, FreshSectionPassesInputUnchanged)
{
    Biquad b;
    for (float x : { 1.0f, -0.5f, 0.25f, 0.0f, 3.0f })
        EXPECT_EQ (b.process (x), x);
}

TEST (Biquad, LowAndHighPassHaveGainQAtTheirFrequency)
{
    // An RBJ section has magnitude Q at its corner: 0.5 -> -6.02 dB, 0.707 -> -3.01 dB.
    struct Case { const char* name; double rate, hz, q; bool high; double expectedDb; };
    // The tube row's -4.44 dB is 20·log10(0.6), the magnitude Q gives at the corner.
    const Case cases[] = {
        { "tone low-pass 700 Hz", 48000, 700, 0.5, false, -6.02 },
        { "crossover low 800 Hz", 44100, 800, 0.707, false, -3.01 },
        { "crossover high 800 Hz", 44100, 800, 0.707, true, -3.01 },
        { "tube high-pass 25 Hz", 48000, 25, 0.6, true, -4.44 },
    };
    for (const auto& c : cases)
    {
        // SCOPED_TRACE tags any failure inside the loop with the case's name.
        SCOPED_TRACE (c.name);
        Biquad b;
        designLowHighPass (b, c.rate, c.hz, c.q, c.high);
        // The sine is measured exactly at the corner frequency, within 0.05 dB.
        EXPECT_NEAR (sineGainDb (c.rate, c.hz, [&] (float x) { return b.process (x); }), c.expectedDb, 0.05);
    }
}

TEST (Biquad, CornerIsClampedToBelowNyquist)
{
    // Asking for 18200 Hz at 32 kHz designs the filter at 14400 Hz (0.45 x rate).
    Biquad asked, clamped;
    // 0.45 × 32000 = 14400. The coefficients compared below must therefore match the 14400 Hz
    // design bit for bit.
    designLowHighPass (asked, 32000, 18200, 0.5, false);
    designLowHighPass (clamped, 32000, 14400, 0.5, false);
    EXPECT_EQ (asked.b0, clamped.b0);
    EXPECT_EQ (asked.a1, clamped.a1);
    EXPECT_EQ (asked.a2, clamped.a2);
    // Measured at the clamped corner, the gain is still the Q = 0.5 value. The clamp moves the
    // corner and leaves the response's shape alone.
    EXPECT_NEAR (sineGainDb (32000, 14400, [&] (float x) { return asked.process (x); }), -6.02, 0.05);
}

TEST (TriangleTable, IsABandLimitedTriangle)
{
    // The table has 4096 entries per cycle plus a guard entry at 4096. Index 1024 is a quarter
    // cycle and 3072 three quarters.
    const float* t = triangleTable();
    EXPECT_NEAR (t[0], 0.0f, 1e-6f);
    EXPECT_NEAR (t[1024], 0.96f, 0.01f);   // quarter cycle: positive peak
    EXPECT_NEAR (t[3072], -0.96f, 0.01f);
    EXPECT_NEAR (t[4096], 0.0f, 1e-5f);    // guard entry closes the cycle
    // readTriangle takes a phase in cycles and wraps it: 1.25 and -0.75 both land on the quarter
    // cycle, entry 1024.
    EXPECT_NEAR (readTriangle (t, 1.25), t[1024], 1e-6f);
    EXPECT_NEAR (readTriangle (t, -0.75), t[1024], 1e-6f);
    // Half a table step past zero must interpolate linearly to the mean of entries 0 and 1.
    EXPECT_NEAR (readTriangle (t, 0.5 / 4096.0), 0.5f * (t[0] + t[1]), 1e-6f);
}

TEST (TubeDrive, DriveZeroIsExactlyTransparent)
{
    TubeDrive d;
    d.prepare (48000);
    d.setDrive (0.0f, 64);
    juce::Random random (7);
    for (int i = 0; i < 4800; ++i)
    {
        // The inputs span ±2, beyond full scale, so transparency is checked outside the shaper's
        // small-signal range too.
        const float x = random.nextFloat() * 4.0f - 2.0f;
        ASSERT_EQ (d.process (x), x);
    }
}

TEST (TubeDrive, ShaperPassesZeroWithUnitSlopeAtEveryDrive)
{
    for (float drive : { 0.0f, 0.3f, 0.7f, 1.0f })
    {
        SCOPED_TRACE (drive);
        TubeDrive d;
        d.prepare (48000);
        d.setDrive (drive, 64);
        // Zero in gives zero out at every drive, even with the bias, so the shaper itself adds no
        // DC.
        EXPECT_NEAR (d.shape (0.0f), 0.0f, 1e-7f);
        // A central difference over ±1e-3 estimates the slope at zero. It must be 1 within 2e-3,
        // so small signals pass at unit gain whatever the drive.
        EXPECT_NEAR ((d.shape (1e-3f) - d.shape (-1e-3f)) / 2e-3f, 1.0f, 2e-3f);
        // Asymmetric: large signals saturate differently on the two sides.
        EXPECT_GT (std::abs (d.shape (1.5f) + d.shape (-1.5f)), 0.05f);
    }
}

TEST (TubeDrive, FullDriveSettlesOnItsDocumentedConstants)
{
    TubeDrive d;
    d.prepare (48000);
    // 750 blocks of 64 samples make 48000 samples, one second at 48 kHz. setDrive is called once
    // per block, as a render callback would, so any glided values settle.
    for (int block = 0; block < 750; ++block) // 1 s
    {
        d.setDrive (1.0f, 64);
        for (int i = 0; i < 64; ++i)
            d.process (0.0f);
    }
    EXPECT_NEAR (Access::driveK (d), 1.8f, 1e-6f);
    EXPECT_NEAR (Access::driveBias (d), 0.3f, 1e-6f);
    EXPECT_NEAR (Access::driveLowpassHz (d), 5200.0f, 1.0f);
    EXPECT_NEAR (Access::driveWet (d), 0.85f, 1e-4f);
    // Wet 0.85 and dry 0.15 add up to exactly 1.
    EXPECT_NEAR (Access::driveDry (d), 0.15f, 1e-4f);
    // Offset-corrected: silence in, silence out, no DC from the bias.
    EXPECT_EQ (d.process (0.0f), 0.0f);
}

TEST (Compressor, SteadyLevelsGiveTheDocumentedReduction)
{
    struct Case { const char* name; float peakDb, reductionDb; };
    // The figures fit an 8:1 ratio (0.875 = 1 − 1/8) with a -6 dBFS threshold and a knee from -9
    // to -3 dBFS. Inside the knee the reduction is 0.875·d²/12, with d the dB above -9. So -8.5
    // gives about 0.018 dB and -6 gives about 0.656 dB. At +6, 12 dB over, it gives 10.5 dB.
    const Case cases[] = {
        { "+6 dBFS: 12 dB over, 8:1", 6.0f, 10.5f },
        { "threshold: middle of the soft knee", -6.0f, 0.875f * 9.0f / 12.0f },
        { "-8.5 dBFS: just inside the soft knee", -8.5f, 0.875f * 0.5f * 0.5f / 12.0f },
        { "-9.5 dBFS: below the knee", -9.5f, 0.0f },
        { "-40 dBFS", -40.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Compressor comp;
        comp.prepare (48000);
        const float peak = std::pow (10.0f, c.peakDb / 20.0f);
        float l = 0, r = 0;
        // Two seconds at a constant level let the detector's smoothing settle completely.
        for (int i = 0; i < 48000 * 2; ++i)
        {
            // l and r are rewritten each sample because process changes them in place. The right
            // side is half the level and inverted, so only the louder left side should drive the
            // gain.
            l = peak;             // stereo-linked: the louder side sets the gain
            r = -0.5f * peak;
            comp.process (l, r);
        }
        EXPECT_NEAR (comp.getReductionDb(), c.reductionDb, 1e-3f);
        // Output is the peak lowered by the reduction and raised by a fixed ×1.44 (about +3.17
        // dB).
        EXPECT_NEAR (dB (l / peak), -c.reductionDb + dB (1.44), 1e-3);
        // Both sides take the same gain, so the -0.5 ratio between them survives.
        EXPECT_NEAR (r / l, -0.5f, 1e-6f);
    }
}

TEST (Compressor, SilenceStaysFiniteSilence)
{
    Compressor comp;
    comp.prepare (44100);
    float l = 0.0f, r = 0.0f;
    comp.process (l, r);
    // A single zero sample must give exactly zero out and a reduction of exactly 0 dB, never a
    // non-finite value.
    EXPECT_EQ (l, 0.0f);
    EXPECT_EQ (r, 0.0f);
    EXPECT_EQ (comp.getReductionDb(), 0.0f);
}

TEST (Equaliser, ZeroDbIsTransparent)
{
    Equaliser eq;
    eq.prepare (48000);
    eq.setGains (0, 0, 0, 64);
    juce::Random random (3);
    for (int i = 0; i < 4800; ++i)
    {
        float l = random.nextFloat() - 0.5f, r = random.nextFloat() - 0.5f;
        const float l0 = l, r0 = r;
        eq.process (l, r);
        // A 1e-5 tolerance allows for the rounding of the zero-gain filters, whose output need not
        // be bit-exact.
        ASSERT_NEAR (l, l0, 1e-5f);
        ASSERT_NEAR (r, r0, 1e-5f);
    }
}

TEST (Equaliser, BandsBoostWhereTheyShould)
{
    struct Case { const char* name; float low, mid, high; double hz, expectedDb, tolerance; };
    // The two bands at the edges get 0.75 dB of slack at 50 Hz and 15 kHz. The mid band gets only
    // 0.01 dB at 1 kHz. The second row checks that a low boost leaves 5 kHz near 0 dB.
    const Case cases[] = {
        { "low +12 at 50 Hz", 12, 0, 0, 50, 12.0, 0.75 },
        { "low +12 leaves 5 kHz", 12, 0, 0, 5000, 0.0, 0.3 },
        { "mid -12 at 1 kHz", 0, -12, 0, 1000, -12.0, 0.01 },
        { "high +12 at 15 kHz", 0, 0, 12, 15000, 12.0, 0.75 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Equaliser eq;
        eq.prepare (48000);
        // 200 blocks of 64 samples are about 267 ms, far longer than the 20 ms glide, so the gains
        // have settled.
        for (int block = 0; block < 200; ++block)
            eq.setGains (c.low, c.mid, c.high, 64);
        // Only the left channel is measured; the right one is fed zero.
        const double left = sineGainDb (48000, c.hz, [&] (float x) { float l = x, r = 0; eq.process (l, r); return l; });
        EXPECT_NEAR (left, c.expectedDb, c.tolerance);
    }
}

TEST (Equaliser, GlidesWithTwentyMillisecondsAndThenStopsRedesigning)
{
    Equaliser eq;
    eq.prepare (48000);
    eq.setGains (0, 0, 0, 64);
    const int designsAtRest = Access::eqDesignCount (eq);
    EXPECT_EQ (designsAtRest, 3); // the first block designs every band once

    for (int block = 0; block < 15; ++block) // 15 x 64 samples = 20 ms at 48 kHz
        eq.setGains (12, 0, 0, 64);
    // After one time constant, an exponential glide has covered 1 − e^-1 ≈ 63.2 % of its way: 12 ×
    // 0.632 ≈ 7.59 dB. The untouched mid band stays exactly at 0.
    EXPECT_NEAR (Access::eqCurrent (eq, 0), 12.0f * (1.0f - std::exp (-1.0f)), 0.01f);
    EXPECT_EQ (Access::eqCurrent (eq, 1), 0.0f);

    for (int block = 0; block < 200; ++block)
        eq.setGains (12, 0, 0, 64);
    // After 200 more blocks the gain equals 12 exactly, so the glide lands on its target instead
    // of approaching it forever.
    EXPECT_EQ (Access::eqCurrent (eq, 0), 12.0f);
    const int designsSettled = Access::eqDesignCount (eq);
    for (int block = 0; block < 50; ++block)
        eq.setGains (12, 0, 0, 64);
    // Repeating the same settled gains must cause no further coefficient designs.
    EXPECT_EQ (Access::eqDesignCount (eq), designsSettled);
    EXPECT_LT (designsSettled - designsAtRest, 200); // only the glide redesigned, one band
}

TEST (Chorus, ZeroPassesTheDrySignalUnchanged)
{
    Chorus chorus;
    chorus.prepare (44100);
    chorus.setAmount (0.0f);
    juce::Random random (11);
    for (int i = 0; i < 44100; ++i)
    {
        const float x = random.nextFloat() - 0.5f;
        // Amount 0 must return the input bit for bit.
        ASSERT_EQ (chorus.process (x), x);
    }
}

TEST (Chorus, FullMixIsThreeQuartersDryPlusSevenTenthsOfTheTaps)
{
    // A steady input makes every tap equal to it: 0.75 + 0.7 = 1.45 times the input.
    Chorus chorus;
    chorus.prepare (48000);
    chorus.setAmount (1.0f);
    float y = 0.0f;
    // One second of a constant 0.5 fills every delay line, so each tap reads 0.5 and the output is
    // 0.5 × 1.45 = 0.725.
    for (int i = 0; i < 48000; ++i)
        y = chorus.process (0.5f);
    EXPECT_NEAR (y, 0.5f * 1.45f, 1e-4f);
}

namespace
{
// Drives the speaker block by block with silent input, calling setControls before each block as
// the chain does. The mode is an integer choice mapped by rotorSpeedFromChoice.
void runRotary (RotarySpeaker& rotary, int rotaryMode, int blocks, float lesSlow = 36, float lesFast = 360,
                float deep = 0.7f, int n = 64)
{
    for (int b = 0; b < blocks; ++b)
    {
        rotary.setControls (rotorSpeedFromChoice (rotaryMode), lesSlow, lesFast, deep, n);
        float l, r;
        for (int i = 0; i < n; ++i)
            rotary.process (0.0f, l, r);
    }
}
} // namespace

TEST (RotarySpeaker, SettlesOnTheChosenSpeed)
{
    struct Case { const char* name; int mode; float lesSlow, lesFast; float hz; };
    // The speeds are in Hz, that is rpm / 60: 36 rpm is 0.6 Hz and 360 rpm is 6 Hz. Slow is held
    // to 12–120 rpm and fast to 180–540 rpm. Stop crawls at 3 rpm (0.05 Hz), and choices outside
    // the range fall back to slow.
    const Case cases[] = {
        { "slow default 36 rpm", 0, 36, 360, 0.6f },
        { "fast default 360 rpm", 2, 36, 360, 6.0f },
        { "slow 5 rpm clamps to 12", 0, 5, 360, 0.2f },
        { "slow 200 rpm clamps to 120", 0, 200, 360, 2.0f },
        { "fast 600 rpm clamps to 540", 2, 36, 600, 9.0f },
        { "fast 100 rpm clamps to 180", 2, 36, 100, 3.0f },
        { "stop crawls at 3 rpm", 1, 36, 360, 0.05f },
        { "out-of-range 7 is slow", 7, 36, 360, 0.6f },
        { "negative is slow", -1, 36, 360, 0.6f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RotarySpeaker rotary;
        rotary.prepare (48000);
        // 7500 blocks × 64 samples = 480000 samples, ten seconds at 48 kHz.
        runRotary (rotary, c.mode, 7500, c.lesSlow, c.lesFast); // 10 s
        EXPECT_NEAR (rotary.getHorn().speedCurrent, c.hz, 1e-4f);
        // The drum's speed must equal the horn's exactly, not merely approximately.
        EXPECT_EQ (rotary.getDrum().speedCurrent, rotary.getHorn().speedCurrent);
    }
}

TEST (RotarySpeaker, SlewsFasterUpThanDown)
{
    RotarySpeaker rotary;
    rotary.prepare (48000);
    runRotary (rotary, 0, 7500);
    runRotary (rotary, 2, 150); // 0.2 s
    // Rising from 0.6 toward 6 Hz for 0.2 s covers one time constant: 0.6 + 5.4 × 0.632 ≈ 4.01 Hz.
    EXPECT_NEAR (rotary.getHorn().speedCurrent, 0.6f + 5.4f * (1.0f - std::exp (-1.0f)), 0.01f);

    runRotary (rotary, 2, 7500);
    // 250 blocks of 64 samples make 16000 samples, one third of a second. Falling from 6 Hz by one
    // time constant reaches about 2.59 Hz, so slowing down takes longer than speeding up.
    runRotary (rotary, 0, 250); // 0.333 s
    EXPECT_NEAR (rotary.getHorn().speedCurrent, 6.0f - 5.4f * (1.0f - std::exp (-1.0f)), 0.01f);
}

TEST (RotarySpeaker, HornAndDrumStayInPhaseWhateverIsSwitched)
{
    RotarySpeaker rotary;
    rotary.prepare (44100);
    juce::Random random (5);
    for (int b = 0; b < 600; ++b)
    {
        // nextInt (500) yields 0 to 499, so blocks run from 16 to 515 samples. The mode choice of
        // 0 to 3 includes one value outside the named speeds.
        const int n = 16 + random.nextInt (500);
        rotary.setControls (rotorSpeedFromChoice (random.nextInt (4)), 12 + random.nextFloat() * 100, 200 + random.nextFloat() * 300,
                            random.nextFloat(), n);
        float l, r;
        for (int i = 0; i < n; ++i)
            rotary.process (random.nextFloat() - 0.5f, l, r);
        // Phases are compared exactly after every block, whatever speed, depth and block length
        // were drawn.
        ASSERT_EQ (rotary.getHorn().phase, rotary.getDrum().phase) << "block " << b;
        ASSERT_EQ (rotary.getHorn().speedCurrent, rotary.getDrum().speedCurrent);
    }
}

TEST (RotarySpeaker, StopCrossfadesToTheUnrotatedSignalAndBack)
{
    RotarySpeaker rotary;
    rotary.prepare (48000);
    float maxError = 0.0f;
    for (int b = 0; b < 4500; ++b) // 6 s of Stop
    {
        rotary.setControls (RotorSpeed::stop, 36, 360, 0.7f, 64);
        for (int i = 0; i < 64; ++i)
        {
            const float d = (float) std::sin (2.0 * pi * 440.0 * (b * 64 + i) / 48000.0);
            float l, r;
            rotary.process (d, l, r);
            // Only the last 100 blocks (6400 samples, about 133 ms) are measured, well after the
            // crossfade into Stop has finished.
            if (b >= 4400)
                maxError = std::max ({ maxError, std::abs (l - d), std::abs (r - d) });
        }
    }
    EXPECT_LT (maxError, 1e-5f);

    // After 4500 blocks back on slow, the crossfade must have fully returned: no dry share left,
    // and the rotor path at a gain of 1.15.
    runRotary (rotary, 0, 4500);
    EXPECT_NEAR (Access::stopDry (rotary), 0.0f, 1e-6f);
    EXPECT_NEAR (Access::rotorGain (rotary), 1.15f, 1e-5f);
}

TEST (RotarySpeaker, DeepSetsDepthAndFeedback)
{
    struct Case { float deep, hornDepth, drumDepth, feedback; };
    // Depth scales linearly with deep: 0.1607 × 0.7 ≈ 0.1125 and 0.1179 × 0.7 ≈ 0.0825. Feedback
    // grows with its square: 0.14 × 0.49 = 0.0686.
    const Case cases[] = {
        { 0.0f, 0.0f, 0.0f, 0.0f },
        { 0.7f, 0.1125f, 0.0825f, 0.0686f },
        { 1.0f, 0.1607f, 0.1179f, 0.14f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.deep);
        RotarySpeaker rotary;
        rotary.prepare (48000);
        runRotary (rotary, 0, 1500, 36, 360, c.deep); // 2 s: the 50 ms glides have settled
        EXPECT_NEAR (Access::depth (rotary.getHorn()), c.hornDepth, 1e-4f);
        EXPECT_NEAR (Access::depth (rotary.getDrum()), c.drumDepth, 1e-4f);
        EXPECT_NEAR (Access::feedback (rotary.getHorn()), c.feedback, 1e-4f);
        EXPECT_NEAR (Access::feedback (rotary.getDrum()), c.feedback, 1e-4f);
    }
}

TEST (RotorUnit, SideSignalCancelsInTheSum)
{
    // Same unit with and without stereo width: left + right must not change.
    RotorConfig wide { 0.005f, 0.075f, 0.15f, 9000.0f, 0.0f, 0.2f };
    RotorConfig narrow = wide;
    // Only side differs between the two units.
    narrow.side = 0.0f;
    RotorUnit a, b;
    a.prepare (48000, wide);
    b.prepare (48000, narrow);
    for (RotorUnit* u : { &a, &b })
    {
        // The fields are set directly so both units run at a fixed 6 Hz from the first sample.
        // Depth and feedback are given as glide targets.
        u->speedCurrent = 6.0f;
        u->depth.target = 0.16f;
        u->feedback.target = 0.14f;
    }
    juce::Random random (9);
    double difference = 0.0;
    for (int i = 0; i < 48000; ++i)
    {
        const float x = random.nextFloat() - 0.5f;
        const auto wa = a.process (x), wb = b.process (x);
        // The left-plus-right sum is unchanged, so the side signal is added to one output and
        // subtracted from the other.
        ASSERT_NEAR (wa.a + wa.b, wb.a + wb.b, 1e-5f) << "sample " << i;
        // With no side signal the two outputs are identical.
        EXPECT_EQ (wb.a, wb.b);
        difference += std::abs (wa.a - wa.b);
    }
    EXPECT_GT (difference / 48000.0, 1e-3); // the wide unit really has a side signal
}

TEST (RotorUnit, DeepZeroMeansStaticDelays)
{
    // Without depth the rotor's position cannot matter: two units half a turn apart agree.
    RotorConfig horn { 0.005f, 0.075f, 0.15f, 9000.0f, 0.0f, 0.2f };
    RotorUnit a, b;
    a.prepare (48000, horn);
    b.prepare (48000, horn);
    a.speedCurrent = b.speedCurrent = 6.0f;
    // Unit b starts half a turn ahead of unit a.
    b.phase = 0.5;
    std::vector<float> impulse (2000, 0.0f);
    impulse[0] = 1.0f;
    int peakAt = 0;
    float peak = 0.0f;
    for (int i = 0; i < 2000; ++i)
    {
        const auto ya = a.process (impulse[(size_t) i]), yb = b.process (impulse[(size_t) i]);
        // Every sample is compared exactly. With depth left at zero, the rotor's position changes
        // nothing.
        ASSERT_EQ (ya.a, yb.a);
        if (std::abs (ya.a) > peak)
        {
            peak = std::abs (ya.a);
            peakAt = i;
        }
    }
    // 5 ms at 48 kHz is 240 samples, plus a few samples of filter delay.
    EXPECT_GE (peakAt, 240);
    EXPECT_LE (peakAt, 250);
}

TEST (ReverbResponse, IsSeededNoiseWithACubicFade)
{
    const auto ir = makeReverbResponse (48000);
    ASSERT_EQ (ir.getNumChannels(), 2);
    // 2.4 s × 48000 = 115200 samples, and 2.4 s × 44100 = 105840.
    ASSERT_EQ (ir.getNumSamples(), 115200); // 2.4 s
    EXPECT_EQ (makeReverbResponse (44100).getNumSamples(), 105840);

    // The generator's documented recurrence, seeded with 3082, continuing across channels.
    uint64_t seed = 3082;
    auto nextFloat = [&seed]
    {
        // The recurrence keeps the low 48 bits of the state, and the top 32 of those become a
        // float in [0, 1). The second channel continues from where the first one left the state.
        seed = (seed * 0x5deece66dULL + 11) & 0xffffffffffffULL;
        return (float) (uint32_t) (seed >> 16) / 4294967296.0f;
    };
    const int n = ir.getNumSamples();
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
        {
            const float u = nextFloat();
            // Every draw is taken to keep the sequence in step, but only the first three samples
            // and the middle one of each channel are compared.
            if (i < 3 || i == n / 2)
            {
                // The fade is (1 − i/n)³. At the middle sample it is 0.5³ = 0.125.
                const float fade = 1.0f - (float) i / (float) n;
                EXPECT_NEAR (ir.getSample (ch, i), (2.0f * u - 1.0f) * fade * fade * fade, 1e-6f) << ch << ":" << i;
            }
        }
    // At the last sample the fade is (1/n)³, so the tail ends at practically zero.
    EXPECT_LT (std::abs (ir.getSample (1, n - 1)), 1e-12f);

    // A second build must give the same bits, so the response is deterministic.
    const auto again = makeReverbResponse (48000);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (0, std::memcmp (ir.getReadPointer (ch), again.getReadPointer (ch), sizeof (float) * (size_t) n));
}

// The reverb runs the response in two engines, the far one with a latency of its own. Fed
// impulses in blocks of many sizes (shorter than, equal to and longer than the split), it
// must give back the response itself, at the impulses' own positions: no delay, no seam.
TEST (ReverbEngine, ImpulsesComeBackAsTheResponseWithNoDelayAtAnyBlockSize)
{
    constexpr double rate = 48000.0;
    const auto ir = Reverb::normalisedResponse (rate);
    const int irLength = ir.getNumSamples();
    // The extra 7000 samples let the impulse at 6000 play its whole response before the buffer
    // ends.
    const int total = irLength + 7000;
    float peak = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        peak = std::max (peak, ir.getMagnitude (ch, 0, irLength));

    for (int block : { 64, 256, 1000, 4096, 8192 })
    {
        Reverb reverb;
        reverb.prepare (rate, block);
        std::vector<float> left ((size_t) total, 0.0f), right ((size_t) total, 0.0f);
        // Three impulses at different offsets. The two on the left overlap, which checks that
        // their responses add.
        left[0] = 1.0f;
        left[6000] = -0.5f;
        right[3000] = 0.25f;

        // The convolution works in place, and the last block is cut to whatever remains.
        for (int start = 0; start < total; start += block)
            reverb.convolve (left.data() + start, right.data() + start, std::min (block, total - start));

        auto response = [&] (int ch, int i) { return i >= 0 && i < irLength ? ir.getSample (ch, i) : 0.0f; };
        float worst = 0.0f;
        int worstAt = -1;
        for (int i = 0; i < total; ++i)
        {
            // The expected left output is the response plus half of it inverted and delayed by
            // 6000 samples.
            const float errorLeft = std::abs (left[(size_t) i] - (response (0, i) - 0.5f * response (0, i - 6000)));
            const float errorRight = std::abs (right[(size_t) i] - 0.25f * response (1, i - 3000));
            if (std::max (errorLeft, errorRight) > worst)
            {
                worst = std::max (errorLeft, errorRight);
                worstAt = i;
            }
        }
        // The error limit is relative to the response's largest sample, so normalisation does not
        // change what counts as close.
        EXPECT_LT (worst, 1e-3f * peak) << "block " << block << ", worst at sample " << worstAt;
    }
}

// The response is split and so normalised by us; the level must be the framework's own.
TEST (ReverbEngine, NormalisesLikeTheFramework)
{
    constexpr double rate = 44100.0;
    juce::dsp::Convolution whole;
    // The framework's engine loads the whole response with Normalise::yes. It is the reference for
    // level.
    whole.loadImpulseResponse (makeReverbResponse (rate), rate, juce::dsp::Convolution::Stereo::yes,
                               juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::yes);
    whole.prepare ({ rate, 512, 2 });
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    // Both channels receive a unit impulse, so the first 512 output samples are the framework's
    // normalised response.
    buffer.setSample (0, 0, 1.0f);
    buffer.setSample (1, 0, 1.0f);
    juce::dsp::AudioBlock<float> block (buffer);
    whole.process (juce::dsp::ProcessContextReplacing<float> (block));

    const auto ours = Reverb::normalisedResponse (rate);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_NEAR (buffer.getSample (ch, i), ours.getSample (ch, i), 1e-6f) << ch << ":" << i;
}

TEST (RotarySpeaker, BlockPathGivesTheSameBitsAsOneSampleAtATime)
{
    // The block path reorders the work into passes over runs of samples; every sample must
    // still come out exactly as the one-sample path makes it. Rates where the run is cut
    // short by the shortest delay, speed changes, every depth, odd block lengths, and a
    // depth far outside its range whose delays come too close for a run (the plain loop).
    struct Case { const char* name; double rate; float deep; float hornDepthOverride; };
    const Case cases[] = {
        { "48 kHz, default depth", 48000.0, 0.7f, 0.0f },
        { "44.1 kHz, full depth", 44100.0, 1.0f, 0.0f },
        { "8 kHz: runs shorter than the shortest delay", 8000.0, 1.0f, 0.0f },
        { "96 kHz, no depth", 96000.0, 0.0f, 0.0f },
        { "depth out of range: delays too short for a run", 48000.0, 0.7f, -4.0f },
    };
    // Blocks cycle through six lengths, including 1 and odd ones such as 7 and 333.
    const int blocks[] = { 1, 7, 100, 256, 1000, 333 };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RotarySpeaker one, block;
        one.prepare (c.rate);
        block.prepare (c.rate);
        juce::Random random (5);
        std::vector<float> input, expectedL, expectedR, gotL, gotR;
        for (int b = 0; b < 24; ++b)
        {
            const int n = blocks[b % 6];
            // Eight blocks each of slow, fast and Stop, so both paths also cross speed changes and
            // the Stop crossfade.
            const auto speed = b < 8 ? RotorSpeed::slow : b < 16 ? RotorSpeed::fast : RotorSpeed::stop;
            for (RotarySpeaker* r : { &one, &block })
            {
                r->setControls (speed, 36.0f, 360.0f, c.deep, n);
                // The target is rewritten after every setControls call so the out-of-range depth
                // holds for the whole run.
                if (c.hornDepthOverride != 0.0f)
                    EffectsChainTestAccess::hornDepth (*r).target = c.hornDepthOverride;
            }
            input.resize ((size_t) n);
            for (auto& x : input)
                x = random.nextFloat() - 0.5f;
            for (int j = 0; j < n; ++j)
            {
                float l, r;
                one.process (input[(size_t) j], l, r);
                expectedL.push_back (l);
                expectedR.push_back (r);
            }
            std::vector<float> l (input), r ((size_t) n);
            // The same buffer serves as input and left output.
            block.process (l.data(), l.data(), r.data(), n); // in place, as the chain calls it
            gotL.insert (gotL.end(), l.begin(), l.end());
            gotR.insert (gotR.end(), r.begin(), r.end());
        }
        ASSERT_EQ (gotL.size(), expectedL.size());
        size_t firstDifference = gotL.size();
        // memcmp compares bit patterns, so even a difference between -0 and +0 counts. The loop
        // stops at the first sample that differs.
        for (size_t i = 0; i < gotL.size() && firstDifference == gotL.size(); ++i)
            if (std::memcmp (&gotL[i], &expectedL[i], sizeof (float)) != 0 || std::memcmp (&gotR[i], &expectedR[i], sizeof (float)) != 0)
                firstDifference = i;
        EXPECT_EQ (firstDifference, gotL.size()) << "first differing sample";
        double energy = 0.0;
        for (float v : gotL)
            energy += (double) v * v;
        // Guards against both paths agreeing only because both produced silence.
        EXPECT_GT (energy, 1.0); // it really sounded
    }
}
