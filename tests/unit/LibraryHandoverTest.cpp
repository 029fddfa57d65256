#include "engine/Handover.h"
#include "library/DemoSampleSet.h"
#include "library/FolderScan.h"
#include "library/LibraryPaths.h"
#include "support/AllocationCounter.h"
#include "support/LibraryCacheTestAccess.h"
#include "support/OrganProcessorTestAccess.h"
#include "support/ScopedDefaultSamples.h"
#include "unit/LibraryTestWav.h"
#include <gtest/gtest.h>
#include <chrono>
#include <set>
#include <thread>

using namespace libtest;
using Access = OrganProcessorTestAccess;

namespace
{
// Polls a condition until it holds or the time is up; the loader gives no callback.
template <typename Condition>
bool waitFor (Condition condition, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

using Gate = LibraryCacheTestAccess::Gate;

// Declared after the processor: opens the gate before the processor (and with it the
// cache and its loader threads) goes, so no loader thread is left waiting there.
struct OpenAtEnd
{
    Gate& gate;
    ~OpenAtEnd() { gate.openAll(); }
};

std::vector<juce::String> drainStatus (OrganProcessor& p)
{
    std::vector<juce::String> texts;
    while (auto t = p.page.takeOldestStatus())
        texts.push_back (*t);
    return texts;
}

juce::StringArray keysOf (const juce::var& record)
{
    juce::StringArray keys;
    if (auto* obj = record.getDynamicObject())
        for (const auto& prop : obj->getProperties())
            keys.add (prop.name.toString());
    return keys;
}

// Runs f on a thread of its own, standing in for the audio thread.
template <typename F>
std::thread::id onAudioThread (F f)
{
    std::thread::id id;
    std::thread t ([&] { id = std::this_thread::get_id(); f(); });
    t.join();
    return id;
}

// A small library whose destruction records the thread that performed it.
struct TracedLibrary
{
    std::shared_ptr<OrganLibrary> library;
    std::shared_ptr<std::thread::id> destroyedOn = std::make_shared<std::thread::id>();
    std::weak_ptr<OrganLibrary> watch;

    explicit TracedLibrary (const juce::File& folder)
    {
        ScanProgress counters;
        auto built = buildLibrary (folder, counters, [] { return false; });
        auto record = destroyedOn;
        library = std::shared_ptr<OrganLibrary> (new OrganLibrary (std::move (*built)),
                                                 [record] (OrganLibrary* lib) { *record = std::this_thread::get_id(); delete lib; });
        watch = library;
    }
};

void loopedBank (const TempFolder& dir, const juce::String& folder)
{
    WavSpec wav;
    for (int i = 0; i < 4410; ++i)
        wav.frames.push_back ({ 0.5 * std::sin (2.0 * 3.14159265358979 * 100.0 * i / 44100.0) });
    wav.withSmpl = true;
    wav.loopStart = 0;
    wav.loopEnd = 4409;
    for (const char* footage : { "16'", "8'", "4'" })
        dir.write (folder + "/" + footage + "/C3.wav", wav);
    dir.write (folder + "/Key Click/click.wav", smallMono (200));
}
} // namespace

// The hand-over's holding slots on their own, with plain objects: a replaced object that a
// check still finds in use waits in a slot; with every slot taken the next offer waits too;
// whatever the audio thread lets go is freed on the message thread, never by the audio thread.
TEST (LibraryHandover, ReplacedObjectsWaitInTheirSlotsWhileInUseAndAreFreedOnTheMessageThread)
{
    struct Traced
    {
        int value;
        std::vector<std::pair<int, std::thread::id>>* freed;
        ~Traced() { freed->push_back ({ value, std::this_thread::get_id() }); }
    };
    std::vector<std::pair<int, std::thread::id>> freed;
    auto make = [&freed] (int v) { return std::shared_ptr<Traced> (new Traced { v, &freed }); };

    Handover<Traced, 4, 2> handover (make (0));
    std::set<int> inUse { 0, 1 };
    auto isInUse = [&inUse] (const Traced& t) { return inUse.count (t.value) > 0; };
    auto audioValue = [&handover] { return handover.audioObject().value; };
    // One block's start on the audio thread: retire what is unused, then take the newest offer.
    auto block = [&]
    {
        bool taken = false;
        onAudioThread ([&] {
            AllocationCounter c;
            handover.retireUnused (isInUse);
            taken = handover.takeNewest();
            EXPECT_EQ (c.count(), 0u);
        });
        return taken;
    };

    handover.publish (make (1));
    EXPECT_TRUE (block());
    handover.publish (make (2));
    EXPECT_TRUE (block());
    EXPECT_EQ (audioValue(), 2);
    EXPECT_EQ (handover.numHeld(), 2) << "0 and 1 are held while in use";

    handover.publish (make (3));
    EXPECT_FALSE (block()) << "both slots hold objects in use: the offer waits";
    EXPECT_EQ (audioValue(), 2);

    inUse.erase (0);
    EXPECT_TRUE (block()) << "0 retired at the block's start frees a slot for 2";
    EXPECT_EQ (audioValue(), 3);
    EXPECT_TRUE (freed.empty()) << "nothing is freed before the message thread's turn";
    handover.releaseRetired();
    ASSERT_EQ (freed.size(), 1u);
    EXPECT_EQ (freed[0].first, 0);

    inUse.clear();
    EXPECT_FALSE (block()) << "no offer";
    EXPECT_EQ (handover.numHeld(), 0);

    // Taken straight from where it was made (an offline render), past any offer.
    auto direct = make (4);
    onAudioThread ([&] { EXPECT_TRUE (handover.adopt (direct)); });
    EXPECT_EQ (audioValue(), 4);
    direct.reset();
    EXPECT_FALSE (block());
    handover.releaseRetired();
    std::set<int> freedValues;
    for (const auto& [value, thread] : freed)
    {
        freedValues.insert (value);
        EXPECT_EQ (thread, std::this_thread::get_id()) << "object " << value << " freed off the message thread";
    }
    EXPECT_EQ (freedValues, (std::set<int> { 0, 1, 2, 3 }));
}

TEST (LibraryHandover, ReplacedLibraryOutlivesItsVoicesAndIsFreedOnTheMessageThread)
{
    TempFolder dir;
    loopedBank (dir, "A");
    loopedBank (dir, "B");

    OrganProcessor p;
    p.prepareToPlay (44100.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;

    TracedLibrary a (dir.root.getChildFile ("A"));
    TracedLibrary b (dir.root.getChildFile ("B"));
    Access::setLibraries (p, a.library);
    a.library.reset();

    std::set<std::thread::id> audioThreads;
    audioThreads.insert (onAudioThread ([&] {
        p.processBlock (buffer, midi);
        p.getVoiceEngine().noteOn (true, 60);
        p.processBlock (buffer, midi);
    }));
    ASSERT_GT (p.getVoiceEngine().activeVoiceCount(), 0);

    // Reload while the key is held: the message thread lets go of A.
    Access::setLibraries (p, b.library);
    audioThreads.insert (onAudioThread ([&] {
        AllocationCounter allocations;
        for (int i = 0; i < 4; ++i)
            p.processBlock (buffer, midi);
        EXPECT_EQ (allocations.count(), 0u) << "the swap must not allocate";
    }));
    EXPECT_EQ (Access::audioLibrary (p), b.library);
    EXPECT_EQ (Access::librariesInUse (p), 1);
    Access::freeReleasedLibraries (p);
    EXPECT_FALSE (a.watch.expired()) << "A still sounds under the held key";

    audioThreads.insert (onAudioThread ([&] {
        p.getVoiceEngine().noteOff (true, 60);
        AllocationCounter allocations;
        for (int i = 0; i < 40; ++i) // well past the 40 ms release
            p.processBlock (buffer, midi);
        EXPECT_EQ (allocations.count(), 0u);
    }));
    EXPECT_EQ (Access::librariesInUse (p), 0);
    EXPECT_FALSE (a.watch.expired()) << "queued for the message thread, not freed by the audio thread";

    Access::freeReleasedLibraries (p);
    EXPECT_TRUE (a.watch.expired());
    EXPECT_EQ (*a.destroyedOn, std::this_thread::get_id());
    EXPECT_EQ (audioThreads.count (*a.destroyedOn), 0u);
}

TEST (LibraryHandover, KeysPressedBeforeTheLibraryArrivesSoundWhenItDoes)
{
    TempFolder dir;
    loopedBank (dir, "A");
    OrganProcessor p;
    p.prepareToPlay (44100.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    auto& engine = p.getVoiceEngine();

    // Split at 60: 48 plays the lower manual, the others the upper.
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::noteOn (1, 48, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::noteOn (1, 72, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::noteOn (1, 67, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::noteOff (1, 67), 1);                   // let go: stays silent
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 2);      // pedal down
    midi.addEvent (juce::MidiMessage::noteOff (1, 72), 3);                   // held by the pedal
    p.processBlock (buffer, midi);
    ASSERT_EQ (engine.activeVoiceCount(), 0) << "no library yet: nothing can sound";
    ASSERT_EQ (buffer.getMagnitude (0, 0, 64), 0.0f);

    TracedLibrary a (dir.root.getChildFile ("A"));
    Access::setLibraries (p, a.library);
    midi.clear();
    p.processBlock (buffer, midi);

    EXPECT_GE (engine.noteMap[0][64], 0);
    EXPECT_GE (engine.noteMap[1][48], 0) << "the lower manual too";
    ASSERT_GE (engine.noteMap[0][72], 0) << "a key held by the pedal sounds too";
    EXPECT_TRUE (engine.voice (engine.noteMap[0][72]).sustained);
    EXPECT_EQ (engine.noteMap[0][67], -1) << "a key let go before the library came stays silent";
    EXPECT_EQ (engine.activeVoiceCount(), 3);
    // 64 samples into a 4 ms attack: the voices rise as from a fresh key press.
    const auto& upper = engine.voice (engine.noteMap[0][64]);
    ASSERT_GT (upper.partialCount, 0);
    EXPECT_GT (upper.partials[0].envelope, 0.0f);
    EXPECT_LT (upper.partials[0].envelope, 0.5f);
    float loudest = buffer.getMagnitude (0, 0, 64);
    for (int i = 0; i < 8; ++i)
    {
        p.processBlock (buffer, midi);
        loudest = std::max (loudest, buffer.getMagnitude (0, 0, 64));
    }
    EXPECT_GT (loudest, 1.0e-3f);

    // Lifting the pedal ends the key it held, as it would any other.
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 0), 0);
    p.processBlock (buffer, midi);
    EXPECT_EQ (engine.noteMap[0][72], -1);
    EXPECT_GE (engine.noteMap[0][64], 0);
}

TEST (LibraryHandover, AnOfflineBlockWaitsForThePendingLoadAndRendersIt)
{
    TempFolder dir;
    loopedBank (dir, "slow");
    for (int i = 0; i < 120; ++i)
        dir.write ("slow/4'/n" + juce::String (i) + " C4.wav", smallMono (20000));
    const auto folder = dir.root.getChildFile ("slow").getFullPathName();

    OrganProcessor p;
    p.setNonRealtime (true);
    p.prepareToPlay (44100.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100), 0);

    // The loader is held before its first file until the offline block has begun waiting.
    Gate gate;
    LibraryCacheTestAccess::installGate (p.getLibraryCache(), gate, folder);
    gate.close (0);
    p.loadFolder (folder);
    ASSERT_TRUE (gate.waitForArrival (0));
    ASSERT_TRUE (p.getLibraryCache().isPending (folder));
    std::thread opener ([&gate] { std::this_thread::sleep_for (std::chrono::milliseconds (100)); gate.openAll(); });
    p.processBlock (buffer, midi);
    opener.join();
    LibraryCacheTestAccess::removeGate (p.getLibraryCache());

    ASSERT_NE (Access::audioLibrary (p), nullptr);
    EXPECT_EQ (Access::audioLibrary (p)->folder, folder) << "the first block plays the new folder";
    EXPECT_GE (p.getVoiceEngine().noteMap[0][64], 0);
    float loudest = buffer.getMagnitude (0, 0, 256);
    midi.clear();
    p.processBlock (buffer, midi);
    loudest = std::max (loudest, buffer.getMagnitude (0, 0, 256));
    EXPECT_GT (loudest, 1.0e-3f) << "the bounce starts with sound";
}

TEST (LibraryHandover, AnOfflineBlockGivesUpOnAnEndlessLoadOnceAndSaysSo)
{
    TempFolder dir;
    for (int i = 0; i < 3; ++i)
        dir.write ("big/8'/n" + juce::String (i) + " C3.wav", smallMono (2000));
    const auto big = dir.root.getChildFile ("big").getFullPathName();

    Gate gate;
    OrganProcessor p;
    OpenAtEnd opener { gate };
    p.setNonRealtime (true);
    p.prepareToPlay (44100.0, 256);
    Access::setOfflineLoadWaitMs (p, 20);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;

    // The loader is held before the first file: the load outlasts any wait, however fast
    // the machine.
    LibraryCacheTestAccess::installGate (p.getLibraryCache(), gate, big);
    gate.close (0);
    p.loadFolder (big);
    drainStatus (p);
    ASSERT_TRUE (gate.waitForArrival (0));
    p.processBlock (buffer, midi);
    p.processBlock (buffer, midi);
    EXPECT_TRUE (p.getLibraryCache().isPending (big));
    const auto texts = drainStatus (p);
    ASSERT_EQ (texts.size(), 1u) << "said once, not waited for again in every block";
    EXPECT_TRUE (texts[0].startsWith ("The sample folder took more than 0.0 s to load; rendering went on without it: ")) << texts[0];
    EXPECT_TRUE (texts[0].endsWith (big));

    // Once the load ends, the next block takes it.
    gate.openAll();
    ASSERT_TRUE (p.getLibraryCache().waitUntilLoaded (big, 60000));
    p.processBlock (buffer, midi);
    ASSERT_NE (Access::audioLibrary (p), nullptr);
    EXPECT_EQ (Access::audioLibrary (p)->folder, big);
}

TEST (LibraryHandover, OneShotClickKeepsItsLibraryAlive)
{
    TempFolder dir;
    loopedBank (dir, "A");
    loopedBank (dir, "B");
    OrganProcessor p;
    p.prepareToPlay (44100.0, 64);
    p.setParameterFromPage ("db8", 8.0f); // a drawbar out, so a note clicks
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    TracedLibrary a (dir.root.getChildFile ("A"));
    TracedLibrary b (dir.root.getChildFile ("B"));
    Access::setLibraries (p, a.library);
    a.library.reset();

    onAudioThread ([&] {
        p.processBlock (buffer, midi);
        p.getVoiceEngine().noteOn (false, 60);
        p.getVoiceEngine().allNotesOff (true);
    });
    // The folder's click has no loop and a drawbar is out: the note must have started a
    // one-shot click, or this test would prove nothing about the click's library.
    bool clickRunning = false;
    for (int i = 0; i < clickPoolSize; ++i)
        clickRunning |= ! p.getVoiceEngine().clickEntry (i).finished;
    ASSERT_TRUE (clickRunning) << "the voice engine started no one-shot click";

    Access::setLibraries (p, b.library);
    onAudioThread ([&] { p.processBlock (buffer, midi); p.processBlock (buffer, midi); });
    Access::freeReleasedLibraries (p);
    EXPECT_FALSE (a.watch.expired()) << "the click still reads A's click record";
    onAudioThread ([&] { for (int i = 0; i < 20; ++i) p.processBlock (buffer, midi); });
    Access::freeReleasedLibraries (p);
    EXPECT_TRUE (a.watch.expired());
}

TEST (LibraryHandover, TwoProcessorsShareOneCacheAndOneLoad)
{
    auto first = std::make_unique<OrganProcessor>();
    auto& cache = first->getLibraryCache();
    const auto folder = defaultSampleFolder();
    ASSERT_TRUE (waitFor ([&] { return cache.lookup (folder) != nullptr; }));
    Access::pollLibraryHandover (*first);
    drainStatus (*first);

    ASSERT_FALSE (cache.isLoading());
    const auto loaded = cache.lookup (folder);

    OrganProcessor second;
    EXPECT_EQ (&second.getLibraryCache(), &cache);
    EXPECT_EQ (second.getCurrentLibrary(), nullptr);
    // A second load would be queued by the constructor itself: the cache would be loading
    // now, with the folder pending.
    EXPECT_FALSE (cache.isLoading()) << "the second processor queued a load";
    EXPECT_FALSE (LibraryCacheTestAccess::hasPendingLoads (cache));
    const int generation = second.page.libraryGeneration.load();
    Access::pollLibraryHandover (second); // one timer tick
    EXPECT_EQ (second.getCurrentLibrary(), first->getCurrentLibrary());
    EXPECT_EQ (second.getCurrentLibrary(), loaded);
    EXPECT_EQ (cache.lookup (folder), loaded) << "the cached library was not replaced by a new build";
    EXPECT_EQ (second.page.libraryGeneration.load(), generation + 1);
    for (const auto& text : drainStatus (second))
        EXPECT_FALSE (text.startsWith ("Loading sample folder: "));
}

TEST (LibraryHandover, StatusTextsAndLibRecord)
{
    TempFolder dir;
    // A default folder with something in it: a missing folder then loads as an empty library
    // rather than the built-in set.
    dir.write ("default/readme.txt", smallMono (10));
    ScopedDefaultSamples defaultFolder (dir.root.getChildFile ("default").getFullPathName().toStdString());
    OrganProcessor p;

    // Before any hand-over the record stops after "loaded".
    auto before = p.makeLibraryStatus();
    EXPECT_EQ (keysOf (before).joinIntoString (","), "folder,loading,done,total,loaded");
    EXPECT_FALSE ((bool) before["loaded"]);

    const auto missing = dir.root.getChildFile ("gone").getFullPathName();
    drainStatus (p);
    const int generation = p.page.libraryGeneration.load();
    p.loadFolder (missing);
    EXPECT_EQ (p.getSampleFolder(), missing);
    EXPECT_EQ (p.page.libraryGeneration.load(), generation + 1);
    ASSERT_TRUE (waitFor ([&] { return p.getLibraryCache().lookup (missing) != nullptr; }));
    Access::pollLibraryHandover (p);

    const auto texts = drainStatus (p);
    ASSERT_EQ (texts.size(), 2u);
    EXPECT_EQ (texts[0], "Loading sample folder: " + missing);
    EXPECT_EQ (texts[1], "No WAV files found in the sample folder: " + missing);

    auto record = p.makeLibraryStatus();
    EXPECT_EQ (keysOf (record).joinIntoString (","), "folder,loading,done,total,loaded,demo,files,banks,perc,click");
    EXPECT_EQ (record["folder"].toString(), missing);
    EXPECT_FALSE ((bool) record["loaded"]);
    EXPECT_EQ ((int) record["files"], 0);
    EXPECT_EQ ((int) record["banks"], 0);
    EXPECT_EQ ((int) record["perc"], 0);
    EXPECT_FALSE ((bool) record["click"]);

    for (int i = 1; i <= 9; ++i)
        p.page.postStatus ("text " + juce::String (i));
    const auto kept = drainStatus (p);
    ASSERT_EQ (kept.size(), 8u);
    EXPECT_EQ (kept.front(), "text 2");
    EXPECT_EQ (kept.back(), "text 9");
}

TEST (LibraryHandover, WithNoSamplesAnywhereTheBuiltInSetPlaysAndSaysSo)
{
    TempFolder dir;
    const auto emptyDefault = dir.root.getChildFile ("default");
    ASSERT_TRUE (emptyDefault.createDirectory());
    const auto missing = dir.root.getChildFile ("gone").getFullPathName();

    struct Case
    {
        const char* name;
        juce::String chosen;   // what loadFolder is given ("" = the default)
        juce::String fallback; // the default folder
        bool demo;
    };
    const Case cases[] = {
        { "default folder missing", {}, missing, true },
        { "default folder empty", {}, emptyDefault.getFullPathName(), true },
        { "chosen folder missing, default empty", missing, emptyDefault.getFullPathName(), true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScopedDefaultSamples defaultFolder (c.fallback.toStdString());
        OrganProcessor p;
        juce::String logged;
        p.setHostLog ([&] (const juce::String& text) { logged += text; });
        p.loadFolder (c.chosen);
        const auto folder = p.getSampleFolder();
        ASSERT_TRUE (waitFor ([&] { return p.getLibraryCache().lookup (folder) != nullptr; }));
        drainStatus (p);
        Access::pollLibraryHandover (p);

        const auto record = p.makeLibraryStatus();
        EXPECT_TRUE ((bool) record["loaded"]);
        EXPECT_TRUE ((bool) record["demo"]);
        EXPECT_EQ ((int) record["banks"], 9);
        EXPECT_EQ ((int) record["files"], demoFileCount);
        EXPECT_EQ (record["folder"].toString(), folder) << "the folder the user chose stays the choice";
        const auto texts = drainStatus (p);
        ASSERT_EQ (texts.size(), 1u);
        EXPECT_TRUE (texts[0].startsWith ("Playing the built-in demo set")) << texts[0];
        EXPECT_TRUE (texts[0].contains ("Choose drawbar sample folder")) << texts[0];
        EXPECT_EQ (logged, texts[0]) << "a host without a window hears of it too";

        // It plays: a held note sounds with the set built in memory.
        p.prepareToPlay (48000.0, 512);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        float peak = 0.0f;
        for (int b = 0; b < 20; ++b)
        {
            p.processBlock (buffer, midi);
            midi.clear();
            peak = std::max (peak, buffer.getMagnitude (0, 512));
        }
        EXPECT_GT (peak, 0.01f);
    }
}

TEST (LibraryHandover, AFolderWithoutPlayableRecordingsStaysSilentAndSaysSo)
{
    TempFolder dir;
    dir.write ("own/notes.txt", smallMono (10));
    ScopedDefaultSamples defaultFolder (dir.root.getChildFile ("gone").getFullPathName().toStdString());
    OrganProcessor p;
    juce::String logged;
    p.setHostLog ([&] (const juce::String& text) { logged += text; });
    const auto own = dir.root.getChildFile ("own").getFullPathName();
    p.loadFolder (own);
    ASSERT_TRUE (waitFor ([&] { return p.getLibraryCache().lookup (own) != nullptr; }));
    Access::pollLibraryHandover (p);
    EXPECT_FALSE ((bool) p.makeLibraryStatus()["loaded"]);
    EXPECT_FALSE ((bool) p.makeLibraryStatus()["demo"]);
    EXPECT_TRUE (logged.startsWith ("No drawbar bank loaded")) << logged;
    EXPECT_TRUE (logged.contains (own)) << logged;
}

TEST (LibraryHandover, FullDemoFolderReportsEverything)
{
    TempFolder dir;
    ASSERT_TRUE (writeDemoSampleSet (dir.root));
    OrganProcessor p;
    p.loadFolder (dir.root.getFullPathName());
    ASSERT_TRUE (waitFor ([&] { return p.getLibraryCache().lookup (dir.root.getFullPathName()) != nullptr; }));
    Access::pollLibraryHandover (p);
    auto record = p.makeLibraryStatus();
    EXPECT_TRUE ((bool) record["loaded"]);
    EXPECT_EQ ((int) record["banks"], 9);
    EXPECT_EQ ((int) record["perc"], 3);
    EXPECT_TRUE ((bool) record["click"]);
    EXPECT_EQ ((int) record["files"], demoFileCount);
    EXPECT_EQ ((int) record["done"], (int) record["total"]);
}

TEST (LibraryHandover, ChoosingAFolderWhileAnotherLoads)
{
    TempFolder dir;
    WavSpec wav = smallMono (20000);
    for (int i = 0; i < 150; ++i)
        dir.write ("first/8'/n" + juce::String (i) + " C3.wav", wav);
    dir.write ("second/8'/C3.wav", wav);
    const auto first = dir.root.getChildFile ("first").getFullPathName();
    const auto second = dir.root.getChildFile ("second").getFullPathName();

    OrganProcessor p;
    auto& cache = p.getLibraryCache();
    p.loadFolder (first);
    p.loadFolder (second);
    EXPECT_TRUE (cache.isLoading());

    // Whenever loading reads false, the second folder must already be in the cache.
    bool neverDroppedEarly = true;
    ASSERT_TRUE (waitFor ([&] {
        const bool loading = cache.isLoading();
        const bool secondDone = cache.lookup (second) != nullptr;
        neverDroppedEarly &= loading || secondDone;
        return secondDone && ! loading;
    }));
    EXPECT_TRUE (neverDroppedEarly);
    EXPECT_EQ (cache.newest (first), nullptr) << "a folder no longer chosen leaves the cache, its load stopped";
    EXPECT_FALSE (cache.isPending (first));

    Access::pollLibraryHandover (p);
    ASSERT_NE (p.getCurrentLibrary(), nullptr);
    EXPECT_EQ (p.getCurrentLibrary()->folder, second);

    // Choosing the selected folder again reads it afresh; the old one sounds until then.
    const auto old = p.getCurrentLibrary();
    p.loadFolder (second);
    EXPECT_EQ (p.getCurrentLibrary(), old);
    ASSERT_TRUE (waitFor ([&] { auto l = cache.lookup (second); return l != nullptr && l != old; }));
    Access::pollLibraryHandover (p);
    EXPECT_NE (p.getCurrentLibrary(), old);
}

// Each organ shows its own folder's load: another organ of the same host reading a folder of
// its own meanwhile neither replaces those figures nor keeps it "loading" once it is done.
TEST (LibraryHandover, EachOrganShowsItsOwnFoldersProgress)
{
    TempFolder dir;
    WavSpec wav = smallMono (2000);
    for (int i = 0; i < 12; ++i)
        dir.write ("big/8'/n" + juce::String (i) + " C3.wav", wav);
    for (int i = 0; i < 3; ++i)
        dir.write ("small/8'/n" + juce::String (i) + " C3.wav", wav);
    const auto big = dir.root.getChildFile ("big").getFullPathName();
    const auto small = dir.root.getChildFile ("small").getFullPathName();

    OrganProcessor a, b;
    auto& cache = a.getLibraryCache();
    ASSERT_EQ (&cache, &b.getLibraryCache());
    b.loadFolder (small);
    ASSERT_TRUE (waitFor ([&] { return cache.lookup (small) != nullptr; }));
    // The big one is held before its first file (its readers hold every loader thread).
    Gate gate;
    LibraryCacheTestAccess::installGate (cache, gate, big);
    gate.close (0);
    a.loadFolder (big);
    ASSERT_TRUE (gate.waitForArrival (0));

    const auto whileBigLoads = a.makeLibraryStatus();
    EXPECT_TRUE ((bool) whileBigLoads["loading"]);
    EXPECT_EQ ((int) whileBigLoads["done"], 0);
    EXPECT_EQ ((int) whileBigLoads["total"], 12);
    const auto smallLoaded = b.makeLibraryStatus();
    EXPECT_FALSE ((bool) smallLoaded["loading"]);
    EXPECT_EQ ((int) smallLoaded["done"], 3);
    EXPECT_EQ ((int) smallLoaded["total"], 3);

    gate.openAll();
    ASSERT_TRUE (cache.waitUntilLoaded (big, 20000));
    LibraryCacheTestAccess::removeGate (cache);
    const auto bigLoaded = a.makeLibraryStatus();
    EXPECT_FALSE ((bool) bigLoaded["loading"]);
    EXPECT_EQ ((int) bigLoaded["done"], 12);
    EXPECT_EQ ((int) bigLoaded["total"], 12);
    EXPECT_EQ ((int) b.makeLibraryStatus()["total"], 3);
}

TEST (LibraryHandover, DestroyingTheLastProcessorStopsALargeLoad)
{
    TempFolder dir;
    WavSpec wav = smallMono (44100);
    for (int i = 0; i < 400; ++i)
        dir.write ("big/8'/n" + juce::String (i) + " C3.wav", wav);
    const auto big = dir.root.getChildFile ("big").getFullPathName();

    Gate gate;
    auto p = std::make_unique<OrganProcessor>();
    std::weak_ptr<LibraryCache> cacheWatch;
    {
        auto& cache = p->getLibraryCache();
        LibraryCacheTestAccess::installGate (cache, gate, big);
        gate.close (0);
        p->loadFolder (big);
        // The loader stands before its first file of 400 when the last processor goes.
        ASSERT_TRUE (gate.waitForArrival (0));
        EXPECT_EQ (cache.progressOf (big).total, 400);
        EXPECT_EQ (cache.progressOf (big).done, 0);
        cacheWatch = LibraryCache::sharedInstance(); // a weak look, taken and dropped at once
    }
    gate.leaveWhenStopping = true;
    const auto started = std::chrono::steady_clock::now();
    p.reset();
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count();
    EXPECT_LT (tookMs, 2000) << "the load stops at its next file instead of reading 400";
    EXPECT_TRUE (cacheWatch.expired()) << "the cache went with its last processor";
    EXPECT_LE (gate.passed[0], 2 * juce::SystemStats::getNumCpus()) << "files read after the stop";
}

// A prepared processor plays its folder converted to the session's rate, handed over like
// any library; the cache keeps only that copy, and a later rate gets its own from the folder.
TEST (LibraryHandover, ThePreparedRateGetsTheLibraryConvertedToIt)
{
    TempFolder dir;
    loopedBank (dir, "lib");
    const auto folder = dir.root.getChildFile ("lib").getFullPathName();
    auto everyRecordingAt = [] (const OrganLibrary& library, double rate)
    {
        int count = 0;
        for (const auto& bank : library.banks)
            for (const auto& s : bank)
                count += s.sampleRate == rate ? 1 : -1000;
        return count > 0 && library.click.sampleRate == rate;
    };

    OrganProcessor p;
    auto& cache = p.getLibraryCache();
    p.loadFolder (folder);
    ASSERT_TRUE (waitFor ([&] { return cache.lookup (folder) != nullptr; }));
    Access::pollLibraryHandover (p);
    ASSERT_NE (p.getCurrentLibrary(), nullptr);
    EXPECT_TRUE (everyRecordingAt (*p.getCurrentLibrary(), 44100.0)) << "before prepare, the recordings as they are";

    double previousRate = 0.0;
    for (const double rate : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        p.prepareToPlay (rate, 256);
        ASSERT_TRUE (cache.waitUntilLoaded (folder, 20000));
        Access::pollLibraryHandover (p);
        const auto library = p.getCurrentLibrary();
        ASSERT_NE (library, nullptr);
        EXPECT_EQ (library->playbackRate, rate);
        EXPECT_TRUE (everyRecordingAt (*library, rate));
        EXPECT_EQ (cache.lookup (folder, rate), library);
        EXPECT_EQ (cache.newest (folder), library);
        EXPECT_EQ (cache.lookup (folder, previousRate), nullptr) << "the copy for the rate before left the cache";
        previousRate = rate;

        // The audio thread takes it at its next block, and a key plays from it at its own pitch.
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        p.processBlock (buffer, midi);
        EXPECT_EQ (Access::audioLibrary (p), library);
        const int slot = p.getVoiceEngine().noteMap[0][60];
        ASSERT_GE (slot, 0);
        const auto& partial = p.getVoiceEngine().voice (slot).partials[0];
        EXPECT_EQ (partial.sample->sampleRate, rate);
        EXPECT_EQ (partial.increment, 1.0) << "C3 plays its own recording frame by frame";
        midi.clear();
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
        p.processBlock (buffer, midi);
    }
}

// A key held after its voice has ended (recordings without a loop that have played out, as a
// percussion strike does) stays silent when a library is handed over: only keys pressed
// while there was no library at all start when one comes.
TEST (LibraryHandover, AHeldKeyWhoseVoiceEndedStaysSilentAcrossAHandOver)
{
    TempFolder dir;
    for (const char* folder : { "A", "B" })
        for (const char* footage : { "16'", "8'", "4'" })
            dir.write (juce::String (folder) + "/" + footage + "/C3.wav", smallMono (2000));
    OrganProcessor p;
    p.prepareToPlay (44100.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    auto& engine = p.getVoiceEngine();
    TracedLibrary a (dir.root.getChildFile ("A"));
    TracedLibrary b (dir.root.getChildFile ("B"));
    Access::setLibraries (p, a.library);

    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    p.processBlock (buffer, midi);
    midi.clear();
    ASSERT_GE (engine.noteMap[0][60], 0) << "the key sounds";
    for (int i = 0; i < 20 && engine.activeVoiceCount() > 0; ++i)
        p.processBlock (buffer, midi);
    ASSERT_EQ (engine.activeVoiceCount(), 0) << "2000 frames played out while the key is held";

    Access::setLibraries (p, b.library);
    p.processBlock (buffer, midi);
    EXPECT_EQ (Access::audioLibrary (p), b.library);
    EXPECT_EQ (engine.activeVoiceCount(), 0) << "the held key was struck again";
    EXPECT_EQ (engine.noteMap[0][60], -1);
}

namespace
{
// Every recording a voice plays in library, as weak looks at their frames.
std::vector<std::weak_ptr<const void>> watchFrames (const OrganLibrary& library)
{
    std::vector<std::weak_ptr<const void>> watches;
    for (const auto* s : playedSamples (library))
        watches.push_back (s->pcm.watch());
    return watches;
}

bool allExpired (const std::vector<std::weak_ptr<const void>>& watches)
{
    return std::all_of (watches.begin(), watches.end(), [] (const auto& w) { return w.expired(); });
}

bool everyRecordingAt (const OrganLibrary& library, double rate)
{
    const auto records = playedSamples (library);
    return ! records.empty() && std::all_of (records.begin(), records.end(), [rate] (const auto* s) { return s->sampleRate == rate; });
}
} // namespace

// A folder chosen on an organ that plays at 48 kHz, recorded at 44.1 kHz: it sounds as
// recorded as soon as its files are read, while its conversion is still held back; then the
// converted copy takes over, the voices sounding from the recordings move onto it at once,
// and the recordings as read are freed: nothing keeps a second copy.
TEST (LibraryHandover, AFolderChosenWhilePlayingSoundsAsRecordedThenConverted)
{
    TempFolder dir;
    loopedBank (dir, "A");
    loopedBank (dir, "B");
    const auto folderA = dir.root.getChildFile ("A").getFullPathName();
    const auto folderB = dir.root.getChildFile ("B").getFullPathName();

    Gate gate;
    OrganProcessor p;
    OpenAtEnd opener { gate };
    auto& cache = p.getLibraryCache();
    auto& engine = p.getVoiceEngine();
    p.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    p.loadFolder (folderA);
    ASSERT_TRUE (cache.waitUntilLoaded (folderA, 20000));
    Access::pollLibraryHandover (p);
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    p.processBlock (buffer, midi);
    midi.clear();
    ASSERT_GE (engine.noteMap[0][60], 0);

    LibraryCacheTestAccess::installGate (cache, gate, folderB);
    gate.close (1);
    p.loadFolder (folderB);
    ASSERT_TRUE (gate.waitForArrival (1)) << "B read, its conversion held";
    Access::pollLibraryHandover (p);
    auto asRecorded = p.getCurrentLibrary();
    ASSERT_NE (asRecorded, nullptr);
    EXPECT_EQ (asRecorded->folder, folderB) << "the organ has the new folder before its conversion";
    EXPECT_TRUE (everyRecordingAt (*asRecorded, 44100.0));
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100), 0);
    p.processBlock (buffer, midi);
    midi.clear();
    ASSERT_GE (engine.noteMap[0][64], 0);
    const auto& voice = engine.voice (engine.noteMap[0][64]);
    ASSERT_GT (voice.partialCount, 0);
    EXPECT_EQ (voice.partials[0].sample->sampleRate, 44100.0) << "the new key plays B as recorded, at its pitch";
    float loudest = 0.0f;
    for (int i = 0; i < 4; ++i)
    {
        p.processBlock (buffer, midi);
        loudest = std::max (loudest, buffer.getMagnitude (0, 0, 256));
    }
    EXPECT_GT (loudest, 1.0e-3f);

    const auto recordingsAsRead = watchFrames (*asRecorded);
    const std::weak_ptr<OrganLibrary> asRecordedWatch = asRecorded;
    asRecorded.reset();
    gate.openAll();
    ASSERT_TRUE (cache.waitUntilLoaded (folderB, 20000));
    Access::pollLibraryHandover (p);
    const auto converted = p.getCurrentLibrary();
    ASSERT_NE (converted, nullptr);
    EXPECT_EQ (converted->playbackRate, 48000.0);
    EXPECT_TRUE (everyRecordingAt (*converted, 48000.0));
    p.processBlock (buffer, midi);
    ASSERT_GE (engine.noteMap[0][64], 0) << "the key sounds on";
    EXPECT_EQ (engine.voice (engine.noteMap[0][64]).partials[0].sample->sampleRate, 48000.0) << "its voice moved onto the copy";
    p.processBlock (buffer, midi);
    Access::freeReleasedLibraries (p);
    EXPECT_TRUE (asRecordedWatch.expired()) << "B as recorded is let go while its key is still held";
    EXPECT_TRUE (allExpired (recordingsAsRead)) << "no recording of B is kept as read";
    EXPECT_EQ (Access::librariesInUse (p), 1) << "only A, under the key held since before";
}

// A rate change while a folder is converted cancels that conversion: its loader threads
// convert nothing more, what it made is freed, and the cache ends up with the copy for the
// new rate only.
TEST (LibraryHandover, ARateChangeDuringAConversionCancelsIt)
{
    TempFolder dir;
    WavSpec wav = smallMono (4000);
    for (int i = 0; i < 40; ++i)
        dir.write ("lib/8'/n" + juce::String (i) + " C3.wav", wav);
    const auto folder = dir.root.getChildFile ("lib").getFullPathName();
    const int records = 40;

    Gate gate;
    OrganProcessor p;
    OpenAtEnd opener { gate };
    auto& cache = p.getLibraryCache();
    p.prepareToPlay (48000.0, 256);
    LibraryCacheTestAccess::installGate (cache, gate, folder);
    gate.close (1);
    p.loadFolder (folder);
    // Every loader thread holds at the gate, before the first recording it would convert.
    const int workers = std::max (1, juce::SystemStats::getNumCpus());
    ASSERT_TRUE (waitFor ([&] { const std::lock_guard<std::mutex> l (gate.mutex); return gate.waiting[1] == workers; }, 20000));
    std::weak_ptr<OrganLibrary> firstJobsLibrary = cache.newest (folder);
    ASSERT_FALSE (firstJobsLibrary.expired());

    p.prepareToPlay (96000.0, 256);
    EXPECT_TRUE (cache.isPending (folder));
    gate.openAll();
    ASSERT_TRUE (cache.waitUntilLoaded (folder, 20000));
    ASSERT_TRUE (waitFor ([&] { return firstJobsLibrary.expired(); })) << "the cancelled conversion's library is freed";

    // Each thread passes once per recording it converts and once more to find none left;
    // the cancelled load's threads pass once each and stop.
    EXPECT_EQ (gate.passed[1].load(), records + 2 * workers);
    EXPECT_EQ (cache.lookup (folder, 48000.0), nullptr);
    const auto library = cache.lookup (folder, 96000.0);
    ASSERT_NE (library, nullptr);
    EXPECT_EQ (cache.newest (folder), library);
    EXPECT_TRUE (everyRecordingAt (*library, 96000.0));
}
