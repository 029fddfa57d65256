// The rotary speaker stage: an 800 Hz crossover feeding a horn and a drum RotorUnit that
// turn together, the speed slew between Slow, Stop and Fast, and the crossfade to the
// unrotated signal in Stop. Owned by EffectsChain; prepare on the message thread,
// setControls and process on the audio thread.
#pragma once
#include "sound/RotorSpeed.h"
#include "sound/RotorUnit.h"
#include <cstdint>

class RotarySpeaker
{
public:
    // Re-prepares both units and clears the crossover; speeds, phases and the crossfade
    // position survive.
    void prepare (double sampleRate);
    // [audio] Once per block of n samples.
    void setControls (RotorSpeed rotary, float lesSlowRpm, float lesFastRpm, float deep, int n) noexcept;
    // [audio] One sample of the mono stage input d to the stereo pair, before master volume.
    void process (float d, float& left, float& right) noexcept;
    // [audio] The same for n samples, to the same bits; left may be d itself.
    void process (const float* d, float* left, float* right, int n) noexcept;

    const RotorUnit& getHorn() const noexcept { return horn; }
    const RotorUnit& getDrum() const noexcept { return drum; }

private:
    friend struct EffectsChainTestAccess;

    double sampleRate = 44100.0;
    Biquad lowPass1, lowPass2, highPass1, highPass2;
    RotorUnit horn, drum;
    // Double precision: with a 350 ms time constant the per-sample step is so small that
    // a float stalls about 1e-3 short of its target.
    Glide<double> stopDry { 0.0, 0.0 };
    Glide<double> rotorGain { 1.15, 1.15 };
    // One run of the block path: the crossover's two bands and each unit's pair.
    float hornIn[RotorUnit::maxRun] {}, drumIn[RotorUnit::maxRun] {};
    float hornA[RotorUnit::maxRun] {}, hornB[RotorUnit::maxRun] {}, drumA[RotorUnit::maxRun] {}, drumB[RotorUnit::maxRun] {};
};
