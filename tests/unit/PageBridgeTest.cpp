// The page protocol seen from the page: a real socket client talks to a real
// bridge around a real processor. Ticks are run by hand so that each test
// decides exactly what one 33 ms tick has to report.
#include "PageTestClient.h"

#include "editor/PageBridge.h"
#include "library/LibraryPaths.h"
#include "plugin/OrganProcessor.h"
#include "support/LibraryCacheTestAccess.h"
#include "support/OrganProcessorTestAccess.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

using namespace pagetest;

namespace
{
// Records every window request the bridge passes on, in the order received, so tests can check
// which ones got through.
struct RecordingHost : PageBridge::Host
{
    std::vector<int> heights;
    std::vector<float> zooms;
    int fits = 0, folderRequests = 0, audioSettingsRequests = 0;

    void pageHeightReported (int h) override { heights.push_back (h); }
    void zoomRequested (float z) override { zooms.push_back (z); }
    void fitRequested() override { ++fits; }
    void chooseFolderRequested() override { ++folderRequests; }
    void audioSettingsRequested() override { ++audioSettingsRequests; }
};

// Counts value changes on one parameter, showing whether a page edit really reached it.
struct ChangeCounter : juce::AudioProcessorParameter::Listener
{
    int changes = 0;
    void parameterValueChanged (int, float) override { ++changes; }
    void parameterGestureChanged (int, bool) override {}
};

juce::String typeOf (const juce::var& event) { return event["t"].toString(); }

// Anything but an array gives an empty vector, so a test that needs a real empty array checks
// isArray separately.
std::vector<int> intsOf (const juce::var& array)
{
    std::vector<int> result;

    if (auto* items = array.getArray())
        for (const auto& item : *items)
            result.push_back ((int) item);

    return result;
}

struct PageBridgeTest : ::testing::Test
{
    OrganProcessor processor;
    RecordingHost host;
    std::unique_ptr<PageBridge> bridge;
    SocketClient page;

    void SetUp() override
    {
        processor.prepareToPlay (44100.0, 512);

        // Let the default folder's load settle first, so its reports do not mix
        // with what a test is looking for.
        pumpUntil ([this] { return ! processor.getLibraryCache().isLoading(); }, 20000);
        // Runs the processor's timer once so its reports from the load are posted now, and the
        // drain below empties the status queue before a test starts.
        OrganProcessorTestAccess::runTimer (processor);
        while (processor.page.takeOldestStatus()) {}

        bridge = std::make_unique<PageBridge> (processor, &host);
        // Stopped right after construction, so no tick can run between here and a test's own
        // tick().
        bridge->stopTimer();
        ASSERT_TRUE (page.connect (bridge->getServer().port(), SocketClient::properHeaders (bridge->getServer())));

        // Waits up to about two seconds (1000 times 2 ms) for the server to register the
        // connection.
        for (int i = 0; i < 1000 && ! bridge->getServer().isPageConnected(); ++i)
            juce::Thread::sleep (2);

        ASSERT_TRUE (bridge->getServer().isPageConnected());
    }

    // Sends page events, then a "fit"; once the host sees that fit, every
    // earlier event has been handled.
    void sendAndSettle (std::initializer_list<std::string> events)
    {
        // Counting fits rather than waiting a fixed time: the fit is sent last, so its arrival
        // shows every earlier event was handled.
        const auto fitsBefore = host.fits;

        for (const auto& event : events)
            page.sendUi (event);

        page.sendUi (R"({"t":"fit"})");
        ASSERT_TRUE (pumpUntil ([&] { return host.fits > fitsBefore; }));
    }

    // Every engine event the page has been sent so far: a marker emitted behind
    // them proves nothing else is still on its way.
    std::vector<juce::var> received()
    {
        // The server sends messages in order, so everything before the marker is already here; any
        // message other than an engine event counts as a failure.
        bridge->getServer().emitEvent ("marker", {});
        std::vector<juce::var> events;

        for (;;)
        {
            auto message = page.next();

            // No message within the client's wait: the failure is recorded and whatever came so
            // far is returned.
            if (! message.has_value())
            {
                ADD_FAILURE() << "the marker never arrived";
                return events;
            }

            if ((*message)["id"].toString() == "marker")
                return events;

            EXPECT_EQ ((*message)["id"].toString(), "engine");
            events.push_back ((*message)["data"]);
        }
    }

    std::vector<juce::String> typesReceived()
    {
        std::vector<juce::String> types;

        for (const auto& event : received())
            types.push_back (typeOf (event));

        return types;
    }

    // Takes in the init, so a test's later received() sees only what the ticks report.
    void beReady()
    {
        sendAndSettle ({ R"({"t":"ready"})" });
        ASSERT_EQ (typesReceived(), std::vector<juce::String> { "init" });
    }

    // Calls the timer callback directly, doing exactly what one timer tick would.
    void tick() { bridge->timerCallback(); }

    juce::RangedAudioParameter& parameter (const char* id)
    {
        return *processor.getValueTreeState().getParameter (id);
    }
};
} // namespace

// Keys, MIDI activity, library, status, a parameter and page events all change before any ready,
// yet three ticks send nothing.
TEST_F (PageBridgeTest, APageThatNeverSaysReadyHearsNothing)
{
    processor.page.keyMaskLow = 1u << 5;
    processor.page.midiActivity += 3;
    processor.page.libraryGeneration += 1;
    processor.page.postStatus ("Loading sample folder: /nowhere");
    parameter ("vol").setValueNotifyingHost (0.1f);
    sendAndSettle ({ R"({"t":"size","h":900})", R"({"t":"panic"})" });

    for (int i = 0; i < 3; ++i)
        tick();

    EXPECT_TRUE (received().empty());

    // "ready" is answered with "init" first, before anything the ticks find.
    sendAndSettle ({ R"({"t":"ready"})" });
    tick();
    const auto types = typesReceived();
    ASSERT_FALSE (types.empty());
    EXPECT_EQ (types.front(), "init");
}

TEST_F (PageBridgeTest, EveryReadyGetsACompleteInit)
{
    // convertTo0to1 turns the plain 6 into the parameter's normalised value, so db3 reads 6 in
    // plain units.
    parameter ("db3").setValueNotifyingHost (parameter ("db3").convertTo0to1 (6.0f));
    processor.applyConfigJson (R"({"mode":"split"})");
    const auto storedConfig = processor.getConfigText();

    // Two readys in a row must each get a full init, not just the first.
    sendAndSettle ({ R"({"t":"ready"})", R"({"t":"ready"})" });
    const auto events = received();
    ASSERT_EQ (events.size(), 2u);

    for (const auto& init : events)
    {
        EXPECT_EQ (typeOf (init), "init");
        auto* params = init["params"].getDynamicObject();
        ASSERT_NE (params, nullptr);
        // One entry per parameter of the processor, no more and no fewer.
        EXPECT_EQ (params->getProperties().size(), OrganProcessor::numParameters);

        // Plain values in their own units, as the parameter table gives them.
        const struct { const char* id; double plain; } expected[] = {
            { "db0", 8 }, { "db2", 0 }, { "db3", 6 }, { "db21", 5 }, { "vol", 0.8 }, { "tune", 440 },
            { "clickLevel", 0.45 }, { "release", 0.04 }, { "eqLow", 0 }, { "vib", 0 }, { "click", 1 },
            { "rotary", 0 }, { "octave", 0 }, { "lesSlow", 36 }, { "lesFast", 360 },
        };

        for (const auto& e : expected)
        {
            SCOPED_TRACE (e.id);
            ASSERT_TRUE (params->hasProperty (e.id));
            EXPECT_NEAR ((double) params->getProperty (e.id), e.plain, 1e-9);
        }

        EXPECT_TRUE (init["cfg"].isString());
        // The config goes out as the same text the processor stored.
        EXPECT_EQ (init["cfg"].toString(), storedConfig);
        EXPECT_TRUE (init["lib"].isObject());
        EXPECT_TRUE (init["standalone"].isBool());
        EXPECT_FALSE ((bool) init["standalone"]);
        // A window answers folder requests with its dialog.
        EXPECT_TRUE (init["folderDialog"].isBool());
        EXPECT_TRUE ((bool) init["folderDialog"]);
    }

    // The init primed the change detection: an idle tick sends nothing.
    tick();
    EXPECT_TRUE (received().empty());
}

TEST_F (PageBridgeTest, PageParameterChangesAreAppliedButNeverEchoed)
{
    beReady();

    auto& db3 = parameter ("db3");
    ChangeCounter counter;
    db3.addListener (&counter);

    // Unknown ids and unchanged values change nothing and tell the host nothing.
    sendAndSettle ({ R"({"t":"params","v":{"nosuch":3,"db3":0}})", R"({"t":"params","v":7})" });
    tick();
    EXPECT_EQ (counter.changes, 0);
    EXPECT_TRUE (received().empty());

    // A real change reaches the parameter but is not sent back to the page.
    sendAndSettle ({ R"({"t":"params","v":{"db3":6,"vol":0.25}})" });
    EXPECT_EQ (db3.convertFrom0to1 (db3.getValue()), 6.0f);
    EXPECT_NEAR (parameter ("vol").convertFrom0to1 (parameter ("vol").getValue()), 0.25f, 1e-6f);
    // One change, because the counter listens to db3 only; the vol change is checked by its value
    // above.
    EXPECT_EQ (counter.changes, 1);
    // A tick after a page edit must not report that edit back to the page.
    tick();
    EXPECT_TRUE (received().empty());

    db3.removeListener (&counter);
}

TEST_F (PageBridgeTest, HostChangesArriveCoalescedOncePerTick)
{
    beReady();

    auto& vol = parameter ("vol");
    // Two writes before a tick: only the last, 0.3, is sent, in the same "p" as octave.
    vol.setValueNotifyingHost (0.1f);
    vol.setValueNotifyingHost (0.3f);
    parameter ("octave").setValueNotifyingHost (parameter ("octave").convertTo0to1 (-2.0f));
    tick();
    // The second tick finds nothing new, so the single event proves that changes are sent once,
    // not repeated.
    tick();

    const auto events = received();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (typeOf (events[0]), "p");
    auto* values = events[0]["v"].getDynamicObject();
    ASSERT_NE (values, nullptr);
    EXPECT_EQ (values->getProperties().size(), 2);
    EXPECT_DOUBLE_EQ ((double) values->getProperty ("vol"), 0.3);
    EXPECT_DOUBLE_EQ ((double) values->getProperty ("octave"), -2.0);
}

// Keys are clamped to 0..127, e.g. 200 becomes 127 and -5 becomes 0; an event with no "on" is a
// note-off.
TEST_F (PageBridgeTest, KeyboardNotesAreClampedAndOffWhenOnIsMissing)
{
    sendAndSettle ({
        R"({"t":"note","n":200,"on":true})",
        R"({"t":"note","n":-5})",
        R"({"t":"note","n":60,"on":true})",
        R"({"t":"note","n":60,"on":false})",
    });

    juce::MidiBuffer queued;
    processor.getKeyboardQueue().drainInto (queued);

    // Channel 1 status bytes: note-on with velocity 100, note-off with velocity 0.
    const std::vector<std::vector<int>> expected {
        { 0x90, 127, 100 }, { 0x80, 0, 0 }, { 0x90, 60, 100 }, { 0x80, 60, 0 },
    };
    std::vector<std::vector<int>> got;

    for (const auto metadata : queued)
    {
        const auto* bytes = metadata.data;
        got.push_back (std::vector<int> (bytes, bytes + metadata.numBytes));
    }

    EXPECT_EQ (got, expected);
}

TEST_F (PageBridgeTest, PresetIndicesOutsideZeroToNineAreIgnored)
{
    // Only 0 to 9 are taken; a preset event with no "i" reads as 0.
    const struct { const char* event; int expected; } cases[] = {
        { R"({"t":"preset","i":3})", 3 },
        { R"({"t":"preset","i":0})", 0 },
        { R"({"t":"preset","i":9})", 9 },
        { R"({"t":"preset","i":10})", -1 },
        { R"({"t":"preset","i":-1})", -1 },
        { R"({"t":"preset","i":1e300})", -1 },
        { R"({"t":"preset"})", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.event);
        // Reset to -1 before each case, so an ignored index leaves -1 behind.
        processor.page.pendingPresetOut = -1;
        sendAndSettle ({ c.event });
        EXPECT_EQ (processor.page.pendingPresetOut.load(), c.expected);
    }
}

TEST_F (PageBridgeTest, FlagsAndWindowRequestsReachTheirOwners)
{
    // The last three are unknown or malformed; the trailing fit still arriving shows they did not
    // stop event handling.
    sendAndSettle ({
        R"({"t":"panic"})",
        R"({"t":"learn","on":true})",
        R"({"t":"size","h":966})",
        R"({"t":"zoom","z":1.25})",
        R"({"t":"chooseFolder"})",
        R"({"t":"audioSettings"})",
        R"({"t":"bogus"})",
        R"({"x":1})",
        R"(17)",
    });

    EXPECT_TRUE (processor.page.panicRequest.load());
    EXPECT_TRUE (processor.page.learnActive.load());
    // The height and zoom are passed on exactly once each, with their values unchanged.
    EXPECT_EQ (host.heights, std::vector<int> { 966 });
    EXPECT_EQ (host.zooms, std::vector<float> { 1.25f });
    EXPECT_EQ (host.folderRequests, 1);
    // Not the standalone application: the device dialog is not ours to open.
    EXPECT_EQ (host.audioSettingsRequests, 0);

    sendAndSettle ({ R"({"t":"learn","on":false})" });
    EXPECT_FALSE (processor.page.learnActive.load());

    // Set to another folder first, so the switch to the default shows in both the folder and the
    // library generation.
    processor.setSampleFolder ("/nowhere/chosen before");
    const auto generation = processor.page.libraryGeneration.load();
    sendAndSettle ({ R"({"t":"defaultFolder"})" });
    // Whatever default the environment names (ORGAN_DEFAULT_SAMPLES, as users set it).
    EXPECT_EQ (processor.getSampleFolder(), defaultSampleFolder());
    // A new generation means a new load was started.
    EXPECT_NE (processor.page.libraryGeneration.load(), generation);
}

TEST_F (PageBridgeTest, AConfigurationFromThePageIsStoredAndPlayed)
{
    const juce::String text = R"({"mode":"channels","split":48})";
    // juce::var takes ownership of the object; JSON::toString escapes the config text embedded as
    // a string.
    auto* event = new juce::DynamicObject();
    event->setProperty ("t", "cfg");
    event->setProperty ("json", text);
    sendAndSettle ({ juce::JSON::toString (juce::var (event), true).toStdString() });

    EXPECT_EQ (processor.getConfigText(), text);
    const auto config = processor.getPendingConfig();
    ASSERT_NE (config, nullptr);
    // The config text must be parsed into the pending config, with "channels" read as mode 1.
    EXPECT_EQ (config->mode, 1);
    EXPECT_EQ (config->split, 48);
}

TEST_F (PageBridgeTest, OneTickReportsInProtocolOrder)
{
    beReady();

    // Changes made in the reverse of protocol order, so the check shows the tick orders them
    // itself.
    processor.page.libraryGeneration += 1;
    parameter ("rev").setValueNotifyingHost (0.5f);
    processor.page.keyMaskLow = 1u << 7;
    processor.page.midiActivity += 4;
    processor.page.postStatus ("first");
    tick();

    const std::vector<juce::String> expected { "lib", "p", "notes", "midi", "status" };
    EXPECT_EQ (typesReceived(), expected);

    // Nothing changed since: nothing is sent.
    tick();
    EXPECT_TRUE (received().empty());
}

// Every kind of report at once, learned messages and load progress included: the page
// relies on this order (a "lib" before the "p" it may explain, "status" last).
TEST_F (PageBridgeTest, EveryKindOfReportInOneTickKeepsProtocolOrder)
{
    beReady();
    sendAndSettle ({ R"({"t":"learn","on":true})" });

    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 20, 5), 0);
    processor.processBlock (audio, midi);

    processor.page.libraryGeneration += 1;
    parameter ("rev").setValueNotifyingHost (0.5f);
    processor.page.keyMaskHigh = 1u << 3;
    processor.page.midiActivity += 1;
    // Arguments are loading, done and total: 1 of 4 still loading gives a "progress" report.
    LibraryCacheTestAccess::publishLoad (processor.getLibraryCache(), true, 1, 4);
    processor.page.postStatus ("last");
    tick();
    // Marks the load as ended after the tick; no tick follows, so this adds nothing to what is
    // received below.
    LibraryCacheTestAccess::publishLoad (processor.getLibraryCache(), false, 4, 4);

    const std::vector<juce::String> expected { "lib", "p", "notes", "midi", "midiIn", "progress", "status" };
    EXPECT_EQ (typesReceived(), expected);
}

TEST_F (PageBridgeTest, NotesListSoundingKeysAndEndEmpty)
{
    beReady();

    // Bit k of keyMaskLow is key k and bit k of keyMaskHigh is key 64 + k, so bit 63 there is key
    // 127.
    processor.page.keyMaskLow = (uint64_t (1) << 0) | (uint64_t (1) << 60);
    processor.page.keyMaskHigh = uint64_t (1) << 63;
    tick();
    processor.page.keyMaskLow = 0;
    processor.page.keyMaskHigh = 0;
    tick();
    // A third tick sends nothing: the empty "notes" is sent once, when the last key goes off.
    tick();

    const auto events = received();
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (typeOf (events[0]), "notes");
    EXPECT_EQ (intsOf (events[0]["on"]), (std::vector<int> { 0, 60, 127 }));
    EXPECT_EQ (typeOf (events[1]), "notes");
    ASSERT_TRUE (events[1]["on"].isArray());
    EXPECT_TRUE (intsOf (events[1]["on"]).empty());
}

TEST_F (PageBridgeTest, ProgressWhileLoadingThenLibWhenTheLoadEnds)
{
    beReady();

    // Drive the cache's published figures as its loader would, without a race
    // against a real build.
    auto& cache = processor.getLibraryCache();
    LibraryCacheTestAccess::publishLoad (cache, true, 5, 10);
    tick();
    // The same figures a second time bring no new report, so progress is sent only when it
    // changes.
    tick();
    LibraryCacheTestAccess::publishLoad (cache, true, 6, 10);
    tick();
    LibraryCacheTestAccess::publishLoad (cache, false, 6, 10);
    // The end of the load brings a "lib" report even though the library generation did not move.
    tick();
    tick();

    const auto events = received();
    ASSERT_EQ (events.size(), 3u);
    EXPECT_EQ (typeOf (events[0]), "progress");
    EXPECT_EQ ((int) events[0]["done"], 5);
    EXPECT_EQ ((int) events[0]["total"], 10);
    EXPECT_EQ (typeOf (events[1]), "progress");
    EXPECT_EQ ((int) events[1]["done"], 6);
    // The generation did not move, yet the page must leave its progress text.
    EXPECT_EQ (typeOf (events[2]), "lib");
    EXPECT_TRUE (events[2]["lib"].isObject());
}

TEST_F (PageBridgeTest, StatusTextsArriveOldestFirstAndOnlyTheLastEight)
{
    beReady();

    // Ten texts posted before a tick, but only eight fit: the two oldest are lost.
    for (int i = 0; i < 10; ++i)
        processor.page.postStatus ("text " + juce::String (i));

    tick();

    std::vector<juce::String> texts;

    for (const auto& event : received())
    {
        EXPECT_EQ (typeOf (event), "status");
        texts.push_back (event["msg"].toString());
    }

    const std::vector<juce::String> expected { "text 2", "text 3", "text 4", "text 5",
                                               "text 6", "text 7", "text 8", "text 9" };
    EXPECT_EQ (texts, expected);
}

TEST_F (PageBridgeTest, LearnedMessagesArriveAsMidiInUpToTheQueueLimit)
{
    beReady();
    sendAndSettle ({ R"({"t":"learn","on":true})" });

    // 70 controllers in one block, with no tick between: the queue keeps 63.
    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer midi;

    // Values 0 to 69 at sample offsets 0 to 69 of one block, so each learned message shows its
    // place in the order played.
    for (int i = 0; i < 70; ++i)
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 20, i), i);

    processor.processBlock (audio, midi);
    tick();

    std::vector<std::vector<int>> learned;

    for (const auto& event : received())
        if (typeOf (event) == "midiIn")
            learned.push_back (intsOf (event["b"]));

    // One slot always stays empty: the first 63 arrive, in the order played, the rest are dropped.
    ASSERT_EQ (learned.size(), 63u);
    for (int i = 0; i < 63; ++i)
        EXPECT_EQ (learned[(size_t) i], (std::vector<int> { 0xB0, 20, i })) << "message " << i;
}

TEST_F (PageBridgeTest, ClosingTheBridgeClearsLearn)
{
    sendAndSettle ({ R"({"t":"learn","on":true})" });
    ASSERT_TRUE (processor.page.learnActive.load());
    // Destroying the bridge must clear the processor's learn flag by itself.
    bridge.reset();
    EXPECT_FALSE (processor.page.learnActive.load());
}

TEST_F (PageBridgeTest, LearnEndsWhenThePageGoesAwayAndOnEveryReady)
{
    juce::AudioBuffer<float> audio (2, 512);
    // Controller 7 sets volume only when no learn is active; it returns the plain volume after the
    // block.
    auto volumeAfterController = [&] (int value)
    {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, value), 0);
        processor.processBlock (audio, midi);
        return processor.getValueTreeState().getRawParameterValue ("vol")->load();
    };
    auto settle = [this] (SocketClient& client, const std::string& event)
    {
        const auto fitsBefore = host.fits;
        client.sendUi (event);
        client.sendUi (R"({"t":"fit"})");
        return pumpUntil ([&] { return host.fits > fitsBefore; });
    };

    // The page drops its connection while a drawbar waits for learn.
    beReady();
    sendAndSettle ({ R"({"t":"learn","on":true})" });
    ASSERT_TRUE (processor.page.learnActive.load());
    // 0.8 is the default volume: while learning, the controller changes nothing here.
    EXPECT_FLOAT_EQ (volumeAfterController (0), 0.8f) << "while learning, volume goes to the page";
    page.close();
    // No tick runs, so the closed connection alone must end the learn.
    EXPECT_TRUE (pumpUntil ([this] { return ! processor.page.learnActive.load(); }))
        << "the closed channel must end the learn by itself";

    SocketClient again;
    ASSERT_TRUE (again.connect (bridge->getServer().port(), SocketClient::properHeaders (bridge->getServer())));
    ASSERT_TRUE (pumpUntil ([this] { return bridge->getServer().isPageConnected(); }));
    ASSERT_TRUE (settle (again, R"({"t":"ready"})"));
    // With learn over, controller value 0 sets volume to 0.
    EXPECT_NEAR (volumeAfterController (0), 0.0f, 1.0e-6f) << "controllers act again";

    // A new page takes over while the old one still learns: its "ready" ends the learn.
    ASSERT_TRUE (settle (again, R"({"t":"learn","on":true})"));
    ASSERT_TRUE (processor.page.learnActive.load());
    SocketClient third;
    ASSERT_TRUE (third.connect (bridge->getServer().port(), SocketClient::properHeaders (bridge->getServer())));
    // A third connection pushes the second off; waiting for its end shows the replacement has
    // happened.
    ASSERT_TRUE (again.waitForEnd().has_value()) << "the older page is pushed off";
    ASSERT_TRUE (processor.page.learnActive.load()) << "a replaced page is no closed channel";
    ASSERT_TRUE (settle (third, R"({"t":"ready"})"));
    EXPECT_FALSE (processor.page.learnActive.load());
    // Controller value 127 gives full volume, so learn was really ended by that ready.
    EXPECT_NEAR (volumeAfterController (127), 1.0f, 1.0e-6f);
}

TEST_F (PageBridgeTest, ChangesMadeWhileThePageIsAwayArriveWhenItIsBack)
{
    beReady();

    page.close();
    ASSERT_TRUE (pumpUntil ([this] { return ! bridge->getServer().isPageConnected(); }));
    parameter ("chorus").setValueNotifyingHost (0.5f);
    // A tick with no page connected must keep the change rather than drop it.
    tick();

    SocketClient again;
    ASSERT_TRUE (again.connect (bridge->getServer().port(), SocketClient::properHeaders (bridge->getServer())));
    ASSERT_TRUE (pumpUntil ([this] { return bridge->getServer().isPageConnected(); }));
    tick();

    // The new connection sent no ready, yet the first thing it receives is the held "p" with
    // chorus at 0.5.
    auto message = again.next();
    ASSERT_TRUE (message.has_value());
    EXPECT_EQ (typeOf ((*message)["data"]), "p");
    EXPECT_DOUBLE_EQ ((double) (*message)["data"]["v"]["chorus"], 0.5);
}

TEST_F (PageBridgeTest, TheAddressServesTheOrganPageWithItsBridge)
{
    const auto address = bridge->pageAddress();
    ASSERT_TRUE (address.startsWith ("http://127.0.0.1:"));
    // The request target is the part of the address after the host, its path and query.
    const auto target = address.fromFirstOccurrenceOf (ownHost (bridge->getServer().port()), false, false).toStdString();

    const auto result = httpGet (bridge->getServer().port(), target, ownHost (bridge->getServer().port()));
    EXPECT_EQ (result.status, 200);
    EXPECT_EQ (result.contentType, "text/html; charset=utf-8");
    // The page served at this address must carry the bridge's script object and the organ's title.
    EXPECT_NE (result.body.find ("window.__JUCE__"), std::string::npos);
    EXPECT_NE (result.body.find ("Maltrey Vodivu Organ"), std::string::npos);
}

TEST_F (PageBridgeTest, ATypedFolderIsCheckedThenLoadedAsFromTheDialog)
{
    // Without a window there is no dialog: the page is told to offer its path field.
    bridge->setHost (nullptr);
    page.sendUi (R"({"t":"ready"})");
    // Waited on the bridge's ready flag, because sendAndSettle's fit is counted by a host and
    // there is none now.
    ASSERT_TRUE (pumpUntil ([this] { return bridge->isPageReady(); }));
    const auto init = received();
    ASSERT_EQ (init.size(), 1u);
    EXPECT_TRUE (init[0]["folderDialog"].isBool());
    EXPECT_FALSE ((bool) init[0]["folderDialog"]);
    bridge->setHost (&host);

    const auto root = juce::File::createTempFile ("typed-folder");
    ASSERT_TRUE (root.createDirectory());
    const auto file = root.getChildFile ("notes.txt");
    ASSERT_TRUE (file.create());
    const auto folderBefore = processor.getSampleFolder();
    const auto generationBefore = processor.page.libraryGeneration.load();

    const auto sendPath = [this] (const juce::String& path)
    {
        auto* event = new juce::DynamicObject();
        event->setProperty ("t", "loadFolder");
        event->setProperty ("path", path);
        sendAndSettle ({ juce::JSON::toString (juce::var (event), true).toStdString() });
    };

    const struct { const char* name; juce::String path; juce::String status; } refused[] = {
        { "empty", "", "Type the full path of the sample folder, starting with /." },
        { "relative", "Samples/organ", "Not a full path: Samples/organ (it must start with /)." },
        { "home shorthand", "~/Samples", "Not a full path: ~/Samples (it must start with /)." },
        { "missing", root.getChildFile ("missing").getFullPathName(), "No such folder: " + root.getChildFile ("missing").getFullPathName() },
        { "a file", file.getFullPathName(), "Not a folder: " + file.getFullPathName() },
    };

    // Each refused path gives exactly one status text and changes neither the folder nor the
    // generation.
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.name);
        sendPath (c.path);
        tick();
        const auto events = received();
        ASSERT_EQ (events.size(), 1u);
        EXPECT_EQ (typeOf (events[0]), "status");
        EXPECT_EQ (events[0]["msg"].toString(), c.status);
        EXPECT_EQ (processor.getSampleFolder(), folderBefore);
        EXPECT_EQ (processor.page.libraryGeneration.load(), generationBefore);
    }

    // A typed path never asks the host for its dialog.
    EXPECT_EQ (host.folderRequests, 0);

    // An existing directory loads as the dialog's choice would: it becomes the sample folder
    // and a fresh load starts.
    sendPath (root.getFullPathName() + "/");
    EXPECT_EQ (processor.getSampleFolder(), root.getFullPathName());
    EXPECT_NE (processor.page.libraryGeneration.load(), generationBefore);
    EXPECT_EQ (processor.page.takeOldestStatus().value_or (""), "Loading sample folder: " + root.getFullPathName());

    // Waits for the load of this folder to finish before the folder is deleted.
    pumpUntil ([this] { return ! processor.getLibraryCache().isLoading(); }, 20000);
    root.deleteRecursively();
}

// startOnPreferredPort tries count ports from first up and takes the first free one; with none
// free it takes any free port.
TEST (PageBridgePorts, TheFirstFreePortOfTheRangeServesThePage)
{
    OrganProcessor processor;
    const PageServer::EventHandler ignore = [] (const juce::String&, const juce::var&) {};

    // A range of three ports found free just now; the first two are then held here.
    std::vector<std::unique_ptr<PageServer>> held;
    int first = 0;

    // Up to 20 tries, because another program can take a port between the check and the binding.
    for (int attempt = 0; attempt < 20 && first == 0; ++attempt)
    {
        held.clear();
        // Port 0 lets the system pick a free port, which is then used as the start of the range.
        held.push_back (std::make_unique<PageServer> (servePageResource, ignore, 0));
        const auto base = held[0]->port();

        // 0 or less means no server started; above 65533 leaves no room for base + 2.
        if (base <= 0 || base > 65533)
            continue;

        held.push_back (std::make_unique<PageServer> (servePageResource, ignore, base + 1));
        // The third is only checked: a server that closes leaves the port free to bind again.
        const bool thirdFree = PageServer (servePageResource, ignore, base + 2).isRunning();

        if (held[1]->isRunning() && thirdFree)
            first = base;
    }

    ASSERT_NE (first, 0) << "no three free ports in a row";

    auto bridge = PageBridge::startOnPreferredPort (processor, nullptr, servePageResource, first, 3);
    ASSERT_TRUE (bridge->getServer().isRunning());
    // The first two ports of the range are held, so the third one is used.
    EXPECT_EQ (bridge->getServer().port(), first + 2);
    EXPECT_TRUE (bridge->pageAddress().startsWith ("http://127.0.0.1:" + juce::String (first + 2) + "/"));

    // With the whole range taken, any free port still serves the page.
    bridge.reset();
    held.push_back (std::make_unique<PageServer> (servePageResource, ignore, first + 2));
    ASSERT_TRUE (held[2]->isRunning());
    bridge = PageBridge::startOnPreferredPort (processor, nullptr, servePageResource, first, 3);
    ASSERT_TRUE (bridge->getServer().isRunning());
    // With all three ports held, the bridge still starts, but on a port outside the range.
    EXPECT_TRUE (bridge->getServer().port() < first || bridge->getServer().port() > first + 2);

    // With the range free again, its first port serves the page, so a restart keeps the address.
    bridge.reset();
    held.clear();
    bridge = PageBridge::startOnPreferredPort (processor, nullptr, servePageResource, first, 3);
    ASSERT_TRUE (bridge->getServer().isRunning());
    // With the range free again, the bridge is back on the range's first port, so its address is
    // the same as before.
    EXPECT_EQ (bridge->getServer().port(), first);

}
