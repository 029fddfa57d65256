/*
 * Runs the organ's per-block audio path and its message-thread housekeeping. The constructor binds
 * the parameter handles, seeds the message thread's configuration and starts loading the default
 * folder. Each processBlock takes the newest library and configuration, handles page keyboard and
 * host MIDI between sample-accurate renders, and passes fixed-size pieces through the effects. The
 * timer publishes the audio thread's queued parameter writes, polls the library hand-over and
 * frees retired configurations.
 */
#include "plugin/OrganProcessor.h"
#include "library/LibraryPaths.h"
#include "midi/Presets.h"
#include "sound/DrawbarTable.h"

namespace
{
// Set as the constructor's last step and cleared only by forgetConstructedOnThisThread.
thread_local OrganProcessor* constructedLast = nullptr;
}

OrganProcessor* OrganProcessor::constructedOnThisThread() { return constructedLast; }
void OrganProcessor::forgetConstructedOnThisThread() { constructedLast = nullptr; }

OrganProcessor::OrganProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState (*this, nullptr, "MaltreyVodivuOrgan", createParameterLayout())
{
    // The layout must list parameters in parameterIdTexts order: the assertion checks that the
    // i-th id names the processor's i-th parameter, so index i means the same in parameters,
    // allParameters and getParameters().
    for (int i = 0; i < numParameters; ++i)
    {
        const juce::String id (parameterIdTexts[(size_t) i]);
        auto& handle = parameters[(size_t) i];
        handle.parameter = valueTreeState.getParameter (id);
        handle.value = valueTreeState.getRawParameterValue (id);
        jassert (handle.parameter != nullptr && getParameters()[i] == handle.parameter);
        allParameters.push_back (handle.parameter);
    }

    // A copy of the audio thread's first configuration, which holds the default presets, so both
    // threads start from equal records.
    pendingConfig = std::make_shared<UiConfig> (configHandover.audioObject());

    setSampleFolder (defaultSampleFolder());
    library.setLoadedFolder (getSampleFolder());
    library.cache->requestLoad (getSampleFolder());

    startTimer (tickIntervalMs());
    constructedLast = this;
}

std::unique_ptr<UiConfig> OrganProcessor::makeDefaultConfig()
{
    auto initial = std::make_unique<UiConfig>();
    initial->presets = defaultPresetStrings();
    return initial;
}

OrganProcessor::~OrganProcessor()
{
    stopTimer();
}

bool OrganProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

void OrganProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // The recordings are converted to the session's rate once, on the loader thread; until
    // that is done the voices play them as they are, at the right pitch.
    if (library.preparedRate.exchange (sampleRate) != sampleRate)
        library.cache->requestLoad (getSampleFolder(), sampleRate);
    engine.prepare (sampleRate);
    // The effects get at least 32 samples and the buses at least one, even if the host reports a
    // zero block size; the buses' length becomes the piece size processBlock renders in.
    effects.prepare (sampleRate, juce::jmax (maximumExpectedSamplesPerBlock, 32));
    const int n = juce::jmax (1, maximumExpectedSamplesPerBlock);
    organBus.setSize (1, n, false, false, false);
    percussionBus.setSize (1, n, false, false, false);
    // Reserves room so that draining the page keyboard in processBlock does not allocate.
    keyboardBuffer.ensureSize (4096);
}

void OrganProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    // Every output sample is written by the organ, so the host's contents are cleared first; a
    // buffer with fewer than two channels stays silent.
    if (! buffer.hasBeenCleared())
        buffer.clear();
    if (buffer.getNumChannels() < 2)
        return;

    handOverLibraryOnAudioThread();
    if (! midi.isEmpty() && isNonRealtime())
        offlineMidiSeen.store (true, std::memory_order_relaxed);
    const UiConfig& cfg = handOverConfigOnAudioThread();

    // The snapshot first: keys held before the library arrived start with this block's
    // drawbars, percussion and click.
    takeParameterSnapshot();
    engine.setLibrary (library.handover.audioPointer().get());

    // exchange consumes the request, so one panic stops the notes and releases sustain once,
    // before this block's messages.
    if (page.panicRequest.exchange (false))
    {
        engine.allNotesOff (true);
        engine.setSustain (false);
    }

    // Page keyboard events are handled at the block's start, ahead of host MIDI, whatever their
    // timestamps.
    keyboardBuffer.clear();
    keyboardQueue.drainInto (keyboardBuffer);
    for (const auto metadata : keyboardBuffer)
        handleMidiBytes (metadata.data, metadata.numBytes, true, cfg);

    // A keyboard message may have changed parameters; the voices get them before the first sample.
    if (snapshotDirty)
        takeParameterSnapshot();

    // A host may send a block longer than it promised: the voices and effects then run in
    // pieces of the prepared size, each piece through the effects as soon as it is full, so
    // nothing is resized on the audio thread.
    const int capacity = organBus.getNumSamples();
    if (capacity == 0)
        return; // not prepared: silence
    float* organ = organBus.getWritePointer (0);
    float* percussion = percussionBus.getWritePointer (0);
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);
    organBus.clear (0, 0, juce::jmin (n, capacity));
    percussionBus.clear (0, 0, juce::jmin (n, capacity));

    // done counts samples rendered in this block; pieceStart is where the piece now in the buses
    // began, so bus offset i is output sample pieceStart + i.
    int done = 0, pieceStart = 0;
    auto finishPiece = [&]
    {
        effects.process (organ, percussion, left + pieceStart, right + pieceStart, done - pieceStart, currentEffectControls());
        pieceStart = done;
        organBus.clear (0, 0, juce::jmin (n - done, capacity));
        percussionBus.clear (0, 0, juce::jmin (n - done, capacity));
    };
    // With capacity 512, n 1200 and an event at 700: 512 samples fill a piece, which goes through
    // the effects; 188 more reach 700; after the event 324 fill the second piece at 1024, and 176
    // remain for the last finishPiece. The done < n test leaves a piece ending exactly at n to
    // that last call, so no empty piece is processed.
    auto renderUpTo = [&] (int end)
    {
        while (end > done)
        {
            const int count = juce::jmin (end, pieceStart + capacity) - done;
            engine.render (organ + (done - pieceStart), percussion + (done - pieceStart), count);
            ++renderCallCount;
            done += count;
            if (done - pieceStart == capacity && done < n)
                finishPiece();
        }
    };

    for (const auto metadata : midi)
    {
        // Positions are clamped to 0..n; rendering up to the position first makes the message act
        // at its own sample.
        renderUpTo (juce::jlimit (0, n, metadata.samplePosition));
        handleMidiBytes (metadata.data, metadata.numBytes, false, cfg);
        if (snapshotDirty)
            takeParameterSnapshot();
    }
    renderUpTo (n);
    finishPiece();

    publishSoundingKeys();

    // Incoming host MIDI is never passed through; the output carries only preset announcements.
    midi.clear();
    const int preset = page.pendingPresetOut.exchange (-1);
    // Only slots 0..9 are announced, and only in a block with a sample to place the announcement
    // at.
    if (preset >= 0 && preset <= 9 && n > 0)
        addPresetAnnouncement (midi, preset, n, cfg);

   #if JUCE_DEBUG
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            jassert (std::isfinite (buffer.getSample (ch, i)));
   #endif
}

EffectControls OrganProcessor::currentEffectControls() const
{
    EffectControls controls;
    controls.tone = valueOf (ParameterId::tone);
    controls.drive = valueOf (ParameterId::drive);
    controls.chorus = valueOf (ParameterId::chorus);
    controls.deep = valueOf (ParameterId::deep);
    controls.vol = valueOf (ParameterId::vol);
    controls.rev = valueOf (ParameterId::rev);
    controls.expression = midiState.expression.load();
    controls.eqLow = valueOf (ParameterId::eqLow);
    controls.eqMid = valueOf (ParameterId::eqMid);
    controls.eqHigh = valueOf (ParameterId::eqHigh);
    // The stored choice index is rounded before it is mapped to a rotor speed.
    controls.rotary = rotorSpeedFromChoice (std::lround (valueOf (ParameterId::rotary)));
    controls.lesSlow = valueOf (ParameterId::lesSlow);
    controls.lesFast = valueOf (ParameterId::lesFast);
    return controls;
}

void OrganProcessor::publishSoundingKeys()
{
    uint64_t low = 0, high = 0;
    for (int k = 0; k < 128; ++k)
    {
        // A key counts as sounding when either noteMap row holds other than -1 for it; key 70 sets
        // bit 6 of high.
        if (engine.noteMap[0][k] == -1 && engine.noteMap[1][k] == -1)
            continue;
        if (k < 64)
            low |= (uint64_t) 1 << k;
        else
            high |= (uint64_t) 1 << (k - 64);
    }
    page.keyMaskLow.exchange (low);
    page.keyMaskHigh.exchange (high);
}

void OrganProcessor::timerCallback()
{
    publishParameterChanges();
    pollLibraryHandover();
    reportSilentRender();
    releaseRetiredConfigs();
    // Checked after the stages, so the next tick after a load starts or ends already runs at 10 or
    // 30 ms.
    if (getTimerInterval() != tickIntervalMs())
        startTimer (tickIntervalMs());
}

int OrganProcessor::tickIntervalMs() const
{
    // A folder that has just been read should sound at once: while samples load, the tick
    // that hands their library over comes three times as often.
    return library.cache->isLoading() ? 10 : 30;
}

juce::String OrganProcessor::getFolderToSave() const
{
    return library.loadedFolder();
}

juce::String OrganProcessor::getSampleFolder() const
{
    return library.selectedFolder();
}

void OrganProcessor::setSampleFolder (const juce::String& folder)
{
    library.select (folder);
}

juce::String OrganProcessor::getConfigText() const
{
    const juce::ScopedLock sl (uiConfigTextLock);
    return uiConfigText;
}
