// The counter every "nothing touches the heap" test relies on: it must see a release as well
// as an allocation, through each interface a library may use.
#include "support/AllocationCounter.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
// Keeps the compiler from pairing (and so removing) an allocation with its release.
template <typename T>
T* opaque (T* p)
{
    asm volatile ("" : "+r"(p));
    return p;
}

// Something allocated before the guard, released inside it.
struct Held
{
    void* block = nullptr;
    int* object = nullptr;
    float* array = nullptr;
    std::shared_ptr<std::vector<double>> shared;
};
} // namespace

TEST (AllocationCounter, CountsAReleaseMadeWhileCountingThroughEveryInterface)
{
    struct Case
    {
        const char* name;
        void (*make) (Held&);
        void (*release) (Held&);
    };
    const Case cases[] = {
        { "free", [] (Held& h) { h.block = opaque (std::malloc (64)); }, [] (Held& h) { std::free (opaque (h.block)); } },
        { "delete", [] (Held& h) { h.object = opaque (new int (3)); }, [] (Held& h) { delete opaque (h.object); } },
        { "delete[]", [] (Held& h) { h.array = opaque (new float[32]); }, [] (Held& h) { delete[] opaque (h.array); } },
        { "aligned new, then delete",
          [] (Held& h) { h.array = opaque (new (std::align_val_t (64)) float[32]); },
          [] (Held& h) { ::operator delete[] (opaque (h.array), std::align_val_t (64)); } },
        { "last shared owner dropped", [] (Held& h) { h.shared = std::make_shared<std::vector<double>> (100); },
          [] (Held& h) { h.shared.reset(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Held held;
        c.make (held);
        size_t counted = 0;
        {
            AllocationCounter counter;
            c.release (held);
            counted = counter.count();
        }
        EXPECT_GE (counted, 1u);
    }
}

TEST (AllocationCounter, ReleasingNothingIsNoHeapOperation)
{
    size_t counted = 0;
    {
        AllocationCounter counter;
        std::free (opaque<void> (nullptr));
        delete opaque<int> (nullptr);
        std::unique_ptr<double[]> empty;
        empty.reset();
        counted = counter.count();
    }
    EXPECT_EQ (counted, 0u);
}
