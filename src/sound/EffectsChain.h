// The stereo output stage: expression, tone, drive, chorus, rotary speaker, volume,
// equaliser, compressor and reverb. Owned by OrganProcessor; process runs on the audio
// thread, prepare on the message thread between blocks.
#pragma once
#include "sound/EffectControls.h"

class EffectsChain
{
public:
    void prepare (double sampleRate, int maximumBlockSize);
    // Writes (not adds) count samples to left and right; the input buses are only read.
    void process (const float* organ, const float* percussion, float* left, float* right,
                  int count, const EffectControls& controls);
};
