#include "sound/RotorUnit.h"
#include "sound/Chorus.h"
#include "sound/Smoothing.h"
#include "sound/TriangleTable.h"
#include <algorithm>
#include <cmath>

void RotorUnit::prepare (double rate, const RotorConfig& newConfig)
{
    sampleRate = rate;
    config = newConfig;
    line.assign ((size_t) modulatedDelayLength (rate), 0.0f);
    mask = (int) line.size() - 1;
    writeIndex = 0;

    for (Biquad* s : { &input1, &input2 })
    {
        designLowHighPass (*s, rate, config.lowpassHz, 0.6, false);
        s->reset();
    }
    // Every tap section has the input sections' design; adding a scalar to zero lanes
    // broadcasts it exactly.
    for (TapSections* s : { &tapFirst, &tapSecond })
    {
        *s = TapSections();
        s->b0 += input1.b0;
        s->b1 += input1.b1;
        s->b2 += input1.b2;
        s->a1 += input1.a1;
        s->a2 += input1.a2;
    }

    depth.setTimeConstant (0.05, rate);
    feedback.setTimeConstant (0.05, rate);
    feedbackState = 0.0f;
    tanhNormaliser = 1.0f / std::tanh (1.25f);
    triangle = triangleTable();
}

RotorOutput RotorUnit::process (float x) noexcept
{
    constexpr double third = 1.0 / 3.0;

    const float depthNow = depth.step();
    const float feedbackNow = feedback.step();

    // Soft-clipped feedback: "deep" thickens the sound without running away.
    const float fed = x + std::tanh (1.25f * std::clamp (feedbackState, -1.0f, 1.0f)) * tanhNormaliser * feedbackNow;
    line[(size_t) writeIndex] = input2.process (input1.process (fed));

    Lanes x3 {};
    for (int i = 0; i < 3; ++i)
    {
        const float tri = readTriangle (triangle, i * third + phase);
        // A positive LFO shortens the delay, like a delay line whose clock is pushed up.
        const double delay = (double) (config.tau0 / (1.0f + depthNow * tri)) * sampleRate;
        x3[i] = readModulatedDelay (line, mask, writeIndex, delay);
    }
    const Lanes y3 = tapSecond.process (tapFirst.process (x3));
    const float t[3] = { y3[0], y3[1], y3[2] };
    writeIndex = (writeIndex + 1) & mask;

    feedbackState = (t[0] + t[1] + t[2]) / 2.2f;

    // Tap 2 is the centre of the image; taps 0 and 1 make the moving side signal,
    // which cancels when left and right are summed.
    const float side = (t[0] - t[1]) * config.side;
    const float mid = x * config.flat + t[2];
    RotorOutput out;
    out.a = (mid + side) / 1.16f;
    out.b = (mid - side) / 1.16f;

    phase += speedCurrent / sampleRate;
    if (phase >= 1.0)
        phase -= 1.0;
    return out;
}
