/*
 * Checks the generated demo sample set end to end. One shared DemoSet writes the set into a
 * temporary folder, times that write and scans the folder into a library, and every test reads
 * that same library. The helpers measure pitch by counting rising zero crossings over a loop, and
 * level by RMS over a frame range. The tests cover note names, bank folder routing, sample counts
 * and loops, pitch per footage, tone shape, percussion decay, size and byte-for-byte
 * repeatability.
 */
#include "library/DemoSampleSet.h"
#include "library/FolderScan.h"
#include "unit/LibraryTestWav.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cmath>

using namespace libtest;

namespace
{
// Built once for the whole suite: writing and scanning the set takes a moment.
struct DemoSet
{
    // Lives as long as the static set, so the written files stay on disk for every later test that
    // scans or compares them.
    TempFolder dir;
    std::shared_ptr<OrganLibrary> library;
    double writeSeconds = 0.0;

    DemoSet()
    {
        const auto start = std::chrono::steady_clock::now();
        writeDemoSampleSet (dir.root);
        // Measures only the write; the scan below is not included.
        writeSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        ScanProgress counters;
        // The callback always answers false, and the progress counters are not checked afterwards.
        library = buildLibrary (dir.root, counters, [] { return false; });
    }
};

DemoSet& demo()
{
    // A function-local static is built by whichever test calls first, so the result does not
    // depend on test order or filtering.
    static DemoSet set;
    return set;
}

// Equal temperament with A = 440 Hz at note 69; for example, note 60 gives 440 x 2^(-9/12), about
// 261.63 Hz.
double hz (int note) { return 440.0 * std::pow (2.0, (note - 69) / 12.0); }

// Rising zero crossings over one loop of whole cycles count those cycles exactly.
int cyclesInLoop (const OrganSample& s)
{
    const int start = (int) s.loopStart, end = (int) s.loopEnd;
    int crossings = 0;
    for (int i = start; i < end; ++i)
    {
        // The first frame's predecessor wraps to loopEnd - 1, so a crossing at the seam counts
        // just as it sounds when the loop repeats.
        const int prev = i == start ? end - 1 : i - 1;
        crossings += (s.pcm[(size_t) prev] < 0 && s.pcm[(size_t) i] >= 0) ? 1 : 0;
    }
    return crossings;
}

double rms (const OrganSample& s, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += (double) s.pcm[(size_t) i] * s.pcm[(size_t) i];
    // An empty range divides by 1 instead of 0 and yields 0.
    return std::sqrt (sum / std::max (1, to - from));
}
} // namespace

TEST (LibraryDemoSet, NoteNamesReadBackAsTheirKeys)
{
    for (int key = 0; key <= 127; ++key)
    {
        SCOPED_TRACE (key);
        // Each of the 128 keys must survive a round trip through its name.
        EXPECT_EQ (parseNoteName (demoNoteName (key)), key) << demoNoteName (key);
    }
    // Key 60 is in octave 3, so key 0 is C-2 and key 3 is D#-2.
    EXPECT_EQ (demoNoteName (60), "C3");
    EXPECT_EQ (demoNoteName (3), "D#-2");
}

TEST (LibraryDemoSet, FolderNamesRouteToTheirBanksAndSets)
{
    for (int slot = 0; slot < 9; ++slot)
        EXPECT_EQ (classifyBankFolder (juce::String::fromUTF8 (DemoLayout::bankFolder (slot))), slot) << slot;
}

TEST (LibraryDemoSet, LoadsIntoAFullLibrary)
{
    const auto& lib = *demo().library;
    EXPECT_EQ (lib.filledBanks, 9);
    for (int slot = 0; slot < 9; ++slot)
    {
        SCOPED_TRACE (slot);
        // Asserted rather than expected, so front() and back() below never touch an empty bank.
        ASSERT_EQ (lib.banks[(size_t) slot].size(), 128u); // every key
        EXPECT_EQ (lib.banks[(size_t) slot].front().rootNote, 0);
        EXPECT_EQ (lib.banks[(size_t) slot].back().rootNote, 127);
        for (const auto& s : lib.banks[(size_t) slot])
        {
            ASSERT_TRUE (s.hasLoop) << s.name;
            EXPECT_EQ (s.loopStart, 0.0);
            EXPECT_EQ (s.loopEnd, (double) s.length);
        }
    }
    for (int set = 0; set < 3; ++set)
    {
        SCOPED_TRACE (set);
        // Keys 24 to 120 in steps of 6 give (120 - 24) / 6 + 1 = 17 samples.
        ASSERT_EQ (lib.percussion[(size_t) set].size(), 17u); // keys 24, 30, ... 120
        for (const auto& s : lib.percussion[(size_t) set])
            EXPECT_FALSE (s.hasLoop);
    }
    EXPECT_TRUE (lib.hasClick);
    EXPECT_FALSE (lib.click.hasLoop);
    EXPECT_EQ (lib.loadedFiles, lib.totalFiles);
    EXPECT_EQ (lib.totalFiles, demoFileCount);
}

TEST (LibraryDemoSet, EachFootageSoundsAtItsPitchForTheKey)
{
    // Key 60 plays middle C; each footage sounds its interval above or below 8'.
    const struct { int slot; const char* footage; int semitones; } footages[] = {
        { 0, "16'", -12 }, { 1, "5 1/3'", 7 }, { 2, "8'", 0 }, { 3, "4'", 12 }, { 4, "2 2/3'", 19 },
        { 5, "2'", 24 }, { 6, "1 3/5'", 28 }, { 7, "1 1/3'", 31 }, { 8, "1'", 36 },
    };
    const auto& lib = *demo().library;
    for (const auto& f : footages)
        for (int key : { 24, 60, 84 })
        {
            SCOPED_TRACE (juce::String (f.footage) + " key " + juce::String (key));
            const auto* s = findNearest (lib.banks[(size_t) f.slot], key);
            ASSERT_NE (s, nullptr);
            ASSERT_EQ (s->rootNote, key);
            // Whole cycles divided by the loop's duration in seconds give the frequency in Hz.
            const double measured = cyclesInLoop (*s) * s->sampleRate / (s->loopEnd - s->loopStart);
            const double cents = 1200.0 * std::log2 (measured / hz (key + f.semitones));
            // One cent is a hundredth of a semitone, so the tolerance allows about 0.06 % of
            // frequency error.
            EXPECT_NEAR (cents, 0.0, 1.0);
        }
}

TEST (LibraryDemoSet, TonesAreNearSinesWithColourAndSeamlessLoops)
{
    const auto& lib = *demo().library;
    const auto& s = *findNearest (lib.banks[2], 60);
    // Seam: the step from the last frame back to the first is no larger than steps inside.
    int largestStep = 0;
    for (int i = 1; i < s.length; ++i)
        largestStep = std::max (largestStep, std::abs (s.pcm[(size_t) i] - s.pcm[(size_t) i - 1]));
    EXPECT_LE (std::abs (s.pcm[0] - s.pcm[(size_t) s.length - 1]), largestStep);

    // Near-sine at about -6 dBFS, but not a bare sine: the residue after the best-fitting
    // fundamental sits between -60 and -20 dB.
    const int cycles = cyclesInLoop (s);
    double re = 0.0, im = 0.0, total = 0.0;
    for (int i = 0; i < s.length; ++i)
    {
        // The phase runs over the whole sample, which the earlier test shows is exactly the loop,
        // so the cycle count lands on a single DFT bin.
        const double phase = 2.0 * 3.14159265358979 * cycles * i / s.length;
        re += s.pcm[(size_t) i] * std::cos (phase);
        im += s.pcm[(size_t) i] * std::sin (phase);
        total += (double) s.pcm[(size_t) i] * s.pcm[(size_t) i];
    }
    // For a sine of amplitude A over N frames, |X|^2 = (A N / 2)^2, and 2|X|^2 / N equals that
    // sine's sum of squares, in the same units as total.
    const double fundamentalPower = 2.0 * (re * re + im * im) / s.length;
    const double residueDb = 10.0 * std::log10 ((total - fundamentalPower) / fundamentalPower);
    EXPECT_GT (residueDb, -60.0);
    EXPECT_LT (residueDb, -20.0);
    // RMS times sqrt(2) is a sine's peak, and -6 dBFS is roughly half of 32767.
    EXPECT_NEAR (20.0 * std::log10 (rms (s, 0, s.length) * std::sqrt (2.0) / 32767.0), -6.0, 0.5);
}

TEST (LibraryDemoSet, PercussionDecaysAtItsFootagePitch)
{
    const auto& lib = *demo().library;
    const int semitones[] = { 12, 24, 19 }; // 4', 2', 2 2/3'
    for (int set = 0; set < 3; ++set)
    {
        SCOPED_TRACE (set);
        const auto& s = *findNearest (lib.percussion[(size_t) set], 60);
        ASSERT_EQ (s.rootNote, 60);
        const int tenth = s.length / 10;
        // The last tenth must be over ten times quieter in RMS than the first tenth, which is more
        // than 20 dB of decay.
        EXPECT_LT (rms (s, s.length - tenth, s.length), rms (s, 0, tenth) / 10.0);
        // Frequency from rising zero crossings over the first 50 ms.
        const int span = (int) (0.05 * s.sampleRate);
        int crossings = 0, first = -1, last = -1;
        for (int i = 1; i < span; ++i)
            if (s.pcm[(size_t) i - 1] < 0 && s.pcm[(size_t) i] >= 0)
            {
                if (first < 0) first = i;
                last = i;
                ++crossings;
            }
        // From the first to the last crossing there are crossings - 1 whole cycles.
        const double measured = (crossings - 1) * s.sampleRate / (last - first);
        EXPECT_NEAR (1200.0 * std::log2 (measured / hz (60 + semitones[set])), 0.0, 10.0);
    }
    EXPECT_LT (lib.click.length / lib.click.sampleRate, 0.05);
}

TEST (LibraryDemoSet, SmallDeterministicAndQuick)
{
    auto& set = demo();
    EXPECT_LT (set.writeSeconds, 5.0);

    juce::int64 bytes = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (set.dir.root, true, "*", juce::File::findFiles))
        bytes += entry.getFileSize();
    // A recording for every key of every footage, as real sets have, in a few short loops.
    EXPECT_LT (bytes, 12 * 1024 * 1024);

    TempFolder again;
    ASSERT_TRUE (writeDemoSampleSet (again.root));
    int compared = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (set.dir.root, true, "*.wav", juce::File::findFiles))
    {
        const auto twin = again.root.getChildFile (entry.getFile().getRelativePathFrom (set.dir.root));
        ASSERT_TRUE (twin.existsAsFile());
        juce::MemoryBlock a, b;
        entry.getFile().loadFileAsData (a);
        twin.loadFileAsData (b);
        EXPECT_TRUE (a == b) << entry.getFile().getFullPathName();
        ++compared;
    }
    // Only .wav files are counted, and the count must equal demoFileCount, so a WAV missing from
    // the first set also fails.
    EXPECT_EQ (compared, demoFileCount);
}
