#include "sound/Reverb.h"
#include "sound/Smoothing.h"
#include <algorithm>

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

Reverb::Reverb (int headSizeSamples)
    : convolution (headSizeSamples > 0 ? juce::dsp::Convolution (juce::dsp::Convolution::NonUniform { headSizeSamples })
                                       : juce::dsp::Convolution())
{
}

void Reverb::prepare (double rate, int maximumBlockSize)
{
    sampleRate = rate;
    blockSize = std::max (maximumBlockSize, 32);

    // Loading before prepare makes prepare install the response synchronously, so the
    // first block already has it and two renders of the same input are identical
    // instead of depending on when the background loader got round to it.
    convolution.loadImpulseResponse (makeReverbResponse (rate), rate,
                                     juce::dsp::Convolution::Stereo::yes,
                                     juce::dsp::Convolution::Trim::no,
                                     juce::dsp::Convolution::Normalise::yes);
    convolution.prepare ({ rate, (juce::uint32) blockSize, 2 });
    convolution.reset();
    ready = true;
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

void Reverb::process (float* left, float* right, int count)
{
    // A host block longer than promised: grow rather than drop the reverb.
    if (count > scratch.getNumSamples())
        scratch.setSize (2, count, false, true, false);

    float* wetLeft = scratch.getWritePointer (0);
    float* wetRight = scratch.getWritePointer (1);
    std::copy (left, left + count, wetLeft);
    std::copy (right, right + count, wetRight);

    if (ready)
    {
        // The engine is sized for blockSize; feed a longer block in pieces.
        for (int start = 0; start < count; start += blockSize)
        {
            const int length = std::min (blockSize, count - start);
            juce::dsp::AudioBlock<float> block (scratch.getArrayOfWritePointers(), 2, (size_t) start, (size_t) length);
            convolution.process (juce::dsp::ProcessContextReplacing<float> (block));
        }
    }

    for (int i = 0; i < count; ++i)
    {
        left[i] = left[i] * dryCurrent + wetLeft[i] * wetCurrent;
        right[i] = right[i] * dryCurrent + wetRight[i] * wetCurrent;
    }
}
