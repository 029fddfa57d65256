#include "plugin/OrganProcessor.h"
#include "midi/Presets.h"
#include <cmath>
#include <cstring>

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
        page.midiActivity.fetch_add (1);
        if (page.learnActive.load())
            queueLearnMessage (data, size);
        else
            applySysExMappings (data, size, cfg);
        return;
    }

    const int needed = channelMessageLength (status);
    const int c = status & 0x0F;
    if (! fromKeyboard)
    {
        if (needed > 0 && (cfg.chOn & (1u << c)) == 0)
            return; // a channel switched off leaves no trace, not even on the activity light
        page.midiActivity.fetch_add (1);
    }

    // A channel message cut short carries no key or value to act on.
    if (needed == 0 || size < needed)
        return;

    const int ch = c + 1;
    const int d1 = data[1];
    const int d2 = needed > 2 ? data[2] : 0;

    switch (status & 0xF0)
    {
        case 0x80:
        case 0x90:
        {
            const int key = d1;
            bool lower = false;
            if (fromKeyboard)
            {
                lower = cfg.mode == 0 && key < cfg.split;
            }
            else if (cfg.mode == 1)
            {
                if (ch == cfg.lowerCh)
                    lower = true;
                else if (cfg.upperCh != 0 && ch != cfg.upperCh)
                    return;
            }
            else
            {
                if (cfg.upperCh > 0 && ch != cfg.upperCh)
                    return;
                lower = key < cfg.split;
            }

            if ((status & 0xF0) == 0x90 && d2 != 0)
            {
                engine.noteOn (lower, key);
                if (dispatchProbe != nullptr)
                    dispatchProbe->noteOn (lower, key);
                return;
            }
            // Note-off, or a note-on with velocity 0, which means the same.
            engine.noteOff (lower, juce::jmin (key, 127));
            if (dispatchProbe != nullptr)
                dispatchProbe->noteOff (lower, juce::jmin (key, 127));
            return;
        }

        case 0xE0:
        {
            // Two data bytes of seven bits each; a stray top bit is not part of the bend.
            const int bend = ((d2 & 0x7F) << 7) | (d1 & 0x7F);
            const float semitones = (float) (bend - 8192) / 8192.0f * 2.0f;
            engine.setPitchBend (semitones);
            if (dispatchProbe != nullptr)
                dispatchProbe->pitchBend (semitones);
            return;
        }

        case 0xC0:
            if (d1 < numPresets)
                recallPresetFromMidi (d1);
            return;

        case 0xB0:
            handleController (c, d1, d2, cfg);
            return;

        default:
            return; // aftertouch: counted above, nothing else
    }
}

void OrganProcessor::handleController (int c, int cc, int v, const UiConfig& cfg)
{
    if (page.learnActive.load())
    {
        // While the page learns, a controller only travels to the page.
        const uint8_t bytes[3] { (uint8_t) (0xB0 | (c & 0x0F)), (uint8_t) cc, (uint8_t) v };
        queueLearnMessage (bytes, 3);
        return;
    }

    if (cc >= numControllers)
        return;

    const int learned = cfg.ccMap[(size_t) cc];
    if (learned >= 0 && learned < 22)
    {
        setParameterFromMidi (drawbarParameter (learned), drawbarLevelFromController (juce::jmin (v, 127)));
        return;
    }

    if (cfg.dawCC && handleDawControl (cc, v))
        return;

    switch (cc)
    {
        case 1:
        case 2:
            if (v >= 64)
            {
                // Push-to-toggle: one switch per push; the controller must fall below 32
                // before the next push counts.
                if (modLatch[cc] != 0)
                    break;
                modLatch[cc] = 1;
                const bool isFast = currentRotary() == RotorSpeed::fast;
                setParameterFromMidi (ParameterId::rotary, choiceOf (isFast ? RotorSpeed::slow : RotorSpeed::fast));
            }
            else if (v < 32)
            {
                modLatch[cc] = 0;
            }
            break;

        case 7:
            setParameterFromMidi (ParameterId::vol, (float) v / 127.0f);
            break;

        case 11:
            expression.store (juce::jmin (1.0f, (float) v / 127.0f));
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

bool OrganProcessor::handleDawControl (int cc, int v)
{
    if (cc < 0 || cc >= numControllers)
        return false;
    const auto& row = controlMap[(size_t) cc];
    if (row.kind == ControlKind::none)
        return false;

    const bool on = v >= 64;
    const bool rising = on && dawLatch[cc] == 0;
    dawLatch[cc] = on ? 1 : 0;

    switch (row.kind)
    {
        case ControlKind::drawbar:
            setParameterFromMidi (drawbarParameter (row.index), drawbarLevelFromController (juce::jlimit (0, 127, v)));
            break;

        case ControlKind::knob:
        {
            double x = row.min + (double) (row.max - row.min) * v / 127.0;
            if (row.step > 0.0f)
                x = std::round (x / row.step) * row.step;
            setParameterFromMidi (row.parameter, (float) juce::jlimit ((double) row.min, (double) row.max, x));
            break;
        }

        case ControlKind::toggle:
            setParameterFromMidi (row.parameter, on ? 1.0f : 0.0f);
            break;

        case ControlKind::rotorSelector:
            setParameterFromMidi (row.parameter, choiceOf (v < 43 ? RotorSpeed::slow : v < 85 ? RotorSpeed::stop : RotorSpeed::fast));
            break;

        case ControlKind::rotorRunStop:
        {
            // Run/stop: releasing stops the rotor, pressing restarts a stopped rotor at Slow
            // and leaves a running one at its speed.
            const auto r = currentRotary();
            if (on && r == RotorSpeed::stop)
                setParameterFromMidi (row.parameter, choiceOf (RotorSpeed::slow));
            else if (! on && r != RotorSpeed::stop)
                setParameterFromMidi (row.parameter, choiceOf (RotorSpeed::stop));
            break;
        }

        case ControlKind::preset:
            if (rising)
                recallPresetFromMidi (row.index);
            break;

        case ControlKind::none:
            break;
    }
    return true;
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
        if ((int) m.pat.size() != size || m.idx < 1 || m.idx >= size)
            continue;
        bool matches = true;
        for (int k = 0; k < size && matches; ++k)
            matches = k == m.idx || data[k] == m.pat[(size_t) k];
        if (! matches)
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

void OrganProcessor::queueLearnMessage (const uint8_t* data, int size)
{
    if (size <= 0 || size > maxLearnMessageBytes)
        return; // too long to learn: dropped, and not acted on either
    const auto scope = learnQueue.write (1);
    const int slot = scope.blockSize1 > 0 ? scope.startIndex1 : scope.blockSize2 > 0 ? scope.startIndex2 : -1;
    if (slot < 0)
        return; // full: the message is dropped and not acted on either
    auto& message = learnSlots[(size_t) slot];
    std::memcpy (message.bytes.data(), data, (size_t) size);
    message.size = size;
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
