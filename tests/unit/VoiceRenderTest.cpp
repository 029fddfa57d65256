// The block render path against the plain per-sample loop, over a busy session: full
// polyphony, stealing, loop seams, sample ends, percussion decays, clicks, bends, drawbar
// moves, vibrato, odd block lengths.
#include "unit/VoiceTestLibrary.h"
#include <gtest/gtest.h>

using namespace voicetest;

namespace
{
// A recording with a few partials, so the interpolation has curvature to get wrong.
OrganSample makeTone (int root, double period, int frames, bool loop, double loopStart)
{
    OrganSample s;
    s.sampleRate = 44100.0; // not the engine rate, so increments are never round numbers
    s.rootNote = root;
    s.length = frames;
    s.pcm.assign ((size_t) frames + 4, 0);
    for (int i = 0; i < frames; ++i)
    {
        const double x = 2.0 * M_PI * i / period;
        s.pcm[(size_t) i] = (int16_t) std::lround (12000.0 * (std::sin (x) + 0.5 * std::sin (3.0 * x + 0.3)
                                                                + 0.25 * std::sin (7.0 * x + 1.0)));
    }
    if (loop)
    {
        s.hasLoop = true;
        s.loopStart = loopStart;
        s.loopEnd = frames - 0.37; // a fractional end, as loop points in frames may be
        const int end = (int) s.loopEnd;
        for (int i = 0; i < 4; ++i)
            s.pcm[(size_t) end + (size_t) i] = s.pcm[(size_t) loopStart + (size_t) i];
    }
    return s;
}

OrganLibrary makeBusyLibrary()
{
    OrganLibrary lib;
    for (size_t b = 0; b < lib.banks.size(); ++b)
        for (int root = 24; root <= 108; root += 12)
            lib.banks[b].push_back (makeTone (root, 37.3 + (double) b, 900 + 50 * (int) b, b != 4, 17.0));
    for (size_t p = 0; p < lib.percussion.size(); ++p)
        for (int root = 30; root <= 100; root += 10)
            lib.percussion[p].push_back (makeTone (root, 23.1, 6000, false, 0.0));
    lib.click = makeTone (60, 11.0, 700, false, 0.0);
    lib.hasClick = true;
    return lib;
}

struct Session
{
    VoiceEngine engine;
    std::vector<float> organ, percussion;
};

// Plays the same score on one engine; useReference picks the render routine.
void play (Session& s, const OrganLibrary& lib, bool useReference)
{
    auto p = levels ({ { 0, 6 }, { 1, 8 }, { 3, 2 }, { 6, 4 } });
    for (int r = 7; r <= 17; ++r)
        p.level[r] = 8;
    p.level[18] = 8;
    p.level[19] = 5;
    p.level[20] = 3;
    p.level[21] = 3;
    p.vib = true;
    p.vibDelay = 0.0f;
    p.vibDepth = 60.0f;
    p.release = 0.03f;
    s.engine.setParameters (p);
    s.engine.prepare (rate);
    s.engine.setLibrary (&lib);
    s.engine.setRandomSeed (99);

    const int blocks[] = { 1, 7, 64, 65, 127, 256, 333, 480 };
    int step = 0;
    juce::Random score (7);
    for (int block = 0; block < 400; ++block)
    {
        switch (block % 10)
        {
            case 0: for (int k = 0; k < 30; ++k) s.engine.noteOn (false, 20 + score.nextInt (90)); break;
            case 1: for (int k = 0; k < 20; ++k) s.engine.noteOn (true, 20 + score.nextInt (90)); break;
            case 2: s.engine.setPitchBend (score.nextFloat() * 4.0f - 2.0f); break;
            case 3: for (int k = 0; k < 25; ++k) s.engine.noteOff (score.nextBool(), 20 + score.nextInt (90)); break;
            case 4: s.engine.setSustain (score.nextBool()); break;
            case 5: p.level[8] = score.nextInt (9); p.tune = 427.0f + 26.0f * score.nextFloat(); s.engine.setParameters (p); break;
            case 6: if (score.nextInt (4) == 0) s.engine.allNotesOff (score.nextBool()); break;
            default: break;
        }
        const int n = blocks[step++ % 8];
        const size_t at = s.organ.size();
        s.organ.resize (at + (size_t) n);
        s.percussion.resize (at + (size_t) n);
        if (useReference)
            s.engine.renderReference (s.organ.data() + at, s.percussion.data() + at, n);
        else
            s.engine.render (s.organ.data() + at, s.percussion.data() + at, n);
    }
}
} // namespace

TEST (VoiceRenderTest, BlockPathMatchesThePlainLoop)
{
    const auto lib = makeBusyLibrary();
    auto fast = std::make_unique<Session>();
    auto plain = std::make_unique<Session>();
    play (*fast, lib, false);
    play (*plain, lib, true);

    ASSERT_EQ (fast->organ.size(), plain->organ.size());
    float loudest = 0.0f, worst = 0.0f, worstPercussion = 0.0f;
    for (size_t i = 0; i < fast->organ.size(); ++i)
    {
        loudest = std::max (loudest, std::abs (plain->organ[i]));
        worst = std::max (worst, std::abs (fast->organ[i] - plain->organ[i]));
        worstPercussion = std::max (worstPercussion, std::abs (fast->percussion[i] - plain->percussion[i]));
    }
    EXPECT_GT (loudest, 1.0f) << "the session must actually play";
    // Positions in the block path are summed differently (start + increment x summed
    // rates) and differ by about 1e-13 frames; anything audible is a fault.
    EXPECT_LT (worst, 1e-5f * loudest);
    EXPECT_LT (worstPercussion, 1e-5f * loudest);

    for (int m = 0; m < 2; ++m)
        for (int k = 0; k < 128; ++k)
            EXPECT_EQ (fast->engine.noteMap[m][k], plain->engine.noteMap[m][k]);
    EXPECT_EQ (fast->engine.activeVoiceCount(), plain->engine.activeVoiceCount());
}
