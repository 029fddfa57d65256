/*
 * Defines the host-visible parameters and moves their values between the page, MIDI, the host and
 * the voice engine. Page changes go to the host at once as gestures. MIDI and host-port writes set
 * the live atomic value on the audio thread, mark the snapshot dirty and queue a notification in a
 * lock-free FIFO that publishParameterChanges drains on the timer. takeParameterSnapshot turns the
 * live values into the voice engine's record, and offline renders skip the queue and resync later.
 */
#include "plugin/OrganProcessor.h"
#include "midi/Presets.h"
#include "sound/DrawbarTable.h"

juce::AudioProcessorValueTreeState::ParameterLayout OrganProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    // The order of these adds is the index order the constructor asserts. Drawbars 0..6 get a
    // Lower prefix, 7..17 Upper, later ones keep their label; each is an integer 0..8 whose
    // default is its character in defaultDrawbarLevels minus '0'.
    for (int r = 0; r < numDrawbars; ++r)
    {
        juce::String name = drawbarTable[r].label;
        if (r <= 6)
            name = "Lower " + name;
        else if (r <= 17)
            name = "Upper " + name;
        layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { idText (drawbarParameter (r)), 1 }, name,
                                                               0, 8, defaultDrawbarLevels[r] - '0'));
    }

    auto addFloat = [&layout] (ParameterId id, const char* name, float lo, float hi, float def)
    {
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { idText (id), 1 }, name,
                                                                 juce::NormalisableRange<float> (lo, hi), def));
    };
    addFloat (ParameterId::vol, "Master Vol", 0.0f, 1.0f, 0.8f);
    addFloat (ParameterId::rev, "Reverb", 0.0f, 1.0f, 0.2f);
    addFloat (ParameterId::chorus, "Chorus", 0.0f, 1.0f, 0.0f);
    addFloat (ParameterId::drive, "Tube Drive", 0.0f, 1.0f, 0.0f);
    addFloat (ParameterId::tone, "Tone", 0.0f, 1.0f, 0.75f);
    addFloat (ParameterId::deep, "Leslie Deep", 0.0f, 1.0f, 0.7f);
    addFloat (ParameterId::vibDelay, "Vibrato Delay", 0.0f, 3.0f, 0.8f);
    addFloat (ParameterId::vibRate, "Vibrato Rate", 4.0f, 8.0f, 6.0f);
    addFloat (ParameterId::vibDepth, "Vibrato Depth", 0.0f, 60.0f, 25.0f);
    addFloat (ParameterId::eqLow, "EQ Low", -12.0f, 12.0f, 0.0f);
    addFloat (ParameterId::eqMid, "EQ Mid", -12.0f, 12.0f, 0.0f);
    addFloat (ParameterId::eqHigh, "EQ High", -12.0f, 12.0f, 0.0f);
    addFloat (ParameterId::tune, "Tuning A3", 427.0f, 453.0f, 440.0f);
    addFloat (ParameterId::clickLevel, "Key Click Level", 0.0f, 1.0f, 0.45f);
    addFloat (ParameterId::release, "Release", 0.01f, 0.6f, 0.04f);
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { idText (ParameterId::vib), 1 }, "Vibrato", false));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { idText (ParameterId::click), 1 }, "Key Click", true));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { idText (ParameterId::rotary), 1 }, "Roruradir",
                                                              juce::StringArray { "Slow", "Stop", "Fast" }, 0));
    layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { idText (ParameterId::octave), 1 }, "Octave", -3, 3, 0));
    addFloat (ParameterId::lesSlow, "Leslie Slow Speed (rpm)", 12.0f, 120.0f, 36.0f);
    addFloat (ParameterId::lesFast, "Leslie Fast Speed (rpm)", 180.0f, 540.0f, 360.0f);
    return layout;
}

// The legal value nearest to plain, in normalised form: clamped to the range, and whole
// numbers for integer, switch and choice parameters (their ranges carry interval 1).
static float snappedNormalised (const juce::RangedAudioParameter& p, float plain)
{
    // For Octave (-3..3), plain 1.4 snaps to 1 and normalises to (1 + 3) / 6 ≈ 0.667; plain 5
    // clamps to 3 and gives 1. Float parameters carry no interval, so they are only clamped.
    const auto& range = p.getNormalisableRange();
    return range.convertTo0to1 (range.snapToLegalValue (juce::jlimit (range.start, range.end, plain)));
}

void OrganProcessor::setParameterFromPage (const juce::String& id, float value)
{
    auto* p = valueTreeState.getParameter (id);
    if (p == nullptr)
        return;
    // An unknown id is ignored, and a value already in effect after snapping sends nothing to the
    // host.
    const float n = snappedNormalised (*p, value);
    if (std::abs (p->getValue() - n) < 1.0e-6f)
        return;
    p->beginChangeGesture();
    p->setValueNotifyingHost (n);
    p->endChangeGesture();
}

void OrganProcessor::setParameterFromMidi (ParameterId id, float value)
{
    const auto& handle = parameters[(size_t) indexOf (id)];
    // The live atomic gets the snapped plain value directly, so the audio thread calls nothing on
    // the parameter object; the host hears at the next tick, from the queued value, snapped again
    // there.
    handle.value->store (handle.parameter->convertFrom0to1 (snappedNormalised (*handle.parameter, value)));
    snapshotDirty = true;
    queueHostWrite ({ PendingWrite::Kind::parameter, indexOf (id), value });
}

void OrganProcessor::setParameterFromHostPort (int index, float value)
{
    if (index < 0 || index >= numParameters)
        return;
    const auto& handle = parameters[(size_t) index];
    const float plain = handle.parameter->convertFrom0to1 (snappedNormalised (*handle.parameter, value));
    // A host port writing the value already in effect queues nothing. The cast relies on index
    // order matching ParameterId.
    if (plain == handle.value->load())
        return;
    setParameterFromMidi ((ParameterId) index, value);
}

void OrganProcessor::recallPresetFromMidi (int slot)
{
    if (slot < 0 || slot >= numPresets)
        return;
    recallPresetOnAudioThread (slot);
    queueHostWrite ({ PendingWrite::Kind::presetRecall, slot, 0.0f });
}

void OrganProcessor::queueHostWrite (const PendingWrite& write)
{
    // Offline renders run faster than the timer drains the queue; resync afterwards instead.
    if (isNonRealtime())
    {
        hostResyncPending = true;
        return;
    }
    // AbstractFifo hands out the one slot in either its first or second block; both sizes are zero
    // when the queue is full.
    const auto scope = parameterQueue.write (1);
    if (scope.blockSize1 > 0)
        parameterSlots[(size_t) scope.startIndex1] = write;
    else if (scope.blockSize2 > 0)
        parameterSlots[(size_t) scope.startIndex2] = write;
    // A full queue drops the newest write: the value is set, only its host notification is lost.
}

void OrganProcessor::recallPresetOnAudioThread (int slot)
{
    // Reads the audio thread's configuration copy. A preset shorter than numDrawbars is skipped;
    // each character minus '0' is clamped to 0..8, so '9' gives 8 and a character below '0' gives
    // 0.
    const auto& text = configHandover.audioObject().presets[(size_t) slot];
    if (text.length() < numDrawbars)
        return;
    for (int r = 0; r < numDrawbars; ++r)
        parameters[(size_t) indexOf (drawbarParameter (r))].value->store ((float) juce::jlimit (0, 8, (int) (text[r] - '0')));
    snapshotDirty = true;
}

void OrganProcessor::takeParameterSnapshot()
{
    EngineParams s;
    // Drawbars are rounded, octave truncated and vib and click read as on above 0.5, so the engine
    // gets whole levels and booleans.
    for (int r = 0; r < numDrawbars; ++r)
        s.level[r] = (int32_t) std::lround (valueOf (drawbarParameter (r)));

    s.release = valueOf (ParameterId::release);
    s.tune = valueOf (ParameterId::tune);
    s.vibDelay = valueOf (ParameterId::vibDelay);
    s.vibRate = valueOf (ParameterId::vibRate);
    s.vibDepth = valueOf (ParameterId::vibDepth);
    s.clickLevel = valueOf (ParameterId::clickLevel);
    s.octave = (int32_t) valueOf (ParameterId::octave);
    s.vib = valueOf (ParameterId::vib) > 0.5f;
    s.click = valueOf (ParameterId::click) > 0.5f;
    engine.setParameters (s);
    snapshotDirty = false;
}

void OrganProcessor::publishParameterChanges()
{
    // NaN marks a parameter with no write this tick; a later write to the same index overwrites an
    // earlier one, so only each parameter's last value is published.
    constexpr size_t count = numParameters;
    std::array<float, numParameters> values;
    values.fill (std::numeric_limits<float>::quiet_NaN());

    std::shared_ptr<UiConfig> config;
    {
        // The shared_ptr is copied under the spin lock and used after it, keeping that
        // configuration alive if pendingConfig is replaced meanwhile.
        const juce::SpinLock::ScopedLockType sl (configLock);
        config = pendingConfig;
    }

    const int ready = parameterQueue.getNumReady();
    {
        const auto scope = parameterQueue.read (ready);
        scope.forEach ([&] (int slot)
        {
            const auto& write = parameterSlots[(size_t) slot];
            switch (write.kind)
            {
                case PendingWrite::Kind::parameter:
                    values[(size_t) write.index] = write.value;
                    break;

                case PendingWrite::Kind::presetRecall:
                {
                    // The message thread's copy of the presets: the host hears of the same
                    // levels the audio thread recalled unless the page changed the slot since.
                    const auto& text = config->presets[(size_t) write.index];
                    if (text.length() < numDrawbars)
                        break;
                    for (int r = 0; r < numDrawbars; ++r)
                        values[(size_t) indexOf (drawbarParameter (r))] = (float) juce::jlimit (0, 8, (int) (text[r] - '0'));
                    break;
                }
            }
        });
    }

    // The resync waits until the processor is realtime again, then fills every parameter without a
    // queued write from its live value, so the host catches up on everything set offline.
    if (! isNonRealtime() && hostResyncPending.exchange (false))
        for (size_t k = 0; k < count; ++k)
            if (std::isnan (values[k]))
                values[k] = parameters[k].value->load();

    // Values are sent without a gesture, and only when they differ from the host's by more than
    // 1e-6.
    for (size_t k = 0; k < count; ++k)
    {
        if (std::isnan (values[k]))
            continue;
        auto* p = parameters[k].parameter;
        const float n = snappedNormalised (*p, values[k]);
        if (std::abs (p->getValue() - n) > 1.0e-6f)
            p->setValueNotifyingHost (n);
    }
}
