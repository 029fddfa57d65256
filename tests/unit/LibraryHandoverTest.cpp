#include "engine/Handover.h"
#include "library/DemoSampleSet.h"
#include "library/FolderScan.h"
#include "library/LibraryPaths.h"
#include "support/AllocationCounter.h"
#include "support/LibraryCacheTestAccess.h"
#include "support/OrganProcessorTestAccess.h"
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

    p.loadFolder (folder);
    ASSERT_TRUE (p.getLibraryCache().isPending (folder));
    p.processBlock (buffer, midi);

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
    for (int i = 0; i < 300; ++i)
        dir.write ("big/8'/n" + juce::String (i) + " C3.wav", smallMono (20000));
    const auto big = dir.root.getChildFile ("big").getFullPathName();

    OrganProcessor p;
    p.setNonRealtime (true);
    p.prepareToPlay (44100.0, 256);
    Access::setOfflineLoadWaitMs (p, 20);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;

    p.loadFolder (big);
    drainStatus (p);
    ASSERT_TRUE (p.getLibraryCache().isPending (big));
    p.processBlock (buffer, midi);
    p.processBlock (buffer, midi);
    const bool stillLoading = p.getLibraryCache().isPending (big);
    const auto texts = drainStatus (p);
    ASSERT_EQ (texts.size(), 1u) << "said once, not waited for again in every block";
    EXPECT_TRUE (texts[0].startsWith ("The sample folder took more than 0.0 s to load; rendering went on without it: ")) << texts[0];
    EXPECT_TRUE (texts[0].endsWith (big));
    EXPECT_TRUE (stillLoading) << "the blocks went on before the load ended";

    // Once the load ends, the next block takes it.
    ASSERT_TRUE (waitFor ([&] { return ! p.getLibraryCache().isPending (big); }, 60000));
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
    EXPECT_EQ (keysOf (record).joinIntoString (","), "folder,loading,done,total,loaded,files,banks,perc,click");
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
    EXPECT_EQ ((int) record["files"], 9 * 43 + 3 * 17 + 1);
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
    ASSERT_NE (cache.lookup (first), nullptr) << "the first library stays cached though unused";
    EXPECT_EQ (cache.lookup (first)->banks[2].size(), 150u);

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

TEST (LibraryHandover, DestroyingTheLastProcessorStopsALargeLoad)
{
    TempFolder dir;
    WavSpec wav = smallMono (44100);
    for (int i = 0; i < 400; ++i)
        dir.write ("big/8'/n" + juce::String (i) + " C3.wav", wav);
    const auto big = dir.root.getChildFile ("big").getFullPathName();

    auto p = std::make_unique<OrganProcessor>();
    std::weak_ptr<LibraryCache> cacheWatch;
    int doneWhenDestroyed = 0;
    {
        auto& cache = p->getLibraryCache();
        p->loadFolder (big);
        ASSERT_TRUE (waitFor ([&] { return cache.filesTotal() == 400 && cache.filesDone() >= 5; }));
        cacheWatch = LibraryCache::sharedInstance(); // a weak look, taken and dropped at once
        doneWhenDestroyed = cache.filesDone();
    }
    ASSERT_LT (doneWhenDestroyed, 400) << "the build must still be running for this test to mean anything";
    const auto started = std::chrono::steady_clock::now();
    p.reset();
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count();
    EXPECT_LT (tookMs, 2000) << "the build stops at its next file instead of finishing 400";
    EXPECT_TRUE (cacheWatch.expired()) << "the cache went with its last processor";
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

    for (const double rate : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        p.prepareToPlay (rate, 256);
        ASSERT_TRUE (waitFor ([&] { return ! cache.isPending (folder); }));
        Access::pollLibraryHandover (p);
        const auto library = p.getCurrentLibrary();
        ASSERT_NE (library, nullptr);
        EXPECT_EQ (library->playbackRate, rate);
        EXPECT_TRUE (everyRecordingAt (*library, rate));
        EXPECT_EQ (cache.lookup (folder, rate), library);
        EXPECT_EQ (cache.lookup (folder), nullptr) << "the copy replaces the recordings in the cache";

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
