// Presets: recall from program change (digits clamped, short strings refused), the host
// publication of a recall, and the announcement pair that page recalls put on MIDI out.
#include "MidiTestFixture.h"
#include "support/OrganProcessorTestAccess.h"

namespace
{
// Reads drawbars 0 to 21 in index order through the fixture.
std::vector<float> drawbars (MidiFixture& f)
{
    std::vector<float> v;
    for (int r = 0; r < 22; ++r)
        v.push_back (f.drawbar (r));
    return v;
}

// Each of the first 22 characters minus '0', so "88000…" gives 8, 8, 0 and so on; the string must
// be at least 22 characters long.
std::vector<float> levels (const char* digits)
{
    std::vector<float> v;
    for (int r = 0; r < 22; ++r)
        v.push_back ((float) (digits[r] - '0'));
    return v;
}

// One MIDI message and its sample position; the operator== lets EXPECT_EQ compare whole vectors of
// events.
struct Event
{
    int position;
    std::vector<uint8_t> bytes;
    bool operator== (const Event& o) const { return position == o.position && bytes == o.bytes; }
};

// Prints a mismatch as, for example, "@32: b0 54 0", in hex, then switches the stream back to
// decimal.
std::ostream& operator<< (std::ostream& os, const Event& e)
{
    os << "@" << e.position << ":";
    for (auto b : e.bytes)
        os << " " << std::hex << (int) b << std::dec;
    return os;
}

// Copies every event of the buffer in buffer order.
std::vector<Event> output (const juce::MidiBuffer& midi)
{
    std::vector<Event> events;
    for (const auto m : midi)
        events.push_back ({ m.samplePosition, std::vector<uint8_t> (m.data, m.data + m.numBytes) });
    return events;
}
} // namespace

TEST (Presets, ProgramChangeRecallsTheSlotFromTheAudioThreadsConfiguration)
{
    MidiFixture f;
    // Program numbers start at 0, so program 0 recalls slot P1 and program 9 recalls P10.
    f.block ({ juce::MidiMessage::programChange (1, 0) });
    EXPECT_EQ (drawbars (f), levels ("8800000880000000008005")); // P1
    f.block ({ juce::MidiMessage::programChange (1, 9) });
    EXPECT_EQ (drawbars (f), levels ("8880000888888888880005")); // P10
    f.block ({ juce::MidiMessage::programChange (1, 10) });
    // There are only ten slots, so program 10 leaves the drawbars as P10 set them.
    EXPECT_EQ (drawbars (f), levels ("8880000888888888880005")); // program 10: nothing
    // A recall from MIDI is never announced.
    EXPECT_TRUE (f.midi.isEmpty());
}

TEST (Presets, DigitsAreClampedExtraCharactersIgnoredAndShortStringsRecallNothing)
{
    MidiFixture f;
    // Slot 1 has 25 characters, and slot 2 has 21, one short of the 22 needed.
    f.config (R"({"presets":["9/00000880000000008005XYZW","88000008880000000000051234",)"
              R"("880000088800000000000","","","","","","",""]})");
    // Slot 2 (21 characters) and the empty slots fall back to their defaults.
    f.block ({ juce::MidiMessage::programChange (1, 0) });
    auto expected = levels ("8000000880000000008005");
    expected[0] = 8; // "9" gives 8
    expected[1] = 0; // "/" (below "0") gives 0
    EXPECT_EQ (drawbars (f), expected);
    f.block ({ juce::MidiMessage::programChange (1, 1) });
    // Only the first 22 characters count; the trailing "1234" is ignored.
    EXPECT_EQ (drawbars (f), levels ("8800000888000000000005")); // P2 and four more characters

    // A slot string that is short on the audio thread recalls nothing at all.
    f.processor.setParameterFromMidi (ParameterId::db0, 2.0f);
    // Writes into the audio thread's configuration without going through config parsing, so only
    // the recall itself rejects the short string.
    OrganProcessorTestAccess::audioConfig (f.processor)->presets[4] = "880000088800000000000";
    f.block ({ juce::MidiMessage::programChange (1, 4) });
    // The 2 set by the controller survives, because the short slot changes nothing.
    EXPECT_FLOAT_EQ (f.drawbar (0), 2.0f);
}

TEST (Presets, HostLearnsOfARecallOnTheNextTimerTick)
{
    MidiFixture f;
    // Runs the timer once beforehand, so the tick below is the first one after the recall.
    OrganProcessorTestAccess::runTimer (f.processor);
    f.block ({ juce::MidiMessage::programChange (1, 5) }); // P6 "5400000060876400000005"
    auto* db0 = f.processor.getAllParameters()[0];
    auto* db10 = f.processor.getAllParameters()[10];
    // The host value is still the default of 8 for db0.
    EXPECT_FLOAT_EQ (db0->convertFrom0to1 (db0->getValue()), 8.0f); // not yet told
    OrganProcessorTestAccess::runTimer (f.processor);
    EXPECT_FLOAT_EQ (db0->convertFrom0to1 (db0->getValue()), 5.0f);
    EXPECT_FLOAT_EQ (db10->convertFrom0to1 (db10->getValue()), 8.0f);
}

TEST (Presets, PageRecallIsAnnouncedAsAControllerPairOnTheUpperChannel)
{
    // The status byte follows the upper channel: 0 and 1 give 0xB0, 3 gives 0xB2 and 16 gives
    // 0xBF. The release comes at sample 32, or at the last sample of a shorter block, for example
    // 9 when the block is 10 samples.
    const struct { const char* name; const char* config; int preset, blockSize; std::vector<Event> expected; } cases[] = {
        { "P1, any channel, 512 samples", R"({"upperCh":0})", 0, 512,
          { { 0, { 0xB0, 0x54, 0x7F } }, { 32, { 0xB0, 0x54, 0x00 } } } },
        { "P10 on channel 3", R"({"upperCh":3})", 9, 512, { { 0, { 0xB2, 0x72, 0x7F } }, { 32, { 0xB2, 0x72, 0x00 } } } },
        { "P2, short block", R"({"upperCh":16})", 1, 10, { { 0, { 0xBF, 0x6A, 0x7F } }, { 9, { 0xBF, 0x6A, 0x00 } } } },
        { "one-sample block: both at 0, press first", "{}", 4, 1,
          { { 0, { 0xB0, 0x6D, 0x7F } }, { 0, { 0xB0, 0x6D, 0x00 } } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MidiFixture f;
        f.config (c.config);
        // Sets the pending recall directly; the note-on only gives the block some input.
        f.processor.page.pendingPresetOut = c.preset;
        f.block ({ juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100) }, c.blockSize);
        EXPECT_EQ (output (f.midi), c.expected);
        // The announcement clears the pending value to -1, so the next block sends nothing.
        EXPECT_EQ (f.processor.page.pendingPresetOut.load(), -1);
        f.block();
        EXPECT_TRUE (f.midi.isEmpty()) << "announced once";
    }
}

TEST (Presets, OnlyTheLastOfTwoPageRecallsIsAnnouncedAndAnEmptyBlockDropsIt)
{
    MidiFixture f;
    f.processor.page.pendingPresetOut = 2; // P3
    // The second write replaces the first, so only P5's controller (109, the same as 0x6D above)
    // goes out.
    f.processor.page.pendingPresetOut = 4; // P5, before the next block
    f.block();
    EXPECT_EQ (output (f.midi), (std::vector<Event> { { 0, { 0xB0, 109, 127 } }, { 32, { 0xB0, 109, 0 } } }));

    f.processor.page.pendingPresetOut = 0;
    // A zero-length block sends nothing and also clears the pending recall, so the following block
    // stays empty too.
    f.block ({}, 0);
    EXPECT_TRUE (f.midi.isEmpty());
    f.block();
    EXPECT_TRUE (f.midi.isEmpty());
}
