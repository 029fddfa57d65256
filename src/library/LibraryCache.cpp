#include "library/LibraryCache.h"

// Placeholder until the loader lands: nothing is ever built.
LibraryCache::LibraryCache() = default;
LibraryCache::~LibraryCache() { shuttingDown = true; }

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

void LibraryCache::requestLoad (const juce::String&) {}

std::shared_ptr<OrganLibrary> LibraryCache::lookup (const juce::String& folder)
{
    const juce::ScopedLock sl (lock);
    auto it = libraries.find (folder);
    return it == libraries.end() ? nullptr : it->second;
}
