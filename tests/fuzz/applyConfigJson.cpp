// Arbitrary text as the page's configuration: whatever it holds, the parsed record stays
// in range and the audio thread can take it over.
#include "FuzzChecks.h"
#include "support/OrganProcessorTestAccess.h"

namespace
{
struct Rig
{
    juce::ScopedJuceInitialiser_GUI juce;
    OrganProcessor processor;
    juce::AudioBuffer<float> out { 2, 32 };
    juce::MidiBuffer midi;
    Rig() { processor.prepareToPlay (44100.0, 32); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The rig keeps the framework initialised until it is gone itself, so at exit the
    // processor stops its timer and the library loader before the framework shuts down.
    static Rig rig;
    auto& p = rig.processor;

    p.applyConfigJson (juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size));
    checkConfig (*p.getPendingConfig());

    rig.midi.clear();
    p.processBlock (rig.out, rig.midi);
    checkConfig (*OrganProcessorTestAccess::audioConfig (p));
    OrganProcessorTestAccess::runTimer (p);
    return 0;
}
