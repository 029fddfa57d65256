// Drawbar voices measured as audio: gain law and glides, attack and release shapes,
// double strikes, the sustain pedal, stealing, key clamping, bank lookup, sample ends,
// bend and tuning glides.
#include "unit/VoiceTestLibrary.h"
#include "sound/DrawbarTable.h"
#include <gtest/gtest.h>

using namespace voicetest;

namespace
{
// Drawbar row indices. Rows below 7 sound on the lower manual: the gain-law test passes row < 7 as
// noteOn's first argument. upper16 = 7 is therefore the first upper row.
constexpr int upper8 = 8, upper16 = 7;
// Gain of a drawbar at step 8, as the gain-law cases expect for "full".
constexpr float fullGain = 0.2f;

struct VoiceEngineTest : EngineFixture
{
    void start (const EngineParams& p) { startEngine (p); }
    // The constant recording makes the output read the envelope x drawbar gain directly.
    void useConstant8ft (float level = 0.5f) { library.banks[2] = { makeConstant (4800, level, true) }; }
    // Reads the organ bus at one sample index. With the constant 8' recording at 0.5, this is 0.5
    // x envelope x drawbar gain.
    float level (const Rendered& r, int at) const { return r.organ[(size_t) at]; }
};

// Index of the first sample at or past which x crosses threshold (rising or falling).
int crossing (const std::vector<float>& x, float threshold, bool rising, int from = 0)
{
    // Scans forward from `from` and returns the first index that meets the threshold. It returns
    // -1 if the signal never gets there.
    for (int i = from; i < (int) x.size(); ++i)
        if (rising ? x[(size_t) i] >= threshold : x[(size_t) i] <= threshold)
            return i;
    return -1;
}
} // namespace

// Each step down is -3 dB, a factor of about 0.708: 0.2 x 0.708 = 0.1416. Step 1 is seven steps
// down, -21 dB: 0.2 x 0.0891 = 0.01783. Step 4 is four steps down, -12 dB: 0.2 x 0.2512 = 0.05024.
TEST_F (VoiceEngineTest, GainLawGivesThreeDecibelsPerStep)
{
    struct Case { const char* name; int row; int level; float gain; };
    const Case cases[] = {
        { "upper 8' full", upper8, 8, 0.2f },
        { "one step down", upper8, 7, 0.1416f },
        { "lowest step", upper8, 1, 0.01783f },
        { "lower 8' full", 0, 8, 0.2f },
        { "lower 8' at 4", 0, 4, 0.05024f },
    };
    useConstant8ft();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        start (levels ({ { c.row, c.level } }));
        engine.noteOn (c.row < 7, 60);
        const auto r = render (engine, ms (20));
        // The 4 ms attack is over at 10 ms, so the output is 0.5 x gain, within 0.1 %.
        EXPECT_NEAR (level (r, ms (10)), 0.5f * c.gain, 0.5f * c.gain * 1e-3f);
    }
}

TEST_F (VoiceEngineTest, AttackIsFourMillisecondsAndReleaseFollowsTheParameter)
{
    useConstant8ft();
    auto p = levels ({ { upper8, 8 } });
    p.release = 0.1f;
    start (p);
    engine.noteOn (false, 60);
    const auto a = render (engine, ms (20));
    // The attack is linear: halfway at 2 ms gives 0.1 x 0.5 = 0.05. ms (n) - 1 is the last sample
    // of the first n milliseconds.
    EXPECT_NEAR (level (a, ms (2) - 1), 0.05f, 0.001f);
    EXPECT_NEAR (level (a, ms (4) - 1), 0.1f, 0.0005f);

    // noteOff clears noteMap at once, even though the voice keeps sounding while it releases.
    engine.noteOff (false, 60);
    EXPECT_EQ (engine.noteMap[0][60], -1) << "the key is no longer sounding once released";
    const auto r = render (engine, ms (120));
    // A 0.1 s release that is linear: half of 0.1 at 50 ms, and exactly 0 after 100 ms, when the
    // voice is freed.
    EXPECT_NEAR (level (r, ms (50) - 1), 0.05f, 0.001f);
    EXPECT_EQ (level (r, ms (101)), 0.0f);
    EXPECT_EQ (engine.activeVoiceCount(), 0);
}

TEST_F (VoiceEngineTest, DrawbarGlidesInAndOutOnAHeldNoteWithTwelveMilliseconds)
{
    useConstant8ft();
    start (levels ({ { upper16, 8 } })); // only the 8' bank exists, so 16' adds nothing
    engine.noteOn (false, 60);
    const auto silent = render (engine, ms (50));
    EXPECT_EQ (peak (silent.organ, 0, ms (50)), 0.0f) << "a drawbar at 0 still makes a silent partial";

    engine.setParameters (levels ({ { upper16, 8 }, { upper8, 8 } }));
    const auto in = render (engine, ms (100));
    // The glide is exponential with a 12 ms time constant. It reaches 63.2 % of the 0.1 target
    // after one time constant, within 0.3 ms.
    EXPECT_NEAR (crossing (in.organ, 0.1f * 0.632f, true), ms (12), ms (0.3));
    EXPECT_NEAR (level (in, ms (99)), 0.1f, 1e-4f);

    engine.setParameters (levels ({ { upper16, 8 } }));
    const auto out = render (engine, ms (200));
    // On the way out it falls to 36.8 % of the starting level after the same 12 ms.
    EXPECT_NEAR (crossing (out.organ, 0.1f * 0.368f, false), ms (12), ms (0.3));
    EXPECT_LT (level (out, ms (199)), 1e-5f);
    EXPECT_GE (engine.noteMap[0][60], 0) << "pushing a drawbar in does not end the note";
    EXPECT_EQ (engine.activeVoiceCount(), 1);

    engine.setParameters (levels ({ { upper8, 8 } }));
    const auto again = render (engine, ms (100));
    EXPECT_NEAR (level (again, ms (99)), 0.1f, 1e-4f);
}

TEST_F (VoiceEngineTest, DoubleStrikeCrossfadesEightAgainstFourMilliseconds)
{
    useConstant8ft();
    start (levels ({ { upper8, 8 } }));
    engine.noteOn (false, 60);
    render (engine, ms (50));
    // Slot of the first strike, compared against the slot the second strike is given.
    const int first = engine.noteMap[0][60];
    engine.noteOn (false, 60);
    EXPECT_EQ (engine.activeVoiceCount(), 2);
    EXPECT_NE (engine.noteMap[0][60], first);

    // At 12 ms only the new voice is left: the old one has faded to zero and freed its slot.
    const auto r = render (engine, ms (20));
    // Old voice 0.1 x (1 - t/8 ms), new voice 0.1 x min (1, t/4 ms).
    EXPECT_NEAR (level (r, ms (2) - 1), 0.075f + 0.05f, 0.001f);
    EXPECT_NEAR (level (r, ms (6) - 1), 0.025f + 0.1f, 0.001f);
    EXPECT_NEAR (level (r, ms (12)), 0.1f, 1e-5f);
    EXPECT_EQ (engine.activeVoiceCount(), 1);
}

TEST_F (VoiceEngineTest, SustainPedalHoldsReleasesAndLeavesHeldKeysAlone)
{
    useConstant8ft();
    auto p = levels ({ { upper8, 8 } });
    p.release = 0.1f;
    start (p);

    // With the pedal down, noteOff leaves the voice at full level and its key still mapped.
    engine.setSustain (true);
    engine.noteOn (false, 60);
    engine.noteOff (false, 60);
    auto r = render (engine, ms (200));
    EXPECT_NEAR (level (r, ms (199)), 0.1f, 1e-5f) << "sustained at full level";
    EXPECT_GE (engine.noteMap[0][60], 0) << "a sustained key still counts as sounding";

    engine.noteOn (false, 62); // held through the pedal release
    render (engine, ms (10));
    // Lifting the pedal releases only keys whose noteOff already came. Key 60 starts its 0.1 s
    // release; key 62 is still held down and stays.
    engine.setSustain (false);
    EXPECT_EQ (engine.noteMap[0][60], -1);
    EXPECT_GE (engine.noteMap[0][62], 0);
    r = render (engine, ms (300));
    // Halfway through key 60's release, 0.05, plus key 62 at a full 0.1.
    EXPECT_NEAR (level (r, ms (50) - 1), 0.05f + 0.1f, 0.001f);
    EXPECT_NEAR (level (r, ms (299)), 0.1f, 1e-5f);
    EXPECT_EQ (engine.activeVoiceCount(), 1);

    // A second strike of a sustained key fades the old voice over 8 ms; the new one is
    // held, so lifting the pedal leaves it sounding.
    engine.setSustain (true);
    engine.noteOn (false, 64);
    render (engine, ms (20));
    engine.noteOff (false, 64);
    engine.noteOn (false, 64);
    r = render (engine, ms (20));
    // At 6 ms: key 62 at 0.1, the old key 64 voice 6/8 faded to 0.025, and the new key 64 voice
    // past its 4 ms attack at 0.1.
    EXPECT_NEAR (level (r, ms (6) - 1), 0.1f + 0.025f + 0.1f, 0.001f);
    engine.setSustain (false);
    r = render (engine, ms (100));
    EXPECT_NEAR (level (r, ms (99)), 0.2f, 1e-5f) << "keys 62 and 64 still held";
}

TEST_F (VoiceEngineTest, StealingTakesOldestReleasingElseOldestHeld)
{
    useConstant8ft();
    auto p = levels ({ { upper8, 8 } });
    p.release = 0.6f;

    start (p);
    // Fills every voice. Each key k lands in slot k, which the slot checks below rely on.
    for (int k = 0; k < maxVoices; ++k)
        engine.noteOn (false, k);
    render (engine, ms (10));
    // No voice is releasing, so the steal takes the held voice started first: key 0's.
    engine.noteOn (false, 100);
    EXPECT_EQ (engine.noteMap[0][0], -1) << "the oldest held voice is cut";
    EXPECT_GE (engine.noteMap[0][100], 0);
    EXPECT_EQ (engine.activeVoiceCount(), maxVoices);
    auto r = render (engine, 1);
    // 71 voices at full level plus the new one's first attack step (1/192 of 4 ms at
    // 48 kHz): the stolen voice stops at once. The recording holds 16384/32767.
    const float one = 16384.0f / 32767.0f * fullGain;
    // The other voices, maxVoices - 1 of them, are at full level. The new voice adds one step of
    // its 192-sample attack. The stolen voice adds nothing.
    EXPECT_NEAR (level (r, 0), 71.0f * one + one / 192.0f, 1e-4f);

    // A fresh start frees every voice, so the slots are again filled key by key.
    start (p);
    for (int k = 0; k < maxVoices; ++k)
        engine.noteOn (false, k);
    render (engine, ms (10));
    engine.noteOff (false, 20);
    engine.noteOff (false, 10);
    const int slot10 = 10, slot20 = 20;
    engine.noteOn (false, 100);
    // Key 10 was released after key 20 but started before it. The oldest releasing voice is picked
    // by start order, not by release order.
    EXPECT_EQ (engine.noteMap[0][100], slot10) << "key 10 started before key 20";
    EXPECT_TRUE (engine.voice (slot20).releasing);
    EXPECT_EQ (engine.noteMap[0][0], 0);
    engine.noteOn (false, 101);
    EXPECT_EQ (engine.noteMap[0][101], slot20);
    engine.noteOn (false, 102);
    // Both releasing voices are used up, so stealing falls back to the held voice started first,
    // key 0's in slot 0.
    EXPECT_EQ (engine.noteMap[0][102], 0) << "no releasing voice left: the oldest held";
}

TEST_F (VoiceEngineTest, KeysOutsideTheRangeAreClamped)
{
    library.banks[2] = { makeSine (127, 100, 10), makeSine (0, 50, 20) };
    start (levels ({ { upper8, 8 } }));
    // Key 130 is clamped to 127 and plays the record rooted at 127. The 480 Hz below is that
    // record's own pitch.
    engine.noteOn (false, 130);
    EXPECT_GE (engine.noteMap[0][127], 0);
    auto r = render (engine, ms (200));
    EXPECT_NEAR (frequency (r.organ, ms (10), ms (200)), 480.0, 0.5);

    engine.noteOff (false, 130);
    EXPECT_EQ (engine.noteMap[0][127], -1);
    // Negative keys clamp to 0, here on the lower manual (map index 1).
    engine.noteOn (true, -5);
    EXPECT_GE (engine.noteMap[1][0], 0);
}

TEST_F (VoiceEngineTest, OctaveAndShiftedDrawbarsPickTheRightRecordAndPitch)
{
    // Bank 6 (1 3/5'): a record at 72 sounding 480 Hz and one at 84 sounding 750 Hz.
    library.banks[6] = { makeSine (72, 100, 10), makeSine (84, 64, 15) };
    struct Case { const char* name; int octave; int row; double hz; };
    const Case cases[] = {
        { "1 3/5' at key 60: record 72 an octave down", 0, 13, 240.0 },
        { "1 3/5' octave +1 plays pitch key 72", 1, 13, 480.0 },
        { "4/5' is the 1 3/5' bank twelve keys up", 0, 16, 480.0 },
        { "4/5' octave +1 plays pitch key 84", 1, 16, 750.0 },
        { "octave -3 plays pitch key 24, four octaves under record 72", -3, 13, 480.0 / 16.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto p = levels ({ { c.row, 8 } });
        p.octave = c.octave;
        start (p);
        engine.noteOn (false, 60);
        const auto r = render (engine, ms (300));
        // The measured pitch must match within 0.1 %, well under a semitone.
        EXPECT_NEAR (frequency (r.organ, ms (20), ms (300)), c.hz, c.hz * 1e-3);
    }
}

// Which record a key plays is the library's rule (its own test pins ties and edges); the
// engine must use exactly that rule, for every drawbar row with its shift, for percussion
// and under an octave shift. Roots four keys apart put a tie between every pair.
TEST_F (VoiceEngineTest, PlaysTheRecordTheLibraryRulePicks)
{
    // Every bank and percussion set gets the same roots. A key between two of them therefore tests
    // the library's tie rule wherever it is used.
    for (auto& bank : library.banks)
        bank = { makeSine (40, 100, 2), makeSine (44, 100, 2), makeSine (60, 100, 2), makeSine (64, 100, 2),
                 makeSine (90, 100, 2) };
    for (auto& set : library.percussion)
        set = { makeSine (50, 100, 2, false), makeSine (54, 100, 2, false), makeSine (70, 100, 2, false) };

    for (int octave : { 0, 1 })
    {
        // Rows 18 to 20 are the percussion rows, checked against library.percussion rather than a
        // drawbar bank.
        auto p = levels ({ { 18, 8 }, { 19, 8 }, { 20, 8 } });
        p.octave = octave;
        start (p);
        for (int key = 0; key < 128; ++key)
        {
            SCOPED_TRACE ("octave " + std::to_string (octave) + ", key " + std::to_string (key));
            for (bool lower : { false, true })
            {
                engine.noteOn (lower, key);
                const Voice& v = engine.voice (engine.noteMap[lower ? 1 : 0][key]);
                const int pitchKey = key + 12 * octave;
                int checked = 0;
                for (int j = 0; j < v.partialCount; ++j)
                {
                    const Partial& partial = v.partials[j];
                    const int row = partial.drawbarRow;
                    if (row >= 18 && row <= 20)
                    {
                        EXPECT_EQ (partial.sample, findNearest (library.percussion[(size_t) (row - 18)], pitchKey)) << "row " << row;
                    }
                    else if (row >= 0)
                    {
                        EXPECT_EQ (partial.sample, findNearest (library.banks[(size_t) drawbarTable[row].bank],
                                                                pitchKey + drawbarTable[row].shift)) << "row " << row;
                    }
                    checked += row >= 0 ? 1 : 0;
                }
                // Partials with a row below 0 are not counted. An upper voice must carry 14
                // counted partials, a lower voice 7.
                EXPECT_EQ (checked, lower ? 7 : 14);
                // Ends every note and lets it fade for 10 ms, so each key's check starts from a
                // free engine.
                engine.allNotesOff (true);
                render (engine, ms (10));
            }
        }
    }
}

TEST_F (VoiceEngineTest, NonLoopingSampleEndsThePartialAndFreesTheVoice)
{
    // A record that does not loop. At 48 kHz the 0.1 s comment means 4800 frames.
    library.banks[2] = { makeSine (60, 100, 48, false) }; // 4800 frames, 0.1 s
    for (int key : { 60, 72 })
    {
        SCOPED_TRACE (key);
        start (levels ({ { upper8, 8 } }));
        engine.noteOn (false, key);
        const auto r = render (engine, ms (200));
        int last = 0;
        for (int i = 0; i < (int) r.organ.size(); ++i)
            if (r.organ[(size_t) i] != 0.0f)
                last = i;
        // Key 60 reads the record at its root rate and reaches frame 4799 at sample 4799. Key 72
        // reads it twice as fast and reaches the end near sample 2400.
        const int expectedEnd = key == 60 ? 4799 : 2400; // position reaches N - 1
        EXPECT_NEAR (last, expectedEnd, 2);
        EXPECT_EQ (engine.activeVoiceCount(), 0);
        // Running off the end frees the voice and the key without any noteOff.
        EXPECT_EQ (engine.noteMap[0][key], -1) << "the key is free although still held";
        engine.noteOff (false, key); // does nothing
        EXPECT_EQ (engine.activeVoiceCount(), 0);
    }
}

TEST_F (VoiceEngineTest, BendAndTuneGlideThePitchOfSoundingNotes)
{
    library.banks[2] = { makeSine (60, 20, 100) }; // 2400 Hz
    library.percussion[0] = { makeSine (60, 20, 2400, false) };
    struct Case { const char* name; bool bend; double cents; double tauMs; };
    const Case cases[] = {
        { "bend +2 semitones", true, 200.0, 5.0 },
        { "tune 440 to 453", false, 1200.0 * std::log2 (453.0 / 440.0), 20.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        engine.setPitchBend (0.0f); // prepare keeps the bend, so settle it from the last case
        start (levels ({ { upper8, 8 }, { 18, 8 }, { 21, 8 } }));
        render (engine, ms (100));
        engine.noteOn (false, 60);
        render (engine, ms (20));
        if (c.bend)
            engine.setPitchBend (2.0f);
        else
        {
            auto p = levels ({ { upper8, 8 }, { 18, 8 }, { 21, 8 } });
            p.tune = 453.0f;
            engine.setParameters (p);
        }
        const auto r = render (engine, ms (200));

        // The glide must apply on both buses: the drawbar voice on the organ bus and the
        // percussion partial on its own.
        for (const auto* bus : { &r.organ, &r.percussion })
        {
            // After 150 ms both glides have settled: the mean pitch must be within 0.5 cents of
            // the target shift.
            EXPECT_NEAR (cents (frequency (*bus, ms (150), ms (200)), 2400.0), c.cents, 0.5);
            double reached = -1.0;
            // Finds the first cycle whose pitch has moved 63.2 % of the shift. That moment is one
            // time constant after the change.
            for (auto [t, f] : cycleFrequencies (*bus, 0, ms (200)))
                if (reached < 0.0 && cents (f, 2400.0) >= 0.632 * c.cents)
                    reached = t;
            // Converts the sample time to milliseconds. The tolerance is 10 % of the time constant
            // plus 0.3 ms for cycle-by-cycle timing.
            EXPECT_NEAR (reached / rate * 1000.0, c.tauMs, 0.1 * c.tauMs + 0.3);
        }
    }
}
