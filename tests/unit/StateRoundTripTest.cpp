// The saved state: the binary XML block, a full round trip, the default folder written
// as "", and blocks that must be ignored whole.
#include "plugin/OrganProcessor.h"
#include "library/LibraryPaths.h"
#include "support/Sanitized.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>

namespace
{
const juce::String savedConfig =
    R"({"mode":"channels","split":52,"upperCh":4,"lowerCh":5,"chOn":[1,0,1,1,1,1,1,1,1,1,1,1,1,1,1,0],"dawCC":false,)"
    R"("presets":["1234567812345678123456","8800000888000000000005","8808000888888888880005","6600000886000000000005",)"
    R"("8400000800000888000083","5400000060876400000005","8600000888000000000084","8640000688684460000005",)"
    R"("7600000808000000000005","0000000000000000000001"],"ccMap":{"21":4,"40":17},)"
    R"("sysMap":[{"i":9,"idx":5,"pat":[240,67,16,76,8,0,247],"big":false}]})";

// Runs the hand-over poll until the library of folder is the processor's own (bounded).
bool handedOver (OrganProcessor& p, const juce::String& folder)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + 10000.0;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        p.pollLibraryHandover();
        if (const auto library = p.getCurrentLibrary(); library != nullptr && library->folder == folder)
            return true;
        juce::Thread::sleep (5);
    }
    return false;
}

float plain (OrganProcessor& p, const char* id) { return p.getValueTreeState().getRawParameterValue (id)->load(); }

juce::String xmlTextOf (const juce::MemoryBlock& block)
{
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
}

void configure (OrganProcessor& p)
{
    p.setParameterFromPage ("db3", 5.0f);
    p.setParameterFromPage ("vol", 0.3f);
    p.setParameterFromPage ("rotary", 2.0f);
    p.setParameterFromPage ("octave", -2.0f);
    p.applyConfigJson (savedConfig);
    p.page.zoom = 1.25f;
}
} // namespace

TEST (SavedState, BlockIsTheFrameworksBinaryXmlOnOneLineWithTheThreeProperties)
{
    OrganProcessor processor;
    configure (processor);
    juce::MemoryBlock block;
    processor.getStateInformation (block);

    ASSERT_GT (block.getSize(), 9u);
    const auto* bytes = static_cast<const uint8_t*> (block.getData());
    EXPECT_EQ (std::string ((const char*) bytes, 4), "VC2!");
    const uint32_t length = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | ((uint32_t) bytes[7] << 24);
    EXPECT_EQ (length, block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    const auto text = xmlTextOf (block);
    EXPECT_TRUE (text.startsWith ("<?xml"));
    EXPECT_FALSE (text.containsChar ('\n'));

    auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("MaltreyVodivuOrgan"));
    EXPECT_EQ (xml->getStringAttribute ("uicfg"), savedConfig);
    EXPECT_DOUBLE_EQ (xml->getDoubleAttribute ("zoom"), 1.25);
    // The default folder is written as "" so another computer uses its own default.
    ASSERT_TRUE (xml->hasAttribute ("folder"));
    EXPECT_EQ (xml->getStringAttribute ("folder"), juce::String());
    int params = 0;
    for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
    {
        ++params;
        if (child->getStringAttribute ("id") == "db3")
        {
            EXPECT_DOUBLE_EQ (child->getDoubleAttribute ("value"), 5.0);
        }
    }
    EXPECT_EQ (params, OrganProcessor::numParameters);
}

TEST (SavedState, RoundTripRestoresParametersConfigurationZoomAndFolder)
{
    juce::TemporaryFile tempFolder;
    ASSERT_TRUE (tempFolder.getFile().createDirectory());
    const auto folder = tempFolder.getFile().getFullPathName();

    OrganProcessor source;
    configure (source);
    source.loadFolder (folder);
    // A folder is saved once its load has finished and the library is handed over.
    ASSERT_TRUE (handedOver (source, folder));
    juce::MemoryBlock block;
    source.getStateInformation (block);

    OrganProcessor target;
    const int generation = target.page.libraryGeneration.load();
    target.setStateInformation (block.getData(), (int) block.getSize());

    EXPECT_FLOAT_EQ (plain (target, "db3"), 5.0f);
    EXPECT_FLOAT_EQ (plain (target, "vol"), 0.3f);
    EXPECT_FLOAT_EQ (plain (target, "rotary"), 2.0f);
    EXPECT_FLOAT_EQ (plain (target, "octave"), -2.0f);
    EXPECT_FLOAT_EQ (plain (target, "db0"), 8.0f); // untouched default travels too

    EXPECT_EQ (target.getConfigText(), savedConfig);
    const auto cfg = target.getPendingConfig();
    EXPECT_EQ (cfg->mode, 1);
    EXPECT_EQ (cfg->split, 52);
    EXPECT_EQ (cfg->upperCh, 4);
    EXPECT_EQ (cfg->lowerCh, 5);
    EXPECT_EQ (cfg->chOn, 0x7FFDu);
    EXPECT_FALSE (cfg->dawCC);
    EXPECT_EQ (cfg->presets[0], juce::String ("1234567812345678123456"));
    EXPECT_EQ (cfg->presets[9], juce::String ("0000000000000000000001"));
    EXPECT_EQ (cfg->ccMap[21], 4);
    EXPECT_EQ (cfg->ccMap[40], 17);
    ASSERT_EQ (cfg->sysMap.size(), 1u);
    EXPECT_EQ (cfg->sysMap[0].i, 9);
    EXPECT_EQ (cfg->sysMap[0].idx, 5);
    EXPECT_EQ (cfg->sysMap[0].pat, (std::vector<uint8_t> { 240, 67, 16, 76, 8, 0, 247 }));

    EXPECT_FLOAT_EQ (target.page.zoom, 1.25f);
    EXPECT_EQ (target.getSampleFolder(), folder);
    EXPECT_GE (target.page.libraryGeneration.load(), generation + 1);

    // The same folder again is not reloaded, but the editor is still told to refresh.
    const int before = target.page.libraryGeneration.load();
    target.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (target.page.libraryGeneration.load(), before + 1);
    EXPECT_EQ (target.getSampleFolder(), folder);

    tempFolder.getFile().deleteRecursively();
}

TEST (SavedState, ValuesMovedByMidiAreSavedOnlineAndOffline)
{
    for (const bool offline : { false, true })
    {
        SCOPED_TRACE (offline ? "rendering offline" : "playing live");
        OrganProcessor source;
        source.setNonRealtime (offline);
        source.setRateAndBufferSizeDetails (48000.0, 256);
        source.prepareToPlay (48000.0, 256);

        juce::AudioBuffer<float> audio (2, 256);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::programChange (1, 2), 0);              // preset 3
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 12, 64), 10);      // upper 16' to 4
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 64), 20);       // volume 64/127
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, 127), 30);      // rotary Slow -> Fast
        source.processBlock (audio, midi);

        // Saved before any housekeeping tick has published the audio thread's writes.
        juce::MemoryBlock block;
        source.getStateInformation (block);
        OrganProcessor target;
        target.setStateInformation (block.getData(), (int) block.getSize());

        // Preset 3 is "8808000888888888880005"; the controller then moved row 7.
        EXPECT_FLOAT_EQ (plain (target, "db3"), 8.0f);
        EXPECT_FLOAT_EQ (plain (target, "db13"), 8.0f);
        EXPECT_FLOAT_EQ (plain (target, "db7"), 4.0f);
        EXPECT_NEAR (plain (target, "vol"), 64.0f / 127.0f, 1.0e-6f);
        EXPECT_FLOAT_EQ (plain (target, "rotary"), 2.0f);

        int compared = 0;
        for (auto* param : source.getAllParameters())
        {
            const auto id = param->getParameterID();
            EXPECT_FLOAT_EQ (plain (target, id.toRawUTF8()), plain (source, id.toRawUTF8())) << id;
            ++compared;
        }
        EXPECT_EQ (compared, OrganProcessor::numParameters);
    }
}

TEST (SavedState, EmptyConfigurationAndMissingFolderLeaveTheCurrentOnesAlone)
{
    OrganProcessor fresh; // never saw a page: empty "uicfg", default folder
    juce::MemoryBlock block;
    fresh.getStateInformation (block);

    OrganProcessor target;
    target.applyConfigJson (R"({"split":33})");
    target.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (target.getConfigText(), juce::String (R"({"split":33})"));
    EXPECT_EQ (target.getPendingConfig()->split, 33);
    EXPECT_EQ (target.getSampleFolder(), defaultSampleFolder());
}

TEST (SavedState, BlocksThatAreNotOursAreIgnoredWhole)
{
    OrganProcessor source;
    configure (source);
    juce::MemoryBlock good;
    source.getStateInformation (good);

    auto withHeader = [&] (uint32_t magic, uint32_t length)
    {
        juce::MemoryBlock b (good);
        auto* bytes = static_cast<uint8_t*> (b.getData());
        for (int i = 0; i < 4; ++i)
        {
            bytes[i] = (uint8_t) (magic >> (8 * i));
            bytes[4 + i] = (uint8_t) (length >> (8 * i));
        }
        return b;
    };
    auto fromText = [] (const juce::String& xml)
    {
        juce::MemoryBlock b;
        juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xml), b);
        return b;
    };
    auto rawBlock = [] (const char* text)
    {
        juce::MemoryBlock b;
        juce::MemoryOutputStream out (b, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) std::strlen (text));
        out.write (text, std::strlen (text));
        out.writeByte (0);
        return b;
    };

    const uint32_t length = (uint32_t) good.getSize() - 9;
    const struct { const char* name; juce::MemoryBlock block; bool refusedWhole = true; } cases[] = {
        { "eight bytes", juce::MemoryBlock (good.getData(), 8) },
        { "other magic number", withHeader (0x21324357, length) },
        { "zero length", withHeader (0x21324356, 0) },
        { "negative length", withHeader (0x21324356, 0xFFFFFFF0u) },
        { "not xml", rawBlock ("zoom=3 uicfg={}") },
        { "no element at all", rawBlock ("<?xml version=\"1.0\"?>") },
        { "other root", fromText (R"(<OtherPlugin uicfg="{&quot;split&quot;:30}" zoom="2"><PARAM id="db3" value="1"/></OtherPlugin>)") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        OrganProcessor target;
        target.setParameterFromPage ("db3", 2.0f);
        target.applyConfigJson (R"({"split":70})");
        target.page.zoom = 0.5f;
        const int generation = target.page.libraryGeneration.load();

        target.setStateInformation (c.block.getData(), (int) c.block.getSize());

        EXPECT_FLOAT_EQ (plain (target, "db3"), 2.0f);
        EXPECT_EQ (target.getConfigText(), juce::String (R"({"split":70})"));
        EXPECT_FLOAT_EQ (target.page.zoom, 0.5f);
        EXPECT_EQ (target.page.libraryGeneration.load(), generation);
    }
    OrganProcessor target;
    target.setStateInformation (nullptr, 0);
    target.setStateInformation (good.getData(), -5);
}

namespace
{
// Time limits below are for an optimised build; under a sanitizer every memory access is
// checked and the same work takes several times longer.
constexpr double timeLimitScale = ORGAN_TEST_SANITIZED ? 5.0 : 1.0;

// The framework's binary wrapper around bytes that need not be valid text.
juce::MemoryBlock blockOfBytes (const std::string& xml)
{
    juce::MemoryBlock b;
    juce::MemoryOutputStream out (b, false);
    out.writeInt (0x21324356);
    out.writeInt ((int) xml.size());
    out.write (xml.data(), xml.size());
    out.writeByte (0);
    return b;
}

juce::MemoryBlock blockOfText (const juce::String& xml)
{
    return blockOfBytes (xml.toStdString());
}
} // namespace

// "nan" or "inf" in a state would reach the sound engine as they are and make every sample
// NaN; they mean nothing, so the parameter takes its default while the rest restores.
TEST (SavedState, NonFiniteParameterValuesTakeTheDefault)
{
    OrganProcessor freshState;
    for (const char* bad : { "nan", "NaN", "inf", "-inf", "1e999" })
    {
        SCOPED_TRACE (bad);
        OrganProcessor target;
        target.setParameterFromPage ("vol", 0.2f);
        target.setParameterFromPage ("tune", 446.0f);
        const auto xml = juce::String (R"(<?xml version="1.0" encoding="UTF-8"?><MaltreyVodivuOrgan>)")
                       + R"(<PARAM id="vol" value=")" + bad + R"("/><PARAM id="tune" value=")" + bad + R"("/>)"
                       + R"(<PARAM id="db3" value="5"/></MaltreyVodivuOrgan>)";
        const auto block = blockOfText (xml);
        target.setStateInformation (block.getData(), (int) block.getSize());

        for (const char* id : { "vol", "tune" })
        {
            SCOPED_TRACE (id);
            EXPECT_TRUE (std::isfinite (plain (target, id)));
            EXPECT_FLOAT_EQ (plain (target, id), plain (freshState, id));
        }
        EXPECT_FLOAT_EQ (plain (target, "db3"), 5.0f);
    }
}

// XML nested deeper than the framework's recursive parser survives, states too large to be
// real and elements with more attributes than any real one are refused whole before they
// are parsed; the organ keeps its state. A configuration inside that is too deep or too
// large is ignored like any invalid configuration text. The quote-filled configuration
// also bounds the time: the XML parser decodes each entity by copying what came before,
// so 1.2 MB of them took 25 s.
TEST (SavedState, DeepOrOversizedStatesAreRefusedQuicklyAndWhole)
{
    const auto head = juce::String (R"(<?xml version="1.0" encoding="UTF-8"?>)");
    auto withConfig = [&] (const juce::String& configText)
    {
        auto tree = juce::ValueTree ("MaltreyVodivuOrgan");
        tree.setProperty ("uicfg", configText, nullptr);
        juce::MemoryBlock b;
        juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), b);
        return b;
    };
    const struct { const char* name; juce::MemoryBlock block; bool refusedWhole = true; } cases[] = {
        { "XML nested 100000 deep (700 KB)",
          blockOfText (head + "<MaltreyVodivuOrgan>" + juce::String::repeatedString ("<a>", 100000)
                       + juce::String::repeatedString ("</a>", 100000) + "</MaltreyVodivuOrgan>") },
        { "XML nested 20000 deep (140 KB)",
          blockOfText (head + "<MaltreyVodivuOrgan>" + juce::String::repeatedString ("<a>", 20000)
                       + juce::String::repeatedString ("</a>", 20000) + "</MaltreyVodivuOrgan>") },
        { "configuration nested 100000 deep",
          withConfig (juce::String::repeatedString ("[", 100000) + juce::String::repeatedString ("]", 100000)), false },
        { "configuration nested 30000 deep",
          withConfig ("{\"sysMap\":" + juce::String::repeatedString ("[", 30000) + "}"), false },
        { "1.2 MB configuration of quotes",
          withConfig ("{\"presets\":\"" + juce::String::repeatedString ("\\\"", 600000) + "\"}") },
        // A byte that announces a longer sequence than follows walked the framework's reader
        // past the end of the block (found by the state fuzzer).
        { "broken UTF-8 in an attribute",
          blockOfBytes ((head + R"(<MaltreyVodivuOrgan><PARAM id="db3" value="-)").toStdString().append (100, '\xff').append ("\"/></MaltreyVodivuOrgan>")) },
        { "2000 attributes on one element",
          blockOfText (head + "<MaltreyVodivuOrgan" + [] { juce::String s; for (int i = 0; i < 2000; ++i) s << " a" << i << "=\"1\""; return s; }()
                       + "/>") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        OrganProcessor target;
        target.setParameterFromPage ("db3", 2.0f);
        target.applyConfigJson (R"({"split":70})");
        const int generation = target.page.libraryGeneration.load();

        const auto start = juce::Time::getMillisecondCounterHiRes();
        target.setStateInformation (c.block.getData(), (int) c.block.getSize());
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 2000.0 * timeLimitScale);

        EXPECT_EQ (target.getConfigText(), juce::String (R"({"split":70})"));
        EXPECT_EQ (target.getPendingConfig()->split, 70);
        if (c.refusedWhole)
        {
            EXPECT_FLOAT_EQ (plain (target, "db3"), 2.0f);
            EXPECT_EQ (target.page.libraryGeneration.load(), generation);
        }
    }
}

// The largest configuration the organ accepts still restores, and in little time even
// when every character of it is one the XML writer escapes.
TEST (SavedState, TheLargestAcceptedConfigurationRestoresQuickly)
{
    // A string of quotes just inside the configuration bound: six bytes each once escaped.
    const auto configText = "{\"split\":50,\"x\":\"" + juce::String::repeatedString ("\\\"", 16000) + "\"}";
    ASSERT_LE ((int) configText.getNumBytesAsUTF8(), 32 * 1024);
    OrganProcessor source;
    source.applyConfigJson (configText);
    ASSERT_EQ (source.getConfigText(), configText);
    juce::MemoryBlock block;
    source.getStateInformation (block);

    OrganProcessor target;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    target.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 2000.0 * timeLimitScale);
    EXPECT_EQ (target.getConfigText(), configText);
    EXPECT_EQ (target.getPendingConfig()->split, 50);
}

// A folder whose load has not finished is not what the state names: had the load hung or
// the process been killed on it, the next start would load it again. The saved folder
// follows once the library is handed over.
TEST (SavedState, AFolderIsSavedOnlyOnceItsLoadHasFinished)
{
    juce::TemporaryFile tempFolder;
    ASSERT_TRUE (tempFolder.getFile().createDirectory());
    const auto folder = tempFolder.getFile().getFullPathName();
    auto savedFolder = [] (OrganProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return juce::parseXML (xmlTextOf (block))->getStringAttribute ("folder");
    };

    OrganProcessor processor;
    processor.loadFolder (folder);
    EXPECT_EQ (processor.getSampleFolder(), folder);
    EXPECT_EQ (savedFolder (processor), juce::String()); // still the default's ""
    ASSERT_TRUE (handedOver (processor, folder));
    EXPECT_EQ (savedFolder (processor), folder);

    tempFolder.getFile().deleteRecursively();
}
