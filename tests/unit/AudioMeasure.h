// Measurements on rendered audio for the sound tests: levels in dB, a tone's amplitude and
// phase, the period of a slow modulation, and the textbook second-order sections written
// out from their formulas, so expected responses never come from the code under test.
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace measure
{
constexpr double pi = 3.14159265358979323846;

inline double dB (double ratio) { return 20.0 * std::log10 (ratio); }

// RMS level in dB over [from, to).
inline double rmsDb (const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += (double) x[i] * x[i];
    return 10.0 * std::log10 (sum / (double) (to - from) + 1e-30);
}

// The tone at hz in x over [from, to) as a phasor: x ~ |c| cos (w n + arg c), n the index
// into x. Use windows of whole cycles.
inline std::complex<double> phasor (const std::vector<float>& x, size_t from, size_t to, double hz, double rate)
{
    std::complex<double> sum;
    const double w = 2.0 * pi * hz / rate;
    for (size_t n = from; n < to; ++n)
        sum += (double) x[n] * std::polar (1.0, -w * (double) n);
    return sum * (2.0 / (double) (to - from));
}

// Delay in seconds of output against input at hz, taken from the phase and folded into
// [0, one period).
inline double delaySeconds (std::complex<double> in, std::complex<double> out, double hz)
{
    double turns = (std::arg (in) - std::arg (out)) / (2.0 * pi);
    turns -= std::floor (turns);
    return turns / hz;
}

// One section's coefficients, not yet divided by a0.
struct Section
{
    double b0, b1, b2, a0, a1, a2;

    std::complex<double> response (double hz, double rate) const
    {
        const auto z1 = std::polar (1.0, -2.0 * pi * hz / rate);
        const auto z2 = z1 * z1;
        return (b0 + b1 * z1 + b2 * z2) / (a0 + a1 * z1 + a2 * z2);
    }
    double gainDb (double hz, double rate) const { return dB (std::abs (response (hz, rate))); }
};

// The low-pass of the shared designer: RBJ, with w = 2 pi f / rate and alpha = sin w / 2Q.
inline Section lowPass (double f, double q, double rate)
{
    const double w = 2.0 * pi * f / rate, c = std::cos (w), alpha = std::sin (w) / (2.0 * q);
    return { (1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha };
}

// RBJ shelves with shelf slope 1 and the peaking band, A = 10^(gain/40).
inline Section lowShelf (double f, double gainDb, double rate)
{
    const double A = std::pow (10.0, gainDb / 40.0), w = 2.0 * pi * f / rate, c = std::cos (w);
    const double alpha = std::sin (w) / 2.0 * std::sqrt (2.0), k = 2.0 * std::sqrt (A) * alpha;
    return { A * ((A + 1) - (A - 1) * c + k), 2 * A * ((A - 1) - (A + 1) * c), A * ((A + 1) - (A - 1) * c - k),
             (A + 1) + (A - 1) * c + k, -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - k };
}

inline Section highShelf (double f, double gainDb, double rate)
{
    const double A = std::pow (10.0, gainDb / 40.0), w = 2.0 * pi * f / rate, c = std::cos (w);
    const double alpha = std::sin (w) / 2.0 * std::sqrt (2.0), k = 2.0 * std::sqrt (A) * alpha;
    return { A * ((A + 1) + (A - 1) * c + k), -2 * A * ((A - 1) + (A + 1) * c), A * ((A + 1) + (A - 1) * c - k),
             (A + 1) - (A - 1) * c + k, 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - k };
}

inline Section peak (double f, double q, double gainDb, double rate)
{
    const double A = std::pow (10.0, gainDb / 40.0), w = 2.0 * pi * f / rate, c = std::cos (w);
    const double alpha = std::sin (w) / (2.0 * q);
    return { 1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A };
}

// The organ's triangle LFO: five odd harmonics of a triangle, written from its series.
inline double triangle (double phase)
{
    double sum = 0.0;
    for (int n = 1; n <= 9; n += 2)
        sum += (((n - 1) / 2) % 2 == 0 ? 1.0 : -1.0) * std::sin (n * 2.0 * pi * phase) / (n * n);
    return 8.0 / (pi * pi) * sum;
}

// Envelope of x: the square, smoothed by a one-pole at smoothingHz, one value per hop samples.
inline std::vector<double> envelope (const std::vector<float>& x, int hop, double smoothingHz, double rate)
{
    const double c = 1.0 - std::exp (-2.0 * pi * smoothingHz / rate);
    double state = 0.0;
    std::vector<double> out;
    for (size_t i = 0; i < x.size(); ++i)
    {
        state += ((double) x[i] * x[i] - state) * c;
        if ((i + 1) % (size_t) hop == 0)
            out.push_back (state);
    }
    return out;
}

// The period (in steps of e) of a periodic sequence: the shortest lag at or above minLag
// whose normalised autocorrelation comes within 10 % of the best one up to maxLag, refined
// by a parabola through its neighbours. 0 when e does not vary at all.
inline double period (std::vector<double> e, int minLag, int maxLag, double* strength = nullptr)
{
    double mean = 0.0;
    for (double v : e)
        mean += v;
    mean /= (double) e.size();
    for (double& v : e)
        v -= mean;
    auto r = [&] (int lag)
    {
        double s = 0.0, a = 0.0, b = 0.0;
        for (size_t i = 0; i + (size_t) lag < e.size(); ++i)
        {
            s += e[i] * e[i + (size_t) lag];
            a += e[i] * e[i];
            b += e[i + (size_t) lag] * e[i + (size_t) lag];
        }
        return a > 0.0 && b > 0.0 ? s / std::sqrt (a * b) : 0.0;
    };
    std::vector<double> values ((size_t) maxLag + 2, 0.0);
    double best = 0.0;
    for (int lag = std::max (1, minLag - 1); lag <= maxLag + 1; ++lag)
        values[(size_t) lag] = r (lag);
    for (int lag = minLag; lag <= maxLag; ++lag)
        best = std::max (best, values[(size_t) lag]);
    if (strength != nullptr)
        *strength = best;
    if (best <= 0.0)
        return 0.0;
    for (int lag = minLag; lag <= maxLag; ++lag)
    {
        const double v = values[(size_t) lag];
        if (v >= 0.9 * best && v >= values[(size_t) lag - 1] && v >= values[(size_t) lag + 1])
        {
            const double a = values[(size_t) lag - 1], c = values[(size_t) lag + 1];
            const double d = a - 2.0 * v + c;
            return lag + (d < 0.0 ? 0.5 * (a - c) / d : 0.0);
        }
    }
    return 0.0;
}
} // namespace measure
