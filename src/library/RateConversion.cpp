#include "library/RateConversion.h"
#include <soxr.h>
#if defined (__SSE2__)
 #include <emmintrin.h>
#endif
#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
// Input frames past each end of what is kept, well past the reach of the resampler's
// filter, so every kept frame sees the signal it belongs to on both sides.
constexpr int64_t filterMargin = 1024;

bool loops (const OrganSample& s) { return s.hasLoop && s.loopEnd > s.loopStart; }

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
