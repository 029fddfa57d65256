// The per-block snapshot of effect settings the processor hands the effects chain.
// Filled on the audio thread from plain parameter values and the expression controller.
#pragma once
#include "sound/RotorSpeed.h"
#include <cstdint>

struct EffectControls
{
    float tone = 0.75f;
    float drive = 0.0f;
    float chorus = 0.0f;
    float deep = 0.7f;
    float vol = 0.8f;
    float rev = 0.2f;
    float expression = 1.0f;
    float eqLow = 0.0f;
    float eqMid = 0.0f;
    float eqHigh = 0.0f;
    RotorSpeed rotary = RotorSpeed::slow;
    float lesSlow = 36.0f;  // rpm
    float lesFast = 360.0f; // rpm
};
