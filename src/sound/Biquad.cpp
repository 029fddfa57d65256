/*
 * Fills a Biquad's five coefficients from the cookbook formulas for low-pass, high-pass, shelving
 * and peaking sections. Each designer computes the six raw coefficients in double precision and
 * hands them to store, which divides by a0. This lets Biquad::process run without a0. Only
 * coefficients are written, so a section redesigned every block keeps its z1 and z2 state and its
 * output stays continuous.
 */
#include "sound/Biquad.h"
#include <algorithm>
#include <cmath>

namespace
{
constexpr double twoPi = 6.283185307179586476925;

// Divides by a0 in double before rounding to float. z1 and z2 are left alone, so redesigning does
// not click.
void store (Biquad& s, double b0, double b1, double b2, double a0, double a1, double a2) noexcept
{
    s.b0 = (float) (b0 / a0);
    s.b1 = (float) (b1 / a0);
    s.b2 = (float) (b2 / a0);
    s.a1 = (float) (a1 / a0);
    s.a2 = (float) (a2 / a0);
}
} // namespace

void designLowHighPass (Biquad& section, double sampleRate, double frequencyHz, double q, bool highPass) noexcept
{
    // At 44100 Hz the ceiling is 0.45 x 44100 = 19845 Hz. The 10 Hz floor keeps w above zero, so
    // alpha never becomes 0.
    const double f = std::clamp (frequencyHz, 10.0, 0.45 * sampleRate);
    const double w = twoPi * f / sampleRate;
    const double cosW = std::cos (w);
    const double alpha = std::sin (w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    const double a1 = -2.0 * cosW, a2 = 1.0 - alpha;
    if (highPass)
        store (section, (1.0 + cosW) / 2.0, -(1.0 + cosW), (1.0 + cosW) / 2.0, a0, a1, a2);
    else
        store (section, (1.0 - cosW) / 2.0, 1.0 - cosW, (1.0 - cosW) / 2.0, a0, a1, a2);
}

void designLowShelf (Biquad& section, double sampleRate, double frequencyHz, double gainDb) noexcept
{
    // A is the square root of the linear gain: 0 dB gives A = 1, and 12 dB gives A ≈ 1.995.
    const double A = std::pow (10.0, gainDb / 40.0);
    const double w0 = twoPi * frequencyHz / sampleRate;
    const double c = std::cos (w0);
    // Equals 2·sqrt(A)·alpha with alpha = sin(w0)/2·sqrt(2), the shelf slope 1 case. At A = 1 the
    // numerator terms equal the denominator terms, so the section passes its input unchanged.
    const double twoSqrtAAlpha = std::sin (w0) * 0.5 * std::sqrt (2.0) * 2.0 * std::sqrt (A);
    store (section,
           A * ((A + 1) - (A - 1) * c + twoSqrtAAlpha),
           2 * A * ((A - 1) - (A + 1) * c),
           A * ((A + 1) - (A - 1) * c - twoSqrtAAlpha),
           (A + 1) + (A - 1) * c + twoSqrtAAlpha,
           -2 * ((A - 1) + (A + 1) * c),
           (A + 1) + (A - 1) * c - twoSqrtAAlpha);
}

void designHighShelf (Biquad& section, double sampleRate, double frequencyHz, double gainDb) noexcept
{
    const double A = std::pow (10.0, gainDb / 40.0);
    const double w0 = twoPi * frequencyHz / sampleRate;
    const double c = std::cos (w0);
    const double twoSqrtAAlpha = std::sin (w0) * 0.5 * std::sqrt (2.0) * 2.0 * std::sqrt (A);
    store (section,
           A * ((A + 1) + (A - 1) * c + twoSqrtAAlpha),
           -2 * A * ((A - 1) + (A + 1) * c),
           A * ((A + 1) + (A - 1) * c - twoSqrtAAlpha),
           (A + 1) - (A - 1) * c + twoSqrtAAlpha,
           2 * ((A - 1) - (A + 1) * c),
           (A + 1) - (A - 1) * c - twoSqrtAAlpha);
}

void designPeak (Biquad& section, double sampleRate, double frequencyHz, double q, double gainDb) noexcept
{
    const double A = std::pow (10.0, gainDb / 40.0);
    const double w0 = twoPi * frequencyHz / sampleRate;
    const double c = std::cos (w0);
    const double alpha = std::sin (w0) / (2.0 * q);
    // At 0 dB, A = 1 makes b0, b1 and b2 equal a0, a1 and a2, so the band is transparent.
    store (section, 1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A);
}
