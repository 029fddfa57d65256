// One second-order filter section and the designers that fill it. Used by the effects
// chain's stages on the audio thread; designs run there too, once per block at most.
#pragma once

// Transposed direct form II; coefficients already divided by a0. A fresh section
// passes its input unchanged, so a stage that has not been designed yet is harmless.
struct Biquad
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float z1 = 0.0f, z2 = 0.0f;

    float process (float x) noexcept
    {
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }

    void reset() noexcept { z1 = z2 = 0.0f; }
};

// RBJ low-pass or high-pass; the frequency is clamped to 10 Hz .. 0.45 x sampleRate so a
// tone setting above what the rate can carry stays a stable filter.
void designLowHighPass (Biquad& section, double sampleRate, double frequencyHz, double q, bool highPass) noexcept;

// RBJ shelves with shelf slope 1, and the peaking band. Gains in dB; 0 dB is transparent.
void designLowShelf (Biquad& section, double sampleRate, double frequencyHz, double gainDb) noexcept;
void designHighShelf (Biquad& section, double sampleRate, double frequencyHz, double gainDb) noexcept;
void designPeak (Biquad& section, double sampleRate, double frequencyHz, double q, double gainDb) noexcept;
