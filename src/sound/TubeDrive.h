// The tube drive stage: an asymmetric tanh shaper, offset-corrected so it adds no DC,
// band-limited by a high-pass and a gliding low-pass, mixed in parallel with the dry
// signal. Owned by EffectsChain; prepare on the message thread, the rest on the audio thread.
#pragma once
#include "sound/Smoothing.h"
#include "sound/Biquad.h"

class TubeDrive
{
public:
    // Designs the tube filters at their current frequencies and clears them.
    void prepare (double sampleRate);
    // [audio] Once per block of n samples: "drive" 0..1.
    void setDrive (float drive, int n) noexcept;
    // [audio] One sample.
    float process (float h) noexcept;

    // [any] The shaper alone: passes 0 through 0 with slope 1 there.
    float shape (float x) const noexcept;

private:
    friend struct EffectsChainTestAccess;

    double sampleRate = 44100.0;
    Biquad highPass, lowPass;
    float k = 0.55f, bias = 0.18f, tanhKBias = 0.0f, slope = 1.0f;
    float lowpassCurrentHz = 7500.0f;
    Glide<float> wet { 0.0f, 0.0f };
    Glide<float> dry { 1.0f, 1.0f };
};
