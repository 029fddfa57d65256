// The whole processBlock at 48 kHz as a share of one core (realtime_share: 0.05 = 5 %):
// silence, and 10 upper + 4 lower notes with every drawbar out, fast rotary and reverb,
// playing a generated library of looped sines.
#include "../tests/support/OrganProcessorTestAccess.h"
#include <benchmark/benchmark.h>
#include <cmath>

namespace
{
constexpr double rate = 48000.0;

OrganSample sineSample (int rootNote, double sampleRate, bool loop)
{
    OrganSample s;
    s.sampleRate = sampleRate;
    s.rootNote = rootNote;
    const double hz = 440.0 * std::pow (2.0, (rootNote - 69) / 12.0);
    // A whole number of cycles in one second keeps the loop seamless.
    const double cycles = std::round (hz);
    s.length = (int) sampleRate;
    s.pcm.resize ((size_t) (s.length + 4 /* guard frames read by interpolation */));
    for (size_t i = 0; i < s.pcm.size(); ++i)
        s.pcm[i] = (int16_t) std::lround (12000.0 * std::sin (2.0 * 3.14159265358979 * cycles * (double) i / sampleRate));
    s.hasLoop = loop;
    s.loopStart = 0.0;
    s.loopEnd = loop ? s.length : 0.0;
    return s;
}

std::shared_ptr<OrganLibrary> sineLibrary()
{
    auto lib = std::make_shared<OrganLibrary>();
    for (auto& bank : lib->banks)
        for (int root = 24; root <= 108; root += 6)
            bank.push_back (sineSample (root, 44100.0, true));
    for (auto& set : lib->percussion)
        for (int root = 36; root <= 96; root += 12)
            set.push_back (sineSample (root, 44100.0, false));
    lib->click = sineSample (60, 44100.0, false);
    lib->click.length = 2000;
    lib->hasClick = true;
    lib->filledBanks = 9;
    lib->folder = "generated";
    return lib;
}

void BM_ProcessBlock (benchmark::State& state)
{
    const int block = (int) state.range (0);
    const bool playing = state.range (1) != 0;

    OrganProcessor processor;
    OrganProcessorTestAccess::setLibraries (processor, sineLibrary());
    auto set = [&] (const juce::String& id, float plain)
    {
        auto* p = processor.getValueTreeState().getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (plain));
    };
    if (playing)
    {
        for (int r = 0; r <= 20; ++r)
            set ("db" + juce::String (r), 8.0f);
        set ("rotary", 2.0f);
        set ("rev", 0.5f);
    }
    processor.setPlayConfigDetails (0, 2, rate, block);
    processor.prepareToPlay (rate, block);

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    if (playing)
    {
        for (int key : { 36, 40, 43, 48 })                                  // lower manual, below the split
            midi.addEvent (juce::MidiMessage::noteOn (1, key, (juce::uint8) 100), 0);
        for (int key : { 60, 62, 64, 65, 67, 69, 71, 72, 74, 76 })          // upper manual
            midi.addEvent (juce::MidiMessage::noteOn (1, key, (juce::uint8) 100), 0);
    }
    processor.processBlock (buffer, midi);
    for (int i = 0; i < (int) rate / block; ++i) // one second: attacks done, glides settled
    {
        midi.clear();
        processor.processBlock (buffer, midi);
    }
    if (playing && processor.getVoiceEngine().activeVoiceCount() < 14)
        state.SkipWithError ("the voice engine is not sounding 14 notes");

    for (auto _ : state)
    {
        midi.clear();
        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    state.counters["realtime_share"] = benchmark::Counter ((double) block / rate,
                                                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_ProcessBlock)->ArgNames ({ "block", "notes" })->ArgsProduct ({ { 64, 256 }, { 0, 1 } })->Unit (benchmark::kMicrosecond);
} // namespace

// The benchmark binary's one main: the processor's timer needs JUCE's message manager.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
