// Hands finished objects from the message thread to the audio thread: the page
// configuration and the sample library both travel this way. The message thread builds an
// object whole and publishes it; the audio thread, at the start of a block, tries once to
// take the newest offer. What the audio thread lets go returns through a queue of fixed size
// and is freed on the message thread, so the audio thread neither allocates, frees nor waits
// here. An object that may still be in use once replaced (a library whose samples a voice
// still plays) first waits in one of a few holding slots until a check finds it unused.
#pragma once
#include <juce_core/juce_core.h>
#include <array>
#include <memory>
#include <utility>

template <typename T, int retiredCapacity = 8, int holdingSlots = 0>
class Handover
{
public:
    // [message] The audio thread starts out with initial, or with nothing.
    Handover() = default;
    explicit Handover (std::shared_ptr<T> initial) : current (std::move (initial)) {}

    // [message] Offers next to the audio thread. An earlier offer it has not taken yet is
    // outdated by this one and dropped here.
    void publish (std::shared_ptr<T> next)
    {
        {
            const juce::SpinLock::ScopedLockType sl (lock);
            std::swap (offered, next);
        }
        // next now holds the outdated offer: released here, outside the lock the audio thread tries.
    }

    // [audio] Takes the newest offer, if any; true when it was taken. Tries the lock once:
    // one block with the old object is inaudible, a wait in the callback is not. An offer
    // that finds no room for the object it would replace waits for a later block.
    bool takeNewest()
    {
        if (! lock.tryEnter())
            return false;
        const bool taken = offered != nullptr && adopt (offered);
        if (taken)
            offered.reset(); // never the last reference: current holds the same object
        lock.exit();
        return taken;
    }

    // [audio] Makes next the audio thread's object without an offer (an offline render that
    // takes a library straight from where it was loaded). False when the object it replaces
    // has nowhere to go yet: it stays, and a later call may succeed.
    bool adopt (const std::shared_ptr<T>& next)
    {
        if (next == current || next == nullptr)
            return true;
        if (current != nullptr && ! letGo (current))
            return false;
        current = next;
        return true;
    }

    // [audio] Sends held objects on to the message thread once isInUse (const T&) finds
    // them unused. Call at the start of a block.
    template <typename IsInUse>
    void retireUnused (IsInUse&& isInUse)
    {
        for (auto& held : holding)
            if (held != nullptr && ! isInUse (*held) && retired.getFreeSpace() > 0)
                pushRetired (held);
    }

    // [audio] The audio thread's object; null only while a hand-over that started empty has
    // had nothing yet.
    const std::shared_ptr<T>& audioPointer() const { return current; }
    T& audioObject() { jassert (current != nullptr); return *current; }
    const T& audioObject() const { jassert (current != nullptr); return *current; }

    // [audio] How many replaced objects wait in the holding slots.
    int numHeld() const
    {
        int n = 0;
        for (const auto& held : holding)
            n += held != nullptr ? 1 : 0;
        return n;
    }

    // [message] Frees what the audio thread let go (or drops its reference, where others
    // hold the object too).
    void releaseRetired()
    {
        const int ready = retired.getNumReady();
        if (ready == 0)
            return;
        const auto scope = retired.read (ready);
        scope.forEach ([this] (int index) { retiredSlots[(size_t) index].reset(); });
    }

private:
    // [audio] Moves old out of the audio thread's hands: into a free holding slot where
    // objects wait until unused, else straight into the retired queue. Never drops it.
    bool letGo (std::shared_ptr<T>& old)
    {
        if constexpr (holdingSlots > 0)
        {
            for (auto& held : holding)
            {
                if (held != nullptr)
                    continue;
                held = std::move (old);
                return true;
            }
            return false;
        }
        else
        {
            if (retired.getFreeSpace() == 0)
                return false;
            pushRetired (old);
            return true;
        }
    }

    void pushRetired (std::shared_ptr<T>& old)
    {
        const auto scope = retired.write (1);
        retiredSlots[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)] = std::move (old);
    }

    juce::SpinLock lock;
    std::shared_ptr<T> offered;  // under lock
    std::shared_ptr<T> current;  // audio thread only, once the audio thread runs
    std::array<std::shared_ptr<T>, (size_t) holdingSlots> holding {};
    juce::AbstractFifo retired { retiredCapacity };
    std::array<std::shared_ptr<T>, (size_t) retiredCapacity> retiredSlots {};

    JUCE_DECLARE_NON_COPYABLE (Handover)
};
