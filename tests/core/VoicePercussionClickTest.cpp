// Percussion and key click measured as audio: decay constants per length level, the
// trigger rules, click count and amount, the one-shot pool, and click pitch.
#include "unit/VoiceTestLibrary.h"
#include <gtest/gtest.h>

using namespace voicetest;

namespace
{
// Parameter rows used by these tests: setting perc4 or perc2 above 0 sounds percussion on the
// upper manual, and percLength picks the decay (0 to 7 from the tau table, 8 for none).
constexpr int perc4 = 18, perc2 = 19, percLength = 21;
// The engine and clickDraws share this seed, so the test can predict the random draws the engine
// makes for its first click.
constexpr int64_t seed = 1234;

struct PercussionClickTest : EngineFixture
{
    // Reseeding on every start makes every case's first click use the same draws that clickDraws
    // (0) returns.
    void start (const EngineParams& p)
    {
        startEngine (p);
        engine.setRandomSeed (seed);
    }
};

// The two draws a one-shot click makes, in order, from a generator seeded like the engine's.
std::pair<double, float> clickDraws (int clickIndex)
{
    juce::Random r (seed);
    double d = 0.0;
    float f = 0.0f;
    // Each click uses one double and then one float, so click n gets the (n+1)th pair: for
    // clickIndex 0 the loop runs once.
    for (int i = 0; i <= clickIndex; ++i)
    {
        d = r.nextDouble();
        f = r.nextFloat();
    }
    return { d, f };
}

// Time (samples) from start at which the per-cycle peak falls to 1/e of its level at start.
double fallTime (const std::vector<float>& x, int start, int period)
{
    // The reference is the peak over the first period after start. The window then moves by a
    // quarter period, and the function returns the centre of the first window that falls below
    // 1/e. For example, with period 20 the step is 5; if the window at start+100 is the first
    // below 1/e, the result is 110. If the level never falls that far, it returns -1.
    const float reference = peak (x, start, start + period);
    for (int i = start; i + period < (int) x.size(); i += period / 4)
        if (peak (x, i, i + period) < reference * 0.36788f)
            return i + period / 2 - start;
    return -1.0;
}
} // namespace

// The eight length levels 0 to 7 each give one decay constant; level 8 is checked separately below
// because it has no decay at all.
TEST_F (PercussionClickTest, DecayTimeFollowsTheLengthDrawbar)
{
    library.percussion[0] = { makeSine (60, 20, 7200, false) }; // 3 s of 2400 Hz
    // Expected 1/e decay times in seconds, one per length level; each is about 1.68 times the
    // previous one.
    const double tau[] = { 0.025, 0.042, 0.071, 0.119, 0.200, 0.336, 0.566, 0.951 };
    for (int length = 0; length < 8; ++length)
    {
        SCOPED_TRACE (length);
        start (levels ({ { perc4, 8 }, { percLength, length } }));
        engine.noteOn (false, 60);
        const auto r = render (engine, ms (3000));
        EXPECT_NEAR (peak (r.percussion, ms (4), ms (5)), 0.5f * 0.35f, 0.002f) << "full attack, 1.75 x 0.2";
        EXPECT_EQ (peak (r.organ, 0, ms (3000)), 0.0f) << "percussion feeds its own bus";
        // The tolerance is 2% plus a fixed margin, which covers the quarter-period step fallTime
        // moves its window by.
        EXPECT_NEAR (fallTime (r.percussion, ms (4), 20) / rate, tau[length], tau[length] * 0.02 + 0.0003);
    }

    // At length 8 the level must still be full at 2.9 s, the voice must go silent once the 3 s
    // recording ends, and it must then be freed.
    start (levels ({ { perc4, 8 }, { percLength, 8 } }));
    engine.noteOn (false, 60);
    const auto r = render (engine, ms (3100));
    EXPECT_NEAR (peak (r.percussion, ms (2900), ms (2950)), 0.175f, 0.002f) << "length 8: no decay";
    EXPECT_EQ (peak (r.percussion, ms (3001), ms (3100)), 0.0f) << "ends with the recording";
    EXPECT_EQ (engine.activeVoiceCount(), 0);
}

TEST_F (PercussionClickTest, TriggerRules)
{
    library.percussion[0] = { makeSine (60, 20, 2400, false) };
    library.percussion[1] = { makeSine (60, 20, 2400, false) };

    struct Case { const char* name; bool lower; int percLevelAtStrike; int percLevelAfter; float expectedPeak; };
    // In the last case the drawbar drops from 8 to 5 while the note sounds, and the factor 0.35481
    // is 9 dB below full.
    const Case cases[] = {
        { "upper note with percussion out", false, 8, 8, 0.175f },
        { "lower manual never has percussion", true, 8, 8, 0.0f },
        { "drawbar raised after the strike adds nothing", false, 0, 8, 0.0f },
        { "loudness follows the drawbar while it sounds", false, 8, 5, 0.175f * 0.35481f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        start (levels ({ { perc2, c.percLevelAtStrike }, { percLength, 8 } }));
        engine.noteOn (c.lower, 60);
        // This render gives the strike time to happen at the first level before the parameters
        // change.
        render (engine, ms (10));
        engine.setParameters (levels ({ { perc2, c.percLevelAfter }, { percLength, 8 } }));
        const auto r = render (engine, ms (200));
        EXPECT_NEAR (peak (r.percussion, ms (150), ms (200)), c.expectedPeak, 0.002f);
    }

    // A chord: every key gets its own strike (multiple triggering).
    start (levels ({ { perc4, 8 }, { percLength, 8 } }));
    engine.noteOn (false, 60);
    render (engine, ms (100));
    engine.noteOn (false, 72);
    // With only percussion and length rows set, the second key's voice holds a single partial, its
    // own percussion strike.
    EXPECT_EQ (engine.voice (engine.noteMap[0][72]).partialCount, 1);
    const auto r = render (engine, ms (100));
    // The two strikes add up, so the peak must be more than 20% above a single strike's 0.175.
    EXPECT_GT (peak (r.percussion, ms (50), ms (100)), 0.175f * 1.2f);
}

TEST_F (PercussionClickTest, ClickAmountCountsTheManualsDrawbars)
{
    library.click = makeConstant (4800, 0.5f); // one-shot: its value is its gain x 0.5
    library.hasClick = true;
    // This is the recorded constant's value as a fraction of int16 full scale.
    const float sampleLevel = 16384.0f / 32767.0f;

    struct Case { const char* name; bool lower; EngineParams params; float amount; };
    auto upper3Perc1 = levels ({ { 8, 8 }, { 9, 3 }, { 10, 1 }, { perc4, 2 } });
    auto allUpper = levels ({ { 7, 8 }, { 8, 8 }, { 9, 8 }, { 10, 8 }, { 11, 8 }, { 12, 8 }, { 13, 8 },
                              { 14, 8 }, { 15, 8 }, { 16, 8 }, { 17, 8 } });
    auto clickOff = levels ({ { 8, 8 } });
    clickOff.click = false;
    auto quiet = levels ({ { 0, 8 } });
    quiet.clickLevel = 0.2f;
    const Case cases[] = {
        { "three upper drawbars and one percussion: 0.87", false, upper3Perc1, 0.87f },
        { "one lower drawbar: 0.48", true, levels ({ { 3, 1 } }), 0.48f },
        { "a percussion drawbar counts on the upper manual", false, levels ({ { perc2, 8 } }), 0.48f },
        { "eleven drawbars: capped at 1", false, allUpper, 1.0f },
        { "click level scales it", true, quiet, 0.48f * 0.2f / 0.45f },
        { "percussion does not count on the lower manual", true, levels ({ { perc4, 8 } }), 0.0f },
        { "upper drawbars do not count on the lower manual", true, levels ({ { 8, 8 } }), 0.0f },
        { "all drawbars in: no click", false, levels ({ { percLength, 8 } }), 0.0f },
        { "click switch off", false, clickOff, 0.0f },
    };
    // The click's random gain comes from the first float draw and lies between 0.65 and 1.0.
    const float random = 0.65f + 0.35f * clickDraws (0).second;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        start (c.params);
        engine.noteOn (c.lower, 60);
        const auto r = render (engine, 10);
        // The expected first sample is the recording level × amount × 0.45 (the default click
        // level, which the quiet case rescales from) × the random gain × 0.6.
        EXPECT_NEAR (r.organ[0], sampleLevel * c.amount * 0.45f * random * 0.6f, 1e-5f);
    }
}

TEST_F (PercussionClickTest, OneShotPoolOutlivesNotesAndRunsOutAtTwelve)
{
    library.click = makeConstant (4800, 0.5f);
    library.hasClick = true;
    auto play = [&] (int notes)
    {
        start (levels ({ { 0, 8 } }));
        for (int k = 0; k < notes; ++k)
            engine.noteOn (true, 40 + k);
        return render (engine, ms (50));
    };
    // Twelve notes use up the whole pool, so adding a thirteenth must leave the output identical,
    // sample for sample.
    const auto twelve = play (12);
    const auto thirteen = play (13);
    EXPECT_GT (twelve.organ[100], 0.0f);
    EXPECT_EQ (twelve.organ, thirteen.organ) << "the thirteenth note gets no click";

    // Notes released at once and all-notes-off leave the click running to its end.
    start (levels ({ { 0, 8 } }));
    engine.noteOn (true, 60);
    // Releasing the key and sending all-notes-off straight after the strike must not cut the
    // one-shot short.
    engine.noteOff (true, 60);
    engine.allNotesOff (true);
    const auto r = render (engine, ms (150));
    // 4800 frames at 0.9 ... 1.1 times the recorded speed: 91 ... 111 ms.
    EXPECT_GT (r.organ[(size_t) ms (85)], 0.0f);
    // At 115 ms the recording has ended even at the slowest draw of 0.9.
    EXPECT_EQ (r.organ[(size_t) ms (115)], 0.0f);
    EXPECT_TRUE (engine.clickEntry (0).finished) << "free again after the recording";
}

TEST_F (PercussionClickTest, ClickPitchIgnoresOctaveAndBendButFollowsTuning)
{
    library.click = makeSine (0, 20, 1200, false); // 0.5 s at 2400 Hz
    library.hasClick = true;
    // The one-shot pitch factor comes from the first double draw and lies between 0.9 and 1.1;
    // only tuning may move the pitch away from this.
    const double oneShot = 2400.0 * (0.9 + 0.2 * clickDraws (0).first);

    struct Case { const char* name; int octave; float bend; float tune; double hz; };
    const Case cases[] = {
        { "plain", 0, 0.0f, 440.0f, oneShot },
        { "octave +2", 2, 0.0f, 440.0f, oneShot },
        { "bend +2", 0, 2.0f, 440.0f, oneShot },
        { "tuning 453", 0, 0.0f, 453.0f, oneShot * 453.0 / 440.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto p = levels ({ { 8, 8 } });
        p.octave = c.octave;
        p.tune = c.tune;
        engine.setPitchBend (c.bend);
        start (p);
        // The settle render comes before the strike, so any glide of bend or tuning toward its new
        // value has finished when the click is measured.
        render (engine, ms (200)); // let bend and tuning settle
        engine.noteOn (false, 60);
        const auto r = render (engine, ms (300));
        EXPECT_NEAR (frequency (r.organ, ms (10), ms (300)), c.hz, c.hz * 2e-4);
    }

    // A looped click is a partial of the voice: recorded pitch whatever the octave, bent
    // like the drawbars.
    library.click.hasLoop = true;
    // The loop covers the whole recording. Copying its first four frames past the end lets
    // interpolation read across the seam.
    library.click.loopEnd = library.click.length;
    for (int i = 0; i < 4; ++i)
        library.click.pcm[(size_t) library.click.length + (size_t) i] = library.click.pcm[(size_t) i];
    struct LoopCase { int octave; float bend; double hz; };
    // Octave has no effect on a looped click, while a +2 bend raises it by two semitones: 2400 ×
    // 2^(2/12) ≈ 2694 Hz.
    for (const auto& c : { LoopCase { 2, 0.0f, 2400.0 }, LoopCase { -1, 2.0f, 2400.0 * std::pow (2.0, 2.0 / 12.0) } })
    {
        SCOPED_TRACE (c.octave);
        auto p = levels ({ { 8, 8 } });
        p.octave = c.octave;
        engine.setPitchBend (c.bend);
        start (p);
        render (engine, ms (200));
        engine.noteOn (false, 60);
        // With only one drawbar row set, the looped click is counted as that voice's single
        // partial.
        EXPECT_EQ (engine.voice (engine.noteMap[0][60]).partialCount, 1);
        const auto r = render (engine, ms (300));
        EXPECT_NEAR (frequency (r.organ, ms (10), ms (300)), c.hz, c.hz * 2e-4);
    }
}
