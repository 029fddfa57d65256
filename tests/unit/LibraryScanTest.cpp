#include "library/FolderScan.h"
#include "library/LibraryCache.h"
#include "plugin/OrganProcessor.h"
#include "unit/LibraryTestWav.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <thread>
#include <algorithm>

using namespace libtest;

TEST (LibraryClassify, FolderNamesGiveDrawbarSlots)
{
    const struct { const char* name; int slot; } cases[] = {
        { "16'", 0 }, { "5 1/3'", 1 }, { "8'", 2 }, { "4'", 3 }, { "2 2/3'", 4 }, { "2'", 5 },
        { "1 3/5'", 6 }, { "1 1/3'", 7 }, { "1'", 8 },
        { "Drawbar 3", 2 }, { "DB9", 8 }, { "Zugriegel_1", 0 }, { "zug-5", 4 },
        { "Drawbar 0", -1 }, { "Drawbar 10", -1 },
        { "5.33", 1 }, { "2,67", 4 }, { "1.6", 6 }, { "1,33", 7 },
        { "8 Fu\xc3\x9f", 2 }, { "4 feet", 3 }, { "16 ft", 0 }, { "8\xe2\x80\x99", 2 }, { "\"4\"", 3 },
        { "Bass 16'", -1 }, { "Pedal 8'", -1 }, { "Samples", -1 },
        // The fraction characters organists write, as the demo set names its folders.
        { "5\xe2\x85\x93'", 1 }, { "2\xe2\x85\x94'", 4 }, { "1\xe2\x85\x97'", 6 }, { "1\xe2\x85\x93'", 7 },
    };
    for (const auto& c : cases)
    {
        const auto name = juce::String::fromUTF8 (c.name);
        SCOPED_TRACE (c.name);
        EXPECT_EQ (classifyBankFolder (name), c.slot);
    }
}

TEST (LibraryFindNearest, TiesGoToTheLowerSample)
{
    std::vector<OrganSample> bank (3);
    bank[0].rootNote = 48;
    bank[1].rootNote = 60;
    bank[2].rootNote = 72;
    const struct { int note, root; } cases[] = {
        { 54, 48 }, { 55, 60 }, { 30, 48 }, { 100, 72 }, { 60, 60 }, { 66, 60 }, { 67, 72 }, { 49, 48 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.note);
        ASSERT_NE (findNearest (bank, c.note), nullptr);
        EXPECT_EQ (findNearest (bank, c.note)->rootNote, c.root);
    }
    EXPECT_EQ (findNearest ({}, 60), nullptr);
    std::vector<OrganSample> one (1);
    one[0].rootNote = 90;
    EXPECT_EQ (findNearest (one, 10), &one[0]);
}

namespace
{
struct ScanFixture : ::testing::Test
{
    TempFolder dir;
    std::shared_ptr<ScanProgress> progress = std::make_shared<ScanProgress>();

    std::shared_ptr<OrganLibrary> build (const juce::File& folder)
    {
        return buildLibrary (folder, *progress, [] { return false; });
    }
    static WavSpec tone (int frames = 32) { return smallMono (frames); }
};

int rootsIn (const std::vector<OrganSample>& set, int root)
{
    return (int) std::count_if (set.begin(), set.end(), [root] (const OrganSample& s) { return s.rootNote == root; });
}
} // namespace

TEST_F (ScanFixture, FilesLandInBanksSetsClickAndVoices)
{
    const char* const files[] = {
        "8'/C3.wav", "8'/C4.wav", "8'/C2.wav", "Drawbar 3/D3.wav",          // merge into bank 2
        "16'/C3.wav", "2 2_3'/C3.wav",
        "Bass 16'/C3.wav", "Pedal 8'/C3.wav",                             // not loaded
        "C3.wav",                                                         // chosen folder has no footage
        "Percussion/4'/C3.wav", "Percussion/2'/C3.wav", "Percussion 2 2/3/C3.wav",
        "Perkussion Long/D3.wav", "Percussion Short/E3.wav", "Percussion/F3.wav",
        "Key Click/Percussion/x.wav",                                     // a click, not percussion
        "Voices/Flute 8'/C3.wav", "Voices/Flute 8'/C4.wav", "Sorvale Strings/A3.wav",
        "Voices/Sorvale Choir/C3.wav",                                    // sorts after Flute by path
        "8'/._C5.wav", "__MACOSX/8'/C5.wav",                              // never counted
        "8'/readme.txt",
    };
    for (const char* f : files)
        dir.write (f, tone());
    dir.write ("8'/broken.wav", juce::MemoryBlock ("RIFFjunk", 8));

    auto lib = build (dir.root);
    ASSERT_NE (lib, nullptr);
    EXPECT_EQ (lib->folder, dir.root.getFullPathName());
    EXPECT_EQ (lib->totalFiles, 21); // 23 names minus ._, __MACOSX and the .txt, plus broken.wav
    EXPECT_EQ (progress->total.load(), 21);
    EXPECT_EQ (progress->done.load(), 21);

    ASSERT_EQ (lib->banks[2].size(), 4u);
    EXPECT_EQ (lib->banks[2][0].rootNote, 48);
    EXPECT_EQ (lib->banks[2][1].rootNote, 60);
    EXPECT_EQ (lib->banks[2][2].rootNote, 62);
    EXPECT_EQ (lib->banks[2][3].rootNote, 72);
    EXPECT_EQ (lib->banks[0].size(), 1u);
    EXPECT_EQ (lib->banks[4].size(), 1u);
    EXPECT_EQ (lib->filledBanks, 3);

    EXPECT_EQ (rootsIn (lib->percussion[0], 60), 1);  // Percussion/4'
    EXPECT_EQ (rootsIn (lib->percussion[0], 62), 1);  // Perkussion Long
    EXPECT_EQ (rootsIn (lib->percussion[1], 60), 1);  // Percussion/2'
    EXPECT_EQ (rootsIn (lib->percussion[1], 65), 1);  // Percussion/F3
    EXPECT_EQ (rootsIn (lib->percussion[2], 60), 1);  // Percussion 2 2/3
    EXPECT_EQ (rootsIn (lib->percussion[2], 64), 1);  // Percussion Short
    EXPECT_EQ (lib->percussion[0].size() + lib->percussion[1].size() + lib->percussion[2].size(), 6u);

    EXPECT_TRUE (lib->hasClick);
    EXPECT_EQ (lib->click.name, "x");

    // By path the order would be Sorvale Strings, Flute 8', Sorvale Choir: sorvale sets are
    // moved in front, each group keeping its path order.
    ASSERT_EQ (lib->voiceSets.size(), 3u);
    EXPECT_EQ (lib->voiceSets[0].name, "Sorvale Strings");
    EXPECT_EQ (lib->voiceSets[1].name, "Sorvale Choir");
    EXPECT_EQ (lib->voiceSets[2].name, "Flute 8'");
    ASSERT_EQ (lib->voiceSets[2].samples.size(), 2u);
    EXPECT_EQ (lib->voiceSets[2].samples[0].rootNote, 60);
    EXPECT_EQ (lib->voiceSets[2].folder, dir.root.getChildFile ("Voices/Flute 8'").getFullPathName());

    // 4 + 1 + 1 banked, 6 percussion, 1 click, 4 voice files; bass, pedal, root and broken are not.
    EXPECT_EQ (lib->loadedFiles, 17);
}

TEST_F (ScanFixture, LaterClickReplacesEarlierAndBothCount)
{
    dir.write ("Key Click/a.wav", tone (10));
    dir.write ("Key-Click 2/b.wav", tone (20));
    auto lib = build (dir.root);
    ASSERT_TRUE (lib->hasClick);
    EXPECT_EQ (lib->click.name, "b"); // the listing is sorted by path
    EXPECT_EQ (lib->click.length, 20);
    EXPECT_EQ (lib->loadedFiles, 2);
    EXPECT_EQ (lib->filledBanks, 0);
}

TEST_F (ScanFixture, ChosenFolderNamedByFootageIsItsOwnBank)
{
    auto eight = dir.root.getChildFile ("8'");
    dir.write ("8'/C3.wav", tone());
    dir.write ("8'/D3.wav", tone());
    auto lib = build (eight);
    EXPECT_EQ (lib->banks[2].size(), 2u);
    EXPECT_EQ (lib->filledBanks, 1);
}

TEST_F (ScanFixture, MissingFolderGivesEmptyLibraryAndNothingClassifiesGivesNoBanks)
{
    progress->total = 99;
    auto missing = build (dir.root.getChildFile ("not here"));
    ASSERT_NE (missing, nullptr);
    EXPECT_EQ (missing->totalFiles, 0);
    EXPECT_EQ (missing->loadedFiles, 0);
    EXPECT_EQ (progress->total.load(), 0);

    dir.write ("Samples/a.wav", tone());
    dir.write ("Misc/b.wav", tone());
    auto none = build (dir.root);
    EXPECT_EQ (none->totalFiles, 2);
    EXPECT_EQ (none->loadedFiles, 0);
    EXPECT_EQ (none->filledBanks, 0);
}

TEST_F (ScanFixture, StopRequestDiscardsTheBuild)
{
    for (int i = 0; i < 5; ++i)
        dir.write ("8'/C" + juce::String (i) + ".wav", tone());
    // Asked to stop once two files are read: the build ends at the next file.
    auto lib = buildLibrary (dir.root, *progress, [this] { return progress->total.load() == 5 && progress->done.load() >= 2; });
    EXPECT_EQ (lib, nullptr);
    EXPECT_EQ (progress->done.load(), 2);
}

TEST_F (ScanFixture, DirectoryLoopDoesNotHang)
{
    dir.write ("8'/C3.wav", tone());
    const auto link = dir.root.getChildFile ("8'/again");
    ASSERT_TRUE (dir.root.createSymbolicLink (link, true));
    auto lib = build (dir.root);
    ASSERT_NE (lib, nullptr);
    EXPECT_GE (lib->banks[2].size(), 1u);
    EXPECT_LE (lib->totalFiles, 3);
}

namespace
{
// Runs a build on its own thread and waits for it a bounded time. A build that never ends
// is left behind (on state it shares) and reported, instead of hanging the test.
struct WatchedBuild
{
    struct Shared
    {
        std::shared_ptr<ScanProgress> progress = std::make_shared<ScanProgress>();
        std::atomic<bool> stop { false }, finished { false };
        std::atomic<int> stopChecks { 0 };
        std::shared_ptr<OrganLibrary> library;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    // True when the build ended within timeoutMs.
    bool run (const juce::File& folder, int timeoutMs = 10000)
    {
        std::thread ([s = shared, folder]
        {
            s->library = buildLibrary (folder, *s->progress, [s] { ++s->stopChecks; return s->stop.load(); });
            s->finished = true;
        }).detach();
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        while (! shared->finished && juce::Time::getMillisecondCounterHiRes() < end)
            juce::Thread::sleep (5);
        shared->stop = true;
        return shared->finished;
    }
};
} // namespace

// Folders that link to each other, twice each way: every directory is entered once, so
// each file is listed and read once, and the listing ends.
TEST_F (ScanFixture, SymlinkCyclesListEachFileOnce)
{
    dir.write ("8'/C3.wav", tone());
    dir.write ("4'/C3.wav", tone());
    const auto a = dir.root.getChildFile ("8'"), b = dir.root.getChildFile ("4'");
    for (const char* name : { "to4a", "to4b" })
        ASSERT_TRUE (b.createSymbolicLink (a.getChildFile (name), true));
    for (const char* name : { "to8a", "to8b" })
        ASSERT_TRUE (a.createSymbolicLink (b.getChildFile (name), true));
    ASSERT_TRUE (dir.root.createSymbolicLink (a.getChildFile ("up"), true));

    WatchedBuild watched;
    ASSERT_TRUE (watched.run (dir.root)) << "the listing never ended";
    const auto& lib = *watched.shared->library;
    EXPECT_EQ (lib.totalFiles, 2);
    EXPECT_EQ (lib.banks[2].size(), 1u);
    EXPECT_EQ (lib.banks[3].size(), 1u);
}

// Links are followed only while they stay inside the chosen folder.
TEST_F (ScanFixture, NoLinkIsFollowedOutOfTheChosenFolder)
{
    TempFolder outside;
    outside.write ("8'/D3.wav", tone());
    const auto outsideFile = outside.write ("E3.wav", tone());
    dir.write ("8'/C3.wav", tone());
    const auto bank = dir.root.getChildFile ("8'");
    ASSERT_TRUE (outside.root.getChildFile ("8'").createSymbolicLink (dir.root.getChildFile ("16'"), true));
    ASSERT_TRUE (outsideFile.createSymbolicLink (bank.getChildFile ("E3.wav"), true));
    ASSERT_TRUE (bank.getChildFile ("C3.wav").createSymbolicLink (bank.getChildFile ("F3.wav"), true));

    auto lib = build (dir.root);
    ASSERT_NE (lib, nullptr);
    EXPECT_EQ (lib->totalFiles, 2);       // C3 and the link F3 beside it
    EXPECT_TRUE (lib->banks[0].empty());  // 16' leads outside
    ASSERT_EQ (lib->banks[2].size(), 2u);
    EXPECT_EQ (lib->banks[2][0].name + "," + lib->banks[2][1].name, juce::String ("C3,F3"));
}

// Kernel file systems are no sample folders: /proc/self leads back to "/" and on into
// itself. The build refuses at once with a status note.
TEST_F (ScanFixture, KernelFileSystemsAreRefusedAtOnce)
{
    for (const char* path : { "/proc/self", "/proc", "/sys" })
    {
        SCOPED_TRACE (path);
        if (! juce::File (path).isDirectory())
            continue;
        WatchedBuild watched;
        ASSERT_TRUE (watched.run (juce::File (path), 5000)) << "the listing never ended";
        const auto& lib = *watched.shared->library;
        EXPECT_EQ (lib.totalFiles, 0);
        EXPECT_TRUE (lib.statusNote.contains ("system folder") && lib.statusNote.contains (path)) << lib.statusNote;
    }
}

// The listing counts files and folders and stops at its bound with a status note; the
// files listed by then are read.
TEST_F (ScanFixture, ListingStopsAtItsBoundWithANote)
{
    dir.write ("8'/C3.wav", tone());
    const auto crowd = dir.root.getChildFile ("crowd");
    ASSERT_TRUE (crowd.createDirectory());
    for (int i = 0; i < maxListedEntries; ++i)
    {
        const int fd = ::open (crowd.getChildFile ("x" + juce::String (i)).getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE (fd, 0);
        ::close (fd);
    }
    auto lib = build (dir.root);
    ASSERT_NE (lib, nullptr);
    EXPECT_TRUE (lib->statusNote.contains (juce::String (maxListedEntries))) << lib->statusNote;
    EXPECT_TRUE (lib->statusNote.contains (dir.root.getFullPathName()));
}

// The stop request is heard while listing (before any file is read) and while reading
// voice sets, not only between the files of the banks.
TEST_F (ScanFixture, StopRequestIsHeardWhileListingAndWhileReadingVoiceSets)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE (dir.root.getChildFile ("empty" + juce::String (i)).createDirectory());
    int checks = 0;
    auto lib = buildLibrary (dir.root, *progress, [&checks] { ++checks; return false; });
    ASSERT_NE (lib, nullptr);
    EXPECT_GE (checks, 4); // the folder and its three subfolders, with no file among them

    for (int i = 0; i < 3; ++i)
        dir.write ("Voices/Flute/C" + juce::String (i + 2) + ".wav", tone());
    // Stop once every file has been listed and filed: only the voice sets remain to read.
    auto stopped = buildLibrary (dir.root, *progress, [this] { return progress->total.load() == 3 && progress->done.load() == 3; });
    EXPECT_EQ (stopped, nullptr);
}

// A folder restored from a state or chosen on the page that is /proc/self: the organ says
// so on the page's status line at the hand-over, at once, and plays on.
TEST (LibraryScanStatus, ARefusedFolderIsReportedOnThePage)
{
    if (! juce::File ("/proc/self").isDirectory())
        GTEST_SKIP() << "no /proc here";
    OrganProcessor p;
    while (p.page.takeOldestStatus()) {}
    p.loadFolder ("/proc/self");

    const auto end = juce::Time::getMillisecondCounterHiRes() + 5000.0;
    while (p.getLibraryCache().lookup ("/proc/self") == nullptr && juce::Time::getMillisecondCounterHiRes() < end)
        juce::Thread::sleep (2);
    ASSERT_NE (p.getLibraryCache().lookup ("/proc/self"), nullptr) << "the load never finished";
    p.pollLibraryHandover();

    juce::StringArray texts;
    while (auto t = p.page.takeOldestStatus())
        texts.add (*t);
    ASSERT_EQ (texts.size(), 2) << texts.joinIntoString (" | ");
    EXPECT_EQ (texts[0], "Loading sample folder: /proc/self");
    EXPECT_EQ (texts[1], "Not read: the sample folder is a system folder: /proc/self");
}
