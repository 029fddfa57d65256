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

    for (int j = 0; j < n; ++j)
    {
        const float expressionGain = expression.stepTowards (controls.expression);

        // Percussion joins after the chorus: it never passes tone, drive or chorus.
        const float h = tone.process (expressionGain * organ[j]);
        const float c = chorus.process (drive.process (h));
        const float dry = c + percussion[j] * expressionGain;

        float l, r;
        rotary.process (dry, l, r);

        const float gain = volume.step();
        l *= gain;
        r *= gain;

        equaliser.process (l, r);
        compressor.process (l, r);
        left[j] = l;
        right[j] = r;
    }

    reverb.process (left, right, n);
}
