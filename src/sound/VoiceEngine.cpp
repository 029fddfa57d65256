// The mixing loops below pass vector registers between always-inlined helpers built for the
// instruction set of their caller; the note that such arguments would pass differently in
// a real call without AVX does not apply (reported where hermite is defined and at the end).
#pragma GCC diagnostic ignored "-Wpsabi"

#include "sound/VoiceEngine.h"
#include "library/OrganLibrary.h"
#include "sound/DrawbarTable.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <string>

namespace
{
constexpr int firstUpperRow = 7, lastUpperRow = 17;
constexpr int firstLowerRow = 0, lastLowerRow = 6;
constexpr int firstPercussionRow = 18, percussionLengthRow = 21;
constexpr int noDrawbarRow = 22; // index of the constant-1 row in the gain scratch
constexpr float finishedLevel = 1.0e-4f;
constexpr float minReleaseSeconds = 0.002f;
constexpr float retriggerSeconds = 0.008f;

bool isPercussionRow (int row) { return row >= firstPercussionRow && row < percussionLengthRow; }

bool loops (const OrganSample& s) { return s.hasLoop && s.loopEnd > s.loopStart; }

void wrapIntoLoop (Partial& p)
{
    const double end = p.loopEnd;
    const double length = end - p.loopStart;
    if (p.position >= end)
    {
        p.position -= length;
        // Only a wildly transposed tiny loop can jump more than one loop length per sample.
        if (p.position >= end)
            p.position = p.loopStart + std::fmod (p.position - p.loopStart, length);
    }
}

// One sample's move through the recording: round the loop, or to the end of a one-shot.
inline void advancePosition (Partial& p, double rate)
{
    p.position += rate * p.increment;
    if (p.looping)
        wrapIntoLoop (p);
    else if (p.position >= (double) (p.length - 1))
        p.finished = true;
}

// One envelope step; false when the partial has just finished and adds nothing more.
inline bool stepEnvelope (Partial& p, const Voice& v, float attackStep)
{
    if (v.releasing)
    {
        p.envelope -= v.releaseStep;
        if (p.envelope <= 0.0f)
            return false;
    }
    else if (p.decaying)
    {
        p.envelope *= p.decayFactor;
        if (p.envelope < finishedLevel)
            return false;
    }
    else if (p.envelope < 1.0f)
    {
        p.envelope += attackStep;
        if (p.envelope >= 1.0f)
        {
            p.envelope = 1.0f;
            p.decaying = p.decayFactor < 0.999999f;
        }
    }
    return true;
}

// The inner loops of one partial over one stretch: positions, frame reads, Hermite and
// mix. Compiled once per instruction set below (plain SSE2; AVX2 with fused multiply-adds;
// AVX-512, whose wider registers nearly halve the time of the vector parts on CPUs that
// have them). The fused sets round a few operations once instead of twice, a difference
// of the order of the last bit of a float, far below anything audible; the block-path test
// bounds it for every set.
using FourFrames = int16_t[4];

// The four neighbouring frames n - 1 ... n + 2 of each sample, copied raw; widening to float
// then runs vectorised with the Hermite (int16 -> float is exact, so the numbers are the same
// whichever way the frames were fetched).
__attribute__ ((always_inline)) inline void copyFrames (const int16_t* pcm, const int32_t* index, int from, int live,
                                                        FourFrames* frames)
{
    for (int i = from; i < live; ++i)
        std::memcpy (frames[i], pcm + index[i] - 1, sizeof (frames[i]));
}

// Plain: one scattered 8-byte copy per sample, which is about as fast as it gets without
// vector permutes (AVX2's gathers measured nearly three times slower than this).
__attribute__ ((always_inline)) inline void fetchFramesScalar (const int16_t* pcm, int64_t, const int32_t* index, int live,
                                                               FourFrames* frames)
{
    copyFrames (pcm, index, 0, live, frames);
}

template <typename Fetch>
__attribute__ ((always_inline)) inline void mixPartialBody (Fetch fetch, const int16_t* pcm, int64_t frameCount, double p0,
                                                            double inc, const double* rateSum, int live, const float* env,
                                                            float gain, const float* g, float* out)
{
    alignas (64) int32_t index[VoiceEngine::blockLength];
    alignas (64) float frac[VoiceEngine::blockLength];
    alignas (64) int16_t frames[VoiceEngine::blockLength][4];

    for (int i = 0; i < live; ++i)
    {
        const double pos = p0 + inc * rateSum[i];
        const int32_t n = (int32_t) pos;
        index[i] = n;
        frac[i] = (float) (pos - (double) n);
    }
    fetch (pcm, frameCount, index, live, frames);

    auto at = [&] (int i)
    {
        return hermite ((float) frames[i][0] * pcmScale, (float) frames[i][1] * pcmScale,
                        (float) frames[i][2] * pcmScale, (float) frames[i][3] * pcmScale, frac[i]);
    };
    if (env == nullptr)
    {
        // The envelope is exactly 1 here, and x * 1 is exact, so leaving it out keeps
        // the result identical to the per-sample loop.
        for (int i = 0; i < live; ++i)
            out[i] += at (i) * gain * g[i];
    }
    else
    {
        for (int i = 0; i < live; ++i)
            out[i] += at (i) * env[i] * gain * g[i];
    }
}

// A recording played at its own pitch, with no bend, tuning or vibrato moving it, steps one
// whole frame a sample: the Hermite at fraction 0 is the frame itself, so the frames are
// mixed straight, with the same numbers and none of the scattered reads. With a recording
// for every few keys this is a good share of all partials, and every one of them when a
// sample set has one for each key.
__attribute__ ((always_inline)) inline void mixWholeFramesBody (const int16_t* pcm, int live, const float* env, float gain,
                                                                const float* g, float* out)
{
    if (env == nullptr)
    {
        for (int i = 0; i < live; ++i)
            out[i] += (float) pcm[i] * pcmScale * gain * g[i];
    }
    else
    {
        for (int i = 0; i < live; ++i)
            out[i] += (float) pcm[i] * pcmScale * env[i] * gain * g[i];
    }
}

#define ORGAN_WHOLE_FRAMES_KERNEL(suffix, attributes)                                                                 \
    attributes void mixWholeFrames##suffix (const int16_t* pcm, int live, const float* env, float gain, const float* g, \
                                            float* out)                                                                \
    {                                                                                                                  \
        mixWholeFramesBody (pcm, live, env, gain, g, out);                                                             \
    }

ORGAN_WHOLE_FRAMES_KERNEL (Baseline, )
ORGAN_WHOLE_FRAMES_KERNEL (Avx2, __attribute__ ((target ("arch=x86-64-v3"))))
ORGAN_WHOLE_FRAMES_KERNEL (Avx512, __attribute__ ((target ("arch=x86-64-v4"))))
#undef ORGAN_WHOLE_FRAMES_KERNEL

void mixPartialBaseline (const int16_t* pcm, int64_t frameCount, double p0, double inc, const double* rateSum, int live,
                         const float* env, float gain, const float* g, float* out)
{
    mixPartialBody (fetchFramesScalar, pcm, frameCount, p0, inc, rateSum, live, env, gain, g, out);
}

// One sample of a partial the plain way, for the few samples the vector loops below leave:
// built for the same instruction set, it rounds exactly as one of their lanes does.
__attribute__ ((always_inline)) inline void mixOneSample (const int16_t* pcm, double p0, double inc, const double* rateSum,
                                                          int i, const float* env, float gain, const float* g, float* out)
{
    const double pos = p0 + inc * rateSum[i];
    const int32_t n = (int32_t) pos;
    const float f = (float) (pos - (double) n);
    const int16_t* y = pcm + n - 1;
    const float h = hermite ((float) y[0] * pcmScale, (float) y[1] * pcmScale, (float) y[2] * pcmScale,
                             (float) y[3] * pcmScale, f);
    if (env == nullptr)
        out[i] += h * gain * g[i];
    else
        out[i] += h * env[i] * gain * g[i];
}

// GCC 12 takes the deliberately undefined upper lanes inside some conversion intrinsics for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The vector sets read the four frames of a run of samples from one window of the
// recording: positions move by about one frame a sample, so the frames of 8 samples (AVX2)
// lie within 16 consecutive frames and those of 16 samples (AVX-512) within 32. The window
// is loaded once, widened to float, and each of the four neighbours of every sample picked
// out of it by a register permute; no frame is copied through memory. The arithmetic is the
// plain loop's, operation for operation, so the result is the same to the bit. A run whose
// frames do not fit its window (a rate near 2 or more, or the very end of the stored frames)
// goes sample by sample.
// Frame `at` (0 ... 15) of a 16-frame window held as two registers of 8.
__attribute__ ((target ("arch=x86-64-v3"), always_inline)) inline __m256 pickFrame (__m256 low, __m256 high, __m256i at,
                                                                                   __m256i seven)
{
    return _mm256_blendv_ps (_mm256_permutevar8x32_ps (low, at), _mm256_permutevar8x32_ps (high, at),
                             _mm256_castsi256_ps (_mm256_cmpgt_epi32 (at, seven)));
}

__attribute__ ((target ("arch=x86-64-v3"))) void mixPartialAvx2 (const int16_t* pcm, int64_t frameCount, double p0, double inc,
                                                                 const double* rateSum, int live, const float* env, float gain,
                                                                 const float* g, float* out)
{
    const __m256d start = _mm256_set1_pd (p0), step = _mm256_set1_pd (inc);
    const __m256i seven = _mm256_set1_epi32 (7), one = _mm256_set1_epi32 (1);
    int i = 0;
    for (; i + 8 <= live; i += 8)
    {
        const __m256d posLow = _mm256_fmadd_pd (step, _mm256_loadu_pd (rateSum + i), start);
        const __m256d posHigh = _mm256_fmadd_pd (step, _mm256_loadu_pd (rateSum + i + 4), start);
        const __m128i nLow = _mm256_cvttpd_epi32 (posLow), nHigh = _mm256_cvttpd_epi32 (posHigh);
        const int32_t first = _mm_cvtsi128_si32 (nLow) - 1;
        const int32_t last = _mm_extract_epi32 (nHigh, 3) + 2;
        if (last - first >= 16 || (int64_t) first + 16 > frameCount)
        {
            for (int k = i; k < i + 8; ++k)
                mixOneSample (pcm, p0, inc, rateSum, k, env, gain, g, out);
            continue;
        }
        const __m256 f = _mm256_set_m128 (_mm256_cvtpd_ps (_mm256_sub_pd (posHigh, _mm256_cvtepi32_pd (nHigh))),
                                          _mm256_cvtpd_ps (_mm256_sub_pd (posLow, _mm256_cvtepi32_pd (nLow))));
        const __m256i window = _mm256_loadu_si256 ((const __m256i*) (pcm + first));
        const __m256 low = _mm256_cvtepi32_ps (_mm256_cvtepi16_epi32 (_mm256_castsi256_si128 (window)));
        const __m256 high = _mm256_cvtepi32_ps (_mm256_cvtepi16_epi32 (_mm256_extracti128_si256 (window, 1)));
        // Offset of each sample's frame n - 1 in the window.
        const __m256i offset = _mm256_sub_epi32 (_mm256_set_m128i (nHigh, nLow), _mm256_set1_epi32 (first + 1));
        const __m256i at1 = _mm256_add_epi32 (offset, one), at2 = _mm256_add_epi32 (at1, one), at3 = _mm256_add_epi32 (at2, one);
        const __m256 h = hermiteAvx2 (pickFrame (low, high, offset, seven) * pcmScale, pickFrame (low, high, at1, seven) * pcmScale,
                                  pickFrame (low, high, at2, seven) * pcmScale, pickFrame (low, high, at3, seven) * pcmScale, f);
        const __m256 gi = _mm256_loadu_ps (g + i);
        __m256 o = _mm256_loadu_ps (out + i);
        if (env == nullptr)
            o += h * gain * gi;
        else
            o += h * _mm256_loadu_ps (env + i) * gain * gi;
        _mm256_storeu_ps (out + i, o);
    }
    for (; i < live; ++i)
        mixOneSample (pcm, p0, inc, rateSum, i, env, gain, g, out);
}

__attribute__ ((target ("arch=x86-64-v4"))) void mixPartialAvx512 (const int16_t* pcm, int64_t frameCount, double p0,
                                                                   double inc, const double* rateSum, int live,
                                                                   const float* env, float gain, const float* g, float* out)
{
    const __m512d start = _mm512_set1_pd (p0), step = _mm512_set1_pd (inc);
    const __m512i one = _mm512_set1_epi32 (1);
    int i = 0;
    for (; i + 16 <= live; i += 16)
    {
        const __m512d posLow = _mm512_fmadd_pd (step, _mm512_loadu_pd (rateSum + i), start);
        const __m512d posHigh = _mm512_fmadd_pd (step, _mm512_loadu_pd (rateSum + i + 8), start);
        const __m256i nLow = _mm512_cvttpd_epi32 (posLow), nHigh = _mm512_cvttpd_epi32 (posHigh);
        const int32_t first = _mm256_extract_epi32 (nLow, 0) - 1;
        const int32_t last = _mm256_extract_epi32 (nHigh, 7) + 2;
        if (last - first >= 32 || (int64_t) first >= frameCount)
        {
            for (int k = i; k < i + 16; ++k)
                mixOneSample (pcm, p0, inc, rateSum, k, env, gain, g, out);
            continue;
        }
        const __m512 f = _mm512_insertf32x8 (_mm512_castps256_ps512 (_mm512_cvtpd_ps (_mm512_sub_pd (posLow, _mm512_cvtepi32_pd (nLow)))),
                                             _mm512_cvtpd_ps (_mm512_sub_pd (posHigh, _mm512_cvtepi32_pd (nHigh))), 1);
        // Masked: near the end of a recording the window stops at its last stored frame.
        const int64_t left = frameCount - first;
        const __mmask32 inside = left >= 32 ? ~(__mmask32) 0 : (__mmask32) ((1u << left) - 1u);
        const __m512i window = _mm512_maskz_loadu_epi16 (inside, pcm + first);
        const __m512 low = _mm512_cvtepi32_ps (_mm512_cvtepi16_epi32 (_mm512_castsi512_si256 (window)));
        const __m512 high = _mm512_cvtepi32_ps (_mm512_cvtepi16_epi32 (_mm512_extracti64x4_epi64 (window, 1)));
        const __m512i offset = _mm512_sub_epi32 (_mm512_inserti64x4 (_mm512_castsi256_si512 (nLow), nHigh, 1),
                                                 _mm512_set1_epi32 (first + 1));
        const __m512i at1 = _mm512_add_epi32 (offset, one), at2 = _mm512_add_epi32 (at1, one), at3 = _mm512_add_epi32 (at2, one);
        const __m512 h = hermiteAvx512 (_mm512_permutex2var_ps (low, offset, high) * pcmScale,
                                  _mm512_permutex2var_ps (low, at1, high) * pcmScale,
                                  _mm512_permutex2var_ps (low, at2, high) * pcmScale,
                                  _mm512_permutex2var_ps (low, at3, high) * pcmScale, f);
        const __m512 gi = _mm512_loadu_ps (g + i);
        __m512 o = _mm512_loadu_ps (out + i);
        if (env == nullptr)
            o += h * gain * gi;
        else
            o += h * _mm512_loadu_ps (env + i) * gain * gi;
        _mm512_storeu_ps (out + i, o);
    }
    for (; i < live; ++i)
        mixOneSample (pcm, p0, inc, rateSum, i, env, gain, g, out);
}
#pragma GCC diagnostic pop
} // namespace

struct VoiceEngine::MixKernels
{
    void (*partial) (const int16_t*, int64_t, double, double, const double*, int, const float*, float, const float*, float*);
    void (*wholeFrames) (const int16_t*, int, const float*, float, const float*, float*);
};

namespace
{
const VoiceEngine::MixKernels mixKernels[] = {
    { mixPartialBaseline, mixWholeFramesBaseline },
    { mixPartialAvx2, mixWholeFramesAvx2 },
    { mixPartialAvx512, mixWholeFramesAvx512 },
};
} // namespace

VoiceEngine::MixInstructions VoiceEngine::widestMixInstructions()
{
    static const MixInstructions widest = []
    {
        // The features of the x86-64-v4 and -v3 levels the loops are built for, spelled out
        // because not every compiler knows the level names here.
        __builtin_cpu_init();
        const bool v3 = __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma") && __builtin_cpu_supports ("bmi")
                     && __builtin_cpu_supports ("bmi2");
        const bool v4 = v3 && __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512bw")
                     && __builtin_cpu_supports ("avx512cd") && __builtin_cpu_supports ("avx512dq")
                     && __builtin_cpu_supports ("avx512vl");
        return v4 ? MixInstructions::avx512 : v3 ? MixInstructions::avx2 : MixInstructions::baseline;
    }();
    return widest;
}

VoiceEngine::MixInstructions VoiceEngine::defaultMixInstructions()
{
    static const MixInstructions chosen = []
    {
        const auto widest = widestMixInstructions();
        const char* asked = std::getenv ("ORGAN_MIX_INSTRUCTIONS");
        if (asked == nullptr)
            return widest;
        const std::string name (asked);
        const auto wanted = name == "sse2" ? MixInstructions::baseline
                          : name == "avx2" ? MixInstructions::avx2
                                           : MixInstructions::avx512;
        return std::min (wanted, widest);
    }();
    return chosen;
}

VoiceEngine::MixInstructions VoiceEngine::useMixInstructions (MixInstructions wanted)
{
    const auto used = std::min (wanted, widestMixInstructions());
    mix = &mixKernels[(int) used];
    return used;
}

VoiceEngine::VoiceEngine()
{
    useMixInstructions (defaultMixInstructions());
    for (auto& manual : noteMap)
        for (auto& v : manual)
            v = -1;
    std::fill (std::begin (gainBlock[noDrawbarRow]), std::end (gainBlock[noDrawbarRow]), 1.0f);
    setGlideTimeConstants();
}

void VoiceEngine::setGlideTimeConstants()
{
    gainCoef = smoothingCoefficient (0.012, sampleRate);
    bend.setTimeConstant (0.005, sampleRate);
    vibDepth.setTimeConstant (0.080, sampleRate);
    tuneRatio.setTimeConstant (0.020, sampleRate);
}

void VoiceEngine::prepare (double rate)
{
    sampleRate = rate > 0.0 && std::isfinite (rate) ? rate : 44100.0;
    attackStep = (float) (1.0 / (sampleRate * 0.004));
    setGlideTimeConstants();
    tuneRatio.current = params.tune / 440.0f;

    for (auto& v : voices)
        v = Voice();
    for (auto& c : clickPool)
        c = Partial();
    for (auto& manual : noteMap)
        for (auto& v : manual)
            v = -1;
    std::memset (keyState, keyUp, sizeof (keyState));
    std::memset (pressedWithoutLibrary, 0, sizeof (pressedWithoutLibrary));
    std::copy (std::begin (gainTarget), std::end (gainTarget), std::begin (gainCurrent));
    sustainDown = false;
}

void VoiceEngine::setParameters (const EngineParams& snapshot)
{
    params = snapshot;
    for (int r = 0; r < numDrawbars; ++r)
    {
        const int level = std::clamp (params.level[r], 0, 8);
        params.level[r] = level;
        float gain = level <= 0 ? 0.0f : 0.2f * std::pow (10.0f, 3.0f * (float) (level - 8) / 20.0f);
        if (isPercussionRow (r))
            gain *= 1.75f;
        gainTarget[r] = r == percussionLengthRow ? 0.0f : gain;
    }
    params.octave = std::clamp (params.octave, -3, 3);
    // Out-of-range or non-finite values would stall or reverse playback positions.
    auto limit = [] (float v, float lo, float hi, float fallback) { return std::isfinite (v) ? std::clamp (v, lo, hi) : fallback; };
    params.tune = limit (params.tune, 427.0f, 453.0f, 440.0f);
    params.release = limit (params.release, 0.0f, 60.0f, 0.04f);
    params.vibRate = limit (params.vibRate, 4.0f, 8.0f, 6.0f);
    params.vibDepth = limit (params.vibDepth, 0.0f, 60.0f, 25.0f);
    params.vibDelay = limit (params.vibDelay, 0.0f, 3.0f, 0.8f);
    params.clickLevel = limit (params.clickLevel, 0.0f, 1.0f, 0.45f);
}

void VoiceEngine::setLibrary (const OrganLibrary* lib)
{
    if (lib == library)
        return;
    const OrganLibrary* previous = library;
    library = lib;
    if (library == nullptr)
        return;
    if (previous != nullptr && previous->buildId != 0 && previous->buildId == library->buildId)
        moveVoicesOnto (*previous);
    startKeysPressedWithoutLibrary();
}

namespace
{
// Moves p from its recording onto to, the same recording at another rate, at the same
// point of the sound: positions scale by the two loops' lengths where both loop (which
// keeps a loop's phase exact), else by the two rates.
void movePartial (Partial& p, const OrganSample& to)
{
    const OrganSample& from = *p.sample;
    const bool bothLoop = loops (from) && loops (to);
    const double scale = bothLoop ? (to.loopEnd - to.loopStart) / (from.loopEnd - from.loopStart) : to.sampleRate / from.sampleRate;
    p.position = bothLoop ? to.loopStart + (p.position - from.loopStart) * scale : p.position * scale;
    p.position = std::max (0.0, p.position);
    p.increment *= to.sampleRate / from.sampleRate;
    p.play (&to);
    if (p.looping)
        wrapIntoLoop (p);
    else if (p.position >= (double) (to.length - 1))
        p.finished = true;
}
} // namespace

void VoiceEngine::moveVoicesOnto (const OrganLibrary& previous)
{
    // The same recordings converted: every sounding voice and click moves over at once, so
    // the copy it came from is free to go at the next block instead of when its last key
    // is let go.
    for (auto& v : voices)
    {
        if (! v.active)
            continue;
        for (int j = 0; j < v.partialCount; ++j)
            if (auto* to = counterpartOf (previous, *library, v.partials[j].sample))
                movePartial (v.partials[j], *to);
    }
    for (auto& c : clickPool)
        if (! c.finished)
            if (auto* to = counterpartOf (previous, *library, c.sample))
                movePartial (c, *to);
}

void VoiceEngine::startKeysPressedWithoutLibrary()
{
    // Keys that already sound keep their voices (and the library those play from). Keys
    // pressed while there was no library at all start now, with their attack, percussion
    // and click. A key whose voice has ended while held (a percussion strike, a recording
    // without a loop) stays silent: starting it again would strike it a second time.
    for (int m = 0; m < 2; ++m)
        for (int key = 0; key < 128; ++key)
        {
            if (! pressedWithoutLibrary[m][key])
                continue;
            pressedWithoutLibrary[m][key] = false;
            if (keyState[m][key] == keyUp || noteMap[m][key] >= 0)
                continue;
            const bool sustained = keyState[m][key] == keySustained;
            strike (m, key);
            if (sustained && noteMap[m][key] >= 0)
                voices[noteMap[m][key]].sustained = true;
        }
}

int VoiceEngine::activeVoiceCount() const
{
    return (int) std::count_if (std::begin (voices), std::end (voices), [] (const Voice& v) { return v.active; });
}

void VoiceEngine::noteOn (bool lower, int key)
{
    key = std::clamp (key, 0, 127);
    const int m = lower ? 1 : 0;
    keyState[m][key] = keyHeld;
    pressedWithoutLibrary[m][key] = library == nullptr;
    if (library == nullptr)
        return;
    strike (m, key);
}

void VoiceEngine::strike (int m, int key)
{
    if (noteMap[m][key] >= 0)
    {
        // A second strike fades the old voice quickly while the new one attacks.
        auto& old = voices[noteMap[m][key]];
        old.releasing = true;
        old.sustained = false;
        old.releaseStep = (float) (1.0 / (sampleRate * retriggerSeconds));
    }

    if (m == 0)
    {
        // A new phrase (no other upper key held; the pedal counts as holding) restarts
        // the vibrato delay.
        bool otherHeld = false;
        for (int k = 0; k < 128 && ! otherHeld; ++k)
            if (k != key && noteMap[0][k] >= 0 && ! voices[noteMap[0][k]].releasing)
                otherHeld = true;
        if (! otherHeld)
            vibTimer = 0.0f;
    }

    int slot = -1;
    for (int i = 0; i < maxVoices && slot < 0; ++i)
        if (! voices[i].active)
            slot = i;
    if (slot < 0)
    {
        // Steal the oldest releasing voice, else the oldest held one.
        uint32_t best = 0;
        for (int i = 0; i < maxVoices; ++i)
        {
            const uint32_t rank = (uint32_t) voices[i].startSequence + (voices[i].releasing ? 0u : (1u << 30));
            if (slot < 0 || rank < best)
            {
                slot = i;
                best = rank;
            }
        }
        const auto& victim = voices[slot];
        if (noteMap[victim.manual][victim.key] == slot)
            noteMap[victim.manual][victim.key] = -1;
    }

    startVoice (slot, m, key);
}

void VoiceEngine::startVoice (int slot, int m, int key)
{
    auto& v = voices[slot];
    v = Voice();
    v.manual = m;
    v.key = key;
    v.active = true;
    v.startSequence = (int32_t) ((uint32_t) startCounter + 1u);
    startCounter = v.startSequence;
    noteMap[m][key] = slot;

    const int pitchKey = key + 12 * params.octave;
    addDrawbarPartials (v, m, pitchKey);
    if (m == 0)
        addPercussionPartials (v, pitchKey);
    addClick (v, m);
}

void VoiceEngine::addDrawbarPartials (Voice& v, int m, int pitchKey)
{
    const int first = m == 0 ? firstUpperRow : firstLowerRow;
    const int last = m == 0 ? lastUpperRow : lastLowerRow;
    for (int row = first; row <= last; ++row)
    {
        const auto& bank = library->banks[(size_t) drawbarTable[row].bank];
        const int target = pitchKey + drawbarTable[row].shift;
        const OrganSample* record = findNearest (bank, target);
        if (record == nullptr || v.partialCount >= maxPartials)
            continue;
        auto& p = v.partials[v.partialCount++];
        p = Partial();
        p.play (record);
        p.increment = std::pow (2.0, (double) (target - record->rootNote) / 12.0) * record->sampleRate / sampleRate;
        p.drawbarRow = row;
        p.looping = loops (*record);
        p.vibrato = m == 0;
        p.finished = false;
    }
}

void VoiceEngine::addPercussionPartials (Voice& v, int pitchKey)
{
    const int length = params.level[percussionLengthRow];
    const float tau = length >= 8 ? 0.0f : 0.025f * std::exp2 (0.75f * (float) length);
    const float decay = tau > 0.0f ? (float) std::exp (-1.0 / ((double) tau * sampleRate)) : 1.0f;

    for (int row = firstPercussionRow; row < percussionLengthRow; ++row)
    {
        if (params.level[row] <= 0)
            continue;
        const OrganSample* record = findNearest (library->percussion[(size_t) (row - firstPercussionRow)], pitchKey);
        if (record == nullptr || v.partialCount >= maxPartials)
            continue;
        auto& p = v.partials[v.partialCount++];
        p = Partial();
        p.play (record);
        p.increment = std::pow (2.0, (double) (pitchKey - record->rootNote) / 12.0) * record->sampleRate / sampleRate;
        p.decayFactor = decay;
        p.drawbarRow = row;
        p.looping = false; // a percussion strike never sustains, even from a looped recording
        p.vibrato = true;
        p.finished = false;
    }
}

void VoiceEngine::addClick (Voice& v, int m)
{
    int count = 0;
    const int first = m == 0 ? firstUpperRow : firstLowerRow;
    const int last = m == 0 ? lastUpperRow : lastLowerRow;
    for (int row = first; row <= last; ++row)
        count += params.level[row] > 0 ? 1 : 0;
    if (m == 0)
        for (int row = firstPercussionRow; row < percussionLengthRow; ++row)
            count += params.level[row] > 0 ? 1 : 0;

    if (count == 0 || library == nullptr || ! library->hasClick || ! params.click)
        return;

    const float amount = std::min (1.0f, 0.35f + 0.13f * (float) count);
    const OrganSample& click = library->click;

    if (loops (click))
    {
        if (v.partialCount >= maxPartials)
            return;
        auto& p = v.partials[v.partialCount++];
        p = Partial();
        p.play (&click);
        p.increment = click.sampleRate / sampleRate;
        p.gain = amount * params.clickLevel * 0.85f * 0.6f;
        p.looping = true;
        p.finished = false;
        return;
    }

    for (auto& e : clickPool)
    {
        if (! e.finished)
            continue;
        e = Partial();
        e.play (&click);
        e.increment = (0.9 + 0.2 * random.nextDouble()) * click.sampleRate / sampleRate;
        e.envelope = 1.0f;
        e.finished = false;
        e.gain = amount * params.clickLevel * (0.65f + 0.35f * random.nextFloat()) * 0.6f;
        return;
    }
}

void VoiceEngine::releaseVoice (Voice& v, float seconds)
{
    v.releasing = true;
    v.sustained = false;
    v.releaseStep = (float) (1.0 / ((double) seconds * sampleRate));
}

void VoiceEngine::noteOff (bool lower, int key)
{
    key = std::clamp (key, 0, 127);
    const int m = lower ? 1 : 0;
    keyState[m][key] = sustainDown ? keySustained : keyUp;
    const int slot = noteMap[m][key];
    if (slot < 0)
        return;
    if (sustainDown)
    {
        voices[slot].sustained = true;
        return;
    }
    noteMap[m][key] = -1;
    releaseVoice (voices[slot], std::max (params.release, minReleaseSeconds));
}

void VoiceEngine::setSustain (bool down)
{
    sustainDown = down;
    if (down)
        return;
    for (auto& manual : keyState)
        for (auto& state : manual)
            if (state == keySustained)
                state = keyUp;
    for (auto& manual : noteMap)
        for (auto& slot : manual)
            if (slot >= 0 && voices[slot].sustained)
            {
                releaseVoice (voices[slot], std::max (params.release, minReleaseSeconds));
                slot = -1;
            }
}

void VoiceEngine::setPitchBend (float semitones)
{
    if (std::isfinite (semitones))
        bend.target = std::clamp (semitones, -2.0f, 2.0f);
}

void VoiceEngine::allNotesOff (bool fast)
{
    for (auto& manual : noteMap)
        for (auto& slot : manual)
            slot = -1;
    std::memset (keyState, keyUp, sizeof (keyState));
    std::memset (pressedWithoutLibrary, 0, sizeof (pressedWithoutLibrary));
    for (auto& v : voices)
        if (v.active)
            releaseVoice (v, fast ? 0.005f : 0.02f);
    sustainDown = false;
}

VoiceEngine::Rates VoiceEngine::advanceModulators (bool gainsSettled)
{
    // Settled gains would only be stepped to themselves.
    for (int r = 0; r < numDrawbars && ! gainsSettled; ++r)
    {
        const float next = gainCurrent[r] + (gainTarget[r] - gainCurrent[r]) * gainCoef;
        // A glide to 0 stalls a hair above it, where its step underflows (below 1e-35 with
        // denormals flushed): it is landed on 0 there, so the drawbar's partials count as
        // silent and stop costing. Nothing that small is left in any output sample.
        gainCurrent[r] = next == gainCurrent[r] && gainTarget[r] == 0.0f ? 0.0f : next;
    }

    vibTimer += (float) (1.0 / sampleRate);
    bend.step();
    const float depthTarget = params.vib ? params.vibDepth * 1.3f : 0.0f;
    vibDepth.stepTowards (depthTarget);
    const float fadeTime = params.vibDelay > 0.0f ? 0.5f : 0.02f;
    const float fade = vibTimer < params.vibDelay ? 0.0f : std::min (1.0f, (vibTimer - params.vibDelay) / fadeTime);
    vibPhase += (double) params.vibRate / sampleRate;
    if (vibPhase >= 1.0)
        vibPhase -= std::floor (vibPhase);
    tuneRatio.stepTowards (params.tune / 440.0f);

    Rates rates;
    // exp2 (0) is exactly 1: with the bend at rest the power is left out, the same number.
    rates.base = (bend.current == 0.0f ? 1.0 : std::exp2 ((double) bend.current / 12.0)) * (double) tuneRatio.current;
    const float cents = vibDepth.current * fade;
    // exp2 (0) is exactly 1, so skipping the sine when there is no depth changes nothing.
    rates.modulated = cents == 0.0f ? rates.base
                                    : rates.base * std::exp2 (std::sin (juce::MathConstants<double>::twoPi * vibPhase) * (double) cents / 1200.0);
    rates.tuneRatio = tuneRatio.current;
    return rates;
}

float VoiceEngine::stepPartial (Partial& p, const Voice& v, double rate, float drawbarGain)
{
    if (! stepEnvelope (p, v, attackStep))
    {
        p.finished = true;
        return 0.0f;
    }
    const float s = interpolate (*p.sample, p.position) * p.envelope * p.gain * drawbarGain;
    advancePosition (p, rate);
    return s;
}

void VoiceEngine::skipPartialSample (Partial& p, const Voice& v, double rate)
{
    if (stepEnvelope (p, v, attackStep))
        advancePosition (p, rate);
    else
        p.finished = true;
}

float VoiceEngine::stepClickEntry (Partial& p, float tuneRatio)
{
    const float s = interpolate (*p.sample, p.position) * p.gain;
    p.position += (double) tuneRatio * p.increment;
    if (p.position >= (double) (p.length - 1))
        p.finished = true;
    return s;
}

void VoiceEngine::freeVoiceIfDone (int slot)
{
    auto& v = voices[slot];
    for (int j = 0; j < v.partialCount; ++j)
        if (! v.partials[j].finished)
            return;
    v.active = false;
    if (noteMap[v.manual][v.key] == slot)
        noteMap[v.manual][v.key] = -1;
}

void VoiceEngine::renderReference (float* organ, float* percussion, int count)
{
    if (library == nullptr)
        return;
    for (int i = 0; i < count; ++i)
    {
        const Rates rates = advanceModulators (false);
        float organAcc = 0.0f, percussionAcc = 0.0f;
        for (int slot = 0; slot < maxVoices; ++slot)
        {
            auto& v = voices[slot];
            if (! v.active)
                continue;
            for (int j = 0; j < v.partialCount; ++j)
            {
                auto& p = v.partials[j];
                if (p.finished)
                    continue;
                const float g = p.drawbarRow < 0 ? 1.0f : gainCurrent[p.drawbarRow];
                const float s = stepPartial (p, v, p.vibrato ? rates.modulated : rates.base, g);
                (isPercussionRow (p.drawbarRow) ? percussionAcc : organAcc) += s;
            }
            freeVoiceIfDone (slot);
        }
        for (auto& e : clickPool)
            if (! e.finished)
                organAcc += stepClickEntry (e, rates.tuneRatio);
        organ[i] += organAcc;
        percussion[i] += percussionAcc;
    }
}

void VoiceEngine::render (float* organ, float* percussion, int count)
{
    if (library == nullptr)
        return;
    for (int done = 0; done < count; done += blockLength)
        renderStretch (organ + done, percussion + done, std::min (blockLength, count - done));
}

// The shared modulators first, then every partial over the whole stretch, so that the
// inner loops run over consecutive samples of one partial and vectorise.
void VoiceEngine::renderStretch (float* organ, float* percussion, int count)
{
    // A row at 0 that is not gliding stays exactly 0 over the stretch, and its partials
    // would add only zeros: they are moved on without reading a frame.
    for (int r = 0; r < numDrawbars; ++r)
        rowIsSilent[r] = gainCurrent[r] == 0.0f && gainTarget[r] == 0.0f;

    // Most of the time every drawbar sits where it was set: the gains stay as they are over
    // the stretch, and only the rows that sound need them (a silent row's partials never read
    // theirs).
    bool settled = true;
    for (int r = 0; r < numDrawbars; ++r)
        settled = settled && gainCurrent[r] == gainTarget[r];
    if (settled)
        for (int r = 0; r < numDrawbars; ++r)
            if (! rowIsSilent[r])
                std::fill (gainBlock[r], gainBlock[r] + count, gainCurrent[r]);

    baseSum[0] = modSum[0] = 0.0;
    baseRateIsOne = modRateIsOne = true;
    for (int i = 0; i < count; ++i)
    {
        const Rates rates = advanceModulators (settled);
        baseRateIsOne = baseRateIsOne && rates.base == 1.0;
        modRateIsOne = modRateIsOne && rates.modulated == 1.0;
        for (int r = 0; r < numDrawbars && ! settled; ++r)
            gainBlock[r][i] = gainCurrent[r];
        baseRate[i] = rates.base;
        modRate[i] = rates.modulated;
        baseSum[i + 1] = baseSum[i] + rates.base;
        modSum[i + 1] = modSum[i] + rates.modulated;
        tuneBlock[i] = rates.tuneRatio;
        organSum[i] = 0.0f;
        percussionSum[i] = 0.0f;
    }

    // While one partial is mixed, the frames of the next few audible ones are asked for: with
    // many keys and drawbars the recordings outgrow the nearest caches, and a stretch reads
    // only a few lines of each, too few for the hardware to find the stream itself. One
    // partial ahead was too short a lead to hide the memory's latency behind a short block.
    constexpr int prefetchLead = 4;
    const auto audible = [this] (const Partial& p)
    { return ! p.finished && p.gain != 0.0f && ! rowIsSilent[p.drawbarRow < 0 ? noDrawbarRow : p.drawbarRow]; };
    int aheadSlot = 0, aheadIndex = -1, lead = 0; // lead: audible partials asked for and not yet mixed
    auto fetchAhead = [&]
    {
        while (aheadSlot < maxVoices)
        {
            const auto& v = voices[aheadSlot];
            if (! v.active || ++aheadIndex >= v.partialCount)
            {
                ++aheadSlot;
                aheadIndex = -1;
                continue;
            }
            const auto& p = v.partials[aheadIndex];
            if (! audible (p))
                continue;
            const double travel = p.increment * (p.vibrato ? modSum : baseSum)[count];
            const int64_t last = p.frameCount - 1;
            const int64_t from = std::clamp ((int64_t) p.position - 1, (int64_t) 0, last);
            const int64_t to = std::clamp ((int64_t) (p.position + std::min (travel, 4096.0)) + 3, from, last);
            const int16_t* frames = p.frames;
            for (int64_t f = from; f < to; f += 32)
                __builtin_prefetch (frames + f);
            __builtin_prefetch (frames + to);
            ++lead;
            return;
        }
    };

    for (int slot = 0; slot < maxVoices; ++slot)
    {
        auto& v = voices[slot];
        if (! v.active)
            continue;
        for (int j = 0; j < v.partialCount; ++j)
        {
            auto& p = v.partials[j];
            if (p.finished)
                continue;
            if (aheadSlot < slot || (aheadSlot == slot && aheadIndex < j))
            {
                // Caught up (the lead ran out): ask from the one after this partial on.
                aheadSlot = slot;
                aheadIndex = j;
                lead = 0;
            }
            else if (audible (p) && lead > 0)
                --lead; // this one was asked for
            while (aheadSlot < maxVoices && lead < prefetchLead)
                fetchAhead();
            renderPartialBlock (p, v, count, isPercussionRow (p.drawbarRow) ? percussionSum : organSum);
        }
        freeVoiceIfDone (slot);
    }

    for (auto& e : clickPool)
        for (int i = 0; i < count && ! e.finished; ++i)
            organSum[i] += stepClickEntry (e, tuneBlock[i]);

    for (int i = 0; i < count; ++i)
    {
        organ[i] += organSum[i];
        percussion[i] += percussionSum[i];
    }
}

namespace
{
// One run of samples [from, to) whose positions are base + inc x rateSum[i] without a wrap.
// The first samples of a recording read frame -1, which only the clamping reader may do;
// the rest go through the block loop.
// wholeSteps: the rates are exactly 1 over the stretch, so rateSum[i] is i.
void mixSegment (const VoiceEngine::MixKernels& mix, const Partial& p, double base, double inc, const double* rateSum,
                 bool wholeSteps, int from, int to, const float* env, float gain, const float* g, float* out)
{
    int i = from;
    for (; i < to && base + inc * rateSum[i] < 1.0; ++i)
        out[i] += interpolate (*p.sample, base + inc * rateSum[i]) * (env != nullptr ? env[i] : 1.0f) * gain * g[i];
    if (i >= to)
        return;
    if (wholeSteps && inc == 1.0 && base == std::floor (base))
        mix.wholeFrames (p.frames + (int64_t) base + i, to - i, env != nullptr ? env + i : nullptr, gain, g + i, out + i);
    else
        mix.partial (p.frames, p.frameCount, base, inc, rateSum + i, to - i, env != nullptr ? env + i : nullptr, gain, g + i,
                     out + i);
}
} // namespace

void VoiceEngine::renderPartialBlock (Partial& p, const Voice& v, int count, float* out)
{
    const double* rate = p.vibrato ? modRate : baseRate;
    const double* rateSum = p.vibrato ? modSum : baseSum;
    const int row = p.drawbarRow < 0 ? noDrawbarRow : p.drawbarRow;
    const float* g = gainBlock[row];
    // Its every sample would be a zero added to the bus (the frames are finite, so the
    // products are +-0 and the sum keeps its bits): only the envelope and the position
    // move, exactly as they would have, so a drawbar pulled later comes in in phase.
    const bool silent = rowIsSilent[row] || p.gain == 0.0f;

    // Positions over the stretch are p0 + increment x (sum of rates), which is the
    // per-sample accumulation without its serial dependency. The block path takes every
    // stretch whose reads stay inside the stored frames: a looping partial may wrap once
    // in it (the stretch is then mixed in two runs), a one-shot one must not reach its end.
    const double p0 = p.position;
    const double inc = p.increment;
    const double travel = inc * rateSum[count];
    const double endPosition = p0 + travel;
    const int64_t frames = p.frameCount;
    const double loopLength = p.looping ? p.loopEnd - p.loopStart : 0.0;
    const bool fast = p.looping
                          // Positions stay below the loop end, whose next frames are stored.
                          ? travel >= 0.0 && travel < loopLength && p0 >= 0.0 && p0 < p.loopEnd
                                && (int64_t) p.loopEnd + 2 < frames && p.loopEnd < 2147483647.0
                          : p0 >= 0.0 && endPosition >= p0 && endPosition < (double) (p.length - 1)
                                && (int64_t) endPosition + 3 < frames && endPosition < 2147483647.0;

    if (! fast)
    {
        if (silent)
            for (int i = 0; i < count && ! p.finished; ++i)
                skipPartialSample (p, v, rate[i]);
        else
            for (int i = 0; i < count && ! p.finished; ++i)
                out[i] += stepPartial (p, v, rate[i], g[i]);
        return;
    }

    int live = count;
    const bool steady = ! v.releasing && ! p.decaying && p.envelope >= 1.0f;
    if (! steady)
        for (int i = 0; i < count; ++i)
        {
            if (! stepEnvelope (p, v, attackStep))
            {
                live = i;
                break;
            }
            envBlock[i] = p.envelope;
        }
    const float* env = steady ? nullptr : envBlock;

    if (silent)
    {
        if (live < count)
            p.finished = true;
        else
            p.position = p.looping && endPosition >= p.loopEnd ? p0 - loopLength + travel : endPosition;
        return;
    }

    // The first sample index that reads after the wrap, if the loop end is crossed here.
    // Positions only grow, so the first one past the loop end is found by halving.
    int wrapAt = count + 1;
    if (p.looping && endPosition >= p.loopEnd)
        wrapAt = (int) (std::partition_point (rateSum + 1, rateSum + count,
                                              [&] (double sum) { return p0 + inc * sum < p.loopEnd; })
                        - rateSum);

    const bool wholeSteps = p.vibrato ? modRateIsOne : baseRateIsOne;
    mixSegment (*mix, p, p0, inc, rateSum, wholeSteps, 0, std::min (wrapAt, live), env, p.gain, g, out);
    if (wrapAt < live)
        mixSegment (*mix, p, p0 - loopLength, inc, rateSum, wholeSteps, wrapAt, live, env, p.gain, g, out);

    if (live < count)
        p.finished = true;
    else
        p.position = wrapAt <= count ? p0 - loopLength + travel : endPosition;
}
