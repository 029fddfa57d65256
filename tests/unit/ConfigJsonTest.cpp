// The page configuration text: every key rule, invalid text, and the hand-over of the
// parsed record to the audio thread.
#include "plugin/OrganProcessor.h"
#include "midi/Presets.h"
#include "support/AllocationCounter.h"
#include "support/OrganProcessorTestAccess.h"
#include <gtest/gtest.h>
#include <functional>
#include <thread>
#include <vector>

namespace
{
// Equal to the second of the ten defaults in the defaults test, which also checks that slot 1
// holds it.
const char* const p2 = "8800000888000000000005";

// One row of the key-rule table: a fresh processor applies before (when it is not empty), then
// json, and check inspects the pending record that results.
struct KeyCase
{
    const char* name;
    const char* before; // applied first ("" for none)
    const char* json;
    // Receives the pending record by reference; each row's lambda makes its own EXPECTs, so one
    // row can check several fields.
    std::function<void (const UiConfig&)> check;
};

// Builds a six-item JSON array of five full 22-character strings of one repeated digit, then
// lastOfSix placed between quotes as given, with no escaping, so the caller must pass text that
// stays valid inside a JSON string; sixPresets ("123") ends with ,"123"].
juce::String sixPresets (const char* lastOfSix)
{
    return juce::String ("[\"1111111111111111111111\",\"2222222222222222222222\",\"3333333333333333333333\","
                         "\"4444444444444444444444\",\"5555555555555555555555\",\"") + lastOfSix + "\"]";
}

// Rules the rows pin down: mode is 1 only for the text "channels", and anything else, even {},
// sets 0; split drops the fraction and clamps to 24..96 (61.9 gives 61, 1e999 gives 96); upperCh
// clamps to 0..16 and lowerCh to at least 1. chOn sets bit k for each non-zero item k and is taken
// only with exactly 16 items: zeros at items 0 and 2 give 0xFFFF - 1 - 4 = 0xFFFA, while 15 or 17
// items leave the earlier mask. ccMap keys are read by their leading digits.
const KeyCase keyCases[] = {
    { "empty object switches to split and keeps the rest", R"({"mode":"channels","split":50,"upperCh":3})", "{}",
      [] (const UiConfig& c) { EXPECT_EQ (c.mode, 0); EXPECT_EQ (c.split, 50); EXPECT_EQ (c.upperCh, 3); } },
    { "mode channels", "", R"({"mode":"channels"})", [] (const UiConfig& c) { EXPECT_EQ (c.mode, 1); } },
    { "mode other text or number is split", R"({"mode":"channels"})", R"({"mode":1})",
      [] (const UiConfig& c) { EXPECT_EQ (c.mode, 0); } },
    { "split below range", "", R"({"split":10})", [] (const UiConfig& c) { EXPECT_EQ (c.split, 24); } },
    { "split above range", "", R"({"split":200})", [] (const UiConfig& c) { EXPECT_EQ (c.split, 96); } },
    { "split fraction cut off", "", R"({"split":61.9})", [] (const UiConfig& c) { EXPECT_EQ (c.split, 61); } },
    { "split as text reads its number", "", R"({"split":"70"})", [] (const UiConfig& c) { EXPECT_EQ (c.split, 70); } },
    { "split huge exponent clamps", "", R"({"split":1e999})", [] (const UiConfig& c) { EXPECT_EQ (c.split, 96); } },
    { "upperCh negative", "", R"({"upperCh":-3})", [] (const UiConfig& c) { EXPECT_EQ (c.upperCh, 0); } },
    { "upperCh above 16", "", R"({"upperCh":17})", [] (const UiConfig& c) { EXPECT_EQ (c.upperCh, 16); } },
    { "lowerCh zero", "", R"({"lowerCh":0})", [] (const UiConfig& c) { EXPECT_EQ (c.lowerCh, 1); } },
    { "dawCC false", "", R"({"dawCC":false})", [] (const UiConfig& c) { EXPECT_FALSE (c.dawCC); } },
    { "dawCC missing keeps it", R"({"dawCC":false})", "{}", [] (const UiConfig& c) { EXPECT_FALSE (c.dawCC); } },
    { "chOn 16 items", "", R"({"chOn":[0,1,0,1,1,1,1,1,1,1,1,1,1,1,1,1]})",
      [] (const UiConfig& c) { EXPECT_EQ (c.chOn, 0xFFFAu); } },
    { "chOn 15 items keeps the filter", R"({"chOn":[0,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]})",
      R"({"chOn":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]})", [] (const UiConfig& c) { EXPECT_EQ (c.chOn, 0xFFFEu); } },
    { "chOn 17 items keeps the filter", "", R"({"chOn":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
      [] (const UiConfig& c) { EXPECT_EQ (c.chOn, 0xFFFFu); } },
    { "chOn not an array keeps the filter", "", R"({"chOn":0})", [] (const UiConfig& c) { EXPECT_EQ (c.chOn, 0xFFFFu); } },
    { "presets with 5 items change nothing", "",
      R"({"presets":["1111111111111111111111","1111111111111111111111","1111111111111111111111","1111111111111111111111","1111111111111111111111"]})",
      [] (const UiConfig& c) { EXPECT_EQ (c.presets[0], juce::String ("8800000880000000008005")); } },
    { "ccMap empty object clears", R"({"ccMap":{"21":4,"30":5}})", R"({"ccMap":{}})",
      [] (const UiConfig& c) { for (auto e : c.ccMap) EXPECT_EQ (e, -1); } },
    { "ccMap reserved controller dropped", "", R"({"ccMap":{"7":3}})",
      [] (const UiConfig& c) { for (auto e : c.ccMap) EXPECT_EQ (e, -1); } },
    { "ccMap drawbar 22 dropped", "", R"({"ccMap":{"21":22}})",
      [] (const UiConfig& c) { for (auto e : c.ccMap) EXPECT_EQ (e, -1); } },
    { "ccMap leading zero", "", R"({"ccMap":{"021":4}})", [] (const UiConfig& c) { EXPECT_EQ (c.ccMap[21], 4); } },
    { "ccMap no digits is controller 0", "", R"({"ccMap":{"abc":4}})", [] (const UiConfig& c) { EXPECT_EQ (c.ccMap[0], 4); } },
    { "ccMap digits then text", "", R"({"ccMap":{"33x":9}})", [] (const UiConfig& c) { EXPECT_EQ (c.ccMap[33], 9); } },
    { "ccMap negative and 128 dropped", "", R"({"ccMap":{"-5":1,"128":2}})",
      [] (const UiConfig& c) { for (auto e : c.ccMap) EXPECT_EQ (e, -1); } },
    { "ccMap later property for the same controller wins", "", R"({"ccMap":{"21":4,"021":6}})",
      [] (const UiConfig& c) { EXPECT_EQ (c.ccMap[21], 6); } },
    { "ccMap not an object keeps the map", R"({"ccMap":{"40":2}})", R"({"ccMap":[1,2]})",
      [] (const UiConfig& c) { EXPECT_EQ (c.ccMap[40], 2); } },
    { "sysMap item kept with clamped drawbar and low 8 bits", "",
      R"({"sysMap":[{"i":30,"idx":2,"pat":[240,67,-1,511,247],"big":true}]})",
      [] (const UiConfig& c)
      {
          // The i of 30 clamps to 21, and each pattern byte keeps its low 8 bits: -1 and 511
          // (0x1FF) both become 0xFF, while 240 and 67 stay 0xF0 and 0x43.
          ASSERT_EQ (c.sysMap.size(), 1u);
          EXPECT_EQ (c.sysMap[0].i, 21);
          EXPECT_EQ (c.sysMap[0].idx, 2);
          EXPECT_EQ (c.sysMap[0].pat, (std::vector<uint8_t> { 0xF0, 0x43, 0xFF, 0xFF, 0xF7 }));
          EXPECT_TRUE (c.sysMap[0].big);
      } },
    { "sysMap idx 0, idx at pattern end and non-objects dropped", "",
      R"({"sysMap":[{"i":1,"idx":0,"pat":[240,1,247]},{"i":2,"idx":3,"pat":[240,1,247]},5,{"i":3,"idx":1,"pat":[240,1,247]}]})",
      [] (const UiConfig& c)
      {
          // Only the last of four items survives: idx 0 and an idx equal to the pattern length (3
          // in a 3-byte pattern) are dropped, and so is the bare number 5; with big absent it
          // reads false.
          ASSERT_EQ (c.sysMap.size(), 1u);
          EXPECT_EQ (c.sysMap[0].i, 3);
          EXPECT_FALSE (c.sysMap[0].big);
      } },
    { "sysMap not an array keeps the list", R"({"sysMap":[{"i":3,"idx":1,"pat":[240,1,247]}]})", R"({"sysMap":{}})",
      [] (const UiConfig& c) { EXPECT_EQ (c.sysMap.size(), 1u); } },
};
} // namespace

// Each row runs on its own processor, so nothing one row applies reaches the next.
TEST (ConfigJson, KeyRules)
{
    for (const auto& row : keyCases)
    {
        SCOPED_TRACE (row.name);
        OrganProcessor processor;
        // An empty before skips the first apply; rows that show a value being kept use before to
        // set something other than the default first.
        if (*row.before != 0)
            processor.applyConfigJson (row.before);
        processor.applyConfigJson (row.json);
        // getPendingConfig returns a pointer to the record built from the last accepted text; it
        // is dereferenced and handed to the row's check.
        row.check (*processor.getPendingConfig());
        // The stored text is exactly what was given, not rebuilt from the record: {"split":200}
        // stays that text while split reads 96.
        EXPECT_EQ (processor.getConfigText(), juce::String (row.json));
    }
}

// Six items are given: slots 0 to 4 take theirs, slot 5 gets "123", which is too short, and slots
// 6 to 9 get nothing.
TEST (ConfigJson, PresetListsOfSixOrMoreFillEveryMissingOrShortSlotWithItsDefault)
{
    OrganProcessor processor;
    processor.applyConfigJson ("{\"presets\":" + sixPresets ("123") + "}");
    auto cfg = processor.getPendingConfig();
    EXPECT_EQ (cfg->presets[0], juce::String ("1111111111111111111111"));
    EXPECT_EQ (cfg->presets[4], juce::String ("5555555555555555555555"));
    // The fallback for slot 5 is the sixth default, the same string the defaults test expects at
    // index 5.
    EXPECT_EQ (cfg->presets[5], juce::String ("5400000060876400000005")); // "123" is too short
    // Slots past the end of a six-item list keep their defaults by index.
    EXPECT_EQ (cfg->presets[6], juce::String ("8600000888000000000084"));
    EXPECT_EQ (cfg->presets[9], juce::String ("8880000888888888880005"));

    // Length counts characters, not bytes: 22 two-byte characters are a full string.
    const juce::String wide = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 22);
    // The repeated character takes two bytes in UTF-8, so the item is 44 bytes but 22 characters,
    // and it is taken whole.
    processor.applyConfigJson ("{\"presets\":" + sixPresets (wide.toRawUTF8()) + "}");
    EXPECT_EQ (processor.getPendingConfig()->presets[5], wide);
}

TEST (ConfigJson, TextThatIsNoObjectChangesNothingNotEvenTheStoredText)
{
    OrganProcessor processor;
    const juce::String good = R"({"mode":"channels","split":40})";
    processor.applyConfigJson (good);
    // The shared pointer is kept so the loop can compare identity: a refused text must not publish
    // even an equal new record.
    const auto before = processor.getPendingConfig();

    // Empty and truncated text, and valid JSON whose top level is an array, number, string or
    // null; each must leave both the record and the stored text from good.
    for (const char* bad : { "", "not json", "[1,2,3]", "42", "\"text\"", "{\"split\":", "null" })
    {
        SCOPED_TRACE (bad);
        processor.applyConfigJson (bad);
        EXPECT_EQ (processor.getPendingConfig(), before);
        EXPECT_EQ (processor.getConfigText(), good);
    }
}

TEST (ConfigJson, FreshConfigurationHoldsTheTenDefaultPresets)
{
    OrganProcessor processor;
    const auto cfg = processor.getPendingConfig();
    const char* expected[] = { "8800000880000000008005", "8800000888000000000005", "8808000888888888880005",
                               "6600000886000000000005", "8400000800000888000083", "5400000060876400000005",
                               "8600000888000000000084", "8640000688684460000005", "7600000808000000000005",
                               "8880000888888888880005" };
    // The k-th slot is compared with the k-th expected string, and a failure names it P1 to P10.
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ (cfg->presets[(size_t) k], juce::String (expected[k])) << "P" << k + 1;
    EXPECT_EQ (cfg->presets[1], juce::String (p2)); // the parameter defaults are P2
    // Before any applyConfigJson the stored text is empty.
    EXPECT_EQ (processor.getConfigText(), juce::String());
}

namespace
{
// A processor prepared for 44.1 kHz and 256-sample blocks, with a two-channel output buffer, so
// block() can run the whole audio path with no further setup.
struct Prepared
{
    OrganProcessor processor;
    juce::AudioBuffer<float> out { 2, 256 };
    juce::MidiBuffer midi;
    Prepared()
    {
        processor.prepareToPlay (44100.0, 256);
        // Reserves MIDI buffer room before any allocation is counted.
        midi.ensureSize (1024);
    }
    void block()
    {
        // Cleared each time so no event is played in more than one block.
        midi.clear();
        processor.processBlock (out, midi);
    }
};
} // namespace

TEST (ConfigHandOver, AudioThreadGetsAPrivateDeepCopyWithoutAllocatingInTheBlock)
{
    Prepared f;
    // A block before the new text, so the counted block below has only the new record to take.
    f.block();
    // The record for the audio thread is made in this call, outside the counted block.
    f.processor.applyConfigJson (R"({"split":48,"sysMap":[{"i":3,"idx":1,"pat":[240,1,247]}]})");
    {
        AllocationCounter c;
        f.block();
        EXPECT_EQ (c.count(), 0u) << "the copy is made before the block, not in it";
    }

    // audioConfig reads the record the audio thread is using, through the test-access helper.
    const auto* audio = OrganProcessorTestAccess::audioConfig (f.processor);
    const auto pending = f.processor.getPendingConfig();
    // Different addresses: the audio thread holds a record of its own, not the pending one.
    EXPECT_NE (audio, pending.get());
    EXPECT_EQ (audio->split, 48);
    ASSERT_EQ (audio->sysMap.size(), 1u);
    // The pattern vectors use different storage too, so the copy is deep down to the sysMap bytes.
    EXPECT_NE (audio->sysMap[0].pat.data(), pending->sysMap[0].pat.data());
}

namespace
{
// A payload that records the thread that destroys it.
struct Traced
{
    // All Traced objects share one log, and each destructor appends the id of the destroying
    // thread, so the log's size counts destructions.
    explicit Traced (int v, std::shared_ptr<std::vector<std::thread::id>> log) : value (v), destroyedOn (std::move (log)) {}
    ~Traced() { destroyedOn->push_back (std::this_thread::get_id()); }
    int value;
    std::shared_ptr<std::vector<std::thread::id>> destroyedOn;
};
} // namespace

TEST (ConfigHandOver, ObjectsTheAudioThreadLetsGoAreFreedOnTheMessageThread)
{
    auto log = std::make_shared<std::vector<std::thread::id>>();
    // Capacity 4, with object 0 as the starting audio object.
    Handover<Traced, 4> handover (std::make_unique<Traced> (0, log));
    // Starts a thread, runs work there and joins it, so each audio-side step ends before the next
    // line and the log is never written by two threads at once.
    auto onAudioThread = [] (auto work)
    {
        std::thread t (work);
        t.join();
    };

    handover.publish (std::make_unique<Traced> (1, log));
    handover.publish (std::make_unique<Traced> (2, log)); // outdates 1 before it was taken
    // Object 1 was replaced before the audio side took it, so publish destroyed it at once, on
    // this thread.
    ASSERT_EQ (log->size(), 1u);
    EXPECT_EQ (log->back(), std::this_thread::get_id());

    onAudioThread ([&] {
        AllocationCounter c;
        // The first take installs 2 and moves 0 to the retired queue; the second finds nothing
        // newer.
        EXPECT_TRUE (handover.takeNewest());
        EXPECT_FALSE (handover.takeNewest()) << "nothing newer";
        EXPECT_EQ (handover.audioObject().value, 2);
        EXPECT_EQ (c.count(), 0u);
    });
    // Object 0 waits in the retired queue instead of being destroyed on the audio side.
    EXPECT_EQ (log->size(), 1u) << "the object let go waits for the message thread";

    // A queue of four holds three: with 0, 2 and 3 waiting, the next hand-over waits until
    // the message thread has freed them.
    for (int v = 3; v <= 4; ++v)
    {
        // Publishing 3 and then 4, each taken in turn, retires 2 and then 3, so 0, 2 and 3 wait.
        handover.publish (std::make_unique<Traced> (v, log));
        onAudioThread ([&] { EXPECT_TRUE (handover.takeNewest()); });
    }
    handover.publish (std::make_unique<Traced> (5, log));
    // Taking 5 would retire 4 into a full queue, so the take is refused and 5 stays on offer.
    onAudioThread ([&] { EXPECT_FALSE (handover.takeNewest()); });
    EXPECT_EQ (handover.audioObject().value, 4);
    EXPECT_EQ (log->size(), 1u);

    // releaseRetired destroys 0, 2 and 3 here: 1 + 3 = 4 entries.
    handover.releaseRetired();
    EXPECT_EQ (log->size(), 4u);
    // With room in the queue again, the waiting 5 is taken.
    onAudioThread ([&] { EXPECT_TRUE (handover.takeNewest()); });
    EXPECT_EQ (handover.audioObject().value, 5);
    // Every entry, including object 1's, was written by this thread.
    for (const auto& id : *log)
        EXPECT_EQ (id, std::this_thread::get_id()) << "freed on the message thread only";
}

TEST (ConfigHandOver, AFullReleaseQueueDelaysTheHandOverInsteadOfFreeingOnTheAudioThread)
{
    Prepared f;
    // Each hand-over retires two references; without the timer the queue fills up.
    int split = 30;
    // Each pass applies a new split and runs one block without the timer; the loop stops at the
    // first split the audio record did not take.
    for (; split < 60; ++split)
    {
        f.processor.applyConfigJson ("{\"split\":" + juce::String (split) + "}");
        f.block();
        if (OrganProcessorTestAccess::audioConfig (f.processor)->split != split)
            break;
    }
    // Reaching 60 means thirty hand-overs never filled the queue.
    ASSERT_LT (split, 60) << "the release queue never filled";
    // The refused hand-over leaves the audio thread on the previous record, one split lower.
    EXPECT_EQ (OrganProcessorTestAccess::audioConfig (f.processor)->split, split - 1);

    OrganProcessorTestAccess::runTimer (f.processor);
    f.block();
    // After the timer has run, the next block takes the record that waited.
    EXPECT_EQ (OrganProcessorTestAccess::audioConfig (f.processor)->split, split);
}

// Configurations nested deeper than any the page makes, with more keys in one object than
// any real one, or larger than the bound, are refused whole like text that is no object:
// the framework's parser recurses once per level and looks keys up one by one.
TEST (ConfigJson, DeepWideOrOversizedTextIsRefusedWhole)
{
    // Builds a ccMap with n keys "0" to "n-1", each mapped to 1; manyKeys (2) gives
    // {"ccMap":{"0":1,"1":1}}.
    auto manyKeys = [] (int n)
    {
        juce::String s ("{\"ccMap\":{");
        for (int i = 0; i < n; ++i)
            s << (i > 0 ? "," : "") << "\"" << i << "\":1";
        return s + "}}";
    };
    const struct { const char* name; juce::String text; } cases[] = {
        { "nested 100000 deep", juce::String::repeatedString ("{\"a\":", 100000) + "1" + juce::String::repeatedString ("}", 100000) },
        { "nested 65 deep", "{\"sysMap\":" + juce::String::repeatedString ("[", 64) + juce::String::repeatedString ("]", 64) + "}" },
        { "1025 keys in one object", manyKeys (1025) },
        { "larger than 32 KiB", "{\"split\":50,\"x\":\"" + juce::String::repeatedString ("a", 33000) + "\"}" },
        // The framework reads a whole part into a 64-bit integer; 19 digits overflow it.
        { "a number with 19 whole digits", "{\"split\":50,\"x\":[-4444444444444444444.5]}" },
        { "broken UTF-8", juce::String::fromUTF8 ("{\"split\":50,\"x\":\"\xff\xff\xff\xff\xff\xff\xff\"}") },
    };

    OrganProcessor processor;
    const juce::String good = R"({"mode":"channels","split":40})";
    processor.applyConfigJson (good);
    // before is compared by pointer: no case may publish a record.
    const auto before = processor.getPendingConfig();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        processor.applyConfigJson (c.text);
        EXPECT_EQ (processor.getPendingConfig(), before);
        EXPECT_EQ (processor.getConfigText(), good);
    }

    // Just inside every bound: taken.
    const juce::String deepest = "{\"split\":50,\"sysMap\":" + juce::String::repeatedString ("[", 63) + juce::String::repeatedString ("]", 63) + "}";
    processor.applyConfigJson (deepest);
    EXPECT_EQ (processor.getConfigText(), deepest);
    // 1024 keys are taken, and key "0" maps controller 0 to 1.
    processor.applyConfigJson (manyKeys (1024));
    EXPECT_EQ (processor.getPendingConfig()->ccMap[0], 1);
    // An 18-digit whole part, a 22-digit fraction and an exponent of -19999 are all taken, and the
    // text is stored unchanged.
    const juce::String longNumbers = R"({"split":51,"x":[444444444444444444,-0.1234567890123456789012,1e-19999]})";
    processor.applyConfigJson (longNumbers);
    EXPECT_EQ (processor.getConfigText(), longNumbers);
}
