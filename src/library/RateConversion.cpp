#include "library/RateConversion.h"
#include <soxr.h>
#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
// Input frames past each end of what is kept, well past the reach of the resampler's
// filter, so every kept frame sees the signal it belongs to on both sides.
constexpr int64_t filterMargin = 1024;

bool loops (const OrganSample& s) { return s.hasLoop && s.loopEnd > s.loopStart; }

// Resamples in by ratio (output frames per input frame) and returns at least wanted frames,
// or an empty vector when the resampler fails. Output frame j is input position j / ratio.
std::vector<float> resample (const std::vector<float>& in, double ratio, int64_t wanted)
{
    std::vector<float> out ((size_t) std::max<int64_t> (wanted, (int64_t) std::ceil ((double) in.size() * ratio)) + 16);
    size_t used = 0, made = 0;
    // Linear phase, at the quality of the 16-bit frames it makes.
    const auto quality = soxr_quality_spec (SOXR_16_BITQ, 0);
    const auto io = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const auto error = soxr_oneshot (1.0, ratio, 1, in.data(), in.size(), &used, out.data(), out.size(), &made, &io,
                                     &quality, nullptr);
    if (error != nullptr || (int64_t) made < wanted)
        return {};
    out.resize (made);
    return out;
}

int16_t toFrame (float v)
{
    return (int16_t) std::clamp (std::lrint (v), -32768L, 32767L);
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
    std::vector<float> in ((size_t) (lead + (int64_t) std::ceil ((double) total / ratio) + filterMargin), 0.0f);
    for (int64_t i = 0; i < (int64_t) in.size(); ++i)
    {
        const int64_t at = i - lead;
        if (at >= 0 && at < s.length)
            in[(size_t) i] = (float) s.pcm[(size_t) at];
        else if (at < 0 || loopRunsOn) // only ever with a loop
            in[(size_t) i] = (float) s.pcm[(size_t) cyclic (at)];
    }

    // Kept from the first output frame at or after the recording's first frame: kept frame
    // r is recording position r / ratio + shift, with shift under one output frame.
    const int64_t first = (int64_t) std::ceil ((double) lead * ratio - 1.0e-9);
    const double shift = ((double) first - (double) lead * ratio) / ratio;
    const auto out = resample (in, ratio, first + total);
    if (out.empty())
        return false;

    OrganSample result;
    result.sampleRate = rate;
    result.rootNote = s.rootNote;
    result.name = s.name;
    result.length = (int) length;
    result.pcm.assign ((size_t) total, 0);
    int16_t* const frames = result.pcm.data();
    for (int64_t r = 0; r < total; ++r)
        frames[r] = toFrame (out[(size_t) (first + r)]);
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
