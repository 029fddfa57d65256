// The organ engine: parameters, MIDI dispatch, voice engine, effects chain, page
// configuration and the library hand-over. The framework's wrapper or host owns it.
// processBlock and everything it calls run on the audio thread; construction, the 30 ms
// timer, state save/restore and the page's requests run on the message thread.
// Each section below says where its functions and its state live.
#pragma once
#include "engine/Handover.h"
#include "engine/KeyboardQueue.h"
#include "engine/MessageThreadTicker.h"
#include "engine/PageMailboxes.h"
#include "engine/ParameterId.h"
#include "engine/UiConfig.h"
#include "library/LibraryHandoverState.h"
#include "midi/DispatchProbe.h"
#include "midi/MidiState.h"
#include "sound/EffectsChain.h"
#include "sound/VoiceEngine.h"
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// The 30 ms housekeeping tick (host publication, library hand-over, retired configurations)
// runs on the message thread from the message loop itself, which wakes nothing else.
class OrganProcessor : public juce::AudioProcessor,
                       private MessageThreadTicker
{
public:
    OrganProcessor();
    ~OrganProcessor() override;

    // Framework overrides: the block and the tick in plugin/OrganProcessor.cpp, state in plugin/SavedState.cpp.
    const juce::String getName() const override { return "Maltrey Vodivu Organ"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 3.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool supportsMPE() const override { return false; }
    bool isMidiEffect() const override { return false; }
    // The window is the editor side's: OrganPlugin adds it. The processor alone has none.
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }

    // [message] Lets the housekeeping tick ride on a display frame of the editor's window.
    using MessageThreadTicker::tickFromFrame;
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destination) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // Parameters: plugin/Parameters.cpp; their ids in engine/ParameterId.h.
    void setParameterFromPage (const juce::String& id, float value);   // [message]
    // [audio] Sets the value the organ plays with now; the host hears of it at the next tick.
    void setParameterFromMidi (ParameterId id, float value);
    // [audio] A value the host set on the parameter's own port (LV2): played from this block
    // on unless it is the value in effect already.
    void setParameterFromHostPort (int index, float value);
    // [any] The processor constructed last on the calling thread, for a plug-in format's entry
    // point to find the one its framework wrapper has just made; forget before asking.
    static OrganProcessor* constructedOnThisThread();
    static void forgetConstructedOnThisThread();
    // [audio] Recalls preset slot 0..9 onto the drawbars; the host hears of it at the next tick.
    void recallPresetFromMidi (int slot);
    void takeParameterSnapshot();                                       // [audio]
    void publishParameterChanges();                                     // [message]
    juce::AudioProcessorValueTreeState& getValueTreeState() { return valueTreeState; }
    const std::vector<juce::RangedAudioParameter*>& getAllParameters() const { return allParameters; }
    static constexpr int numParameters = ::numParameters;
    static constexpr int parameterQueueSize = 512;
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // MIDI: plugin/MidiDispatch.cpp; what it keeps between messages in midi/MidiState.h.
    void handleMidiMessage (const juce::MidiMessage& message, bool fromKeyboard, const UiConfig& cfg); // [audio]
    // [audio] The same for the raw bytes of one message, which a host's MIDI buffer holds
    // as they are: making a juce::MidiMessage of a long SysEx would allocate.
    void handleMidiBytes (const uint8_t* data, int size, bool fromKeyboard, const UiConfig& cfg);
    bool handleDawControl (int cc, int v);                                                            // [audio]
    // [audio] Adds the controller pair announcing preset index (0..9) to midi.
    void addPresetAnnouncement (juce::MidiBuffer& midi, int preset, int numSamples, const UiConfig& cfg);
    // [message] Removes the oldest message learned for the page into out; false when there is none.
    bool takeLearnMessage (juce::MemoryBlock& out);

    // Page configuration: plugin/SavedState.cpp; the record in engine/UiConfig.h, handed over by engine/Handover.h.
    void applyConfigJson (const juce::String& text);                    // [message]
    juce::String getConfigText() const;                                 // [message]
    // [message] The newest parsed page configuration (what the audio thread picks up next).
    std::shared_ptr<const UiConfig> getPendingConfig();

    // Library: plugin/LibraryHandover.cpp; its state in library/LibraryHandoverState.h.
    void loadFolder (const juce::String& folder);                       // [message]
    juce::var makeLibraryStatus();                                      // [message]
    void pollLibraryHandover();                                         // [message] timer stage 2
    // [any] How often the message-thread tick runs now (milliseconds): faster while samples load.
    int tickIntervalMs() const;
    juce::String getSampleFolder() const;
    void setSampleFolder (const juce::String& folder);
    // The folder the saved state names: the selected one once its library has been handed
    // over, until then the one before it, so a folder whose load never finishes (the process
    // hung or was killed on it) is not loaded again at the next start.
    juce::String getFolderToSave() const;
    // [message] Tells a host without a window what the organ cannot play (no samples, the
    // built-in set in their place): standard error unless setHostLog names the host's own
    // log (LV2 hosts hand plug-ins one). Headless bounces show nothing else.
    void logToHost (const juce::String& text);
    void setHostLog (std::function<void (const juce::String&)> log) { hostLog = std::move (log); }
    // The process-wide library cache; exposed for the editor's progress reports.
    LibraryCache& getLibraryCache() { return *library.cache; }
    // [message] The library last handed over to the audio thread.
    std::shared_ptr<OrganLibrary> getCurrentLibrary() const { return library.current; }

    // Page: requests, sounding keys, activity, status texts and zoom, shared with the editor
    // and the page bridge; the record in engine/PageMailboxes.h.
    PageMailboxes page;

    // Sound: the voices in sound/VoiceEngine.h, the output stage in sound/EffectsChain.h.
    VoiceEngine& getVoiceEngine() { return engine; }
    KeyboardQueue& getKeyboardQueue() { return keyboardQueue; }

    // Test seam: number of voice-engine render calls made by processBlock.
    int renderCallCount = 0;
    // Test seam: sees every voice-engine call of the MIDI dispatcher when set.
    DispatchProbe* dispatchProbe = nullptr;

private:
    // Block and tick: plugin/OrganProcessor.cpp.
    void timerCallback() override;
    void publishSoundingKeys();                // [audio]
    EffectControls currentEffectControls() const; // [audio] the effects' controls as they stand

    // Parameters: plugin/Parameters.cpp.
    // A write made on the audio thread, on its way to the host: one parameter's new value, or
    // a preset recall, which the message thread turns into the drawbars' values.
    struct PendingWrite
    {
        enum class Kind : uint8_t { parameter, presetRecall };
        Kind kind = Kind::parameter;
        int32_t index = 0; // the parameter's index, or the preset slot 0..9
        float value = 0.0f;
    };
    void queueHostWrite (const PendingWrite& write); // [audio]
    void recallPresetOnAudioThread (int slot);       // [audio]
    // Each parameter's object and live value, fetched once in the constructor, in enum order.
    struct ParameterHandle
    {
        juce::RangedAudioParameter* parameter = nullptr;
        std::atomic<float>* value = nullptr;
    };
    float valueOf (ParameterId id) const { return parameters[(size_t) indexOf (id)].value->load(); }

    // MIDI dispatch, one step per kind of message [audio]: plugin/MidiDispatch.cpp.
    void handleSysEx (const uint8_t* data, int size, const UiConfig& cfg);
    void handleNote (int channel, int key, bool isOn, bool fromKeyboard, const UiConfig& cfg); // channel 1..16
    void handlePitchBend (int lsb, int msb);
    void handleProgramChange (int program);
    void handleController (int channel, int cc, int v, const UiConfig& cfg);  // channel 0..15
    bool handleLearnedController (int cc, int v, const UiConfig& cfg);
    void handleFixedController (int cc, int v);
    void toggleRotorOnPush (int cc, int v);
    void runOrStopRotor (ParameterId rotary, bool held);
    void applySysExMappings (const uint8_t* data, int size, const UiConfig& cfg);
    RotorSpeed currentRotary() const;

    // Page configuration hand-over: plugin/SavedState.cpp.
    const UiConfig& handOverConfigOnAudioThread(); // [audio] block step 5
    // [message] Frees configuration copies the audio thread has retired; timer stage.
    void releaseRetiredConfigs();
    static std::unique_ptr<UiConfig> makeDefaultConfig();

    // Library hand-over: plugin/LibraryHandover.cpp.
    void handOverLibraryOnAudioThread();      // [audio] block step 4
    // [audio, offline only] Waits, bounded, for the selected folder's load and takes it;
    // false when there was none to take.
    bool takePendingLibraryOffline();

    // Parameters
    juce::AudioProcessorValueTreeState valueTreeState;
    std::array<ParameterHandle, numParameters> parameters {};
    std::vector<juce::RangedAudioParameter*> allParameters; // the same, for callers that iterate
    bool snapshotDirty = false;
    std::atomic<bool> hostResyncPending { false };
    juce::AbstractFifo parameterQueue { parameterQueueSize };
    std::array<PendingWrite, parameterQueueSize> parameterSlots {};

    // Sound and the page's keyboard
    KeyboardQueue keyboardQueue;
    VoiceEngine engine;
    EffectsChain effects;
    juce::AudioBuffer<float> organBus, percussionBus;
    juce::MidiBuffer keyboardBuffer;

    // Library: the chosen folder, the cache and the hand-over to the audio thread.
    LibraryHandoverState library;
    // Set by the audio thread when MIDI arrives while rendering offline; the tick then tells
    // the host once if there is nothing to play it with.
    std::atomic<bool> offlineMidiSeen { false };
    const OrganLibrary* silentRenderReportedFor = nullptr;
    std::function<void (const juce::String&)> hostLog;
    void reportSilentRender(); // [message] timer stage

    // Page configuration: the page's text, the message thread's parsed record and the audio
    // thread's own copy, built on the message thread and handed over finished.
    juce::CriticalSection uiConfigTextLock;
    juce::String uiConfigText;
    juce::SpinLock configLock;
    std::shared_ptr<UiConfig> pendingConfig; // under configLock
    Handover<UiConfig> configHandover { makeDefaultConfig() };

    // MIDI: latches, controller map, expression and the learn queue.
    MidiState midiState;

    friend struct OrganProcessorTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrganProcessor)
};
