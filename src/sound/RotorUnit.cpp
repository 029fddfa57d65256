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
    // The delay never drops below tau0 / (1 + depth ceiling) with the triangle's peak under 1.
    runLength = std::clamp ((int) (config.tau0 / (1.0f + 1.5f * config.mMax) * rate) - 2, 1, maxRun);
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

// The per-sample loop above is one long chain: the feedback's tanh, two input filters, three
// delay reads with a division each, two tap filters. Yet nothing a sample writes into the line
// is read back for as many samples as the shortest delay (about 200 at 48 kHz), so over a run
// shorter than that the work splits into passes whose samples do not wait on each other: the
// LFO and the delays, then the reads and tap filters, then the feedback and input filters
// that write the line. Each sample sees the same values and does the same operations as in
// the plain loop, so the output is identical to the bit; a run whose delays come closer than
// the run is long (or reach round the whole line) goes through the plain loop instead.
void RotorUnit::process (const float* x, float* a, float* b, int n) noexcept
{
    for (int done = 0; done < n;)
    {
        const int count = std::min (n - done, runLength);
        if (! processRun (x + done, a + done, b + done, count))
            for (int j = done; j < done + count; ++j)
            {
                const auto out = process (x[j]);
                a[j] = out.a;
                b[j] = out.b;
            }
        done += count;
    }
}

bool RotorUnit::processRun (const float* x, float* a, float* b, int n) noexcept
{
    constexpr double third = 1.0 / 3.0;

    // Pass 1: the glides and the LFO, on copies until the run is known to fit.
    Glide<float> depthNext = depth, feedbackNext = feedback;
    double phaseNext = phase;
    double shortest = HUGE_VAL, longest = 0.0;
    for (int j = 0; j < n; ++j)
    {
        const float depthNow = depthNext.step();
        feedbackAt[j] = feedbackNext.step();
        for (int i = 0; i < 3; ++i)
        {
            const float tri = readTriangle (triangle, i * third + phaseNext);
            const double delay = (double) (config.tau0 / (1.0f + depthNow * tri)) * sampleRate;
            delayAt[i][j] = delay;
            shortest = std::min (shortest, delay);
            longest = std::max (longest, delay);
        }
        phaseNext += speedCurrent / sampleRate;
        if (phaseNext >= 1.0)
            phaseNext -= 1.0;
    }
    // Sample j reads frames up to (delay - 1) behind its own write position: all of them
    // written before the run when every delay exceeds n (NaN fails the test too).
    if (! (shortest > (double) n + 1.0 && longest < (double) (mask - n - 2)))
        return false;

    // Pass 2: the taps read what earlier runs wrote; tap filters and outputs.
    for (int j = 0; j < n; ++j)
    {
        const int at = (writeIndex + j) & mask;
        Lanes x3 {};
        for (int i = 0; i < 3; ++i)
            x3[i] = readModulatedDelay (line, mask, at, delayAt[i][j]);
        const Lanes y3 = tapSecond.process (tapFirst.process (x3));
        const float t[3] = { y3[0], y3[1], y3[2] };
        feedbackStateAt[j] = (t[0] + t[1] + t[2]) / 2.2f;
        const float side = (t[0] - t[1]) * config.side;
        const float mid = x[j] * config.flat + t[2];
        a[j] = (mid + side) / 1.16f;
        b[j] = (mid - side) / 1.16f;
    }

    // Pass 3: each sample's input with the feedback the previous one left, into the line.
    for (int j = 0; j < n; ++j)
    {
        const float state = j == 0 ? feedbackState : feedbackStateAt[j - 1];
        const float fed = x[j] + std::tanh (1.25f * std::clamp (state, -1.0f, 1.0f)) * tanhNormaliser * feedbackAt[j];
        line[(size_t) ((writeIndex + j) & mask)] = input2.process (input1.process (fed));
    }

    feedbackState = feedbackStateAt[n - 1];
    writeIndex = (writeIndex + n) & mask;
    depth = depthNext;
    feedback = feedbackNext;
    phase = phaseNext;
    return true;
}
