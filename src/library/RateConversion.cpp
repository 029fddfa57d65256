#include "library/RateConversion.h"
#include <soxr.h>
#if defined (__x86_64__)
 #include <immintrin.h>
#endif
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{
// Input frames past each end of what is kept, well past the reach of the resampler's
// filter, so every kept frame sees the signal it belongs to on both sides.
constexpr int64_t filterMargin = 1024;

bool loops (const OrganSample& s) { return s.hasLoop && s.loopEnd > s.loopStart; }

// Raising the rate (the usual case: sets recorded at 44.1 kHz in 48 or 96 kHz sessions) is
// a windowed-sinc interpolation of our own: a 40-tap Kaiser (beta 10) kernel cut off at the
// recording's Nyquist, tabulated in 512 phases with the step to the next phase beside each,
// interpolated linearly between them. Up to 0.41 of the recording's rate (18 kHz at 44.1)
// a sine comes out within about -98 dB of the ideal, as far as float frames about to be
// rounded to 16 bits need; above that it rolls off to -6 dB at the recording's Nyquist,
// and the images of that top band land above it (folded, at 48 kHz, to 21.9 kHz and up),
// past what anyone hears. It is several times quicker than a general-purpose converter at
// 16-bit quality, which made a converted set take many times its reading. Lowering the rate
// keeps libsoxr: there the filter must follow the new, lower Nyquist.
namespace sinc
{
constexpr int taps = 40, lanes = 8, phaseBits = 9, phases = 1 << phaseBits;

struct Table
{
    // Phase p (0..phases): the kernel's weights for the taps at the input frames around a
    // position p / phases past a frame; step, for phase p: the difference to phase p + 1.
    std::vector<float> weight, step;

    Table() : weight ((size_t) (phases + 1) * taps), step ((size_t) phases * taps)
    {
        constexpr double beta = 10.0, pi = 3.141592653589793;
        const auto besselI0 = [] (double x)
        {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k < 60; ++k)
            {
                term *= (x / (2 * k)) * (x / (2 * k));
                sum += term;
            }
            return sum;
        };
        double w[taps];
        for (int p = 0; p <= phases; ++p)
        {
            double sum = 0.0;
            for (int k = 0; k < taps; ++k)
            {
                const double t = (double) p / phases + taps / 2 - 1 - k; // position minus tap
                const double u = t / (taps / 2.0);
                const double window = std::abs (u) >= 1.0 ? 0.0 : besselI0 (beta * std::sqrt (1.0 - u * u)) / besselI0 (beta);
                w[k] = (t == 0.0 ? 1.0 : std::sin (pi * t) / (pi * t)) * window;
                sum += w[k];
            }
            // Each phase passes a constant exactly: no ripple at the steps between phases.
            for (int k = 0; k < taps; ++k)
                weight[(size_t) (p * taps + k)] = (float) (w[k] / sum);
        }
        for (size_t i = 0; i < step.size(); ++i)
            step[i] = weight[i + taps] - weight[i];
    }
};

const Table& theTable()
{
    static const Table table;
    return table;
}

// One output frame from the taps x[0..taps): eight lanes, each summing every eighth tap with
// fused multiply-adds (weights and steps apart), the steps' sum scaled by between onto the
// weights', then the lanes added in pairs. Written out plainly here; below with AVX2, which
// gives the very same bits.
float dotPortable (const float* x, const float* w, const float* d, float between)
{
    float r[lanes];
    for (int l = 0; l < lanes; ++l)
    {
        float sum = 0.0f, slope = 0.0f;
        for (int v = 0; v < taps / lanes; ++v)
        {
            sum = std::fma (x[v * lanes + l], w[v * lanes + l], sum);
            slope = std::fma (x[v * lanes + l], d[v * lanes + l], slope);
        }
        r[l] = std::fma (between, slope, sum);
    }
    return ((r[0] + r[4]) + (r[1] + r[5])) + ((r[2] + r[6]) + (r[3] + r[7]));
}

#if defined (__x86_64__)
__attribute__ ((target ("arch=x86-64-v3"), always_inline)) inline float dotAvx2 (const float* x, const float* w, const float* d,
                                                                                 float between)
{
    __m256 sum = _mm256_setzero_ps(), slope = _mm256_setzero_ps();
    for (int v = 0; v < taps / lanes; ++v)
    {
        const __m256 xv = _mm256_loadu_ps (x + v * lanes);
        sum = _mm256_fmadd_ps (xv, _mm256_loadu_ps (w + v * lanes), sum);
        slope = _mm256_fmadd_ps (xv, _mm256_loadu_ps (d + v * lanes), slope);
    }
    const __m256 r = _mm256_fmadd_ps (_mm256_set1_ps (between), slope, sum);
    const __m128 q = _mm_add_ps (_mm256_castps256_ps128 (r), _mm256_extractf128_ps (r, 1)); // r[l] + r[l + 4]
    const __m128 h = _mm_hadd_ps (q, q);
    return _mm_cvtss_f32 (_mm_add_ss (h, _mm_movehdup_ps (h)));
}
#endif

// Near the ends, where some taps fall outside the input.
float dotAtEdge (const float* in, int64_t count, int64_t first, const float* w, const float* d, float between)
{
    float x[taps];
    for (int k = 0; k < taps; ++k)
        x[k] = first + k >= 0 && first + k < count ? in[first + k] : 0.0f;
    return dotPortable (x, w, d, between);
}

// out[j] = in at position j * step (step < 1), frames outside [0, count) taken as silence.
// The loop is built once for each dot product, each with the instruction set of its own.
#define ORGAN_SINC_INTERPOLATION(name, attributes, dot)                                                              \
    attributes void name (const float* in, int64_t count, double step, float* out, int64_t outCount)               \
    {                                                                                                               \
        const Table& table = theTable();                                                                            \
        /* The position as a whole frame and a 64-bit fraction, stepped in integers: no drift over */              \
        /* millions of frames, and the phase is the fraction's top bits. */                                         \
        int64_t at = 0;                                                                                             \
        uint64_t fraction = 0;                                                                                      \
        const uint64_t stepFraction = (uint64_t) std::ldexp (step, 64);                                             \
        for (int64_t j = 0; j < outCount; ++j)                                                                      \
        {                                                                                                           \
            const int p = (int) (fraction >> (64 - phaseBits));                                                     \
            const float between = (float) ((fraction << phaseBits) >> 40) * (1.0f / 16777216.0f);                   \
            const int64_t first = at - taps / 2 + 1;                                                                \
            const float* w = &table.weight[(size_t) p * taps];                                                      \
            const float* d = &table.step[(size_t) p * taps];                                                        \
            out[j] = first >= 0 && first + taps <= count ? dot (in + first, w, d, between)                          \
                                                         : dotAtEdge (in, count, first, w, d, between);             \
            const uint64_t before = fraction;                                                                       \
            fraction += stepFraction;                                                                               \
            at += fraction < before ? 1 : 0;                                                                        \
        }                                                                                                           \
    }

ORGAN_SINC_INTERPOLATION (interpolatePortable, , dotPortable)
#if defined (__x86_64__)
ORGAN_SINC_INTERPOLATION (interpolateAvx2, __attribute__ ((target ("arch=x86-64-v3"))), dotAvx2)
#endif
#undef ORGAN_SINC_INTERPOLATION

bool hasAvx2()
{
#if defined (__x86_64__)
    static const bool avx2 = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    }();
    return avx2;
#else
    return false;
#endif
}

std::atomic<bool> wide { true };

void interpolate (const float* in, int64_t count, double step, float* out, int64_t outCount)
{
#if defined (__x86_64__)
    if (wide.load (std::memory_order_relaxed) && hasAvx2())
        return interpolateAvx2 (in, count, step, out, outCount);
#endif
    interpolatePortable (in, count, step, out, outCount);
}
} // namespace sinc

// Resamples in (count frames) by ratio (output frames per input frame) into out, which
// ends up with at least wanted frames; false when the resampler fails. Output frame j is
// input position j / ratio.
bool resample (const float* in, size_t count, double ratio, int64_t wanted, std::vector<float>& out)
{
    // The buffer is the thread's own and only grows: a fresh one per recording cost a page
    // fault per page and as many returned to the system, about a fifth of a conversion.
    const size_t room = (size_t) std::max<int64_t> (wanted, (int64_t) std::ceil ((double) count * ratio)) + 16;
    if (out.size() < room)
        out.resize (room);
    if (ratio > 1.0)
    {
        sinc::interpolate (in, (int64_t) count, 1.0 / ratio, out.data(), wanted);
        return true;
    }
    size_t used = 0, made = 0;
    // Linear phase, at the quality of the 16-bit frames it makes.
    const auto quality = soxr_quality_spec (SOXR_16_BITQ, 0);
    const auto io = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const auto error = soxr_oneshot (1.0, ratio, 1, in, count, &used, out.data(), room, &made, &io, &quality, nullptr);
    return error == nullptr && (int64_t) made >= wanted;
}

// The frames rounded to the nearest (halves to even) and clamped to 16 bits, as lrint and a
// clamp would make them, four at a time where SSE2 is there.
void toFrames (const float* in, int16_t* out, int64_t n)
{
    int64_t i = 0;
#if defined (__SSE2__)
    // Beyond the 16-bit range either way, converted values only need to stay on their side
    // of it for the saturating pack; the float limits keep them inside 32 bits.
    const __m128 low = _mm_set1_ps (-65536.0f), high = _mm_set1_ps (65536.0f);
    for (; i + 8 <= n; i += 8)
    {
        const __m128 a = _mm_min_ps (_mm_max_ps (_mm_loadu_ps (in + i), low), high);
        const __m128 b = _mm_min_ps (_mm_max_ps (_mm_loadu_ps (in + i + 4), low), high);
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (out + i), _mm_packs_epi32 (_mm_cvtps_epi32 (a), _mm_cvtps_epi32 (b)));
    }
#endif
    for (; i < n; ++i)
        out[i] = (int16_t) std::clamp (std::lrint (in[i]), -32768L, 32767L);
}
} // namespace

bool convertSampleRate (const OrganSample& s, double rate, OrganSample& converted)
{
    if (! (rate > 0.0) || ! std::isfinite (rate) || ! (s.sampleRate > 0.0) || s.sampleRate == rate || s.length < 2
        || (int64_t) s.pcm.size() < (int64_t) s.length)
        return false;

    double ratio = rate / s.sampleRate;
    const bool looped = loops (s) && s.loopStart >= 0.0 && s.loopStart + 2.0 <= std::min<double> (s.loopEnd, s.length);
    const int64_t loopStart = looped ? (int64_t) s.loopStart : 0;
    const int64_t loopEnd = looped ? std::min<int64_t> ((int64_t) s.loopEnd, s.length) : 0;
    const int64_t loopLength = loopEnd - loopStart;
    int64_t wholeLoop = 0;
    if (looped)
    {
        const double exact = (double) loopLength * ratio;
        const double rounded = std::max (2.0, std::round (exact));
        if (std::abs (1200.0 * std::log2 (rounded / exact)) <= maxLoopRoundingCents)
        {
            wholeLoop = (int64_t) rounded;
            ratio = rounded / (double) loopLength;
        }
    }
    if (! std::isfinite (ratio) || (double) s.length * ratio + 1.0 > (double) maxSampleFrames)
        return false;
    const int64_t length = std::max<int64_t> (2, std::llround ((double) s.length * ratio));
    const int64_t total = length + sampleGuardFrames;

    // The input: the recording, after the loop run backwards when it starts at the first
    // frame, and followed by the loop run on when it ends at the last (else by silence).
    const auto cyclic = [&] (int64_t i) { return loopStart + ((i - loopStart) % loopLength + loopLength) % loopLength; };
    const int64_t lead = looped && loopStart == 0 ? filterMargin : 0;
    const bool loopRunsOn = looped && loopEnd >= s.length;
    thread_local std::vector<float> in, out;
    const int64_t inCount = lead + (int64_t) std::ceil ((double) total / ratio) + filterMargin;
    if ((int64_t) in.size() < inCount)
        in.resize ((size_t) inCount);
    const int16_t* const pcm = s.pcm.data();
    const int64_t recorded = std::min<int64_t> (s.length, inCount - lead);
    for (int64_t i = 0; i < lead; ++i) // only ever with a loop
        in[(size_t) i] = (float) pcm[cyclic (i - lead)];
    for (int64_t at = 0; at < recorded; ++at)
        in[(size_t) (lead + at)] = (float) pcm[at];
    for (int64_t at = recorded; at < inCount - lead; ++at)
        in[(size_t) (lead + at)] = loopRunsOn ? (float) pcm[cyclic (at)] : 0.0f;

    // Kept from the first output frame at or after the recording's first frame: kept frame
    // r is recording position r / ratio + shift, with shift under one output frame.
    const int64_t first = (int64_t) std::ceil ((double) lead * ratio - 1.0e-9);
    const double shift = ((double) first - (double) lead * ratio) / ratio;
    if (! resample (in.data(), (size_t) inCount, ratio, first + total, out))
        return false;

    OrganSample result;
    result.sampleRate = rate;
    result.rootNote = s.rootNote;
    result.name = s.name;
    result.length = (int) length;
    result.pcm.assign ((size_t) total, 0);
    toFrames (out.data() + first, result.pcm.data(), total);
    if (looped)
    {
        result.hasLoop = true;
        if (wholeLoop > 0)
        {
            // Whole loop points, moved by under half a frame against the signal: the loop
            // is a whole period of it, so the seam lands on the same waveform.
            result.loopStart = std::round (((double) loopStart - shift) * ratio);
            result.loopEnd = result.loopStart + (double) wholeLoop;
        }
        else
        {
            result.loopStart = ((double) loopStart - shift) * ratio;
            result.loopEnd = ((double) loopEnd - shift) * ratio;
        }
        if (result.loopEnd > (double) length)
        {
            // Never past the frames stored; the rounding above is at most one frame.
            result.loopStart -= result.loopEnd - (double) length;
            result.loopEnd = (double) length;
        }
    }
    converted = std::move (result);
    return true;
}

bool useWideRateConversion (bool wanted)
{
    sinc::wide = wanted;
    return wanted && sinc::hasAvx2();
}

bool needsRateConversion (const OrganLibrary& library, double rate)
{
    auto differs = [rate] (const OrganSample& s) { return s.sampleRate != rate; };
    for (const auto& bank : library.banks)
        if (std::any_of (bank.begin(), bank.end(), differs))
            return true;
    for (const auto& set : library.percussion)
        if (std::any_of (set.begin(), set.end(), differs))
            return true;
    return library.hasClick && differs (library.click);
}

std::shared_ptr<OrganLibrary> convertLibraryRate (const OrganLibrary& library, double rate,
                                                  const std::function<bool()>& cancelled)
{
    // A copy of the records only: their frames are shared until each is converted.
    auto result = std::make_shared<OrganLibrary> (library);
    result->playbackRate = rate;
    for (auto* samples : playedSamples (*result))
    {
        if (cancelled())
            return nullptr;
        OrganSample converted;
        if (convertSampleRate (*samples, rate, converted))
            *samples = std::move (converted);
    }
    return result;
}
