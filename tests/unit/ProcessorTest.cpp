/*
 * Exercises OrganProcessor's parameter paths and audio callback through its public methods and the
 * OrganProcessorTestAccess hooks. Writes from the page must snap to a legal value and reach a
 * listening host as one notification inside one gesture. Writes from MIDI store their value at
 * once but reach the host only when publishParameterChanges drains a bounded queue. The audio
 * tests count render calls to see how MIDI events split a block, and wrap each processBlock alone
 * in an AllocationCounter, so message-thread work between blocks is never counted.
 */
#include "support/AllocationCounter.h"
#include "support/OrganProcessorTestAccess.h"
#include "library/FolderScan.h"
#include "unit/LibraryTestWav.h"
#include <functional>
#include <gtest/gtest.h>

namespace
{
// Records what a host would see of one parameter: value notifications and gestures.
struct HostView : juce::AudioProcessorParameter::Listener
{
    // Registers itself with the parameter on construction and removes itself in the destructor, so
    // a HostView must not outlive the processor that owns the parameter.
    explicit HostView (juce::AudioProcessorParameter& p) : param (p) { param.addListener (this); }
    ~HostView() override { param.removeListener (this); }
    void parameterValueChanged (int, float v) override { ++notifications; lastValue = v; }
    // Only gesture starts are counted, so one begin/end pair counts as 1.
    void parameterGestureChanged (int, bool starting) override { gestures += starting ? 1 : 0; }

    juce::AudioProcessorParameter& param;
    int notifications = 0, gestures = 0;
    // Normalised values lie in 0..1, so -1 shows that no notification has arrived yet.
    float lastValue = -1.0f;
};

float plain (OrganProcessor& p, const char* id)
{
    // Returns the plain, denormalised value held by the state's atomic. The id must exist, because
    // the returned pointer is dereferenced unchecked.
    return p.getValueTreeState().getRawParameterValue (id)->load();
}

juce::RangedAudioParameter& param (OrganProcessor& p, const char* id)
{
    return *p.getValueTreeState().getParameter (id);
}
} // namespace

TEST (PageWrites, SnapToLegalValuesAndNotifyOnceWithAGesture)
{
    // sent is the plain value handed to the page path. stored is what must be read back after
    // snapping, for example 3.4 on the integer drawbar db3 becomes 3.0.
    struct Case { const char* id; float sent; float stored; };
    const Case cases[] = {
        { "db3", 3.4f, 3.0f },      // integer rounds
        { "db3", 12.0f, 8.0f },     // clamped to the range
        { "vibRate", 9.0f, 8.0f },  // float clamps
        { "rotary", 1.6f, 2.0f },   // choice rounds to Fast
        { "vib", 0.7f, 1.0f },      // switch rounds to on
        { "octave", -5.0f, -3.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.id) + " <- " + juce::String (c.sent));
        // A fresh processor for each case makes every count start at zero and keeps an earlier
        // case's value from making a write look equal.
        OrganProcessor processor;
        HostView host (param (processor, c.id));
        processor.setParameterFromPage (c.id, c.sent);
        EXPECT_FLOAT_EQ (plain (processor, c.id), c.stored);
        EXPECT_EQ (host.notifications, 1);
        EXPECT_EQ (host.gestures, 1);
    }
}

TEST (PageWrites, EqualValuesAndUnknownIdsChangeNothing)
{
    OrganProcessor processor;
    HostView host (param (processor, "vol"));
    processor.setParameterFromPage ("vol", 0.8f);          // the default
    processor.setParameterFromPage ("vol", 0.8f + 4e-7f);  // within 1e-6 normalised
    processor.setParameterFromPage ("nope", 1.0f);
    processor.setParameterFromPage ("Vol", 0.1f);          // ids are case-sensitive
    EXPECT_EQ (host.notifications, 0);
    EXPECT_EQ (host.gestures, 0);
    EXPECT_FLOAT_EQ (plain (processor, "vol"), 0.8f);
}

TEST (MidiWrites, TenMovesWithinATimerPeriodGiveOneNotificationWithTheLastValue)
{
    OrganProcessor processor;
    HostView host (param (processor, "db7"));
    // i % 9 walks 0..8 and then 0, so the ten writes end at 0. No publish runs between them.
    for (int i = 0; i < 10; ++i)
        processor.setParameterFromMidi (ParameterId::db7, (float) (i % 9));
    EXPECT_FLOAT_EQ (plain (processor, "db7"), 0.0f); // 9 % 9: the last write is already stored
    EXPECT_EQ (host.notifications, 0);                // the audio thread never notifies

    // Eleven writes to db7 are followed by one publish, which yields a single notification
    // carrying only the newest value, 5.
    processor.setParameterFromMidi (ParameterId::db7, 5.0f);
    processor.publishParameterChanges();
    EXPECT_EQ (host.notifications, 1);
    EXPECT_EQ (host.gestures, 0);
    // The listener receives the normalised value, so it is converted back to plain units before
    // comparing.
    EXPECT_FLOAT_EQ (param (processor, "db7").convertFrom0to1 (host.lastValue), 5.0f);
    // A publish empties the queue, so later ticks have nothing left over to send.
    EXPECT_EQ (OrganProcessorTestAccess::parameterQueueReady (processor), 0);
}

TEST (MidiWrites, AWriteIsClampedToTheRangeAndQueuedOnce)
{
    OrganProcessor processor;
    // 500 lies above the tune range. By this expectation its top is 453, and the single write adds
    // exactly one queue item.
    processor.setParameterFromMidi (ParameterId::tune, 500.0f);
    EXPECT_FLOAT_EQ (plain (processor, "tune"), 453.0f);
    EXPECT_EQ (OrganProcessorTestAccess::parameterQueueReady (processor), 1);
}

TEST (MidiWrites, OfflineRenderingQueuesNothingAndTheFirstTickAfterwardsResyncs)
{
    OrganProcessor processor;
    HostView drawbar (param (processor, "db7"));
    HostView volume (param (processor, "vol"));

    // While offline, MIDI writes still store their value but put nothing in the queue. A publish
    // made in this state reaches no listener.
    processor.setNonRealtime (true);
    processor.setParameterFromMidi (ParameterId::db7, 3.0f);
    processor.setParameterFromMidi (ParameterId::vol, 0.25f);
    EXPECT_EQ (OrganProcessorTestAccess::parameterQueueReady (processor), 0);
    processor.publishParameterChanges(); // still offline: nothing reaches the host yet
    EXPECT_EQ (drawbar.notifications, 0);

    processor.setNonRealtime (false);
    // The first publish after going live again notifies both parameters, even though the queue is
    // empty.
    processor.publishParameterChanges();
    EXPECT_EQ (drawbar.notifications, 1);
    EXPECT_EQ (volume.notifications, 1);
    EXPECT_FLOAT_EQ (param (processor, "db7").convertFrom0to1 (drawbar.lastValue), 3.0f);
    EXPECT_FALSE (OrganProcessorTestAccess::hostResyncPending (processor));
}

TEST (MidiWrites, AFullQueueDropsTheNewestItemButKeepsItsValue)
{
    OrganProcessor processor;
    // parameterQueueSize - 1 writes fill the queue. The ready count then stops there and the next
    // write finds no room.
    for (int i = 0; i < OrganProcessor::parameterQueueSize - 1; ++i)
        processor.setParameterFromMidi (ParameterId::vol, (float) (i % 2));
    ASSERT_EQ (OrganProcessorTestAccess::parameterQueueReady (processor), OrganProcessor::parameterQueueSize - 1);

    HostView reverb (param (processor, "rev"));
    // The write that cannot be queued is still stored, but the host never hears of it, even after
    // a publish.
    processor.setParameterFromMidi (ParameterId::rev, 0.9f); // no room left
    EXPECT_FLOAT_EQ (plain (processor, "rev"), 0.9f);
    processor.publishParameterChanges();
    EXPECT_EQ (reverb.notifications, 0);
}

namespace
{
// Stores the rate and block size and prepares the processor, as a host does before its first
// processBlock.
struct PreparedProcessor
{
    explicit PreparedProcessor (double rate = 48000.0, int block = 512)
    {
        processor.setRateAndBufferSizeDetails (rate, block);
        processor.prepareToPlay (rate, block);
    }
    OrganProcessor processor;
};
} // namespace

TEST (AudioCallback, MonoBufferStaysSilentAndLeavesMidiAsItCame)
{
    PreparedProcessor fixture;
    juce::AudioBuffer<float> mono (1, 64);
    mono.clear();
    // A non-zero sample shows that the silent result comes from clearing the buffer, not from
    // leaving it untouched.
    mono.setSample (0, 3, 0.5f);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 5);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 10), 9);

    fixture.processor.processBlock (mono, midi);
    EXPECT_EQ (mono.getMagnitude (0, 64), 0.0f);
    EXPECT_EQ (midi.getNumEvents(), 2);
    // A one-channel buffer never reaches rendering, and its MIDI is passed through untouched.
    EXPECT_EQ (fixture.processor.renderCallCount, 0);
}

TEST (AudioCallback, RenderingSplitsAtEveryEventAndIncomingMidiNeverReachesTheOutput)
{
    // In a 128-sample block, events at 10, 20 and 30 give the stretches 0-10, 10-20, 20-30 and
    // 30-128, which is 4 calls. The pair at 16 gives 0-16 and 16-128. Positions 100 and 500 give
    // 0-100 and 100-128, because 500 acts at the end.
    struct Case { const char* name; std::vector<int> positions; int expectedCalls; };
    const Case cases[] = {
        { "no events: one call", {}, 1 },
        { "events inside: m + 1 calls", { 10, 20, 30 }, 4 },
        { "two events at one position render nothing between them", { 16, 16 }, 2 },
        { "event at 0 needs no stretch before it", { 0 }, 1 },
        { "events beyond the block act at its end", { 100, 500 }, 2 },
        { "negative positions act at the start", { -5 }, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PreparedProcessor fixture (48000.0, 128);
        juce::AudioBuffer<float> out (2, 128);
        juce::MidiBuffer midi;
        for (int p : c.positions)
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 11, 64), p);

        // Resetting the counter limits it to this one block.
        fixture.processor.renderCallCount = 0;
        fixture.processor.processBlock (out, midi);
        EXPECT_EQ (fixture.processor.renderCallCount, c.expectedCalls);
        // The buffer comes back empty, so no incoming event is passed on to the host as output.
        EXPECT_EQ (midi.getNumEvents(), 0);
    }
}

namespace
{
// Two small libraries (looped drawbar banks, percussion, a one-shot key click) for the
// allocation table, made once for all of its cases.
struct SmallLibraries
{
    libtest::TempFolder dir;
    std::shared_ptr<OrganLibrary> first, second;

    SmallLibraries()
    {
        libtest::WavSpec looped;
        // 2205 frames at 44100 Hz last 50 ms. That is exactly 10 cycles of 200 Hz, so looping
        // 0..2204 repeats whole cycles.
        for (int i = 0; i < 2205; ++i)
            looped.frames.push_back ({ 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 200.0 * i / 44100.0) });
        looped.withSmpl = true;
        looped.loopStart = 0;
        looped.loopEnd = 2204;
        // The two folders have the same layout, so a swap exchanges two distinct libraries of
        // equal shape.
        for (const char* name : { "first", "second" })
        {
            const juce::String folder (name);
            for (const char* footage : { "16'", "8'", "4'", "2'" })
                dir.write (folder + "/" + footage + "/C3.wav", looped);
            dir.write (folder + "/Percussion/4'/C3.wav", libtest::smallMono (4000));
            dir.write (folder + "/Key Click/click.wav", libtest::smallMono (300));
        }
        ScanProgress counters;
        first = buildLibrary (dir.root.getChildFile ("first"), counters, [] { return false; });
        second = buildLibrary (dir.root.getChildFile ("second"), counters, [] { return false; });
    }
};

// Builds size bytes that start with 0xF0 and end with 0xF7, with value second to last and 0x10 as
// filler. For example, sysEx (10, 0) puts 0 at index 8. size must be at least 3.
std::vector<uint8_t> sysEx (int size, uint8_t value)
{
    std::vector<uint8_t> bytes ((size_t) size, 0x10);
    bytes.front() = 0xF0;
    bytes[1] = 0x43;
    bytes[(size_t) size - 2] = value;
    bytes.back() = 0xF7;
    return bytes;
}
// Writes each byte as a decimal JSON array element, in order, giving "[240,67,…]" for a message
// that starts 0xF0 0x43.
juce::String patternJson (const std::vector<uint8_t>& bytes)
{
    juce::StringArray items;
    for (auto b : bytes)
        items.add (juce::String ((int) b));
    return "[" + items.joinIntoString (",") + "]";
}
} // namespace

// Every scenario counts from the processor's very first block: nothing is warmed up.
TEST (AudioCallback, NothingAllocatesOnTheAudioThreadWhilePlayingLive)
{
    // Static, so the WAV files are written and both libraries are built once for all fifteen rate
    // and block pairs.
    static const SmallLibraries libraries;
    ASSERT_NE (libraries.first, nullptr);
    ASSERT_GT (libraries.first->filledBanks, 0);

    const double rates[] = { 44100.0, 48000.0, 96000.0 };
    const int blocks[] = { 1, 64, 256, 1024, 4096 };
    for (double rate : rates)
        for (int block : blocks)
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, block " + juce::String (block));
            PreparedProcessor fixture (rate, block);
            auto& p = fixture.processor;
            OrganProcessorTestAccess::setLibraries (p, libraries.first);
            juce::AudioBuffer<float> out (2, block);
            juce::MidiBuffer midi;
            // Reserves the event storage before the first counted block.
            midi.ensureSize (8192);
            int learned = 0;

            // Message-thread work between blocks is not counted; only processBlock is.
            auto run = [&] (const char* scenario, int count, const std::function<void (int)>& before,
                            const std::function<void (int)>& fill)
            {
                size_t allocations = 0;
                for (int i = 0; i < count; ++i)
                {
                    before (i);
                    midi.clear();
                    fill (i);
                    {
                        AllocationCounter counter;
                        p.processBlock (out, midi);
                        allocations += counter.count();
                    }
                    juce::MemoryBlock message;
                    // Every learn message is drained after each block so that none piles up. Each
                    // one taken is added to learned.
                    while (p.takeLearnMessage (message))
                        ++learned;
                    OrganProcessorTestAccess::messageThreadHousekeeping (p);
                }
                EXPECT_EQ (allocations, 0u) << scenario;
            };
            const auto none = [] (int) {};
            // Maps a quarter to the sample just before it, clamped at 0. With a 64-sample block,
            // at (2) is 31 and at (4) is 63. With a 1-sample block, every quarter is 0.
            const auto at = [block] (int fraction) { return juce::jmax (0, block * fraction / 4 - 1); };

            run ("notes and a drawbar sweep", 8, none, [&] (int i) {
                midi.addEvent (juce::MidiMessage::noteOn (1, 48 + i, (juce::uint8) 100), 0);
                // Controller 12 climbs 0, 16, …, 112 over the eight blocks.
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 12, i * 16), at (2));
                midi.addEvent (juce::MidiMessage::noteOff (1, 48 + i), at (4));
            });
            run ("configuration changes", 6, [&] (int i) {
                // The split, a controller mapping and a SysEx pattern change between blocks, with
                // the pattern growing from 10 to 15 bytes, so each counted block meets a
                // configuration of new size.
                p.applyConfigJson ("{\"split\":" + juce::String (40 + i) + ",\"ccMap\":{\"21\":" + juce::String (i) + "},"
                                   "\"sysMap\":[{\"i\":3,\"idx\":" + juce::String (8 + i) + ",\"pat\":"
                                   + patternJson (sysEx (10 + i, 0)) + "}]}");
            }, [&] (int i) { midi.addEvent (juce::MidiMessage::noteOn (1, 60 + i, (juce::uint8) 100), 0); });
            // The mapping is applied before the first block only. Each block then sends a matching
            // 7-byte message whose sixth byte steps 0, 40, 80, 120, plus SysEx of 40, 100, 160 and
            // 220 bytes.
            run ("SysEx moving a learned drawbar", 4, [&] (int i) {
                if (i == 0)
                    p.applyConfigJson (R"({"sysMap":[{"i":9,"idx":5,"pat":[240,67,16,76,8,0,247],"big":false}]})");
            }, [&] (int i) {
                const uint8_t bytes[] { 0xF0, 0x43, 0x10, 0x4C, 0x08, (uint8_t) (i * 40), 0xF7 };
                midi.addEvent (bytes, (int) sizeof (bytes), 0);
                const auto longer = sysEx (40 + 60 * i, 5);
                midi.addEvent (longer.data(), (int) longer.size(), at (2));
            });
            // Learning is on for blocks 0 to 6 and off in block 7. Each learning block sends three
            // messages (controller 20, a SysEx alternating 12 and 200+i bytes, and controller 64),
            // which gives the 21 counted below.
            run ("learning controllers and SysEx of alternating sizes", 8, [&] (int i) { p.page.learnActive = i < 7; }, [&] (int i) {
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 20, i), 0);
                const auto bytes = sysEx (i % 2 == 0 ? 12 : 200 + i, (uint8_t) i);
                midi.addEvent (bytes.data(), (int) bytes.size(), at (2));
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, i % 2 == 0 ? 127 : 0), at (3));
            });
            EXPECT_EQ (learned, 7 * 3) << "every learned message reached the message thread";
            run ("preset recall", 6, [&] (int i) { p.page.pendingPresetOut = i; }, [&] (int i) {
                midi.addEvent (juce::MidiMessage::programChange (1, i), 0);
                midi.addEvent (juce::MidiMessage::noteOn (1, 70 + i, (juce::uint8) 100), at (2));
            });
            // Alternates second, first, second, … at each block while earlier notes keep sounding.
            run ("library swap while notes sound", 6, [&] (int i) {
                OrganProcessorTestAccess::setLibraries (p, i % 2 == 0 ? libraries.second : libraries.first);
            }, [&] (int i) { midi.addEvent (juce::MidiMessage::noteOn (1, 40 + i, (juce::uint8) 100), 0); });
            run ("panic and the page's keyboard", 4, [&] (int i) {
                p.page.panicRequest = i % 2 == 0;
                // The keyboard queue is filled on the message side, before the block that reads
                // it.
                p.getKeyboardQueue().push (juce::MidiMessage::noteOn (1, 80 + i, (juce::uint8) 100));
            }, none);
        }
}

// A host that sends more samples than it promised in prepareToPlay: the block plays whole,
// in pieces of the prepared size, and the audio thread still neither allocates nor frees.
TEST (AudioCallback, BlockLongerThanPreparedPlaysWholeWithoutTouchingTheHeap)
{
    // Shares the built-once pattern of the allocation test above.
    static const SmallLibraries libraries;
    ASSERT_NE (libraries.first, nullptr);

    // With 64 prepared and 1000 sent, the block plays as 15 pieces of 64 and a final 40.
    struct Case { const char* name; int prepared, block; };
    const Case cases[] = {
        { "a little longer", 256, 300 },
        { "many times longer, not a multiple", 64, 1000 },
        { "an exact multiple", 128, 512 },
        { "prepared for single samples", 1, 97 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PreparedProcessor fixture (48000.0, c.prepared);
        auto& p = fixture.processor;
        OrganProcessorTestAccess::setLibraries (p, libraries.first);
        auto* reverb = p.getValueTreeState().getParameter ("rev");
        reverb->setValueNotifyingHost (reverb->convertTo0to1 (1.0f));

        juce::AudioBuffer<float> out (2, c.block);
        juce::MidiBuffer midi;
        midi.ensureSize (1024);
        size_t heapOperations = 0;
        // Twelve blocks, each with a new note at its start.
        for (int b = 0; b < 12; ++b)
        {
            midi.clear();
            midi.addEvent (juce::MidiMessage::noteOn (1, 48 + b, (juce::uint8) 100), 0);
            // An event in a later piece than the first.
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 11, 40 + b), c.block - 1);
            {
                AllocationCounter counter;
                p.processBlock (out, midi);
                heapOperations += counter.count();
            }
            OrganProcessorTestAccess::messageThreadHousekeeping (p);
        }
        EXPECT_EQ (heapOperations, 0u);

        // Every stretch of the last block sounds: no piece was left out or left silent.
        const int stretch = std::min (c.block, 32);
        for (int start = 0; start + stretch <= c.block; start += stretch)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_GT (out.getRMSLevel (ch, start, stretch), 1e-3f) << "channel " << ch << " from " << start;
    }
}
