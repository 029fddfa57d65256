#include "library/OrganSample.h"
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sys/mman.h>

// Recordings live in regions of pages mapped for them alone, several recordings to a
// region, and a region goes back to the system the moment its last recording is let go:
// a freed library must not linger in the heap while its converted copy is made. Regions
// are laid on 2 MB boundaries and the system is asked to back them with 2 MB pages where
// it can: a set of a few hundred megabytes is otherwise tens of thousands of page faults,
// which on some virtual machines cost several times reading the files themselves, and
// the voices, which stream hundreds of recordings at once, miss the TLB less.
struct SampleFrames::Region
{
    char* base = nullptr;
    size_t bytes = 0;
    size_t used = 0;                   // carved so far, under the allocator's lock
    std::atomic<size_t> holders { 1 }; // blocks carved from it, and the allocator while it carves

    void release()
    {
        if (holders.fetch_sub (1, std::memory_order_acq_rel) == 1)
        {
            ::munmap (base, bytes);
            delete this;
        }
    }
};

namespace
{
constexpr size_t largePage = (size_t) 2 << 20;
constexpr size_t smallPage = 4096;
// Four large pages (8 MB): a few percent at most is left unused at a region's end, and a
// recording still held after its library went keeps at most that much with it.
constexpr size_t regionBytes = 4 * largePage;
// Blocks past a quarter of a region are given a region of their own.
constexpr size_t ownRegionFrom = regionBytes / 4;
// Blocks start on cache lines, so vector reads of one recording never share a line with another's.
constexpr size_t blockAlignment = 64;

size_t roundedUp (size_t n, size_t to) { return (n + to - 1) / to * to; }

SampleFrames::Region* mapRegion (size_t bytes)
{
    bytes = roundedUp (bytes, smallPage);
    auto region = std::make_unique<SampleFrames::Region>(); // first: nothing to give back if it fails
    // Mapped with a large page of slack, then trimmed so the region starts on a large page.
    const size_t mapped = bytes + largePage;
    void* pages = ::mmap (nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    char* const start = static_cast<char*> (pages);
    char* const base = reinterpret_cast<char*> (roundedUp (reinterpret_cast<uintptr_t> (start), largePage));
    if (base > start)
        ::munmap (start, (size_t) (base - start));
    if (base + bytes < start + mapped)
        ::munmap (base + bytes, (size_t) (start + mapped - (base + bytes)));
#if defined (MADV_HUGEPAGE)
    // Only advice: where large pages are off or none is free, small ones back the region.
    ::madvise (base, bytes, MADV_HUGEPAGE);
#endif
    region->base = base;
    region->bytes = bytes;
    return region.release();
}

std::mutex carving;
SampleFrames::Region* carvingFrom = nullptr;
} // namespace

SampleFrames::Block::Block (size_t n) : count (n)
{
    const size_t bytes = roundedUp (std::max<size_t> (1, n) * sizeof (int16_t), blockAlignment);
    if (bytes >= ownRegionFrom)
    {
        region = mapRegion (bytes);
        frames = reinterpret_cast<int16_t*> (region->base);
        return;
    }
    std::lock_guard<std::mutex> hold (carving);
    if (carvingFrom == nullptr || carvingFrom->used + bytes > carvingFrom->bytes)
    {
        SampleFrames::Region* fresh = mapRegion (regionBytes);
        if (carvingFrom != nullptr)
            carvingFrom->release();
        carvingFrom = fresh;
    }
    // Fresh pages are zero-filled and a region's space is never handed out twice, so the
    // block's frames are 0 as they should be.
    frames = reinterpret_cast<int16_t*> (carvingFrom->base + carvingFrom->used);
    carvingFrom->used += bytes;
    carvingFrom->holders.fetch_add (1, std::memory_order_relaxed);
    region = carvingFrom;
}

SampleFrames::Block::~Block()
{
    region->release();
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
