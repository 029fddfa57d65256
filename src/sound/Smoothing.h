// The one smoothing rule of the sound engine: current += (target - current) x c, with c
// from a time constant. Pure functions, callable from any thread.
#pragma once
#include <cmath>

// Coefficient for a control moved once per sample.
inline float smoothingCoefficient (double tauSeconds, double sampleRate) noexcept
{
    return (float) (1.0 - std::exp (-1.0 / (tauSeconds * sampleRate)));
}

// Coefficient for a control stepped once per block of n samples; single precision on
// purpose, the per-block steps are coarse anyway.
inline float blockSmoothingCoefficient (double tauSeconds, double sampleRate, int n) noexcept
{
    return 1.0f - std::exp (-(float) n / (float) (tauSeconds * sampleRate));
}
