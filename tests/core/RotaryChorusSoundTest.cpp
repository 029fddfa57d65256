// The rotary speaker and the chorus measured on tones: how fast the rotors turn, how the
// rotor's delay follows its LFO, the base delays and low-pass corners of horn and drum,
// and the chorus taps' delay sweep.
#include "unit/AudioMeasure.h"
#include "sound/Chorus.h"
#include "sound/RotarySpeaker.h"
#include <gtest/gtest.h>
#include <string>

using namespace measure;

namespace
{
// The rotary stage fed a sine at hz, in blocks of 64; returns the last `seconds` of both
// channels after `settle` seconds in the same settings.
struct Stereo
{
    std::vector<float> left, right;
};

Stereo rotaryOnTone (int mode, float lesSlow, float lesFast, double hz, double settle, double seconds, double rate)
{
    RotarySpeaker rotary;
    rotary.prepare (rate);
    const int total = (int) ((settle + seconds) * rate), skip = (int) (settle * rate);
    Stereo out;
    for (int start = 0; start < total; start += 64)
    {
        rotary.setControls (rotorSpeedFromChoice (mode), lesSlow, lesFast, 0.7f, 64);
        for (int i = start; i < start + 64; ++i)
        {
            float l, r;
            rotary.process ((float) (0.5 * std::sin (2.0 * pi * hz * i / rate)), l, r);
            if (i >= skip && i < total)
            {
                out.left.push_back (l);
                out.right.push_back (r);
            }
        }
    }
    return out;
}

// Turns per second of the rotor, from the level pattern of the left channel: it repeats once
// per turn. The envelope is taken in steps of about a 500th of the turn expected.
double measuredRotorHz (const std::vector<float>& left, double rate, double expectedHz, double* strength)
{
    const int hop = std::max (1, (int) (rate / expectedHz / 500.0));
    const auto e = envelope (left, hop, 150.0, rate);
    const double expectedSteps = rate / hop / expectedHz;
    const double steps = period (e, (int) (0.2 * expectedSteps), (int) (1.6 * expectedSteps), strength);
    return steps > 0.0 ? rate / hop / steps : 0.0;
}
} // namespace

TEST (RotarySound, RotorsTurnAtTheSetSpeed)
{
    // A 3 kHz tone lies in the horn's band; the left channel's level repeats once a turn.
    struct Case { const char* name; int mode; float lesSlow, lesFast; double hz; };
    const Case cases[] = {
        { "Slow at the default 36 rpm", 0, 36, 360, 0.6 },
        { "Fast at the default 360 rpm", 2, 36, 360, 6.0 },
        { "Slow at its lowest, 12 rpm", 0, 12, 360, 0.2 },
        { "Slow below its range, 5 rpm, turns at 12", 0, 5, 360, 0.2 },
        { "Slow at its highest, 120 rpm", 0, 120, 360, 2.0 },
        { "Slow above its range, 200 rpm, turns at 120", 0, 200, 360, 2.0 },
        { "Fast at its lowest, 180 rpm", 2, 36, 180, 3.0 },
        { "Fast below its range, 100 rpm, turns at 180", 2, 36, 100, 3.0 },
        { "Fast at its highest, 540 rpm", 2, 36, 540, 9.0 },
        { "Fast above its range, 600 rpm, turns at 540", 2, 36, 600, 9.0 },
    };
    constexpr double rate = 32000.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Three turns after the speed has settled (slew time constants are at most 1/3 s).
        const auto out = rotaryOnTone (c.mode, c.lesSlow, c.lesFast, 3000.0, 2.5, 3.0 / c.hz, rate);
        double strength = 0.0;
        const double hz = measuredRotorHz (out.left, rate, c.hz, &strength);
        EXPECT_GT (strength, 0.8) << "the level pattern repeats";
        EXPECT_NEAR (hz, c.hz, c.hz * 0.01);
    }
}

TEST (RotarySound, StopFadesTheRotorOutWhileItCrawlsAtThreeRpm)
{
    constexpr double rate = 32000.0;
    RotarySpeaker rotary;
    rotary.prepare (rate);
    // 8 s in Stop: the speed has settled on 0.05 Hz and the rotor signal is gone from the output.
    double maxError = 0.0;
    const int total = (int) (8.0 * rate);
    double phaseBefore = 0.0;
    for (int start = 0; start < total; start += 64)
    {
        rotary.setControls (RotorSpeed::stop, 36, 360, 0.7f, 64);
        if (start == (int) (4.0 * rate))
            phaseBefore = rotary.getHorn().phase;
        for (int i = start; i < start + 64; ++i)
        {
            const float d = (float) (0.5 * std::sin (2.0 * pi * 3000.0 * i / rate));
            float l, r;
            rotary.process (d, l, r);
            if (i >= (int) (7.5 * rate))
                maxError = std::max ({ maxError, (double) std::abs (l - d), (double) std::abs (r - d) });
        }
    }
    EXPECT_LT (maxError, 1e-4);
    // Behind the crossfade the rotor still turns: 0.05 turns a second over the last 4 s.
    double turns = rotary.getHorn().phase - phaseBefore;
    turns -= std::floor (turns);
    EXPECT_NEAR (turns, 0.2, 0.002);
}

namespace
{
// A unit with the stage's own configuration (horn or drum), fresh, at rate.
RotorUnit unitLike (bool drum, double rate)
{
    RotarySpeaker stage;
    stage.prepare (rate);
    RotorUnit unit = drum ? stage.getDrum() : stage.getHorn();
    unit.prepare (rate, unit.getConfig());
    unit.phase = 0.0;
    unit.speedCurrent = unit.speedTarget = 0.0f;
    unit.depth.target = 0.0f;
    unit.feedback.target = 0.0f;
    return unit;
}

// A sine through the unit; returns a + b (twice the centre tap over 1.16).
std::vector<float> unitOnTone (RotorUnit& unit, double hz, int frames, double rate, std::vector<float>* input = nullptr)
{
    std::vector<float> sum ((size_t) frames);
    for (int i = 0; i < frames; ++i)
    {
        const float x = (float) (0.25 * std::sin (2.0 * pi * hz * i / rate));
        if (input != nullptr)
            input->push_back (x);
        const auto o = unit.process (x);
        sum[(size_t) i] = o.a + o.b;
    }
    return sum;
}

// Four low-pass sections at cornerHz, Q 0.6 (two on the way in, two on the tap).
std::complex<double> rotorFilters (double cornerHz, double hz, double rate)
{
    const auto r = lowPass (cornerHz, 0.6, rate).response (hz, rate);
    return r * r * r * r;
}
} // namespace

TEST (RotarySound, BaseDelaysAndLowPassCornersOfHornAndDrum)
{
    constexpr double rate = 48000.0;
    struct Case { const char* name; bool drum; double baseDelay, cornerHz; };
    const Case cases[] = { { "horn", false, 0.005, 9000.0 }, { "drum", true, 0.006, 6000.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Without depth the rotor is a fixed delay line: at 100 Hz its phase gives the
        // delay, which is the base delay plus the four filters' own phase delay.
        {
            RotorUnit unit = unitLike (c.drum, rate);
            std::vector<float> in;
            const auto out = unitOnTone (unit, 100.0, 24000, rate, &in);
            const double measured = delaySeconds (phasor (in, 4800, 24000, 100.0, rate), phasor (out, 4800, 24000, 100.0, rate), 100.0);
            const double filterDelay = -std::arg (rotorFilters (c.cornerHz, 100.0, rate)) / (2.0 * pi * 100.0);
            EXPECT_NEAR (measured - filterDelay, c.baseDelay, 2e-6);
        }
        // Each of the four sections is Q = 0.6 (-4.4 dB) down at its corner: -17.7 dB in all,
        // against the centre tap's gain of 2/1.16 at low frequencies. Twice the corner is far
        // down the slope, where a wrong corner shows most.
        for (double hz : { c.cornerHz, 2.0 * c.cornerHz, 0.5 * c.cornerHz })
        {
            SCOPED_TRACE (hz);
            RotorUnit unit = unitLike (c.drum, rate);
            std::vector<float> in;
            const auto out = unitOnTone (unit, hz, 14400, rate, &in);
            const double gain = dB (std::abs (phasor (out, 4800, 14400, hz, rate)) / std::abs (phasor (in, 4800, 14400, hz, rate)));
            EXPECT_NEAR (gain, dB (2.0 / 1.16) + dB (std::abs (rotorFilters (c.cornerHz, hz, rate))), 0.05);
        }
        EXPECT_NEAR (dB (std::abs (rotorFilters (c.cornerHz, c.cornerHz, rate))), 4.0 * dB (0.6), 1e-6);
    }
}

TEST (RotarySound, DelayShrinksAsTheLfoRises)
{
    // The centre tap (tap 2) reads the line tau0 / (1 + depth x tri (phase + 2/3)) back: a
    // rising LFO shortens the delay. Measured every 24 ms on a 125 Hz tone (its period is
    // longer than any delay), at one turn a second.
    constexpr double rate = 48000.0, hz = 125.0, turnsPerSecond = 1.0;
    constexpr float depth = 0.15f;
    struct Case { const char* name; bool drum; double baseDelay, cornerHz; };
    const Case cases[] = { { "horn", false, 0.005, 9000.0 }, { "drum", true, 0.006, 6000.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RotorUnit unit = unitLike (c.drum, rate);
        unit.depth.target = depth;
        // Let the depth glide (50 ms) settle with the rotor held still, then let it turn.
        unitOnTone (unit, hz, (int) rate, rate);
        unit.phase = 0.0;
        unit.speedCurrent = unit.speedTarget = (float) turnsPerSecond;

        std::vector<float> in;
        for (int i = 0; i < (int) rate; ++i)
            in.push_back ((float) (0.25 * std::sin (2.0 * pi * hz * i / rate)));
        std::vector<float> out;
        for (float x : in)
        {
            const auto o = unit.process (x);
            out.push_back (o.a + o.b);
        }

        const double filterDelay = -std::arg (rotorFilters (c.cornerHz, hz, rate)) / (2.0 * pi * hz);
        const int window = (int) (3.0 * rate / hz); // three cycles
        double worst = 0.0, shortest = 1.0, longest = 0.0, phaseAtShortest = 0.0;
        for (int from = 0; from + window <= (int) in.size(); from += window)
        {
            const double measured = delaySeconds (phasor (in, (size_t) from, (size_t) (from + window), hz, rate),
                                                  phasor (out, (size_t) from, (size_t) (from + window), hz, rate), hz)
                                    - filterDelay;
            const double phase = (from + 0.5 * window) * turnsPerSecond / rate;
            const double expected = c.baseDelay / (1.0 + depth * triangle (phase + 2.0 / 3.0));
            worst = std::max (worst, std::abs (measured - expected));
            if (measured < shortest)
            {
                shortest = measured;
                phaseAtShortest = phase;
            }
            longest = std::max (longest, measured);
        }
        EXPECT_LT (worst, 2e-5);
        // The LFO of tap 2 peaks at phase 1/4 - 2/3, i.e. 7/12 of a turn: the shortest delay.
        EXPECT_NEAR (phaseAtShortest, 7.0 / 12.0, 0.03);
        EXPECT_NEAR (shortest, c.baseDelay / (1.0 + depth * triangle (0.25)), 2e-5);
        EXPECT_NEAR (longest, c.baseDelay / (1.0 - depth * triangle (0.25)), 2e-5);
    }
}

namespace
{
// The chorus as documented, on the tone x (t) = 0.5 sin (2 pi hz t): dry 0.75 plus 0.7 x the
// mean of three taps, each reading the tone (centre + depth x tri + shimmer x sine) back,
// the three 120 degrees apart on both LFOs.
struct ChorusModel
{
    double centre = 0.01, depth = 0.0025, triangleHz = 0.6, shimmer = 0.00015, sineHz = 6.0, offset = 1.0 / 3.0;

    double at (int n, double hz, double rate) const
    {
        const double t = n / rate;
        double taps = 0.0;
        for (int k = 0; k < 3; ++k)
        {
            const double delay = centre + depth * triangle (t * triangleHz + k * offset)
                                 + shimmer * std::sin (2.0 * pi * (t * sineHz + k * offset));
            taps += 0.5 * std::sin (2.0 * pi * hz * (t - delay));
        }
        return 0.7 * taps / 3.0 + 0.75 * 0.5 * std::sin (2.0 * pi * hz * t);
    }
};

double worstError (const std::vector<float>& y, const ChorusModel& model, int from, double hz, double rate, int stride = 1)
{
    double worst = 0.0;
    for (int n = from; n < (int) y.size(); n += stride)
        worst = std::max (worst, std::abs ((double) y[(size_t) n] - model.at (n, hz, rate)));
    return worst;
}
} // namespace

TEST (ChorusSound, TapsSweepTenMillisecondsPlusMinusTwoAndAHalfAtPointSixHertz)
{
    constexpr double rate = 48000.0, hz = 300.0;
    Chorus chorus;
    chorus.prepare (rate);
    chorus.setAmount (1.0f);
    std::vector<float> y;
    for (int n = 0; n < (int) (3.0 * rate); ++n)
        y.push_back (chorus.process ((float) (0.5 * std::sin (2.0 * pi * hz * n / rate))));

    // After 1 s the mix glide has settled; the next 2 s cover more than a whole sweep.
    const int from = (int) rate;
    const ChorusModel documented;
    EXPECT_LT (worstError (y, documented, from, hz, rate), 5e-4);

    // The comparison is sharp enough to tell each property of the sweep.
    struct Wrong { const char* name; ChorusModel model; };
    Wrong wrong[] = { { "centre 11 ms", documented }, { "depth 2 ms", documented }, { "sweep 0.5 Hz", documented },
                      { "taps 90 degrees apart", documented }, { "no shimmer", documented } };
    wrong[0].model.centre = 0.011;
    wrong[1].model.depth = 0.002;
    wrong[2].model.triangleHz = 0.5;
    wrong[3].model.offset = 0.25;
    wrong[4].model.shimmer = 0.0;
    for (const auto& w : wrong)
    {
        SCOPED_TRACE (w.name);
        EXPECT_GT (worstError (y, w.model, from, hz, rate, 7), 0.01);
    }
}
