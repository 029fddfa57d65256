// The block render path against the plain per-sample loop, over a busy session: full
// polyphony, stealing, loop seams, sample ends, percussion decays, clicks, bends, drawbar
// moves, vibrato, odd block lengths; and over a session that plays recordings at their own
// pitch, which the block path mixes frame by frame. Every instruction set this CPU runs.
#include "unit/VoiceTestLibrary.h"
#include <gtest/gtest.h>

using namespace voicetest;

namespace
{
// The busy session transposes everything; the plain one plays at the recordings' own rate
// and pitch, with whole-frame loop points as a WAV file's loop gives them.
enum class Score { busy, plainPitch };

// A recording with a few partials, so the interpolation has curvature to get wrong.
OrganSample makeTone (Score score, int root, double period, int frames, bool loop, double loopStart)
{
    OrganSample s;
    // In the busy session not the engine rate, so increments are never round numbers.
    s.sampleRate = score == Score::busy ? 44100.0 : rate;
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
        // Loop points in frames may be fractional; a WAV file's are whole frames.
        s.loopEnd = score == Score::busy ? frames - 0.37 : frames - 3.0;
        const int end = (int) s.loopEnd;
        for (int i = 0; i < 4; ++i)
            s.pcm[(size_t) end + (size_t) i] = s.pcm[(size_t) loopStart + (size_t) i];
    }
    return s;
}

// The busy library has a recording every octave; the plain one one for every key, so that
// every partial plays a recording at its own pitch.
OrganLibrary makeLibrary (Score score)
{
    OrganLibrary lib;
    const bool busy = score == Score::busy;
    for (size_t b = 0; b < lib.banks.size(); ++b)
        for (int root = busy ? 24 : 0; root <= (busy ? 108 : 127); root += busy ? 12 : 1)
            lib.banks[b].push_back (makeTone (score, root, 37.3 + (double) b, 900 + 50 * (int) b, b != 4, 17.0));
    for (size_t p = 0; p < lib.percussion.size(); ++p)
        for (int root = busy ? 30 : 0; root <= (busy ? 100 : 127); root += busy ? 10 : 1)
            lib.percussion[p].push_back (makeTone (score, root, 23.1, 6000, false, 0.0));
    lib.click = makeTone (score, 60, 11.0, 700, false, 0.0);
    lib.hasClick = true;
    return lib;
}

struct Session
{
    VoiceEngine engine;
    std::vector<float> organ, percussion;
};

// Plays the same score on one engine; useReference picks the render routine.
void play (Session& s, const OrganLibrary& lib, Score score, bool useReference)
{
    const bool busy = score == Score::busy;
    auto p = levels ({ { 0, 6 }, { 1, 8 }, { 3, 2 }, { 6, 4 } });
    for (int r = 7; r <= 17; ++r)
        p.level[r] = 8;
    p.level[18] = 8;
    p.level[19] = 5;
    p.level[20] = 3;
    p.level[21] = 3;
    p.vib = busy;
    p.vibDelay = 0.0f;
    p.vibDepth = 60.0f;
    p.release = 0.03f;
    s.engine.setParameters (p);
    s.engine.prepare (rate);
    s.engine.setLibrary (&lib);
    s.engine.setRandomSeed (99);

    const int blocks[] = { 1, 7, 64, 65, 127, 256, 333, 480 };
    int step = 0;
    juce::Random random (7);
    for (int block = 0; block < 400; ++block)
    {
        switch (block % 10)
        {
            case 0: for (int k = 0; k < 30; ++k) s.engine.noteOn (false, 20 + random.nextInt (90)); break;
            case 1: for (int k = 0; k < 20; ++k) s.engine.noteOn (true, 20 + random.nextInt (90)); break;
            case 2: if (busy) s.engine.setPitchBend (random.nextFloat() * 4.0f - 2.0f); break;
            case 3: for (int k = 0; k < 25; ++k) s.engine.noteOff (random.nextBool(), 20 + random.nextInt (90)); break;
            case 4: s.engine.setSustain (random.nextBool()); break;
            case 5:
                p.level[8] = random.nextInt (9);
                if (busy)
                    p.tune = 427.0f + 26.0f * random.nextFloat();
                s.engine.setParameters (p);
                break;
            case 6: if (random.nextInt (4) == 0) s.engine.allNotesOff (random.nextBool()); break;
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

class VoiceRenderTest : public ::testing::TestWithParam<std::tuple<Score, VoiceEngine::MixInstructions>>
{
};

TEST_P (VoiceRenderTest, BlockPathMatchesThePlainLoop)
{
    const auto [score, instructions] = GetParam();
    if (instructions > VoiceEngine::widestMixInstructions())
        GTEST_SKIP() << "this CPU lacks the instruction set";

    const auto lib = makeLibrary (score);
    auto fast = std::make_unique<Session>();
    auto plain = std::make_unique<Session>();
    ASSERT_EQ (fast->engine.useMixInstructions (instructions), instructions);
    play (*fast, lib, score, false);
    play (*plain, lib, score, true);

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

namespace
{
const char* nameOf (Score score) { return score == Score::busy ? "Busy" : "PlainPitch"; }

const char* nameOf (VoiceEngine::MixInstructions set)
{
    static const char* const sets[] = { "Baseline", "Avx2", "Avx512" };
    return sets[(int) set];
}

std::string caseName (const ::testing::TestParamInfo<VoiceRenderTest::ParamType>& info)
{
    return std::string (nameOf (std::get<0> (info.param))) + nameOf (std::get<1> (info.param));
}

// Readable parameters in test listings.
void PrintTo (Score score, std::ostream* os) { *os << nameOf (score); }
} // namespace

void PrintTo (VoiceEngine::MixInstructions set, std::ostream* os) { *os << nameOf (set); }

INSTANTIATE_TEST_SUITE_P (EveryInstructionSet, VoiceRenderTest,
                          ::testing::Combine (::testing::Values (Score::busy, Score::plainPitch),
                                              ::testing::Values (VoiceEngine::MixInstructions::baseline,
                                                                 VoiceEngine::MixInstructions::avx2,
                                                                 VoiceEngine::MixInstructions::avx512)),
                          caseName);
