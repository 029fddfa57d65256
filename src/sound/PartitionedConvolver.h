// Stereo convolution with a long response, zero latency, on FFTW, in two levels of uniform
// partitions:
//  - near: partitions of `partition` samples (FFT size 2 x partition) over the response up
//    to `split`. Every call transforms the partly filled current block, so its samples come
//    out in the same call (no latency); the older blocks' contribution is summed once per
//    completed block.
//  - far: partitions of `split` samples over the rest of the response. Its part of the
//    response starts `split` samples late, which is exactly the time it takes to fill one of
//    its blocks, so it computes a whole block of output when an input block completes and
//    streams it out over the next `split` samples: no delay overall, at the cost of long
//    partitions only.
// prepare (message thread) makes every plan, buffer and partition spectrum; process (audio
// thread) only runs FFTW's new-array execute functions on buffers allocated like the planning
// ones, so it never allocates, locks or waits. FFTW's buffered solvers (which allocate on
// every execute) only appear for unaligned or in-place plans; these are neither.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

struct fftwf_plan_s;

class PartitionedConvolver
{
public:
    static constexpr int numChannels = 2;

    PartitionedConvolver();
    ~PartitionedConvolver();
    PartitionedConvolver (const PartitionedConvolver&) = delete;
    PartitionedConvolver& operator= (const PartitionedConvolver&) = delete;

    // [message] Channel c of the input is convolved with response[c] (length samples, used as
    // given: no normalisation). partition: near partition size, rounded up to a power of two
    // and kept no longer than split. split: where the far level starts; 0 = near level only.
    // The first process() afterwards already applies the whole response.
    void prepare (const float* const* response, int length, int partition, int split);
    // [audio] Forgets all input: delay lines and block positions back to the start.
    void reset() noexcept;
    // [audio] Replaces both channels by their convolution, in place, any count.
    void process (float* left, float* right, int count) noexcept;

    bool isPrepared() const noexcept { return nearLevel != nullptr; }
    int nearPartitionSize() const noexcept;
    int farPartitionSize() const noexcept;
    // Memory held by the partition spectra of both levels and channels, in bytes.
    size_t partitionSpectraBytes() const noexcept;

private:
    struct Level;
    std::unique_ptr<Level> nearLevel, farLevel;
};
