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

    // The same sums, in the same order and precision, as the framework's own normalisation,
    // which cannot be used here because the response is loaded in two pieces.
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

namespace
{
juce::AudioBuffer<float> slice (const juce::AudioBuffer<float>& source, int start, int length)
{
    juce::AudioBuffer<float> part (source.getNumChannels(), length);
    for (int ch = 0; ch < source.getNumChannels(); ++ch)
        part.copyFrom (ch, 0, source, ch, start, length);
    return part;
}
} // namespace

Reverb::Reverb (int headSizeSamples, int splitSamples)
    : split (std::max (splitSamples, 0)),
      nearPart (headSizeSamples > 0 ? juce::dsp::Convolution (juce::dsp::Convolution::NonUniform { headSizeSamples }, loaderQueue)
                                    : juce::dsp::Convolution (loaderQueue)),
      farPart (juce::dsp::Convolution::Latency { std::max (split, 1) }, loaderQueue)
{
    // The far engine's latency must be the split itself for the two parts to line up.
    jassert (split == 0 || juce::isPowerOfTwo (split));
}

void Reverb::prepare (double rate, int maximumBlockSize)
{
    sampleRate = rate;
    const int blockSize = std::max (maximumBlockSize, 32);
    // The far engine's latency grows to the block size when blocks are longer than the
    // split, so longer blocks are fed in pieces no longer than the split.
    pieceSize = split > 0 ? std::min (blockSize, split) : blockSize;

    const auto ir = normalisedResponse (rate);
    const int length = ir.getNumSamples();
    hasFarPart = split > 0 && length > split;
    const auto load = [rate] (juce::dsp::Convolution& engine, juce::AudioBuffer<float> response)
    {
        engine.loadImpulseResponse (std::move (response), rate,
                                    juce::dsp::Convolution::Stereo::yes,
                                    juce::dsp::Convolution::Trim::no,
                                    juce::dsp::Convolution::Normalise::no);
    };

    // Loading before prepare makes prepare install the response synchronously, so the
    // first block already has it and two renders of the same input are identical
    // instead of depending on when the background loader got round to it.
    load (nearPart, hasFarPart ? slice (ir, 0, split) : ir);
    nearPart.prepare ({ rate, (juce::uint32) pieceSize, 2 });
    nearPart.reset();

    if (hasFarPart)
    {
        load (farPart, slice (ir, split, length - split));
        farPart.prepare ({ rate, (juce::uint32) pieceSize, 2 });
        farPart.reset();
        jassert (farPart.getLatency() == split);
    }

    ready = true;
    scratch.setSize (2, blockSize, false, true, false);
    farScratch.setSize (2, pieceSize, false, true, false);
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
    if (! ready)
        return;

    for (int start = 0; start < count; start += pieceSize)
    {
        const int length = std::min (pieceSize, count - start);
        float* channels[] = { left + start, right + start };
        juce::dsp::AudioBlock<float> block (channels, 2, (size_t) length);

        if (hasFarPart)
        {
            // The far part reads the input before the near part replaces it.
            juce::dsp::AudioBlock<float> far (farScratch.getArrayOfWritePointers(), 2, (size_t) length);
            farPart.process (juce::dsp::ProcessContextNonReplacing<float> (block, far));
            nearPart.process (juce::dsp::ProcessContextReplacing<float> (block));
            block += far;
        }
        else
        {
            nearPart.process (juce::dsp::ProcessContextReplacing<float> (block));
        }
    }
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
    convolve (wetLeft, wetRight, count);

    for (int i = 0; i < count; ++i)
    {
        left[i] = left[i] * dryCurrent + wetLeft[i] * wetCurrent;
        right[i] = right[i] * dryCurrent + wetRight[i] * wetCurrent;
    }
}
