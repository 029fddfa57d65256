// Arbitrary bytes as one message on the page's socket: parsed the way the page server
// parses it, then handed to the bridge's event handler when it is a "ui" event. Nothing
// may crash, and parameters and configuration stay in range whatever the page sent.
#include "FuzzChecks.h"
#include "editor/PageBridge.h"
#include "support/OrganProcessorTestAccess.h"

namespace
{
struct Rig
{
    juce::ScopedJuceInitialiser_GUI juce;
    OrganProcessor processor;
    PageBridge bridge { processor };
    juce::AudioBuffer<float> out { 2, 32 };
    juce::MidiBuffer midi;
    Rig() { processor.prepareToPlay (44100.0, 32); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The rig keeps the framework initialised until it is gone itself, so at exit the
    // bridge stops its server and the processor its loader before the framework shuts down.
    static Rig rig;
    auto& p = rig.processor;

    const auto message = PageServer::parsePageMessage (std::string (reinterpret_cast<const char*> (data), size));
    if (message && message->first == "ui")
        rig.bridge.handleUiEvent (message->second);

    rig.bridge.timerCallback();
    rig.midi.clear();
    p.processBlock (rig.out, rig.midi);
    checkParameters (p);
    checkConfig (*p.getPendingConfig());
    p.page.learnActive = false;
    return 0;
}
