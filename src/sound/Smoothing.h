// The one smoothing rule of the sound engine: current += (target - current) x c, with c
// from a time constant; and Glide, a value that follows it one step per sample. Used by
// the voice engine, the effects and the rotary speaker. Pure functions and a plain record;
// a Glide belongs to the thread that steps it (the audio thread).
#pragma once
#include <cmath>

// Coefficient for a control moved once per sample. Double where a glide needs it: with a
// long time constant the per-sample step is so small that a float stalls short of its target.
template <typename T = float>
inline T smoothingCoefficient (double tauSeconds, double sampleRate) noexcept
{
    return (T) (1.0 - std::exp (-1.0 / (tauSeconds * sampleRate)));
}

// Coefficient for a control stepped once per block of n samples; single precision on
// purpose, the per-block steps are coarse anyway.
inline float blockSmoothingCoefficient (double tauSeconds, double sampleRate, int n) noexcept
{
    return 1.0f - std::exp (-(float) n / (float) (tauSeconds * sampleRate));
}

// A control value gliding towards its target by the rule above, one step per sample.
template <typename T = float>
struct Glide
{
    T current {};
    T target {};
    T coefficient {};

    // Sets the time constant; current and target stay where they are.
    void setTimeConstant (double tauSeconds, double sampleRate) noexcept
    {
        coefficient = smoothingCoefficient<T> (tauSeconds, sampleRate);
    }

    // One step towards target; the new value.
    T step() noexcept { return current += (target - current) * coefficient; }
    T stepTowards (T newTarget) noexcept
    {
        target = newTarget;
        return step();
    }

    // Both at rest on value: stepping changes nothing until the target moves.
    bool restsAt (T value) const noexcept { return current == value && target == value; }
};
