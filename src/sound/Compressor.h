// The stereo-linked output compressor: -6 dBFS threshold, 8:1, 6 dB soft knee, fixed
// make-up gain. Owned by EffectsChain; prepare on the message thread, process on the
// audio thread.
#pragma once

class Compressor
{
public:
    static constexpr float makeUpGain = 1.44f;

    void prepare (double sampleRate);
    // [audio] One stereo sample, in place.
    void process (float& left, float& right) noexcept;
    float getReductionDb() const noexcept { return envelopeDb; }

    // [any] Static gain reduction in dB for a peak level in dBFS.
    static float reductionForLevel (float levelDb) noexcept;

private:
    float envelopeDb = 0.0f;
    float attack = 0.0f, release = 0.0f;
};
