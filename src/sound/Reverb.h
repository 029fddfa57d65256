// The convolution reverb at the end of the chain: a generated, seeded stereo response
// (white noise with a cubic fade over 2.4 s) and a gliding dry/wet mix. Owned by
// EffectsChain; prepare on the message thread (it builds the response), the rest on the
// audio thread.
#pragma once
#include <juce_dsp/juce_dsp.h>

// [any] The response for a sample rate: identical on every run at a given rate.
juce::AudioBuffer<float> makeReverbResponse (double sampleRate);

class Reverb
{
public:
    // Head partition of the near convolution, still zero latency. Uniform partitions of
    // the block size cost about 4-5 times more at 64-sample blocks and are no cheaper at
    // 256; see bench/EffectsBench.cpp. 0 = uniform.
    static constexpr int defaultHeadSize = 512;

    // Where the response is cut in two. The near part (up to here) runs zero-latency with
    // the head partition above; the far part runs in a second engine whose own latency is
    // exactly this many samples, so it lines up with no delay overall while working in
    // partitions this long, which costs a fraction of 512-sample partitions across a 2.4 s
    // response. A power of two; 0 = one engine for the whole response.
    static constexpr int defaultSplit = 4096;

    explicit Reverb (int headSizeSamples = defaultHeadSize, int splitSamples = defaultSplit);

    // Builds and installs the response for this rate; the engine is ready for the first
    // block afterwards. Sizes the scratch buffers for blockSize.
    void prepare (double sampleRate, int blockSize);
    // [audio] Once per block: "rev" 0..1, n samples.
    void setAmount (float rev, int n) noexcept;
    // [audio] Mixes the reverb into both channels in place.
    void process (float* left, float* right, int count);
    // [audio] Replaces both channels by their convolution with the (normalised) response,
    // with no dry/wet mix: the wet signal that process() mixes in.
    void convolve (float* left, float* right, int count);

    // [any] The response as the engines apply it: makeReverbResponse scaled the way the
    // framework normalises a response (0.125 over the root of the larger channel energy).
    static juce::AudioBuffer<float> normalisedResponse (double sampleRate);

private:
    friend struct EffectsChainTestAccess;

    const int split;
    // One loader thread for both engines instead of one each.
    juce::dsp::ConvolutionMessageQueue loaderQueue;
    juce::dsp::Convolution nearPart, farPart;
    juce::AudioBuffer<float> scratch, farScratch;
    double sampleRate = 44100.0;
    int pieceSize = 512;
    bool ready = false, hasFarPart = false;
    float dryCurrent = 1.0f, dryTarget = 1.0f;
    float wetCurrent = 0.0f, wetTarget = 0.0f;
};
