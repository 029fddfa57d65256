#include "sound/Compressor.h"
#include "sound/Smoothing.h"
#include <algorithm>
#include <cmath>

void Compressor::prepare (double sampleRate)
{
    attack = smoothingCoefficient (0.003, sampleRate);
    release = smoothingCoefficient (0.15, sampleRate);
    envelopeDb = 0.0f;
}

float Compressor::reductionForLevel (float levelDb) noexcept
{
    const float over = levelDb + 6.0f;
    if (over > 3.0f)
        return 0.875f * over;
    if (over > -3.0f)
        return 0.875f * (over + 3.0f) * (over + 3.0f) / 12.0f;
    return 0.0f;
}

void Compressor::process (float& left, float& right) noexcept
{
    const float peak = std::max (std::abs (left), std::abs (right));
    // Below a peak of 0.35 (-9.1 dB, a clear margin under the knee's -9 dB) the curve reduces
    // nothing, so the logarithm is left out there: the same 0 it would give.
    const float reduction = peak < 0.35f ? 0.0f : reductionForLevel (std::max (20.0f * std::log10 (peak), -120.0f));
    envelopeDb += (reduction - envelopeDb) * (reduction > envelopeDb ? attack : release);
    // A reduction this deep is silence; do not compute a vanishing gain.
    // 10^0 is exactly 1, so with nothing to reduce the power is left out too.
    const float gain = (envelopeDb == 0.0f ? 1.0f : envelopeDb < 100.0f ? std::pow (10.0f, -envelopeDb / 20.0f) : 0.0f)
                       * makeUpGain;
    left *= gain;
    right *= gain;
}
