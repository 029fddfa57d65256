// The chorus stage of the effects chain: three modulated delay taps 120 degrees apart,
// mixed with the dry organ bus. Owned by EffectsChain; prepare on the message thread,
// setAmount and process on the audio thread.
#pragma once
#include "sound/Smoothing.h"
#include <cstddef>
#include <vector>

class Chorus
{
public:
    // Sizes and zeroes the delay line; LFO phases and the mix glide survive.
    void prepare (double sampleRate);
    // [audio] Once per block: "chorus" 0..1.
    void setAmount (float amount) noexcept;
    // [audio] One sample.
    float process (float input) noexcept;

private:
    friend struct EffectsChainTestAccess;

    double sampleRate = 44100.0;
    std::vector<float> line;
    int mask = 0;
    int writeIndex = 0;
    double trianglePhase = 0.0, sinePhase = 0.0;
    Glide<float> wet { 0.0f, 0.0f };
    Glide<float> dry { 1.0f, 1.0f };
    const float* triangle = nullptr;
};

// Smallest power of two that holds 8 + 60 ms of samples; shared with the rotary units.
int modulatedDelayLength (double sampleRate) noexcept;

// [audio] A power-of-two delay line read `delay` samples behind writeIndex, between two
// samples by linear interpolation; the chorus taps and the rotary units read this way.
inline float readModulatedDelay (const std::vector<float>& line, int mask, int writeIndex, double delay) noexcept
{
    const double length = (double) line.size();
    double readPos = writeIndex - delay;
    while (readPos < 0.0)
        readPos += length;
    const int i = (int) readPos;
    const float a = line[(std::size_t) (i & mask)];
    const float b = line[(std::size_t) ((i + 1) & mask)];
    return a + (b - a) * (float) (readPos - i);
}
