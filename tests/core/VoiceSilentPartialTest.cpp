// Partials whose drawbar is pushed in are moved on without being mixed: the block render
// must still match the plain per-sample loop, which mixes every partial whatever its gain,
// when a drawbar comes out again later - same glide, same phase, same envelope, same end.
#include "unit/VoiceTestLibrary.h"
#include <juce_audio_basics/juce_audio_basics.h>
#include <gtest/gtest.h>
#include <functional>

using namespace voicetest;

namespace
{
// Looped recordings, or short one-shots that end while their key is held.
OrganLibrary makeLibrary (bool oneShots)
{
    OrganLibrary lib;
    for (size_t b = 0; b < lib.banks.size(); ++b)
        for (int root = 36; root <= 96; root += 5)
        {
            auto s = makeSine (root, 29 + 3 * (int) b, oneShots ? 40 + (int) b : 13, ! oneShots);
            s.sampleRate = 44100.0;
            lib.banks[b].push_back (s);
        }
    for (auto& set : lib.percussion)
        set.push_back (makeSine (60, 23, 4000, false));
    lib.click = makeSine (60, 11, 60, false);
    lib.hasClick = true;
    return lib;
}

// One step of a score: at sample `at`, do something to the engine.
struct Cue
{
    int at;
    std::function<void (VoiceEngine&, EngineParams&)> act;
};

struct Case
{
    const char* name;
    bool oneShots;
    EngineParams start;
    std::vector<Cue> cues;
    int length;
};

Rendered play (const OrganLibrary& lib, const Case& c, bool reference, int& activeAtEnd)
{
    // As in the processor: a gain gliding to 0 then gets there in about a second, instead
    // of stopping at the smallest denormal.
    juce::ScopedNoDenormals noDenormals;
    VoiceEngine e;
    EngineParams p = c.start;
    e.setParameters (p);
    e.prepare (rate);
    e.setLibrary (&lib);
    e.setRandomSeed (5);
    Rendered r { std::vector<float> ((size_t) c.length), std::vector<float> ((size_t) c.length) };
    int done = 0;
    size_t next = 0;
    while (done < c.length)
    {
        while (next < c.cues.size() && c.cues[next].at <= done)
        {
            c.cues[next++].act (e, p);
            e.setParameters (p);
        }
        int end = std::min (c.length, done + 300); // not a multiple of the engine's stretch
        if (next < c.cues.size())
            end = std::min (end, c.cues[next].at);
        if (reference)
            e.renderReference (r.organ.data() + done, r.percussion.data() + done, end - done);
        else
            e.render (r.organ.data() + done, r.percussion.data() + done, end - done);
        done = end;
    }
    activeAtEnd = e.activeVoiceCount();
    return r;
}

auto setLevel (int row, int level)
{
    return [row, level] (VoiceEngine&, EngineParams& p) { p.level[row] = level; };
}
auto press (bool lower, int key)
{
    return [lower, key] (VoiceEngine& e, EngineParams&) { e.noteOn (lower, key); };
}
auto lift (bool lower, int key)
{
    return [lower, key] (VoiceEngine& e, EngineParams&) { e.noteOff (lower, key); };
}
} // namespace

TEST (VoiceSilentPartialTest, DrawbarsPulledAfterSilenceMatchThePlainLoop)
{
    // Recordings at another rate and root than the keys ask for, so positions are
    // fractional and drift across many loop wraps while a partial is silent.
    const OrganLibrary looped = makeLibrary (false), oneShots = makeLibrary (true);

    auto upper = levels ({ { 7, 8 }, { 8, 6 } }); // 16' and 8' sound; the rest wait at 0
    upper.vib = true;
    upper.vibDelay = 0.1f;
    upper.release = 0.5f;

    auto percussive = levels ({ { 8, 8 }, { 18, 8 }, { 21, 6 } });
    percussive.click = false;

    const Case cases[] = {
        { "a drawbar pulled after a second of wraps, vibrato and bend",
          false,
          upper,
          { { 0, press (false, 61) }, { 0, press (false, 67) }, { 0, press (true, 40) },
            { ms (300), [] (VoiceEngine& e, EngineParams&) { e.setPitchBend (1.3f); } },
            { ms (1100), setLevel (10, 8) }, { ms (1100), setLevel (2, 7) } },
          ms (1400) },
        { "a drawbar pulled during the attack",
          false,
          upper,
          { { 0, press (false, 64) }, { ms (1.5), setLevel (12, 8) } },
          ms (60) },
        { "a drawbar pushed in during the glide, and out again",
          false,
          levels ({ { 7, 8 }, { 11, 8 } }),
          { { 0, press (false, 70) }, { ms (20), setLevel (11, 0) }, { ms (29), setLevel (11, 5) },
            { ms (200), setLevel (11, 0) }, { ms (1500), setLevel (11, 8) } },
          ms (1600) },
        { "a drawbar pulled while the key is releasing",
          false,
          upper,
          { { 0, press (false, 58) }, { ms (400), lift (false, 58) }, { ms (600), setLevel (15, 8) } },
          ms (1200) },
        { "a percussion drawbar pushed in while it decays, and out again",
          false,
          percussive,
          { { 0, press (false, 61) }, { ms (30), setLevel (18, 0) }, { ms (1300), setLevel (18, 8) } },
          ms (1500) },
        { "one-shots that end while silent free the voice on time",
          true,
          levels ({ { 9, 8 } }),
          { { 0, press (false, 52) }, { ms (5), setLevel (9, 0) } },
          ms (200) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        int activeFast = -1, activePlain = -2;
        const auto& lib = c.oneShots ? oneShots : looped;
        const auto fast = play (lib, c, false, activeFast);
        const auto plain = play (lib, c, true, activePlain);
        float loudest = 0.0f, worst = 0.0f;
        for (size_t i = 0; i < fast.organ.size(); ++i)
        {
            loudest = std::max ({ loudest, std::abs (plain.organ[i]), std::abs (plain.percussion[i]) });
            worst = std::max ({ worst, std::abs (fast.organ[i] - plain.organ[i]), std::abs (fast.percussion[i] - plain.percussion[i]) });
        }
        EXPECT_GT (loudest, 0.01f) << "the case must sound";
        // Positions in the block path are summed differently and differ by about 1e-13
        // frames: anything a phase or level slip would give is orders of magnitude more.
        EXPECT_LT (worst, 1e-5f * loudest);
        EXPECT_EQ (activeFast, activePlain);
        if (c.oneShots)
        {
            EXPECT_EQ (activePlain, 0) << "the one-shots must have ended";
        }
    }
}
