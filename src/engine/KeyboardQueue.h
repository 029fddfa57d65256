// Notes from the page's on-screen keyboard on their way to the audio thread. The message
// thread (the page bridge) fills it; the audio callback empties it at the start of every
// block. A fixed ring of short messages, so neither side locks, waits or allocates.
#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <algorithm>
#include <array>
#include <cstdint>

class KeyboardQueue
{
public:
    static constexpr int capacity = 256;

    // [message] Queues a note message; false (and dropped) when it is full or no note.
    bool push (const juce::MidiMessage& message)
    {
        const int size = message.getRawDataSize();
        if (size < 1 || size > 3)
            return false;
        const auto scope = fifo.write (1);
        const int slot = scope.blockSize1 > 0 ? scope.startIndex1 : scope.blockSize2 > 0 ? scope.startIndex2 : -1;
        if (slot < 0)
            return false;
        auto& entry = entries[(size_t) slot];
        std::copy (message.getRawData(), message.getRawData() + size, entry.bytes.begin());
        entry.size = (uint8_t) size;
        return true;
    }

    // [audio] Moves every queued message into destination, in order, at sample 0.
    void drainInto (juce::MidiBuffer& destination)
    {
        const int ready = fifo.getNumReady();
        if (ready == 0)
            return;
        const auto scope = fifo.read (ready);
        scope.forEach ([&] (int index)
        {
            const auto& entry = entries[(size_t) index];
            destination.addEvent (entry.bytes.data(), entry.size, 0);
        });
    }

private:
    struct Entry
    {
        std::array<uint8_t, 3> bytes {};
        uint8_t size = 0;
    };
    juce::AbstractFifo fifo { capacity };
    std::array<Entry, capacity> entries {};
};
