// Random byte strings as MIDI messages of any length, with learning switched on and off,
// through a configuration that has learned controllers and SysEx mappings.
#include "FuzzChecks.h"
#include "support/OrganProcessorTestAccess.h"

namespace
{
struct Rig
{
    juce::ScopedJuceInitialiser_GUI juce;
    OrganProcessor processor;
    juce::AudioBuffer<float> out { 2, 64 };
    juce::MidiBuffer midi;

    Rig()
    {
        processor.prepareToPlay (44100.0, 64);
        processor.applyConfigJson (R"({"mode":"channels","upperCh":1,"lowerCh":2,"ccMap":{"21":4,"40":17},)"
                                   R"("sysMap":[{"i":9,"idx":4,"pat":[240,67,16,76,0,247]},{"i":2,"idx":1,"pat":[240,0,247]}]})");
        processor.processBlock (out, midi);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The rig keeps the framework initialised until it is gone itself, so at exit the
    // processor stops its timer and the library loader before the framework shuts down.
    static Rig rig;
    auto& p = rig.processor;
    const UiConfig& cfg = *OrganProcessorTestAccess::audioConfig (p);

    // Each message: one control byte (length in the low 5 bits, keyboard and learn flags
    // in the top bits), then that many message bytes.
    size_t pos = 0;
    while (pos < size)
    {
        const uint8_t control = data[pos++];
        const size_t length = juce::jmin ((size_t) (control & 0x1F) + 1, size - pos);
        if (length == 0)
            break;
        p.page.learnActive = (control & 0x40) != 0;
        p.handleMidiMessage (juce::MidiMessage (data + pos, (int) length), (control & 0x80) != 0, cfg);
        pos += length;
    }
    p.page.learnActive = false;

    juce::MemoryBlock learned;
    while (p.takeLearnMessage (learned)) {}
    rig.midi.clear();
    p.processBlock (rig.out, rig.midi);
    checkParameters (p);
    return 0;
}
