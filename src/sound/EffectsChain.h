// The stereo output stage: expression, tone, tube drive, chorus, rotary speaker, master
// volume, equaliser, compressor and reverb. Owned by OrganProcessor; process runs on the
// audio thread, prepare on the message thread while audio is stopped.
#pragma once
#include "sound/Smoothing.h"
#include "sound/Biquad.h"
#include "sound/Chorus.h"
#include "sound/Compressor.h"
#include "sound/EffectControls.h"
#include "sound/Equaliser.h"
#include "sound/Reverb.h"
#include "sound/RotarySpeaker.h"
#include "sound/TubeDrive.h"

class EffectsChain
{
public:
    // [message] Sizes delay lines and buffers, builds the reverb response for this rate
    // and clears every filter and delay state. Smoothed controls, LFO phases and rotor
    // speeds carry on from where they were.
    void prepare (double sampleRate, int maximumBlockSize);
    // [audio] Writes (not adds) count samples to left and right; the input buses are only read.
    void process (const float* organ, const float* percussion, float* left, float* right,
                  int count, const EffectControls& controls);

private:
    friend struct EffectsChainTestAccess;

    double sampleRate = 44100.0;
    int blockSize = 512;

    Glide<float> expression { 1.0f, 1.0f };
    float toneCurrentHz = 8000.0f, toneTargetHz = 8000.0f;
    Biquad tone;
    TubeDrive drive;
    Chorus chorus;
    RotarySpeaker rotary;
    Glide<float> volume { 0.8f, 0.8f };
    Equaliser equaliser;
    Compressor compressor;
    Reverb reverb;
};
