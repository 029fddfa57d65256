// Messages learned for the page: the MIDI dispatcher pushes them on the audio thread while
// the page learns, the page bridge takes them on the message thread. 64 slots, one message
// each, of a fixed size, so learning SysEx of any length never resizes memory on the audio
// thread. Longer messages (sample dumps, bulk data) are nothing a drawbar could learn.
#pragma once
#include <juce_core/juce_core.h>
#include <array>
#include <cstdint>

class LearnQueue
{
public:
    static constexpr int capacity = 64;
    static constexpr int maxMessageBytes = 256;

    // [audio] Queues a copy of the message; false, and dropped, when it is empty, too long
    // or the queue is full.
    bool push (const uint8_t* data, int size) noexcept;

    // [message] Removes the oldest message into out; false when there is none.
    bool take (juce::MemoryBlock& out);

private:
    struct Message
    {
        int32_t size = 0;
        std::array<uint8_t, maxMessageBytes> bytes {};
    };
    juce::AbstractFifo fifo { capacity };
    std::array<Message, capacity> slots {};
};
