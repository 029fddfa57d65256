#include "sound/TubeDrive.h"
#include "sound/Smoothing.h"
#include <algorithm>
#include <cmath>

void TubeDrive::prepare (double rate)
{
    sampleRate = rate;
    designLowHighPass (highPass, rate, 25.0, 0.6, true);
    designLowHighPass (lowPass, rate, 7500.0, 0.6, false);
    highPass.reset();
    lowPass.reset();
    wet.setTimeConstant (0.02, rate);
    dry.setTimeConstant (0.02, rate);
}

void TubeDrive::setDrive (float drive, int n) noexcept
{
    k = 0.55f + 1.25f * drive;
    bias = 0.18f + 0.12f * drive;
    tanhKBias = std::tanh (k * bias);
    slope = (1.0f - tanhKBias * tanhKBias) * k;

    // More drive darkens the tube: its low-pass glides down from 7500 Hz to 5200 Hz.
    lowpassCurrentHz += blockSmoothingCoefficient (0.05, sampleRate, n) * ((7500.0f - 2300.0f * drive) - lowpassCurrentHz);
    designLowHighPass (lowPass, sampleRate, lowpassCurrentHz, 0.6, false);

    wet.target = 0.85f * drive;
    dry.target = 1.0f - 0.85f * drive;
}

float TubeDrive::shape (float x) const noexcept
{
    const float s = std::clamp (x, -2.0f, 2.0f);
    return (std::tanh (k * (s + bias)) - tanhKBias) / slope;
}

float TubeDrive::process (float h) noexcept
{
    wet.step();
    dry.step();

    // At drive 0 the tube path is skipped entirely: the stage is exactly transparent
    // and costs nothing.
    if (wet.current <= 1.0e-4f)
        return h * dry.current;

    const float y = lowPass.process (highPass.process (shape (h)));
    return h * dry.current + y * wet.current;
}
