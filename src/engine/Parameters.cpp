/*
 * Builds the processor's parameter layout and moves parameter values between the page, MIDI, the
 * audio thread and the host. Page edits go to the host directly as gestures. MIDI values and
 * preset recalls are written straight into the raw atomics and set snapshotDirty, so
 * takeParameterSnapshot rebuilds the engine's EngineParams. They are also queued in
 * parameterQueue, which publishParameterChanges drains to tell the host. Offline renders skip the
 * queue and set hostResyncPending instead.
 */
#include "engine/OrganProcessor.h"
#include "sound/DrawbarTable.h"

juce::AudioProcessorValueTreeState::ParameterLayout OrganProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (int r = 0; r < numDrawbars; ++r)
    {
        juce::String name = drawbarTable[r].label;
        // Rows 0..6 are named Lower and 7..17 Upper; the rest keep the bare label. The default is
        // a digit character minus '0', so '8' gives level 8.
        if (r <= 6)
            name = "Lower " + name;
        else if (r <= 17)
            name = "Upper " + name;
        layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "db" + juce::String (r), 1 }, name,
                                                               0, 8, defaultDrawbarLevels[r] - '0'));
    }

    auto addFloat = [&layout] (const char* id, const char* name, float lo, float hi, float def)
    {
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, name,
                                                                 juce::NormalisableRange<float> (lo, hi), def));
    };
    // After the drawbars, these adds follow ParameterId's enum order, which hosts and saved
    // sessions rely on.
    addFloat ("vol", "Master Vol", 0.0f, 1.0f, 0.8f);
    addFloat ("rev", "Reverb", 0.0f, 1.0f, 0.2f);
    addFloat ("chorus", "Chorus", 0.0f, 1.0f, 0.0f);
    addFloat ("drive", "Tube Drive", 0.0f, 1.0f, 0.0f);
    addFloat ("tone", "Tone", 0.0f, 1.0f, 0.75f);
    addFloat ("deep", "Leslie Deep", 0.0f, 1.0f, 0.7f);
    addFloat ("vibDelay", "Vibrato Delay", 0.0f, 3.0f, 0.8f);
    addFloat ("vibRate", "Vibrato Rate", 4.0f, 8.0f, 6.0f);
    addFloat ("vibDepth", "Vibrato Depth", 0.0f, 60.0f, 25.0f);
    addFloat ("eqLow", "EQ Low", -12.0f, 12.0f, 0.0f);
    addFloat ("eqMid", "EQ Mid", -12.0f, 12.0f, 0.0f);
    addFloat ("eqHigh", "EQ High", -12.0f, 12.0f, 0.0f);
    addFloat ("tune", "Tuning A3", 427.0f, 453.0f, 440.0f);
    addFloat ("clickLevel", "Key Click Level", 0.0f, 1.0f, 0.45f);
    addFloat ("release", "Release", 0.01f, 0.6f, 0.04f);
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "vib", 1 }, "Vibrato", false));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "click", 1 }, "Key Click", true));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "rotary", 1 }, "Roruradir",
                                                              juce::StringArray { "Slow", "Stop", "Fast" }, 0));
    layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "octave", 1 }, "Octave", -3, 3, 0));
    addFloat ("lesSlow", "Leslie Slow Speed (rpm)", 12.0f, 120.0f, 36.0f);
    addFloat ("lesFast", "Leslie Fast Speed (rpm)", 180.0f, 540.0f, 360.0f);
    return layout;
}

// The legal value nearest to plain, in normalised form: clamped to the range, and whole
// numbers for integer, switch and choice parameters (their ranges carry interval 1).
static float snappedNormalised (const juce::RangedAudioParameter& p, float plain)
{
    // For octave (-3..3), plain 2.6 stays in range, snaps to 3 and normalises to (3 + 3) / 6 =
    // 1.0. Plain 9 is clamped to 3 first.
    const auto& range = p.getNormalisableRange();
    return range.convertTo0to1 (range.snapToLegalValue (juce::jlimit (range.start, range.end, plain)));
}

void OrganProcessor::setParameterFromPage (const juce::String& id, float value)
{
    auto* p = valueTreeState.getParameter (id);
    // Ids the layout doesn't know are ignored.
    if (p == nullptr)
        return;
    const float n = snappedNormalised (*p, value);
    // An unchanged value starts no gesture, so repeated page messages don't reach the host.
    if (std::abs (p->getValue() - n) < 1.0e-6f)
        return;
    // The gesture brackets the single change so the host takes it as one edit.
    p->beginChangeGesture();
    p->setValueNotifyingHost (n);
    p->endChangeGesture();
}

void OrganProcessor::setParameterFromMidi (int index, float value)
{
    // Indices 0..size-1 are parameters; -10..-19 recall preset slots 0..9 (-10 gives slot 0, -19
    // gives slot 9).
    if (index >= 0 && index < (int) allParameters.size())
    {
        auto* p = allParameters[(size_t) index];
        // Without a raw atomic nothing is stored, but the value is still queued for the host.
        if (auto* raw = rawValues[(size_t) index])
        {
            // The stored value is plain and snapped, so 4.4 sent for a drawbar becomes 4.
            raw->store (p->convertFrom0to1 (snappedNormalised (*p, value)));
            snapshotDirty = true;
        }
    }
    else if (index >= -19 && index <= -10)
    {
        recallPresetOnAudioThread (-10 - index);
    }

    // Offline renders run faster than the timer drains the queue; resync afterwards instead.
    if (isNonRealtime())
    {
        // publishParameterChanges later fills every value that has no queued entry from rawValues,
        // once rendering is realtime again.
        hostResyncPending = true;
        return;
    }
    // Each entry keeps the original index and value, so preset recalls are queued too and expanded
    // on the reading side.
    const auto scope = parameterQueue.write (1);
    if (scope.blockSize1 > 0)
        parameterSlots[(size_t) scope.startIndex1] = { index, value };
    else if (scope.blockSize2 > 0)
        parameterSlots[(size_t) scope.startIndex2] = { index, value };
    // A full queue drops the newest write: the value is set, only its host notification is lost.
}

void OrganProcessor::recallPresetOnAudioThread (int slot)
{
    const auto& text = configHandover.audioObject().presets[(size_t) slot];
    // Each of the first numDrawbars characters is one drawbar's level digit. A shorter text leaves
    // every drawbar as it is.
    if (text.length() < numDrawbars)
        return;
    // The digit is clamped, so '9' gives 8.
    for (int r = 0; r < numDrawbars; ++r)
        drawbarValues[(size_t) r]->store ((float) juce::jlimit (0, 8, (int) (text[r] - '0')));
    snapshotDirty = true;
}

void OrganProcessor::setParameterByName (const juce::String& id, float value)
{
    for (size_t i = 0; i < allParameters.size(); ++i)
        if (allParameters[i]->getParameterID() == id)
        {
            setParameterFromMidi ((int) i, value);
            return;
        }
}

void OrganProcessor::takeParameterSnapshot()
{
    EngineParams s;
    // Drawbar levels are kept as floats and rounded here to whole steps.
    for (int r = 0; r < numDrawbars; ++r)
        s.level[r] = (int32_t) std::lround (drawbarValues[(size_t) r]->load());

    auto raw = [this] (const char* id) { return valueTreeState.getRawParameterValue (id)->load(); };
    s.release = raw ("release");
    s.tune = raw ("tune");
    s.vibDelay = raw ("vibDelay");
    s.vibRate = raw ("vibRate");
    s.vibDepth = raw ("vibDepth");
    s.clickLevel = raw ("clickLevel");
    s.octave = (int32_t) raw ("octave");
    // Switches are stored as 0 or 1; anything above 0.5 counts as on.
    s.vib = raw ("vib") > 0.5f;
    s.click = raw ("click") > 0.5f;
    engine.setParameters (s);
    // Cleared only after the engine has the new set, so a later change marks it dirty again.
    snapshotDirty = false;
}

void OrganProcessor::publishParameterChanges()
{
    const size_t count = allParameters.size();
    // NaN marks a parameter with no news; any other value must reach the host.
    std::vector<float> values (count, std::numeric_limits<float>::quiet_NaN());

    std::shared_ptr<UiConfig> config;
    {
        const juce::SpinLock::ScopedLockType sl (configLock);
        // The pointer is copied under the lock so the preset texts stay alive while the queue is
        // read without it.
        config = pendingConfig;
    }

    const int ready = parameterQueue.getNumReady();
    {
        // Everything queued is read in order. A later entry for the same index overwrites an
        // earlier one, so only the last value is published.
        const auto scope = parameterQueue.read (ready);
        auto take = [&] (int start, int size)
        {
            for (int i = start; i < start + size; ++i)
            {
                const auto item = parameterSlots[(size_t) i];
                if (item.index >= 0 && item.index < (int) count)
                {
                    values[(size_t) item.index] = item.value;
                }
                else if (item.index >= -19 && item.index <= -10)
                {
                    const auto& text = config->presets[(size_t) (-10 - item.index)];
                    if (text.length() < numDrawbars)
                        continue;
                    // A recalled preset becomes one value per drawbar parameter, found by its "db"
                    // id.
                    for (int r = 0; r < numDrawbars; ++r)
                        for (size_t k = 0; k < count; ++k)
                            if (allParameters[k]->getParameterID() == "db" + juce::String (r))
                            {
                                values[k] = (float) juce::jlimit (0, 8, (int) (text[r] - '0'));
                                break;
                            }
                }
            }
        };
        take (scope.startIndex1, scope.blockSize1);
        take (scope.startIndex2, scope.blockSize2);
    }

    // The flag is cleared only once rendering is realtime again. Then every parameter without a
    // queued value is filled from its raw atomic, so changes made during an offline render reach
    // the host.
    if (! isNonRealtime() && hostResyncPending.exchange (false))
        for (size_t k = 0; k < count; ++k)
            if (std::isnan (values[k]))
                values[k] = rawValues[k]->load();

    for (size_t k = 0; k < count; ++k)
    {
        if (std::isnan (values[k]))
            continue;
        auto* p = allParameters[k];
        const float n = snappedNormalised (*p, values[k]);
        // Only values that differ from the host's current value are sent, again after snapping.
        if (std::abs (p->getValue() - n) > 1.0e-6f)
            p->setValueNotifyingHost (n);
    }
}
