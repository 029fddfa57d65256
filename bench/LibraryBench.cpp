// Building the demo library against reading the same files raw from a warm page cache.
// The "throughputRatio" counter is the build's throughput over the raw read's.
#include "library/DemoSampleSet.h"
#include "library/FolderScan.h"
#include "library/RateConversion.h"
#include <benchmark/benchmark.h>
#include <chrono>

namespace
{
struct DemoFolder
{
    // A unique name in the temporary folder; writeDemoSampleSet fills it, and the destructor
    // deletes it with everything beneath.
    juce::File root = juce::File::createTempFile ("organ-library-bench");
    std::vector<juce::File> files;
    int64_t bytes = 0;

    DemoFolder()
    {
        writeDemoSampleSet (root);
        // Recursive, files matching *.wav only; bytes is their summed size, the figure
        // SetBytesProcessed reports for both the build and the raw read.
        for (const auto& entry : juce::RangedDirectoryIterator (root, true, "*.wav", juce::File::findFiles))
        {
            files.push_back (entry.getFile());
            bytes += entry.getFileSize();
        }
    }
    ~DemoFolder() { root.deleteRecursively(); }
};

// A function-local static, so the set is written once on first use, shared by every benchmark
// here, and deleted at program exit.
DemoFolder& demoFolder()
{
    static DemoFolder folder;
    return folder;
}

// Times itself with steady_clock so that BM_LibraryBuildVersusRawRead can total build time apart
// from raw-read time within one loop.
double buildSeconds (const juce::File& root)
{
    ScanProgress counters;
    const auto start = std::chrono::steady_clock::now();
    // The callback answers false every time it is asked.
    auto lib = buildLibrary (root, counters, [] { return false; });
    benchmark::DoNotOptimize (lib.get());
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

// Loads each file whole into a fresh MemoryBlock; DoNotOptimize keeps the load from being elided.
double rawReadSeconds (const std::vector<juce::File>& files)
{
    const auto start = std::chrono::steady_clock::now();
    for (const auto& f : files)
    {
        juce::MemoryBlock bytes;
        f.loadFileAsData (bytes);
        benchmark::DoNotOptimize (bytes.getData());
    }
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

void BM_LibraryBuildDemoSet (benchmark::State& state)
{
    auto& demo = demoFolder();
    for (auto _ : state)
        benchmark::DoNotOptimize (buildSeconds (demo.root));
    state.SetBytesProcessed (state.iterations() * demo.bytes);
}
BENCHMARK (BM_LibraryBuildDemoSet)->Unit (benchmark::kMillisecond);

void BM_LibraryRawReadDemoSet (benchmark::State& state)
{
    auto& demo = demoFolder();
    for (auto _ : state)
        benchmark::DoNotOptimize (rawReadSeconds (demo.files));
    state.SetBytesProcessed (state.iterations() * demo.bytes);
}
BENCHMARK (BM_LibraryRawReadDemoSet)->Unit (benchmark::kMillisecond);

// Both measured alternately in one loop, so machine load hits them alike.
void BM_LibraryBuildVersusRawRead (benchmark::State& state)
{
    auto& demo = demoFolder();
    // An untimed first pass, so the first measured raw read does not pay for disk reads the build
    // would then skip.
    rawReadSeconds (demo.files); // warm the page cache
    double build = 0.0, raw = 0.0;
    for (auto _ : state)
    {
        raw += rawReadSeconds (demo.files);
        build += buildSeconds (demo.root);
    }
    // Both sides read the same bytes equally often, so the throughput ratio is the time ratio
    // inverted: raw 0.1 s, build 0.4 s gives 0.25.
    state.counters["throughputRatio"] = raw / build;
    // Total bytes over total seconds, in units of 10^6 bytes.
    state.counters["buildMBps"] = (double) demo.bytes * (double) state.iterations() / build / 1.0e6;
    state.counters["rawMBps"] = (double) demo.bytes * (double) state.iterations() / raw / 1.0e6;
}
BENCHMARK (BM_LibraryBuildVersusRawRead)->Unit (benchmark::kMillisecond)->Iterations (10);
} // namespace

// Converting the built demo library to 48 kHz, once per session at another rate than the
// recordings': what a start or a rate change adds to the load.
void BM_LibraryConvertDemoSet (benchmark::State& state)
{
    auto& demo = demoFolder();
    ScanProgress counters;
    // Built once outside the loop, so only the conversion is timed.
    const auto lib = buildLibrary (demo.root, counters, [] { return false; });
    if (lib == nullptr)
    {
        state.SkipWithError ("demo sample set could not be built");
        return;
    }
    size_t before = 0, after = 0;
    for (auto _ : state)
    {
        auto converted = convertLibraryRate (*lib, 48000.0, [] { return false; });
        benchmark::DoNotOptimize (converted.get());
        // Sizes are taken on the first iteration only, while after is still 0.
        if (after == 0)
        {
            // Sums the 16-bit PCM of the click, every bank sample and every percussion sample:
            // 48000 frames count as 96000 bytes.
            auto bytes = [] (const OrganLibrary& l)
            {
                size_t total = l.click.pcm.size() * sizeof (int16_t);
                for (const auto& b : l.banks)
                    for (const auto& s : b)
                        total += s.pcm.size() * sizeof (int16_t);
                for (const auto& b : l.percussion)
                    for (const auto& s : b)
                        total += s.pcm.size() * sizeof (int16_t);
                return total;
            };
            before = bytes (*lib);
            after = bytes (*converted);
        }
    }
    // Bytes over 1024; framesKiB is the library as built, convertedKiB the copy at 48 kHz.
    state.counters["framesKiB"] = (double) before / 1024.0;
    state.counters["convertedKiB"] = (double) after / 1024.0;
}
BENCHMARK (BM_LibraryConvertDemoSet)->Unit (benchmark::kMillisecond);
