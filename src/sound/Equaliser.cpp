/*
 * Runs three smoothed band gains through one shelf–peak–shelf cascade per channel. setGains glides
 * each band's currentDb toward its target once per block. It then compares the result with
 * appliedDb and redesigns only the bands that moved. designBand designs the left section and
 * copies its coefficients to the right one. prepare resets appliedDb to the notDesigned marker, so
 * the next setGains redesigns every band.
 */
#include "sound/Equaliser.h"
#include "sound/Smoothing.h"
#include <cmath>

void Equaliser::prepare (double rate)
{
    sampleRate = rate;
    for (int b = 0; b < 3; ++b)
    {
        leftBands[b].reset();
        rightBands[b].reset();
        appliedDb[b] = notDesigned;
    }
}

void Equaliser::setGains (float lowDb, float midDb, float highDb, int n) noexcept
{
    const float targets[3] { lowDb, midDb, highDb };
    const float c = blockSmoothingCoefficient (0.02, sampleRate, n);
    for (int b = 0; b < 3; ++b)
    {
        currentDb[b] += c * (targets[b] - currentDb[b]);
        // Snap when close, so a settled band stops costing a redesign every block.
        if (std::abs (targets[b] - currentDb[b]) < 0.01f)
            currentDb[b] = targets[b];
        // An exact comparison, which works because of the snap above. Once a band has settled,
        // both values hold the same float and the band is skipped.
        if (currentDb[b] != appliedDb[b])
        {
            appliedDb[b] = currentDb[b];
            designBand (b);
        }
    }
}

void Equaliser::designBand (int band) noexcept
{
    const double gain = appliedDb[band];
    if (band == 0)
        designLowShelf (leftBands[0], sampleRate, 200.0, gain);
    else if (band == 1)
        designPeak (leftBands[1], sampleRate, 1000.0, 0.8, gain);
    else
        designHighShelf (leftBands[2], sampleRate, 4000.0, gain);

    // Same coefficients on the right; each side keeps its own state.
    Biquad& r = rightBands[band];
    const Biquad& l = leftBands[band];
    r.b0 = l.b0; r.b1 = l.b1; r.b2 = l.b2; r.a1 = l.a1; r.a2 = l.a2;
    ++designCount;
}
