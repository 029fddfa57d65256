// The three-band output equaliser (low shelf 200 Hz, peak 1 kHz, high shelf 4 kHz) for
// both channels. Owned by EffectsChain; prepare on the message thread, the rest on the
// audio thread. A band is redesigned only while its gain is actually moving.
#pragma once
#include "sound/Biquad.h"

class Equaliser
{
public:
    // Clears the filter states and forces a redesign of every band on the next block.
    void prepare (double sampleRate);
    // [audio] Once per block of n samples, gains in dB.
    void setGains (float lowDb, float midDb, float highDb, int n) noexcept;
    // [audio] One stereo sample, in place.
    void process (float& left, float& right) noexcept
    {
        left = leftBands[2].process (leftBands[1].process (leftBands[0].process (left)));
        right = rightBands[2].process (rightBands[1].process (rightBands[0].process (right)));
    }

    static constexpr float notDesigned = 99.0f; // no band can have this gain

private:
    friend struct EffectsChainTestAccess;
    void designBand (int band) noexcept;

    double sampleRate = 44100.0;
    Biquad leftBands[3], rightBands[3];
    float currentDb[3] { 0.0f, 0.0f, 0.0f };
    float appliedDb[3] { notDesigned, notDesigned, notDesigned };
    int designCount = 0; // lets a test see that a settled band is left alone
};
