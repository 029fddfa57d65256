#include "sound/Chorus.h"
#include "sound/Smoothing.h"
#include "sound/TriangleTable.h"
#include <cmath>

int modulatedDelayLength (double sampleRate) noexcept
{
    const int needed = 8 + (int) (0.06 * sampleRate);
    int length = 1;
    while (length < needed)
        length <<= 1;
    return length;
}

void Chorus::prepare (double rate)
{
    sampleRate = rate;
    line.assign ((size_t) modulatedDelayLength (rate), 0.0f);
    mask = (int) line.size() - 1;
    writeIndex = 0;
    wet.setTimeConstant (0.02, rate);
    dry.setTimeConstant (0.02, rate);
    triangle = triangleTable();
}

void Chorus::setAmount (float amount) noexcept
{
    wet.target = 0.7f * amount;
    dry.target = 1.0f - 0.25f * amount;
}

float Chorus::process (float input) noexcept
{
    constexpr float twoPi = 6.28318530717958647692f;
    constexpr double third = 1.0 / 3.0;

    wet.step();
    dry.step();

    line[(size_t) writeIndex] = input;
    float taps = 0.0f;
    // With the chorus off and its glide finished the taps are multiplied by exactly 0, so
    // they are not read at all; the line and the LFOs keep running for when it comes back.
    const bool silent = wet.restsAt (0.0f);
    for (int k = 0; k < 3 && ! silent; ++k)
    {
        const float tri = readTriangle (triangle, trianglePhase + k * third);
        const float sn = std::sin (twoPi * (float) (sinePhase + k * third));
        // 10 ms +- 2.5 ms slow sweep with a little 6 Hz shimmer on top.
        const double delay = (double) (tri * 0.0025f + 0.01f + sn * 0.00015f) * sampleRate;
        taps += readModulatedDelay (line, mask, writeIndex, delay);
    }

    trianglePhase += 0.6 / sampleRate;
    if (trianglePhase >= 1.0)
        trianglePhase -= 1.0;
    sinePhase += 6.0 / sampleRate;
    if (sinePhase >= 1.0)
        sinePhase -= 1.0;
    writeIndex = (writeIndex + 1) & mask;

    return taps * (1.0f / 3.0f) * wet.current + input * dry.current;
}
