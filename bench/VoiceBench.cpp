// The voice engine at full polyphony: 72 upper keys with every upper drawbar out, the
// three percussion drawbars (no decay, so they keep sounding) and the key click, at 48 kHz,
// from the demo sample set. The plain per-sample loop runs beside the block path as the
// baseline, and the block path once per instruction set this CPU runs (set: 0 SSE2,
// 1 AVX2, 2 AVX-512). Counters: "coreShare" is CPU seconds per second of audio (share of one core),
// "nsPerPartialSample" the cost of one live partial for one sample.
#include "library/DemoSampleSet.h"
#include "library/FolderScan.h"
#include "sound/VoiceEngine.h"
#include <benchmark/benchmark.h>
#include <memory>

namespace
{
constexpr double benchRate = 48000.0;
constexpr int benchBlock = 512;

std::shared_ptr<OrganLibrary> demoLibrary()
{
    static const std::shared_ptr<OrganLibrary> lib = []
    {
        const auto root = juce::File::createTempFile ("organ-voice-bench");
        writeDemoSampleSet (root);
        ScanProgress progress;
        auto built = buildLibrary (root, progress, [] { return false; });
        root.deleteRecursively();
        return built;
    }();
    return lib;
}

int livePartials (const VoiceEngine& e)
{
    int live = 0;
    for (int v = 0; v < maxVoices; ++v)
        if (e.voice (v).active)
            for (int j = 0; j < e.voice (v).partialCount; ++j)
                live += e.voice (v).partials[j].finished ? 0 : 1;
    for (int c = 0; c < clickPoolSize; ++c)
        live += e.clickEntry (c).finished ? 0 : 1;
    return live;
}

void fullPolyphony (benchmark::State& state, bool reference)
{
    const auto lib = demoLibrary();
    if (lib == nullptr)
    {
        state.SkipWithError ("demo sample set could not be built");
        return;
    }
    auto engine = std::make_unique<VoiceEngine>();
    if (! reference)
    {
        const auto wanted = (VoiceEngine::MixInstructions) state.range (0);
        if (engine->useMixInstructions (wanted) != wanted)
        {
            state.SkipWithError ("this CPU lacks the instruction set");
            return;
        }
    }
    EngineParams p;
    for (int r = 7; r <= 21; ++r)
        p.level[r] = 8;
    p.vib = true; // the vibrato's per-sample modulator is part of the real cost
    p.vibDelay = 0.0f;
    engine->setParameters (p);
    engine->setLibrary (lib.get());

    std::vector<float> organ (benchBlock), percussion (benchBlock);
    int fullCount = 0;
    auto restart = [&]
    {
        engine->prepare (benchRate);
        for (int k = 0; k < maxVoices; ++k)
            engine->noteOn (false, 24 + k);
        engine->render (organ.data(), percussion.data(), benchBlock); // past the attacks
        fullCount = livePartials (*engine);
    };
    restart();

    int64_t partialSamples = 0, samples = 0;
    for (auto _ : state)
    {
        const int live = livePartials (*engine);
        if (live < fullCount * 95 / 100)
        {
            state.PauseTiming();
            restart();
            state.ResumeTiming();
        }
        if (reference)
            engine->renderReference (organ.data(), percussion.data(), benchBlock);
        else
            engine->render (organ.data(), percussion.data(), benchBlock);
        benchmark::DoNotOptimize (organ.data());
        partialSamples += (int64_t) live * benchBlock;
        samples += benchBlock;
    }
    using C = benchmark::Counter;
    state.counters["coreShare"] = C ((double) samples / benchRate, C::kIsRate | C::kInvert);
    state.counters["nsPerPartialSample"] = C ((double) partialSamples * 1e-9, C::kIsRate | C::kInvert);
    state.counters["partials"] = (double) fullCount;
}

void BM_VoicesFullPolyphony (benchmark::State& state) { fullPolyphony (state, false); }
void BM_VoicesFullPolyphonyPlainLoop (benchmark::State& state) { fullPolyphony (state, true); }

// What a registration costs: 72 held upper keys with the first n of the nine upper drawbars
// 16' ... 1' out and the rest in, no percussion, click or vibrato, in the instruction set the
// organ picks. The partials of drawbars that are in should cost next to nothing, so n = 3
// should cost about a third of n = 9. "nsPerKeySample" is one held key for one sample.
void BM_VoicesDrawbarsOut (benchmark::State& state)
{
    const auto lib = demoLibrary();
    if (lib == nullptr)
    {
        state.SkipWithError ("demo sample set could not be built");
        return;
    }
    auto engine = std::make_unique<VoiceEngine>();
    EngineParams p;
    for (int r = 7; r < 7 + (int) state.range (0); ++r)
        p.level[r] = 8;
    p.click = false;
    engine->setParameters (p);
    engine->prepare (benchRate);
    engine->setLibrary (lib.get());
    for (int k = 0; k < maxVoices; ++k)
        engine->noteOn (false, 24 + k);

    std::vector<float> organ (benchBlock), percussion (benchBlock);
    engine->render (organ.data(), percussion.data(), benchBlock); // past the attacks
    int64_t samples = 0;
    for (auto _ : state)
    {
        engine->render (organ.data(), percussion.data(), benchBlock);
        benchmark::DoNotOptimize (organ.data());
        samples += benchBlock;
    }
    using C = benchmark::Counter;
    state.counters["coreShare"] = C ((double) samples / benchRate, C::kIsRate | C::kInvert);
    state.counters["nsPerKeySample"] = C ((double) samples * maxVoices * 1e-9, C::kIsRate | C::kInvert);
}
} // namespace

BENCHMARK (BM_VoicesFullPolyphony)->ArgName ("set")->DenseRange (0, 2)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_VoicesFullPolyphonyPlainLoop)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_VoicesDrawbarsOut)->ArgName ("drawbars")->Arg (3)->Arg (9)->Unit (benchmark::kMicrosecond);
