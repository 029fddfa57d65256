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
    // Head partition of the non-uniform convolution, still zero latency. Uniform
    // partitions of the block size cost about 4-5 times more at 64-sample blocks (12.7 %
    // against 2.7 % of a core at 48 kHz) and are no cheaper at 256; see
    // bench/EffectsBench.cpp. 0 = uniform.
    static constexpr int defaultHeadSize = 512;

    explicit Reverb (int headSizeSamples = defaultHeadSize);

    // Builds and installs the response for this rate; the engine is ready for the first
    // block afterwards. Sizes the scratch buffer for blockSize.
    void prepare (double sampleRate, int blockSize);
    // [audio] Once per block: "rev" 0..1, n samples.
    void setAmount (float rev, int n) noexcept;
    // [audio] Mixes the reverb into both channels in place.
    void process (float* left, float* right, int count);

private:
    friend struct EffectsChainTestAccess;

    juce::dsp::Convolution convolution;
    juce::AudioBuffer<float> scratch;
    double sampleRate = 44100.0;
    int blockSize = 512;
    bool ready = false;
    float dryCurrent = 1.0f, dryTarget = 1.0f;
    float wetCurrent = 0.0f, wetTarget = 0.0f;
};
