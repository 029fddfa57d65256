// The convolution reverb at the end of the chain: a generated, seeded stereo response
// (white noise with a cubic fade over 2.4 s) and a gliding dry/wet mix. Owned by
// EffectsChain; prepare on the message thread (it builds the response), the rest on the
// audio thread.
#pragma once
#include "sound/PartitionedConvolver.h"
#include <juce_audio_basics/juce_audio_basics.h>

// [any] The response for a sample rate: identical on every run at a given rate.
juce::AudioBuffer<float> makeReverbResponse (double sampleRate);

class Reverb
{
public:
    // Partition of the near convolution, zero latency at any block size: every block is
    // transformed with the partly filled partition it falls in. 0 = the block size (rounded
    // up to a power of two). Partition choices are compared in bench/EffectsBench.cpp.
    static constexpr int defaultHeadSize = 512;

    // Where the response is cut in two. The near part (up to here) runs zero-latency in the
    // partitions above; the far part runs in partitions this long, which it has the time
    // to fill because its part of the response starts this late, and costs a fraction of
    // 512-sample partitions across a 2.4 s response. A power of two; 0 = near part only.
    static constexpr int defaultSplit = 4096;

    // headFollowsBlock: a host block shorter than the head partition makes the near partitions
    // that block's length (rounded up to a power of two), and the head partitions a middle
    // level after them. Each call then transforms only as much as the block it brings, where a
    // 64-sample block would otherwise pay a 512-sample partition's transforms every time.
    explicit Reverb (int headSizeSamples = defaultHeadSize, int splitSamples = defaultSplit, bool headFollowsBlock = true);

    // Builds and installs the response for this rate; the engine is ready for the first
    // block afterwards. Sizes the scratch buffers for blockSize.
    void prepare (double sampleRate, int blockSize);
    // [audio] Once per block: "rev" 0..1, n samples.
    void setAmount (float rev, int n) noexcept;
    // [audio] Mixes the reverb into both channels in place, any count (a block longer than
    // prepared goes through in pieces of the prepared size).
    void process (float* left, float* right, int count);
    // [audio] Replaces both channels by their convolution with the (normalised) response,
    // with no dry/wet mix: the wet signal that process() mixes in.
    void convolve (float* left, float* right, int count);

    // [any] The response as the convolver applies it: makeReverbResponse scaled the way the
    // framework normalises a response (0.125 over the root of the larger channel energy).
    static juce::AudioBuffer<float> normalisedResponse (double sampleRate);

private:
    friend struct EffectsChainTestAccess;

    const int headSize, split;
    const bool headFollowsBlock;
    PartitionedConvolver convolver;
    juce::AudioBuffer<float> scratch;
    double sampleRate = 44100.0;
    float dryCurrent = 1.0f, dryTarget = 1.0f;
    float wetCurrent = 0.0f, wetTarget = 0.0f;
};
