#include "library/LibraryCache.h"
#include "library/FolderScan.h"
#include "library/RateConversion.h"
#include <algorithm>
#include <cmath>
#include <chrono>

namespace
{
// A running build checks shuttingDown before every file, so it ends well inside this.
constexpr int shutdownWaitMs = 10000;
}

LibraryCache::LibraryCache()
    : pool (std::make_unique<juce::ThreadPool> (1))
{
}

LibraryCache::~LibraryCache()
{
    shuttingDown = true;
    pool->removeAllJobs (true, shutdownWaitMs);
    pool.reset();
}

std::shared_ptr<LibraryCache> LibraryCache::sharedInstance()
{
    static juce::SpinLock holderLock;
    static std::weak_ptr<LibraryCache> holder;
    const juce::SpinLock::ScopedLockType sl (holderLock);
    if (auto live = holder.lock())
        return live;
    auto made = std::make_shared<LibraryCache>();
    holder = made;
    return made;
}

void LibraryCache::requestLoad (const juce::String& folder, double rate)
{
    const Key key { folder, rate > 0.0 && std::isfinite (rate) ? rate : 0.0 };
    const juce::ScopedLock sl (lock);
    if (libraries.find (key) != libraries.end() || std::find (pending.begin(), pending.end(), key) != pending.end())
        return;
    pending.push_back (key);
    loading = true;
    pool->addJob ([this, key] { runLoad (key); });
}

void LibraryCache::runLoad (const Key& key)
{
    const auto& [folder, rate] = key;
    const auto cancelled = [this] { return shuttingDown.load(); };
    std::shared_ptr<OrganLibrary> built, asRecorded;
    bool fromCache = false;
    try
    {
        if (rate > 0.0)
        {
            const juce::ScopedLock sl (lock);
            auto it = libraries.find ({ folder, 0.0 });
            fromCache = it != libraries.end();
            if (fromCache)
                asRecorded = it->second;
        }
        if (asRecorded == nullptr)
            asRecorded = buildLibrary (juce::File (folder), progress, cancelled);
        if (asRecorded == nullptr || rate == 0.0 || ! needsRateConversion (*asRecorded, rate))
            built = asRecorded; // as recorded, or already at the session's rate
        else
            built = convertLibraryRate (*asRecorded, rate, cancelled);
    }
    catch (...)
    {
        // Out of memory or a library fault mid-build: store nothing, the organ plays on
        // with what it had.
        built = nullptr;
    }

    std::shared_ptr<OrganLibrary> dropped;
    {
        const juce::ScopedLock sl (lock);
        if (built != nullptr)
        {
            const bool converted = built != asRecorded;
            libraries[key] = std::move (built);
            // The session plays the converted copy; keeping the recordings as well would
            // double the memory for nothing. A later request at another rate reads the
            // folder again.
            if (fromCache && converted)
            {
                auto it = libraries.find ({ folder, 0.0 });
                if (it != libraries.end() && it->second == asRecorded)
                {
                    dropped = std::move (it->second);
                    libraries.erase (it);
                }
            }
        }
        pending.erase (std::remove (pending.begin(), pending.end(), key), pending.end());
        loading = ! pending.empty();
    }
    // Freed outside the lock (a large library takes a while); whoever still plays it keeps it.
    dropped.reset();
    asRecorded.reset();
    // Taken so that a waiter between its check and its wait cannot miss this.
    const std::lock_guard<std::mutex> ended (loadEndedMutex);
    loadEnded.notify_all();
}

bool LibraryCache::isPending (const juce::String& folder)
{
    const juce::ScopedLock sl (lock);
    return std::any_of (pending.begin(), pending.end(), [&] (const Key& k) { return k.first == folder; });
}

bool LibraryCache::waitUntilLoaded (const juce::String& folder, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    std::unique_lock<std::mutex> ended (loadEndedMutex);
    while (isPending (folder))
        if (loadEnded.wait_until (ended, deadline) == std::cv_status::timeout)
            return ! isPending (folder);
    return true;
}

std::shared_ptr<OrganLibrary> LibraryCache::lookup (const juce::String& folder, double rate)
{
    const juce::ScopedLock sl (lock);
    auto it = libraries.find ({ folder, rate > 0.0 ? rate : 0.0 });
    return it == libraries.end() ? nullptr : it->second;
}

void LibraryCache::forget (const juce::String& folder)
{
    std::vector<std::shared_ptr<OrganLibrary>> dropped;
    {
        const juce::ScopedLock sl (lock);
        for (auto it = libraries.begin(); it != libraries.end();)
        {
            if (it->first.first == folder)
            {
                dropped.push_back (std::move (it->second));
                it = libraries.erase (it);
            }
            else
                ++it;
        }
    }
    // dropped goes out of scope here, outside the lock: freeing a large library takes a while.
}
