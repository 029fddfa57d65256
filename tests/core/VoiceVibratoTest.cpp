// The delayed upper-manual vibrato measured as pitch: delay and fade-in, the restart on
// a new phrase, depth, and what it must leave alone.
#include "unit/VoiceTestLibrary.h"
#include <gtest/gtest.h>

using namespace voicetest;

namespace
{
constexpr int silentKey = 40, toneKey = 80;
constexpr double toneHz = 2400.0;

struct VibratoTest : EngineFixture
{

    VibratoTest()
    {
        // Key 40 plays a silent loop (a held key that adds no sound); key 80 plays 2400 Hz.
        auto silent = makeSine (silentKey, 20, 10);
        std::fill (silent.pcm.begin(), silent.pcm.end(), 0);
        library.banks[2] = { silent, makeSine (toneKey, 20, 10) };
    }

    void start (bool on, float depth, float delay, bool lowerToo = false)
    {
        auto p = levels ({ { 8, 8 } });
        if (lowerToo)
            p.level[0] = 8;
        p.vib = on;
        p.vibDepth = depth;
        p.vibDelay = delay;
        p.release = 0.01f;
        startEngine (p);
    }
};

// Pitch in cents from the plain tone, averaged over 8 cycles (3.3 ms, short against the
// 6 Hz swing) so the interpolation's zero-crossing jitter does not count as vibrato.
std::vector<double> pitchCents (const std::vector<float>& x, double from, double to)
{
    const auto t = upCrossings (x, (int) (from * rate), (int) (to * rate));
    std::vector<double> out;
    for (size_t i = 8; i < t.size(); ++i)
        out.push_back (cents (8.0 * rate / (t[i] - t[i - 8]), toneHz));
    return out;
}

// Largest pitch deviation over [from, to) seconds.
double deviation (const std::vector<float>& x, double from, double to)
{
    double m = 0.0;
    for (double c : pitchCents (x, from, to))
        m = std::max (m, std::abs (c));
    return m;
}
} // namespace

TEST_F (VibratoTest, DelayThenFadeInThenFullDepth)
{
    struct Case { const char* name; float delay; double silentUntil, fullFrom; };
    const Case cases[] = {
        { "default 0.8 s delay, 0.5 s fade", 0.8f, 0.78, 1.35 },
        { "no delay: 20 ms ramp", 0.0f, 0.0, 0.05 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        start (true, 25.0f, c.delay);
        engine.noteOn (false, toneKey);
        const auto r = render (engine, ms (2000));
        if (c.silentUntil > 0.0)
        {
            EXPECT_LT (deviation (r.organ, 0.01, c.silentUntil), 0.3);
        }
        EXPECT_NEAR (deviation (r.organ, c.fullFrom, 2.0), 32.5, 1.0) << "25 x 1.3 cents";
        if (c.delay > 0.0f)
        {
            // One vibrato cycle in the middle of the fade (40 % ... 74 % faded in).
            const double mid = deviation (r.organ, 1.0, 1.17);
            EXPECT_GT (mid, 32.5 * 0.35);
            EXPECT_LT (mid, 32.5 * 0.76);
        }
    }
}

TEST_F (VibratoTest, DepthSixtyPeaksAtSeventyEightCentsAtTheSetRate)
{
    start (true, 60.0f, 0.0f);
    engine.noteOn (false, toneKey);
    const auto r = render (engine, ms (1100));
    EXPECT_NEAR (deviation (r.organ, 0.1, 1.0), 78.0, 1.5);

    // Count the swings from below -40 to above +40 cents: 6 per second.
    int swings = 0;
    bool low = false;
    for (double c : pitchCents (r.organ, 0.1, 1.1))
    {
        swings += low && c > 40.0 ? 1 : 0;
        low = c > 40.0 ? false : (c < -40.0 ? true : low);
    }
    EXPECT_NEAR (swings, 6, 1);
}

TEST_F (VibratoTest, OnlyANewPhraseRestartsTheDelay)
{
    struct Case { const char* name; bool pedal; bool releaseFirst; bool restarts; };
    const Case cases[] = {
        { "legato over a held key", false, false, false },
        { "a key kept by the pedal counts as held", true, true, false },
        { "all keys lifted: new phrase", false, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        start (true, 25.0f, 0.8f);
        engine.setSustain (c.pedal);
        engine.noteOn (false, silentKey);
        render (engine, ms (1500));
        if (c.releaseFirst)
            engine.noteOff (false, silentKey);
        render (engine, ms (100));
        engine.noteOn (false, toneKey);
        const auto r = render (engine, ms (500));
        if (c.restarts)
            EXPECT_LT (deviation (r.organ, 0.01, 0.5), 0.3);
        else
            EXPECT_NEAR (deviation (r.organ, 0.01, 0.5), 32.5, 1.0);
    }
}

TEST_F (VibratoTest, LowerManualAndClickStayUnmodulated)
{
    start (true, 60.0f, 0.0f, true);
    engine.noteOn (true, toneKey);
    auto r = render (engine, ms (500));
    EXPECT_LT (deviation (r.organ, 0.01, 0.5), 0.3) << "lower manual";

    // Upper drawbar out but no bank: only the click sounds on an upper note.
    library.banks[2].clear();
    library.click = makeSine (0, 20, 1200); // looped, recorded pitch 2400 Hz
    library.hasClick = true;
    start (true, 60.0f, 0.0f);
    engine.noteOn (false, toneKey);
    r = render (engine, ms (500));
    EXPECT_LT (deviation (r.organ, 0.01, 0.5), 0.3) << "looped click";
}

TEST_F (VibratoTest, SwitchingOffGlidesToPlainPitch)
{
    start (true, 60.0f, 0.0f);
    engine.noteOn (false, toneKey);
    render (engine, ms (500));
    auto p = engine.parameters();
    p.vib = false;
    engine.setParameters (p);
    const auto r = render (engine, ms (1000));
    EXPECT_GT (deviation (r.organ, 0.0, 0.05), 20.0) << "no cut: the depth glides";
    EXPECT_LT (deviation (r.organ, 0.6, 1.0), 0.5);
}
