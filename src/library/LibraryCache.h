// The one per-process cache of built libraries with its single loader thread.
// Shared by every OrganProcessor of the process; requestLoad and lookup from the
// message thread, builds on the loader thread. Destroyed with the last processor.
#pragma once
#include "library/FolderScan.h"
#include "library/OrganLibrary.h"
#include <juce_core/juce_core.h>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class LibraryCache
{
public:
    LibraryCache();
    ~LibraryCache();

    // [message] The process-wide cache, made when no processor holds one.
    static std::shared_ptr<LibraryCache> sharedInstance();

    // [message] Queues a background build of folder for a session at rate, unless it is
    // cached or pending. Rate 0 keeps the recordings as they are; any other rate converts
    // them to it once the folder is read (from the cached as-recorded build when there is
    // one, which the converted one then replaces in the cache).
    void requestLoad (const juce::String& folder, double rate = 0.0);

    // [message] The cached library of folder built for rate, or null.
    std::shared_ptr<OrganLibrary> lookup (const juce::String& folder, double rate = 0.0);

    // [message] Drops every cached library of folder so the next request reads it afresh.
    void forget (const juce::String& folder);

    // [any] Whether a load of folder (for any rate) is queued or running.
    bool isPending (const juce::String& folder);

    // [any] Waits until no load of folder is queued or running, at most timeoutMs;
    // false when the time ran out first.
    bool waitUntilLoaded (const juce::String& folder, int timeoutMs);

    // [any] Whether any load is queued or running. Lock-free, for progress displays.
    bool isLoading() const { return loading.load(); }

    // [any] Files the running (or last) build has counted, of the total it listed.
    int32_t filesDone() const { return progress.done.load(); }
    int32_t filesTotal() const { return progress.total.load(); }

private:
    using Key = std::pair<juce::String, double>; // folder, session rate (0: as recorded)
    void runLoad (const Key& key); // [loader]

    // Read without the lock by progress displays; loading changes only under it.
    ScanProgress progress;
    std::atomic<bool> loading { false };

    // Guards libraries and pending.
    juce::CriticalSection lock;
    std::map<Key, std::shared_ptr<OrganLibrary>> libraries;
    std::vector<Key> pending;

    std::unique_ptr<juce::ThreadPool> pool;

    // Checked by a running build before every file, so destroying the cache ends it soon.
    std::atomic<bool> shuttingDown { false };

    // Wakes waitUntilLoaded whenever a load ends.
    std::mutex loadEndedMutex;
    std::condition_variable loadEnded;

    friend struct LibraryCacheTestAccess;
    JUCE_DECLARE_NON_COPYABLE (LibraryCache)
};
