#include "sound/Reverb.h"
#include "sound/Smoothing.h"
#include <algorithm>
#include <cmath>

juce::AudioBuffer<float> makeReverbResponse (double sampleRate)
{
    const int n = (int) (sampleRate * 2.4);
    juce::AudioBuffer<float> ir (2, std::max (n, 1));
    ir.clear();
    // Fixed seed: the same room on every run, so renders are reproducible.
    juce::Random random (3082);
    for (int ch = 0; ch < 2; ++ch)
    {
        float* data = ir.getWritePointer (ch);
        for (int i = 0; i < n; ++i)
        {
            const float u = random.nextFloat();
            const float fade = 1.0f - (float) i / (float) n;
            data[i] = (2.0f * u - 1.0f) * fade * fade * fade;
        }
    }
    return ir;
}

juce::AudioBuffer<float> Reverb::normalisedResponse (double sampleRate)
{
    auto ir = makeReverbResponse (sampleRate);

    // The same sums, in the same order and precision, as the framework's own normalisation
    // of a convolution response.
    float largest = 0.0f;
    for (int ch = 0; ch < ir.getNumChannels(); ++ch)
    {
        const float* data = ir.getReadPointer (ch);
        float sum = 0.0f;
        for (int i = 0; i < ir.getNumSamples(); ++i)
            sum = sum + data[i] * data[i];
        largest = std::max (largest, sum);
    }

    const float factor = largest < 1e-8f ? 1.0f : 0.125f / std::sqrt (largest);
    for (int ch = 0; ch < ir.getNumChannels(); ++ch)
        juce::FloatVectorOperations::multiply (ir.getWritePointer (ch), factor, ir.getNumSamples());

    return ir;
}

Reverb::Reverb (int headSizeSamples, int splitSamples, bool followBlock)
    : headSize (std::max (headSizeSamples, 0)), split (std::max (splitSamples, 0)), headFollowsBlock (followBlock)
{
    jassert (split == 0 || juce::isPowerOfTwo (split));
}

void Reverb::prepare (double rate, int maximumBlockSize)
{
    sampleRate = rate;
    const int blockSize = std::max (maximumBlockSize, 32);

    // Built here, synchronously: the first block already has the response, so two renders
    // of the same input are identical.
    const auto ir = normalisedResponse (rate);
    const int head = headSize > 0 ? headSize : blockSize;
    const int blockPartition = (int) juce::nextPowerOfTwo (blockSize);
    if (headFollowsBlock && blockPartition < head)
        convolver.prepare (ir.getArrayOfReadPointers(), ir.getNumSamples(), blockPartition, split, head);
    else
        convolver.prepare (ir.getArrayOfReadPointers(), ir.getNumSamples(), head, split);
    scratch.setSize (2, blockSize, false, true, false);
}

void Reverb::setAmount (float rev, int n) noexcept
{
    dryTarget = 1.0f - 0.45f * rev;
    wetTarget = 0.7f * rev;
    const float c = blockSmoothingCoefficient (0.02, sampleRate, n);
    dryCurrent += c * (dryTarget - dryCurrent);
    wetCurrent += c * (wetTarget - wetCurrent);
}

void Reverb::convolve (float* left, float* right, int count)
{
    convolver.process (left, right, count);
}

void Reverb::process (float* left, float* right, int count)
{
    // A host block longer than promised goes through in pieces of the prepared size: the
    // audio thread never resizes the scratch buffers.
    const int capacity = scratch.getNumSamples();
    if (capacity == 0)
        return; // not prepared: the dry signal as it is
    for (int start = 0; start < count; start += capacity)
    {
        const int n = std::min (capacity, count - start);
        float* l = left + start;
        float* r = right + start;
        float* wetLeft = scratch.getWritePointer (0);
        float* wetRight = scratch.getWritePointer (1);
        std::copy (l, l + n, wetLeft);
        std::copy (r, r + n, wetRight);
        convolve (wetLeft, wetRight, n);

        for (int i = 0; i < n; ++i)
        {
            l[i] = l[i] * dryCurrent + wetLeft[i] * wetCurrent;
            r[i] = r[i] * dryCurrent + wetRight[i] * wetCurrent;
        }
    }
}
