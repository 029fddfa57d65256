#include "library/OrganSample.h"
#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace
{
// From here up a block is pages of its own (the heap would keep a freed one for itself).
constexpr size_t mappedFromBytes = 64 * 1024;
} // namespace

SampleFrames::Block::Block (size_t n) : count (n), bytes (std::max<size_t> (1, n) * sizeof (int16_t))
{
    if (bytes >= mappedFromBytes)
    {
        // Every block is written whole straight away: the pages are made in one go instead of
        // one fault per page as they are first written, which cost a large set's load a fifth.
        void* pages = ::mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (pages == MAP_FAILED)
            throw std::bad_alloc();
        frames = static_cast<int16_t*> (pages); // zero-filled by the system
        isMapped = true;
    }
    else
    {
        frames = new int16_t[bytes / sizeof (int16_t)]();
    }
}

SampleFrames::Block::~Block()
{
    if (isMapped)
        ::munmap (frames, bytes);
    else
        delete[] frames;
}

SampleFrames::SampleFrames (const std::vector<int16_t>& frames)
{
    if (frames.empty())
        return;
    shared = std::make_shared<Block> (frames.size());
    std::memcpy (shared->frames, frames.data(), frames.size() * sizeof (int16_t));
}

void SampleFrames::assign (size_t count, int16_t value)
{
    auto block = std::make_shared<Block> (count);
    if (value != 0)
        std::fill (block->frames, block->frames + count, value);
    shared = std::move (block);
}

void SampleFrames::resize (size_t count)
{
    auto block = std::make_shared<Block> (count);
    if (shared != nullptr)
        std::memcpy (block->frames, shared->frames, std::min (count, shared->count) * sizeof (int16_t));
    shared = std::move (block);
}

int16_t* SampleFrames::own()
{
    if (shared == nullptr)
        shared = std::make_shared<Block> (0);
    else if (shared.use_count() > 1)
        resize (shared->count); // a copy of its own
    return shared->frames;
}
