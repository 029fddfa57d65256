#include "plugin/OrganProcessor.h"
#include "midi/Presets.h"
#include "sound/DrawbarTable.h"
#include <cmath>
#include <optional>

namespace
{
// Bytes a channel message needs, status included; 0 for status bytes that carry no channel.
int channelMessageLength (uint8_t status)
{
    switch (status & 0xF0)
    {
        case 0x80: case 0x90: case 0xA0: case 0xB0: case 0xE0: return 3;
        case 0xC0: case 0xD0: return 2;
        default: return 0;
    }
}

bool isOnSwitchedOffChannel (uint8_t status, const UiConfig& cfg)
{
    return channelMessageLength (status) > 0 && (cfg.chOn & (1u << (status & 0x0F))) == 0;
}

// The manual a key plays, true for the lower one; nothing when the message's channel
// (1..16) plays neither. The page's keyboard splits only in split mode and ignores channels.
std::optional<bool> lowerManualFor (int key, int channel, bool fromKeyboard, const UiConfig& cfg)
{
    if (fromKeyboard)
        return cfg.mode == 0 && key < cfg.split;
    if (cfg.mode == 1)
    {
        if (channel == cfg.lowerCh)
            return true;
        if (cfg.upperCh != 0 && channel != cfg.upperCh)
            return std::nullopt;
        return false;
    }
    if (cfg.upperCh > 0 && channel != cfg.upperCh)
        return std::nullopt;
    return key < cfg.split;
}

// Two data bytes of seven bits each onto +-2 semitones; a stray top bit is not part of the bend.
float pitchBendSemitones (int lsb, int msb)
{
    const int bend = ((msb & 0x7F) << 7) | (lsb & 0x7F);
    return (float) (bend - 8192) / 8192.0f * 2.0f;
}

// A knob of the fixed map: 0..127 across its span, on its steps when it has them.
float knobValue (const DawControl& row, int v)
{
    double x = row.min + (double) (row.max - row.min) * v / 127.0;
    if (row.step > 0.0f)
        x = std::round (x / row.step) * row.step;
    return (float) juce::jlimit ((double) row.min, (double) row.max, x);
}

// Whether a whole SysEx message is the learned pattern, apart from its value byte.
bool matchesSysExPattern (const SysExMapping& m, const uint8_t* data, int size)
{
    if ((int) m.pat.size() != size || m.idx < 1 || m.idx >= size)
        return false;
    for (int k = 0; k < size; ++k)
        if (k != m.idx && data[k] != m.pat[(size_t) k])
            return false;
    return true;
}
} // namespace

void OrganProcessor::handleMidiMessage (const juce::MidiMessage& message, bool fromKeyboard, const UiConfig& cfg)
{
    handleMidiBytes (message.getRawData(), message.getRawDataSize(), fromKeyboard, cfg);
}

void OrganProcessor::handleMidiBytes (const uint8_t* data, int size, bool fromKeyboard, const UiConfig& cfg)
{
    if (data == nullptr || size < 1)
        return;

    const uint8_t status = data[0];
    if (status == 0xF0)
    {
        handleSysEx (data, size, cfg);
        return;
    }

    if (! fromKeyboard)
    {
        if (isOnSwitchedOffChannel (status, cfg))
            return; // leaves no trace, not even on the activity light
        page.midiActivity.fetch_add (1);
    }

    // A channel message cut short carries no key or value to act on.
    const int needed = channelMessageLength (status);
    if (needed == 0 || size < needed)
        return;

    const int c = status & 0x0F;
    const int d1 = data[1];
    const int d2 = needed > 2 ? data[2] : 0;
    switch (status & 0xF0)
    {
        // A note-on with velocity 0 is a note-off.
        case 0x80: handleNote (c + 1, d1, false, fromKeyboard, cfg); return;
        case 0x90: handleNote (c + 1, d1, d2 != 0, fromKeyboard, cfg); return;
        case 0xE0: handlePitchBend (d1, d2); return;
        case 0xC0: handleProgramChange (d1); return;
        case 0xB0: handleController (c, d1, d2, cfg); return;
        default: return; // aftertouch: counted above, nothing else
    }
}

void OrganProcessor::handleSysEx (const uint8_t* data, int size, const UiConfig& cfg)
{
    page.midiActivity.fetch_add (1);
    if (page.learnActive.load())
        midiState.learned.push (data, size); // too long or full: dropped, and not acted on either
    else
        applySysExMappings (data, size, cfg);
}

void OrganProcessor::handleNote (int channel, int key, bool isOn, bool fromKeyboard, const UiConfig& cfg)
{
    const auto lower = lowerManualFor (key, channel, fromKeyboard, cfg);
    if (! lower.has_value())
        return;

    if (isOn)
    {
        engine.noteOn (*lower, key);
        if (dispatchProbe != nullptr)
            dispatchProbe->noteOn (*lower, key);
        return;
    }
    engine.noteOff (*lower, juce::jmin (key, 127));
    if (dispatchProbe != nullptr)
        dispatchProbe->noteOff (*lower, juce::jmin (key, 127));
}

void OrganProcessor::handlePitchBend (int lsb, int msb)
{
    const float semitones = pitchBendSemitones (lsb, msb);
    engine.setPitchBend (semitones);
    if (dispatchProbe != nullptr)
        dispatchProbe->pitchBend (semitones);
}

void OrganProcessor::handleProgramChange (int program)
{
    if (program < numPresets)
        recallPresetFromMidi (program);
}

void OrganProcessor::handleController (int c, int cc, int v, const UiConfig& cfg)
{
    if (page.learnActive.load())
    {
        // While the page learns, a controller only travels to the page.
        const uint8_t bytes[3] { (uint8_t) (0xB0 | (c & 0x0F)), (uint8_t) cc, (uint8_t) v };
        midiState.learned.push (bytes, 3);
        return;
    }

    if (cc >= numControllers)
        return;
    // A controller learned onto a drawbar wins over its meaning in the fixed map.
    if (handleLearnedController (cc, v, cfg))
        return;
    if (cfg.dawCC && handleDawControl (cc, v))
        return;
    handleFixedController (cc, v);
}

bool OrganProcessor::handleLearnedController (int cc, int v, const UiConfig& cfg)
{
    const int learned = cfg.ccMap[(size_t) cc];
    if (learned < 0 || learned >= numDrawbars)
        return false;
    setParameterFromMidi (drawbarParameter (learned), drawbarLevelFromController (juce::jmin (v, 127)));
    return true;
}

void OrganProcessor::handleFixedController (int cc, int v)
{
    switch (cc)
    {
        case 1:
        case 2:
            toggleRotorOnPush (cc, v);
            break;

        case 7:
            setParameterFromMidi (ParameterId::vol, (float) v / 127.0f);
            break;

        case 11:
            midiState.expression.store (juce::jmin (1.0f, (float) v / 127.0f));
            break;

        case 64:
            engine.setSustain (v >= 64);
            if (dispatchProbe != nullptr)
                dispatchProbe->sustain (v >= 64);
            break;

        case 120:
            engine.allNotesOff (true);
            if (dispatchProbe != nullptr)
                dispatchProbe->allNotesOff (true);
            break;

        case 123:
            engine.allNotesOff (false);
            if (dispatchProbe != nullptr)
                dispatchProbe->allNotesOff (false);
            break;

        default:
            break;
    }
}

void OrganProcessor::toggleRotorOnPush (int cc, int v)
{
    // One switch per push: the controller must fall below 32 before the next push counts.
    auto& latch = midiState.modLatch[cc];
    if (v < 32)
    {
        latch = 0;
        return;
    }
    if (v < 64 || latch != 0)
        return;
    latch = 1;
    const bool isFast = currentRotary() == RotorSpeed::fast;
    setParameterFromMidi (ParameterId::rotary, choiceOf (isFast ? RotorSpeed::slow : RotorSpeed::fast));
}

bool OrganProcessor::handleDawControl (int cc, int v)
{
    if (cc < 0 || cc >= numControllers)
        return false;
    const auto& row = midiState.controlMap[(size_t) cc];
    if (row.kind == ControlKind::none)
        return false;

    auto& latch = midiState.dawLatch[cc];
    const bool on = v >= 64;
    const bool rising = on && latch == 0;
    latch = on ? 1 : 0;

    switch (row.kind)
    {
        case ControlKind::drawbar:
            setParameterFromMidi (drawbarParameter (row.index), drawbarLevelFromController (juce::jlimit (0, 127, v)));
            break;

        case ControlKind::knob:
            setParameterFromMidi (row.parameter, knobValue (row, v));
            break;

        case ControlKind::toggle:
            setParameterFromMidi (row.parameter, on ? 1.0f : 0.0f);
            break;

        case ControlKind::rotorSelector:
            setParameterFromMidi (row.parameter, choiceOf (v < 43 ? RotorSpeed::slow : v < 85 ? RotorSpeed::stop : RotorSpeed::fast));
            break;

        case ControlKind::rotorRunStop:
            runOrStopRotor (row.parameter, on);
            break;

        case ControlKind::preset:
            if (rising)
                recallPresetFromMidi (row.index);
            break;

        case ControlKind::none:
            break;
    }
    return true;
}

void OrganProcessor::runOrStopRotor (ParameterId rotary, bool held)
{
    // Releasing stops the rotor; pressing restarts a stopped rotor at Slow and leaves a
    // running one at its speed.
    const auto r = currentRotary();
    if (held && r == RotorSpeed::stop)
        setParameterFromMidi (rotary, choiceOf (RotorSpeed::slow));
    else if (! held && r != RotorSpeed::stop)
        setParameterFromMidi (rotary, choiceOf (RotorSpeed::stop));
}

RotorSpeed OrganProcessor::currentRotary() const
{
    return rotorSpeedFromChoice (std::lround (valueOf (ParameterId::rotary)));
}

void OrganProcessor::applySysExMappings (const uint8_t* data, int size, const UiConfig& cfg)
{
    // The scale flag learned here belongs to the audio thread's own copy of the
    // configuration; any other record is only read.
    UiConfig* own = &cfg == &configHandover.audioObject() ? &configHandover.audioObject() : nullptr;

    for (size_t n = 0; n < cfg.sysMap.size(); ++n)
    {
        const auto& m = cfg.sysMap[n];
        if (! matchesSysExPattern (m, data, size))
            continue;

        const int value = data[m.idx];
        // A value above 8 shows the device sends 0..127: scale it so from now on, until
        // the page hands over a new configuration.
        bool big = m.big;
        if (value > 8)
        {
            big = true;
            if (own != nullptr)
                own->sysMap[n].big = true;
        }
        const float level = big ? drawbarLevelFromController (juce::jmin (value, 127)) : (float) juce::jmin (value, 8);
        setParameterFromMidi (drawbarParameter (m.i), level);
    }
}

bool OrganProcessor::takeLearnMessage (juce::MemoryBlock& out)
{
    return midiState.learned.take (out);
}

void OrganProcessor::addPresetAnnouncement (juce::MidiBuffer& midi, int preset, int numSamples, const UiConfig& cfg)
{
    if (preset < 0 || preset >= numPresets || numSamples <= 0)
        return;
    const int channel = juce::jlimit (1, 16, cfg.upperCh >= 1 ? cfg.upperCh : 1);
    const uint8_t status = (uint8_t) (0xB0 | (channel - 1));
    const uint8_t cc = (uint8_t) presetController (preset);
    const uint8_t press[3] { status, cc, 127 };
    const uint8_t release[3] { status, cc, 0 };
    midi.addEvent (press, 3, 0);
    midi.addEvent (release, 3, juce::jmin (numSamples - 1, 32));
}
