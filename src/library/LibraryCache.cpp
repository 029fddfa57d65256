#include "library/LibraryCache.h"
#include "library/FolderScan.h"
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

void LibraryCache::requestLoad (const juce::String& folder)
{
    const juce::ScopedLock sl (lock);
    if (libraries.find (folder) != libraries.end() || pending.contains (folder, false))
        return;
    pending.add (folder);
    loading = true;
    pool->addJob ([this, folder] { runLoad (folder); });
}

void LibraryCache::runLoad (const juce::String& folder)
{
    std::shared_ptr<OrganLibrary> built;
    try
    {
        built = buildLibrary (juce::File (folder), progress, [this] { return shuttingDown.load(); });
    }
    catch (...)
    {
        // Out of memory or a library fault mid-build: store nothing, the organ plays on
        // with what it had.
        built = nullptr;
    }

    {
        const juce::ScopedLock sl (lock);
        if (built != nullptr)
            libraries[folder] = std::move (built);
        pending.removeString (folder, false);
        loading = ! pending.isEmpty();
    }
    // Taken so that a waiter between its check and its wait cannot miss this.
    const std::lock_guard<std::mutex> ended (loadEndedMutex);
    loadEnded.notify_all();
}

bool LibraryCache::isPending (const juce::String& folder)
{
    const juce::ScopedLock sl (lock);
    return pending.contains (folder, false);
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

std::shared_ptr<OrganLibrary> LibraryCache::lookup (const juce::String& folder)
{
    const juce::ScopedLock sl (lock);
    auto it = libraries.find (folder);
    return it == libraries.end() ? nullptr : it->second;
}

void LibraryCache::forget (const juce::String& folder)
{
    std::shared_ptr<OrganLibrary> dropped;
    {
        const juce::ScopedLock sl (lock);
        auto it = libraries.find (folder);
        if (it == libraries.end())
            return;
        dropped = std::move (it->second);
        libraries.erase (it);
    }
    // dropped goes out of scope here, outside the lock: freeing a large library takes a while.
}
