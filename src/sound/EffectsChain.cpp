#include "sound/EffectsChain.h"
#include "sound/Smoothing.h"
#include <algorithm>
#include <cmath>

void EffectsChain::prepare (double rate, int maximumBlockSize)
{
    sampleRate = rate;
    blockSize = std::max (maximumBlockSize, 32);

    expression.setTimeConstant (0.01, rate);
    volume.setTimeConstant (0.02, rate);

    designLowHighPass (tone, rate, toneCurrentHz, 0.5, false);
    tone.reset();
    chorus.prepare (rate);
    rotary.prepare (rate);
    drive.prepare (rate);
    equaliser.prepare (rate);
    compressor.prepare (rate);
    reverb.prepare (rate, blockSize);
}

void EffectsChain::process (const float* organ, const float* percussion, float* left, float* right,
                            int count, const EffectControls& controls)
{
    const int n = count;
    if (n <= 0)
        return;

    // Per-block work: targets, glides stepped once per block, and filter redesigns.
    toneTargetHz = 700.0f * std::pow (26.0f, controls.tone);
    toneCurrentHz += blockSmoothingCoefficient (0.02, sampleRate, n) * (toneTargetHz - toneCurrentHz);
    designLowHighPass (tone, sampleRate, toneCurrentHz, 0.5, false);
    drive.setDrive (controls.drive, n);
    equaliser.setGains (controls.eqLow, controls.eqMid, controls.eqHigh, n);
    chorus.setAmount (controls.chorus);
    rotary.setControls (controls.rotary, controls.lesSlow, controls.lesFast, controls.deep, n);
    volume.target = controls.vol;
    reverb.setAmount (controls.rev, n);

    // Stage by stage over the block, each stage's samples in order: the stages do not feed
    // back into one another, so every sample meets the same numbers as in one loop over all
    // of them, and the rotary speaker gets whole runs for its passes.
    for (int j = 0; j < n; ++j)
    {
        const float expressionGain = expression.stepTowards (controls.expression);

        // Percussion joins after the chorus: it never passes tone, drive or chorus.
        const float h = tone.process (expressionGain * organ[j]);
        const float c = chorus.process (drive.process (h));
        left[j] = c + percussion[j] * expressionGain;
    }

    rotary.process (left, left, right, n);

    for (int j = 0; j < n; ++j)
    {
        const float gain = volume.step();
        float l = left[j] * gain;
        float r = right[j] * gain;

        equaliser.process (l, r);
        compressor.process (l, r);
        left[j] = l;
        right[j] = r;
    }

    reverb.process (left, right, n);
}
