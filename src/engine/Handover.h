// Hands finished objects from the message thread to the audio thread. The message thread
// builds an object whole and publishes it; the audio thread, at the start of a block, takes
// the newest one without waiting and then owns it alone (it may change it). The object it
// lets go returns through a queue of fixed size and is freed on the message thread, so the
// audio thread neither allocates, frees nor waits here.
#pragma once
#include <juce_core/juce_core.h>
#include <array>
#include <atomic>
#include <memory>
#include <utility>

template <typename T, int retiredCapacity = 8>
class Handover
{
public:
    // [message] The audio thread starts out owning initial.
    explicit Handover (std::unique_ptr<T> initial) : current (initial.release()) {}

    ~Handover()
    {
        delete offered.exchange (nullptr);
        releaseRetired();
        delete current;
    }

    // [message] Offers next to the audio thread. An earlier offer it has not taken yet is
    // outdated by this one and freed here.
    void publish (std::unique_ptr<T> next)
    {
        delete offered.exchange (next.release());
    }

    // [audio] Takes the newest offer, if any; true when the audio thread's object changed.
    // With the retired queue full the offer waits for a later block: the object it would
    // replace has nowhere to go but a free on this thread.
    bool takeNewest()
    {
        if (offered.load (std::memory_order_relaxed) == nullptr || retired.getFreeSpace() == 0)
            return false;
        T* next = offered.exchange (nullptr);
        if (next == nullptr)
            return false;
        const auto scope = retired.write (1);
        retiredSlots[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)] = current;
        current = next;
        return true;
    }

    // [audio] The audio thread's object; never null.
    T& audioObject() { return *current; }
    const T& audioObject() const { return *current; }

    // [message] Frees what the audio thread let go.
    void releaseRetired()
    {
        const int ready = retired.getNumReady();
        if (ready == 0)
            return;
        const auto scope = retired.read (ready);
        scope.forEach ([this] (int index) { delete std::exchange (retiredSlots[(size_t) index], nullptr); });
    }

private:
    std::atomic<T*> offered { nullptr };
    T* current = nullptr; // audio thread only, once the audio thread runs
    juce::AbstractFifo retired { retiredCapacity };
    std::array<T*, retiredCapacity> retiredSlots {};

    JUCE_DECLARE_NON_COPYABLE (Handover)
};
