// What each incoming message does: note routing in both play modes and from the
// on-screen keyboard, the channel filter, pitch bend, fixed controllers, the rotor
// latches, learning and SysEx matching.
#include "MidiTestFixture.h"
#include "support/AllocationCounter.h"
#include "support/OrganProcessorTestAccess.h"

namespace
{
// mode 0 is split mode and mode 1 is channels mode. fromKeyboard marks a message from the
// on-screen keyboard.
struct RouteCase
{
    const char* name;
    int mode, split, upperCh, lowerCh;
    bool fromKeyboard;
    int channel, key;
    const char* expected; // the probe's call, "" when the note is ignored
};

// In split mode, keys below split play the lower part and the rest play the upper part. upperCh 0
// accepts every channel; any other upperCh accepts only that channel. In channels mode, lowerCh
// plays the lower part, upperCh plays the upper part, and upperCh 0 sends every other channel to
// the upper part. When the two channels are equal, lower wins.
const RouteCase routeCases[] = {
    { "split: key below split plays lower", 0, 60, 0, 2, false, 1, 59, "on L59" },
    { "split: split key plays upper", 0, 60, 0, 2, false, 1, 60, "on U60" },
    { "split, upperCh 0: any channel plays", 0, 60, 0, 2, false, 9, 40, "on L40" },
    { "split, upperCh 3: channel 3 plays lower part", 0, 60, 3, 2, false, 3, 40, "on L40" },
    { "split, upperCh 3: channel 3 plays upper part", 0, 60, 3, 2, false, 3, 70, "on U70" },
    { "split, upperCh 3: other channels ignored", 0, 60, 3, 2, false, 2, 70, "" },
    { "channels, upperCh 0: lower channel plays lower", 1, 60, 0, 2, false, 2, 80, "on L80" },
    { "channels, upperCh 0: other channels play upper", 1, 60, 0, 2, false, 5, 30, "on U30" },
    { "channels, upperCh 1: channel 1 upper", 1, 60, 1, 2, false, 1, 30, "on U30" },
    { "channels, upperCh 1: channel 2 lower", 1, 60, 1, 2, false, 2, 30, "on L30" },
    { "channels, upperCh 1: channel 3 ignored", 1, 60, 1, 2, false, 3, 30, "" },
    { "channels, lower equals upper: lower wins", 1, 60, 4, 4, false, 4, 70, "on L70" },
    { "keyboard in split mode follows split", 0, 48, 3, 2, true, 1, 47, "on L47" },
    { "keyboard in split mode ignores upperCh", 0, 48, 3, 2, true, 1, 48, "on U48" },
    { "keyboard in channels mode always upper", 1, 60, 1, 1, true, 1, 20, "on U20" },
};
} // namespace

TEST (MidiDispatch, NotesRouteByPlayModeChannelsAndSplit)
{
    for (const auto& row : routeCases)
    {
        SCOPED_TRACE (row.name);
        // A new fixture per row keeps the probe's call list to this row's two messages.
        MidiFixture f;
        UiConfig cfg;
        cfg.mode = row.mode;
        cfg.split = row.split;
        cfg.upperCh = row.upperCh;
        cfg.lowerCh = row.lowerCh;
        f.processor.handleMidiMessage (juce::MidiMessage::noteOn (row.channel, row.key, (juce::uint8) 100),
                                       row.fromKeyboard, cfg);
        // The matching note-off takes the same road.
        f.processor.handleMidiMessage (juce::MidiMessage::noteOff (row.channel, row.key), row.fromKeyboard, cfg);
        // An empty expected string means the note must be ignored both on and off.
        if (*row.expected == 0)
        {
            EXPECT_TRUE (f.probe.calls.empty());
        }
        else
        {
            const std::string on = row.expected;
            // The off call is derived from the on call by dropping "on": "on L59" gives "off L59".
            const std::vector<std::string> expected { on, "off" + on.substr (2) };
            EXPECT_EQ (f.probe.calls, expected);
        }
    }
}

TEST (MidiDispatch, ChannelFilterDropsMessagesWithoutCountingButNotTheKeyboardsOrSysEx)
{
    MidiFixture f;
    UiConfig cfg;
    // Bit n of chOn stands for channel n + 1. Clearing bit 2 turns off channel 3 only.
    cfg.chOn = 0xFFFF & ~(1u << 2); // channel 3 off

    f.processor.handleMidiMessage (juce::MidiMessage::noteOn (3, 60, (juce::uint8) 100), false, cfg);
    f.processor.handleMidiMessage (juce::MidiMessage::controllerEvent (3, 7, 0), false, cfg);
    EXPECT_TRUE (f.probe.calls.empty());
    // Filtered messages neither reach the probe nor count as activity. Volume stays at its 0.8
    // default, although controller 7 at 0 would have set it to 0.
    EXPECT_EQ (f.processor.page.midiActivity.load(), 0);
    EXPECT_FLOAT_EQ (f.plain ("vol"), 0.8f);

    f.processor.handleMidiMessage (juce::MidiMessage::noteOn (4, 60, (juce::uint8) 100), false, cfg);
    EXPECT_EQ (f.processor.page.midiActivity.load(), 1);

    // The on-screen keyboard neither filters nor counts.
    f.processor.handleMidiMessage (juce::MidiMessage::noteOn (3, 61, (juce::uint8) 100), true, cfg);
    EXPECT_EQ (f.processor.page.midiActivity.load(), 1);

    // Messages without a channel are counted; SysEx always.
    f.processor.handleMidiMessage (juce::MidiMessage::midiClock(), false, cfg);
    f.processor.handleMidiMessage (MidiFixture::message ({ 0xF0, 1, 2, 0xF7 }), true, cfg);
    // Activity goes from 1 to 3: one for the clock and one for the SysEx, which counts even from
    // the keyboard.
    EXPECT_EQ (f.processor.page.midiActivity.load(), 3);

    // Ignored by routing is not the same as filtered: it still lights the activity.
    cfg.upperCh = 5;
    f.processor.handleMidiMessage (juce::MidiMessage::noteOn (4, 62, (juce::uint8) 100), false, cfg);
    EXPECT_EQ (f.processor.page.midiActivity.load(), 4);
    // Only the channel-4 note 60 and the keyboard's note 61 played. The filtered note and the note
    // dropped by upperCh 5 did not.
    EXPECT_EQ (f.probe.calls, (std::vector<std::string> { "on U60", "on U61" }));
}

TEST (MidiDispatch, VelocityZeroIsANoteOffAndNoteOffVelocityDoesNotMatter)
{
    MidiFixture f;
    UiConfig cfg;
    f.processor.handleMidiMessage (MidiFixture::message ({ 0x90, 64, 0 }), false, cfg);
    f.processor.handleMidiMessage (MidiFixture::message ({ 0x80, 30, 99 }), false, cfg);
    f.processor.handleMidiMessage (MidiFixture::message ({ 0x90, 30, 1 }), false, cfg);
    // With a default UiConfig, key 64 routes upper and key 30 lower. A 0x90 with velocity 0 acts
    // as an off, and the 99 on the 0x80 is ignored.
    EXPECT_EQ (f.probe.calls, (std::vector<std::string> { "off U64", "off L30", "on L30" }));
}

TEST (MidiDispatch, PitchBendSpansTwoSemitonesEachWay)
{
    // The bend is (lsb + msb * 128 - 8192) / 4096 semitones. For msb 0x20: 32 * 128 = 4096, and
    // 4096 - 8192 = -4096, giving -1.
    const struct { int lsb, msb; float semitones; } cases[] = {
        { 0x00, 0x40, 0.0f },                     // 8192: centre
        { 0x7F, 0x7F, 8191.0f / 4096.0f },        // 16383: just under +2
        { 0x00, 0x00, -2.0f },
        { 0x00, 0x20, -1.0f },                    // 4096
    };
    for (const auto& c : cases)
    {
        MidiFixture f;
        f.processor.handleMidiMessage (MidiFixture::message ({ 0xE0, c.lsb, c.msb }), false, UiConfig {});
        // Each bend message gives exactly one probe call.
        ASSERT_EQ (f.probe.calls.size(), 1u);
        EXPECT_FLOAT_EQ (f.probe.bend, c.semitones) << c.lsb << "," << c.msb;
    }
}

TEST (MidiDispatch, FixedControllers)
{
    MidiFixture f;
    UiConfig cfg;
    auto cc = [&] (int n, int v) { f.processor.handleMidiMessage (juce::MidiMessage::controllerEvent (1, n, v), false, cfg); };

    cc (7, 127);
    EXPECT_FLOAT_EQ (f.plain ("vol"), 1.0f);
    cc (7, 0);
    EXPECT_FLOAT_EQ (f.plain ("vol"), 0.0f);
    cc (11, 127);
    // Expression is read through OrganProcessorTestAccess, since plain() reaches only parameter
    // ids.
    EXPECT_FLOAT_EQ (OrganProcessorTestAccess::expression (f.processor), 1.0f);
    cc (11, 0);
    EXPECT_FLOAT_EQ (OrganProcessorTestAccess::expression (f.processor), 0.0f);
    cc (64, 64);
    cc (64, 63);
    cc (120, 0);
    cc (123, 0);
    cc (121, 0); // no meaning here
    // Sustain goes down at 64 and up at 63. Controller 120 stops all notes fast and 123 stops them
    // normally. 121 adds no call.
    EXPECT_EQ (f.probe.calls, (std::vector<std::string> { "sustain down", "sustain up", "all off fast", "all off" }));
}

TEST (MidiDispatch, RotorToggleLatchesOnControllersOneAndTwo)
{
    // A rise above 63 toggles between Slow and Fast, and the latch then holds until the value
    // falls below 32. In "0-100-50-100", 50 does not release, so only the first 100 toggles and
    // the rotor ends Fast. In "0-100-20-100", 20 releases, so the second 100 toggles back to Slow.
    // For controller 2, 64 counts as a rise after 10 released the latch.
    const struct { const char* name; int controller; std::vector<int> values; float rotary; } cases[] = {
        { "0-100-50-100 toggles once", 1, { 0, 100, 50, 100 }, 2.0f },
        { "0-100-20-100 toggles twice", 1, { 0, 100, 20, 100 }, 0.0f },
        { "controller 2 behaves the same", 2, { 0, 100, 20, 100, 10, 64 }, 2.0f },
        { "values 32..63 neither toggle nor release", 1, { 100, 32, 63, 100 }, 2.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MidiFixture f;
        for (int v : c.values)
            f.processor.handleMidiMessage (juce::MidiMessage::controllerEvent (1, c.controller, v), false, UiConfig {});
        EXPECT_FLOAT_EQ (f.plain ("rotary"), c.rotary);
    }

    // The two latches are independent: a held controller 1 does not block controller 2.
    MidiFixture f;
    f.processor.handleMidiMessage (juce::MidiMessage::controllerEvent (1, 1, 127), false, UiConfig {});
    f.processor.handleMidiMessage (juce::MidiMessage::controllerEvent (1, 2, 127), false, UiConfig {});
    // Controller 1 toggles to Fast; controller 2, with its own latch open, toggles back to Slow.
    EXPECT_FLOAT_EQ (f.plain ("rotary"), 0.0f); // Fast, then back to Slow
}

TEST (MidiDispatch, LearningDivertsControllersAndSysExToThePageOnly)
{
    MidiFixture f;
    f.processor.page.learnActive = true;
    UiConfig cfg;
    cfg.ccMap[21] = 4;

    f.processor.handleMidiMessage (juce::MidiMessage::controllerEvent (5, 7, 10), false, cfg);
    f.processor.handleMidiMessage (juce::MidiMessage::controllerEvent (1, 21, 127), false, cfg);
    f.processor.handleMidiMessage (MidiFixture::message ({ 0xF0, 0x43, 0x10, 0x4C, 5, 0xF7 }), false, cfg);
    f.processor.handleMidiMessage (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90), false, cfg);
    f.processor.handleMidiMessage (MidiFixture::message ({ 0xE0, 0, 0 }), false, cfg);

    // While learning, controllers and SysEx act on nothing: volume keeps 0.8 and drawbar 4 stays
    // 0, even though ccMap maps controller 21 to it. Notes and bends still reach the probe.
    EXPECT_FLOAT_EQ (f.plain ("vol"), 0.8f);
    EXPECT_FLOAT_EQ (f.drawbar (4), 0.0f);
    EXPECT_EQ (f.probe.calls, (std::vector<std::string> { "on U60", "bend" }));

    juce::MemoryBlock m;
    ASSERT_TRUE (f.processor.takeLearnMessage (m));
    // Queued learn messages are raw bytes. A controller on channel 5 becomes status 0xB4, 0xB0
    // plus channel minus one, followed by 7 and the value 10.
    EXPECT_EQ (m, juce::MemoryBlock ("\xB4\x07\x0A", 3));
    ASSERT_TRUE (f.processor.takeLearnMessage (m));
    EXPECT_EQ (m, juce::MemoryBlock ("\xB0\x15\x7F", 3));
    ASSERT_TRUE (f.processor.takeLearnMessage (m));
    EXPECT_EQ (m, juce::MemoryBlock ("\xF0\x43\x10\x4C\x05\xF7", 6));
    EXPECT_FALSE (f.processor.takeLearnMessage (m));

    // A full queue holds 63 messages and drops the rest without acting on them.
    for (int i = 0; i < 70; ++i)
        f.processor.handleMidiMessage (juce::MidiMessage::controllerEvent (1, 7, i), false, cfg);
    int waiting = 0;
    while (f.processor.takeLearnMessage (m))
    {
        EXPECT_EQ (m, juce::MemoryBlock (std::string ("\xB0\x07") .append (1, (char) waiting).data(), 3));
        ++waiting;
    }
    // Of the 70 sends, the first 63, with values 0..62, wait in order. The rest are dropped, and
    // volume still never moved.
    EXPECT_EQ (waiting, 63);
    EXPECT_FLOAT_EQ (f.plain ("vol"), 0.8f);
}

TEST (MidiDispatch, SysExMappingsMatchEveryByteButTheValueAndSwitchToWideScaleForGood)
{
    MidiFixture f;
    // Two mappings on the same message and one with another pattern.
    f.config (R"({"sysMap":[{"i":9,"idx":4,"pat":[240,67,16,76,0,247]},)"
              R"({"i":2,"idx":4,"pat":[240,67,16,76,0,247]},)"
              R"({"i":3,"idx":4,"pat":[240,67,16,77,0,247]}]})");
    // The value goes at byte 4, the index the mappings name with "idx":4; b3 picks which pattern
    // matches.
    auto sysex = [&] (int b3, int value) { f.block ({ MidiFixture::message ({ 0xF0, 67, 16, b3, value, 0xF7 }) }); };

    sysex (76, 5);
    EXPECT_FLOAT_EQ (f.drawbar (9), 5.0f);
    EXPECT_FLOAT_EQ (f.drawbar (2), 5.0f);
    // Both mappings on the byte-3 = 76 pattern act on the same message. Drawbar 3 waits for 77.
    EXPECT_FLOAT_EQ (f.drawbar (3), 0.0f);

    sysex (76, 100); // above 8: the device speaks 0..127; round(100/127*8) = 6
    EXPECT_FLOAT_EQ (f.drawbar (9), 6.0f);
    sysex (76, 8);   // stays wide: round(8/127*8) = 1
    EXPECT_FLOAT_EQ (f.drawbar (9), 1.0f);
    EXPECT_FLOAT_EQ (f.drawbar (2), 1.0f);

    sysex (77, 7); // the third mapping never went wide
    EXPECT_FLOAT_EQ (f.drawbar (3), 7.0f);
    EXPECT_FLOAT_EQ (f.drawbar (9), 1.0f);

    // A different length or another byte does not match.
    f.block ({ MidiFixture::message ({ 0xF0, 67, 16, 76, 3, 0, 0xF7 }), MidiFixture::message ({ 0xF0, 68, 16, 76, 3, 0xF7 }) });
    EXPECT_FLOAT_EQ (f.drawbar (9), 1.0f);

    // A new configuration brings the page's flags back.
    f.config (R"({"sysMap":[{"i":9,"idx":4,"pat":[240,67,16,76,0,247],"big":false}]})");
    sysex (76, 8);
    // After the new configuration, 8 is read on the 0..8 scale again, so it lands as 8.
    EXPECT_FLOAT_EQ (f.drawbar (9), 8.0f);
}

TEST (MidiDispatch, MalformedMessagesDoNothingHarmful)
{
    MidiFixture f;
    UiConfig cfg;
    cfg.ccMap[5] = 3;
    // The list holds truncated messages, a status byte with too few data bytes, a data byte in
    // status position (0x40), a lone SysEx start, and data bytes above 127.
    const std::vector<std::vector<int>> messages = {
        { 0x90 }, { 0x90, 60 }, { 0xB0, 5 }, { 0xE0, 1 }, { 0xC0 }, { 0x40, 1, 2 }, { 0xF0 }, { 0xF0, 0xF7 },
        { 0xB0, 200, 200 }, { 0xE0, 0xFF, 0xFF }, { 0x90, 0xFF, 0x7F }, { 0x80, 0xFF, 0 },
    };
    for (const auto& bytes : messages)
    {
        std::vector<uint8_t> raw (bytes.begin(), bytes.end());
        f.processor.handleMidiMessage (juce::MidiMessage (raw.data(), (int) raw.size()), false, cfg);
    }
    // Drawbar 3 stays 0: the only message naming controller 5 is truncated.
    EXPECT_FLOAT_EQ (f.drawbar (3), 0.0f);
    // Only the full-length bend, note-on and note-off messages reach the probe.
    EXPECT_EQ (f.probe.calls, (std::vector<std::string> { "bend", "on U255", "off U127" }));
    EXPECT_FLOAT_EQ (f.probe.bend, 8191.0f / 4096.0f); // stray top bits are not part of the bend
}

TEST (MidiDispatch, SteadyStateDispatchAllocatesNothing)
{
    MidiFixture f;
    f.processor.dispatchProbe = nullptr; // the recorder allocates; the dispatcher must not
    f.config (R"({"ccMap":{"40":5},"sysMap":[{"i":9,"idx":4,"pat":[240,67,16,76,0,247]}]})");
    const std::vector<juce::MidiMessage> messages {
        juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), juce::MidiMessage::noteOn (1, 40, (juce::uint8) 100),
        juce::MidiMessage::controllerEvent (1, 12, 90), juce::MidiMessage::controllerEvent (1, 40, 64),
        juce::MidiMessage::controllerEvent (1, 90, 64), juce::MidiMessage::controllerEvent (1, 84, 127),
        juce::MidiMessage::controllerEvent (1, 84, 0), juce::MidiMessage::controllerEvent (1, 1, 127),
        juce::MidiMessage::controllerEvent (1, 1, 0), juce::MidiMessage::controllerEvent (1, 7, 100),
        juce::MidiMessage::controllerEvent (1, 11, 100), juce::MidiMessage::controllerEvent (1, 64, 127),
        juce::MidiMessage::programChange (1, 3), juce::MidiMessage::pitchWheel (1, 9000),
        MidiFixture::message ({ 0xF0, 67, 16, 76, 50, 0xF7 }), juce::MidiMessage::controllerEvent (1, 64, 0),
        juce::MidiMessage::noteOff (1, 60), juce::MidiMessage::noteOn (1, 40, (juce::uint8) 0),
    };
    // The buffer wraps the fixture's two output channels without copying them.
    juce::AudioBuffer<float> buffer (f.out.getArrayOfWritePointers(), 2, MidiFixture::blockSize);
    auto run = [&] (const juce::MidiMessage& m)
    {
        f.midi.clear();
        // Each message sits alone at sample offset 100 of its block.
        f.midi.addEvent (m, 100);
        f.processor.processBlock (buffer, f.midi);
    };
    // Counting starts only on the second pass, so set-up made the first time a message is seen is
    // not counted.
    for (const auto& m : messages) // warm-up
        run (m);
    for (const auto& m : messages)
    {
        // A separate counter for each message, so a failure names the message that allocated.
        AllocationCounter c;
        run (m);
        EXPECT_EQ (c.count(), 0u) << m.getDescription();
    }
}
