// Stereo convolution with a long response, zero latency, on FFTW, in two or three levels of
// uniform partitions, with no call carrying much more than its share of the work:
//  - near: partitions of `partition` samples (FFT size 2 x partition) over the response up
//    to twice the far partition. Every call transforms the partly filled current block, so
//    its samples come out in the same call (no latency); the older blocks' contribution to
//    the next block is summed a share at a time while the current one fills.
//  - middle (optional): partitions of `midSize` samples from twice that on, up to where the
//    far level begins, run like the far level. With it the near partition can be as short
//    as the host's block: every call's transform is then small, while the longer partitions
//    keep the count of products per sample low.
//  - far: partitions of `farSize` samples over the rest of the response. That part starts
//    two of its blocks late: one block to fill the input, one to compute the output. The
//    transform, the products with every partition and the inverse transform for a completed
//    block are cut into slices and run as the next block's samples arrive, in proportion to
//    them, so a large partition costs its period's mean in every call instead of all of it
//    in one. The output is the same whatever the calls' sizes.
// prepare (message thread) makes every plan, buffer and partition spectrum; process (audio
// thread) only runs FFTW's new-array execute functions on buffers allocated like the planning
// ones, so it never allocates, locks or waits (the allocation-counting tests hold it to that).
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
    // and kept no longer than farSize. farSize: the far level's partition size (rounded up to
    // a power of two); that level covers the response from twice it on, when the response is
    // longer; 0 = near level only. The first process() afterwards applies the whole response.
    // midSize: the middle level's partition size (a power of two above the near partition and
    // below farSize, else there is no middle level); the near level then covers the response
    // up to twice it.
    void prepare (const float* const* response, int length, int partition, int farSize, int midSize = 0);
    // [audio] Forgets all input: delay lines and block positions back to the start.
    void reset() noexcept;
    // [audio] Replaces both channels by their convolution, in place, any count.
    void process (float* left, float* right, int count) noexcept;

    bool isPrepared() const noexcept { return nearLevel != nullptr; }
    int nearPartitionSize() const noexcept;
    int midPartitionSize() const noexcept;
    int farPartitionSize() const noexcept;
    // Memory held by the partition spectra of both levels and channels, in bytes.
    size_t partitionSpectraBytes() const noexcept;

private:
    struct NearLevel;
    struct FarLevel;
    std::unique_ptr<NearLevel> nearLevel;
    std::unique_ptr<FarLevel> midLevel, farLevel;
};
