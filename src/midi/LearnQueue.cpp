/*
 * A single-producer, single-consumer ring of fixed slots: push copies the bytes into the slot the
 * AbstractFifo hands out, and take copies the oldest slot out.
 */
#include "midi/LearnQueue.h"
#include <cstring>

bool LearnQueue::push (const uint8_t* data, int size) noexcept
{
    if (size <= 0 || size > maxMessageBytes)
        return false;
    const auto scope = fifo.write (1);
    // A one-item write fills exactly one block, so a full queue leaves both blocks empty.
    const int slot = scope.blockSize1 > 0 ? scope.startIndex1 : scope.blockSize2 > 0 ? scope.startIndex2 : -1;
    if (slot < 0)
        return false;
    auto& message = slots[(size_t) slot];
    std::memcpy (message.bytes.data(), data, (size_t) size);
    message.size = size;
    return true;
}

bool LearnQueue::take (juce::MemoryBlock& out)
{
    if (fifo.getNumReady() == 0)
        return false;
    const auto scope = fifo.read (1);
    const auto& message = slots[(size_t) scope.startIndex1];
    out.replaceAll (message.bytes.data(), (size_t) message.size);
    return true;
}
