// The per-block parameter snapshot the processor hands the voice engine.
// Filled on the audio thread by the processor's snapshot; read by VoiceEngine only.
#pragma once
#include <cstdint>

struct EngineParams
{
    int32_t level[22] {};
    float release = 0.04f;
    int32_t octave = 0;
    float tune = 440.0f;
    bool vib = false;
    float vibDelay = 0.8f;
    float vibRate = 6.0f;
    float vibDepth = 25.0f;
    bool click = true;
    float clickLevel = 0.45f;
};
