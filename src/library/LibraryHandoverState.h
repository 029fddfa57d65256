// Which sample library the organ plays: the folder chosen, the library the message thread
// has found for it, and the hand-over that brings that library to the audio thread and
// keeps a replaced one until no voice plays from it. The processor owns one; its
// message-thread tick publishes and frees, its audio thread takes at each block's start.
#pragma once
#include "engine/Handover.h"
#include "library/LibraryCache.h"
#include "library/OrganLibrary.h"
#include <juce_core/juce_core.h>
#include <atomic>
#include <memory>

struct LibraryHandoverState
{
    // The process-wide cache that loads and keeps libraries by folder.
    std::shared_ptr<LibraryCache> cache = LibraryCache::sharedInstance();

    // A replaced library stays in one of four slots while a voice or click still plays from
    // it, then travels through the retired queue to the message thread, which frees it.
    static constexpr int maxLibrariesInUse = 4;
    static constexpr int retiredQueueSize = 8;
    Handover<OrganLibrary, retiredQueueSize, maxLibrariesInUse> handover;

    // [message] The library last handed over: what the page's status describes.
    std::shared_ptr<OrganLibrary> current;

    // The rate the engine was prepared at, 0 before: the library is converted to it once.
    std::atomic<double> preparedRate { 0.0 };

    // [message, audio offline] The folder's newest library in the cache: the one built for
    // the prepared rate, else while it is being converted the copy as recorded (or
    // converted in part), which plays at the right pitch meanwhile.
    std::shared_ptr<OrganLibrary> findCached (const juce::String& folder) const
    {
        return cache->newest (folder);
    }

    // Rendering offline, a block waits at most this long for the selected folder's load.
    int offlineLoadWaitMs = 30000;
    juce::String offlineWaitGaveUpOn; // audio thread only: the folder not waited for again

    // [any thread] The folder chosen, and the one the saved state names: the chosen one once
    // its library has been handed over, until then the one before it.
    juce::String selectedFolder() const
    {
        const juce::SpinLock::ScopedLockType sl (folderLock);
        return selected;
    }
    void select (const juce::String& folder)
    {
        const juce::SpinLock::ScopedLockType sl (folderLock);
        selected = folder;
    }
    juce::String loadedFolder() const
    {
        const juce::SpinLock::ScopedLockType sl (folderLock);
        return loaded;
    }
    void setLoadedFolder (const juce::String& folder)
    {
        const juce::SpinLock::ScopedLockType sl (folderLock);
        loaded = folder;
    }

private:
    mutable juce::SpinLock folderLock;
    juce::String selected, loaded;
};
