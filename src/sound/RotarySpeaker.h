// The rotary speaker stage: an 800 Hz crossover feeding a horn and a drum RotorUnit that
// turn together, the speed slew between Slow, Stop and Fast, and the crossfade to the
// unrotated signal in Stop. Owned by EffectsChain; prepare on the message thread,
// setControls and process on the audio thread.
#pragma once
#include "sound/RotorUnit.h"
#include <cstdint>

class RotarySpeaker
{
public:
    static constexpr int slow = 0, stop = 1, fast = 2;

    // Re-prepares both units and clears the crossover; speeds, phases and the crossfade
    // position survive.
    void prepare (double sampleRate);
    // [audio] Once per block of n samples. Any rotary value other than Stop or Fast is Slow.
    void setControls (int32_t rotary, float lesSlowRpm, float lesFastRpm, float deep, int n) noexcept;
    // [audio] One sample of the mono stage input d to the stereo pair, before master volume.
    void process (float d, float& left, float& right) noexcept;

    const RotorUnit& getHorn() const noexcept { return horn; }
    const RotorUnit& getDrum() const noexcept { return drum; }

private:
    friend struct EffectsChainTestAccess;

    double sampleRate = 44100.0;
    Biquad lowPass1, lowPass2, highPass1, highPass2;
    RotorUnit horn, drum;
    // Double precision: with a 350 ms time constant the per-sample step is so small that
    // a float stalls about 1e-3 short of its target.
    double stopDryCurrent = 0.0, stopDryTarget = 0.0;
    double rotorCurrent = 1.15, rotorTarget = 1.15;
    double crossfadeCoefficient = 0.0;
};
