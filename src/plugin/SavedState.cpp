#include "engine/BoundedParse.h"
#include "plugin/OrganProcessor.h"
#include "library/LibraryPaths.h"
#include "midi/Presets.h"
#include <cmath>
#include <limits>

namespace
{
// A JSON value as a whole number, the way the page's numbers are meant: fractions cut
// off, text read as its leading number, anything else 0. Doubles are bounded first, since
// the parser turns 1e999 into infinity and casting that to an integer is undefined.
int64_t jsonInteger (const juce::var& v)
{
    if (v.isDouble())
    {
        const double d = (double) v;
        if (std::isnan (d))
            return 0;
        return (int64_t) juce::jlimit (-4.0e18, 4.0e18, std::trunc (d));
    }
    if (v.isInt() || v.isInt64() || v.isBool())
        return (juce::int64) v;
    if (v.isString())
        return v.toString().getLargeIntValue();
    return 0;
}

int clampedInteger (const juce::var& v, int lo, int hi)
{
    return (int) juce::jlimit ((int64_t) lo, (int64_t) hi, jsonInteger (v));
}

// A controller number from a property name, read like the C library's atoi (leading
// blanks, an optional sign, then digits) but without its overflow.
int64_t leadingInteger (const juce::String& text)
{
    auto p = text.getCharPointer();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = p.getAndAdvance() == '-';
    int64_t n = 0;
    while (*p >= '0' && *p <= '9')
    {
        n = juce::jmin ((int64_t) 1 << 40, n * 10 + (p.getAndAdvance() - '0'));
    }
    return negative ? -n : n;
}

void applyConfigKeys (UiConfig& cfg, const juce::var& json)
{
    const auto& props = json.getDynamicObject()->getProperties();

    // The play mode is always set: a text without it means split.
    const auto& mode = props["mode"];
    cfg.mode = mode.isString() && mode.toString() == "channels" ? 1 : 0;

    if (props.contains ("split"))
        cfg.split = clampedInteger (props["split"], 24, 96);
    if (props.contains ("upperCh"))
        cfg.upperCh = clampedInteger (props["upperCh"], 0, 16);
    if (props.contains ("lowerCh"))
        cfg.lowerCh = clampedInteger (props["lowerCh"], 1, 16);
    if (props.contains ("dawCC"))
        cfg.dawCC = (bool) props["dawCC"];

    if (const auto* chOn = props["chOn"].getArray(); chOn != nullptr && chOn->size() == 16)
    {
        uint32_t bits = 0;
        for (int c = 0; c < 16; ++c)
            if (jsonInteger (chOn->getReference (c)) != 0)
                bits |= 1u << c;
        cfg.chOn = bits;
    }

    // Fewer than six items is taken for a damaged list, not a short one.
    if (const auto* presets = props["presets"].getArray(); presets != nullptr && presets->size() >= 6)
    {
        for (int k = 0; k < numPresets; ++k)
        {
            const auto text = k < presets->size() ? presets->getReference (k).toString() : juce::String();
            cfg.presets[(size_t) k] = text.length() >= presetLength ? text : juce::String (defaultPresets[k]);
        }
    }

    if (auto* ccMap = props["ccMap"].getDynamicObject())
    {
        cfg.ccMap = UiConfig::makeEmptyCcMap();
        for (const auto& entry : ccMap->getProperties())
        {
            const auto cc = leadingInteger (entry.name.toString());
            const auto row = jsonInteger (entry.value);
            if (cc >= 0 && cc < numControllers && ! isReservedController ((int) cc) && row >= 0 && row < 22)
                cfg.ccMap[(size_t) cc] = (int32_t) row;
        }
    }

    if (const auto* sysMap = props["sysMap"].getArray())
    {
        cfg.sysMap.clear();
        for (const auto& item : *sysMap)
        {
            SysExMapping m;
            m.i = clampedInteger (item.getProperty ("i", {}), 0, 21);
            const auto idx = jsonInteger (item.getProperty ("idx", {}));
            if (const auto* pat = item.getProperty ("pat", {}).getArray())
                for (const auto& b : *pat)
                    m.pat.push_back ((uint8_t) (jsonInteger (b) & 0xFF));
            m.big = (bool) item.getProperty ("big", {});
            if (idx <= 0 || idx >= (int64_t) m.pat.size())
                continue; // the value byte must sit inside the pattern, after 0xF0
            m.idx = (int32_t) idx;
            cfg.sysMap.push_back (std::move (m));
        }
    }
}
} // namespace

void OrganProcessor::applyConfigJson (const juce::String& text)
{
    if (text.getNumBytesAsUTF8() > (size_t) maxConfigTextBytes)
        return; // far larger than any the page makes: refused like text that is no object
    const auto json = parseBoundedJson (text);
    if (json.getDynamicObject() == nullptr)
        return; // not an object: the previous configuration and its text stay in force

    std::shared_ptr<UiConfig> next;
    {
        const juce::SpinLock::ScopedLockType sl (configLock);
        next = std::make_shared<UiConfig> (*pendingConfig);
    }
    applyConfigKeys (*next, json);
    // The audio thread's copy is made here, so the hand-over only moves a pointer.
    auto forAudio = std::make_shared<UiConfig> (*next);
    {
        const juce::SpinLock::ScopedLockType sl (configLock);
        pendingConfig = std::move (next);
    }
    configHandover.publish (std::move (forAudio));
    const juce::ScopedLock sl (uiConfigTextLock);
    uiConfigText = text;
}

std::shared_ptr<const UiConfig> OrganProcessor::getPendingConfig()
{
    const juce::SpinLock::ScopedLockType sl (configLock);
    return pendingConfig;
}

const UiConfig& OrganProcessor::handOverConfigOnAudioThread()
{
    configHandover.takeNewest();
    return configHandover.audioObject();
}

void OrganProcessor::releaseRetiredConfigs()
{
    configHandover.releaseRetired();
}

void OrganProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    auto state = valueTreeState.copyState();
    // Save the values the organ plays with. A write made on the audio thread (MIDI) reaches
    // the parameter objects, and so the framework's copy, only at the next housekeeping
    // tick, and never while rendering offline.
    for (int k = 0; k < numParameters; ++k)
        if (auto param = state.getChildWithProperty ("id", parameterIdTexts[(size_t) k]); param.isValid())
            param.setProperty ("value", valueOf ((ParameterId) k), nullptr);
    state.setProperty ("uicfg", getConfigText(), nullptr);
    state.setProperty ("zoom", (double) page.zoom, nullptr);
    const auto folder = getFolderToSave();
    // The default folder is saved as "", so a project moved to another computer uses
    // that computer's default folder.
    state.setProperty ("folder", folder == defaultSampleFolder() ? juce::String() : folder, nullptr);
    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destination);
}

void OrganProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 9)
        return;
    const auto xml = parseBoundedStateXml (data, sizeInBytes);
    if (xml == nullptr || ! xml->hasTagName ("MaltreyVodivuOrgan"))
        return;

    auto tree = juce::ValueTree::fromXml (*xml);
    // The framework would take "nan" or "inf" as they are and every sample after them would
    // be NaN: such a value means nothing, so the parameter gets its default.
    for (auto child : tree)
    {
        if (! child.hasType ("PARAM"))
            continue;
        const auto* parameter = valueTreeState.getParameter (child.getProperty ("id").toString());
        if (parameter != nullptr && ! std::isfinite ((double) child.getProperty ("value")))
            child.setProperty ("value", parameter->convertFrom0to1 (parameter->getDefaultValue()), nullptr);
    }
    valueTreeState.replaceState (tree);

    if (const auto text = tree.getProperty ("uicfg").toString(); text.isNotEmpty())
        applyConfigJson (text);

    // A zoom beyond what a float holds would reach the editor as infinity.
    const double savedZoom = tree.getProperty ("zoom", 0.0);
    const bool fits = std::isfinite (savedZoom) && std::abs (savedZoom) <= std::numeric_limits<float>::max();
    page.zoom = fits ? (float) savedZoom : 0.0f;

    // Only an absolute path can name a folder on this computer; anything else is stale.
    const auto folder = tree.getProperty ("folder").toString();
    if (folder.isNotEmpty() && folder != getSampleFolder() && juce::File::isAbsolutePath (folder)
        && juce::File (folder).isDirectory())
        loadFolder (folder);

    // The editor re-sends the library status on this, whether or not the folder changed.
    page.libraryGeneration.fetch_add (1);
}
