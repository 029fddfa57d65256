// The library cache's test friend: sets the progress figures it tells, so a progress
// display can be tested without a race against a real build; looks at its loads; and holds
// its loader threads at a gate, so a test sees a load between two files however fast the
// machine is.
#pragma once
#include "library/LibraryCache.h"
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>

struct LibraryCacheTestAccess
{
    // What progressOf tells of every folder from now on, whatever the loader does.
    static void publishLoad (LibraryCache& cache, bool loading, int32_t done, int32_t total, bool converting = false)
    {
        const juce::ScopedLock sl (cache.lock);
        cache.testProgress = std::make_unique<LibraryCache::Progress> (LibraryCache::Progress { loading, converting, done, total });
    }

    static bool hasPendingLoads (LibraryCache& cache)
    {
        const juce::ScopedLock sl (cache.lock);
        for (const auto& [folder, entry] : cache.entries)
            if (entry.job != nullptr)
                return true;
        return false;
    }

    // A gate the loader threads pass before each file they read (stage 0) or convert
    // (stage 1) of one folder. Closed, it holds them there (at most a minute, so a failing test cannot
    // hang the suite); opened, they go on. Install before the load starts.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool open[2] { true, true };
        int waiting[2] {};
        std::atomic<int> passed[2] {};
        // Whether threads held here leave once the cache is being destroyed.
        std::atomic<bool> leaveWhenStopping { false };
        std::function<void (int, const juce::String&)> hook;
        juce::String folder; // the loads it holds and counts; others pass freely

        void close (int stage) { const std::lock_guard<std::mutex> l (mutex); open[stage] = false; }
        void openAll()
        {
            const std::lock_guard<std::mutex> l (mutex);
            open[0] = open[1] = true;
            changed.notify_all();
        }
        // Whether a loader thread waits at stage within timeoutMs.
        bool waitForArrival (int stage, int timeoutMs = 20000)
        {
            std::unique_lock<std::mutex> l (mutex);
            return changed.wait_for (l, std::chrono::milliseconds (timeoutMs), [&] { return waiting[stage] > 0; });
        }
        void pass (int stage, const LibraryCache& cache)
        {
            std::unique_lock<std::mutex> l (mutex);
            ++waiting[stage];
            changed.notify_all();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes (1);
            while (! open[stage] && ! (leaveWhenStopping && cache.shuttingDown.load())
                   && std::chrono::steady_clock::now() < deadline)
                changed.wait_for (l, std::chrono::milliseconds (5));
            --waiting[stage];
            ++passed[stage];
        }
    };

    static void installGate (LibraryCache& cache, Gate& gate, const juce::String& folder)
    {
        gate.folder = folder;
        gate.hook = [&gate, &cache] (int stage, const juce::String& folder)
        {
            if (folder == gate.folder)
                gate.pass (stage, cache);
        };
        cache.testGate = &gate.hook;
    }
    static void removeGate (LibraryCache& cache) { cache.testGate = nullptr; }
};
