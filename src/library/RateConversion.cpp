#include "library/RateConversion.h"
#include <soxr.h>
#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
// Input frames on each side of what is kept, well past the reach of the resampler's filter,
// so every kept frame sees real signal (not the zeros before and after) on both sides.
constexpr int64_t filterMargin = 1024;

bool loops (const OrganSample& s) { return s.hasLoop && s.loopEnd > s.loopStart; }

// Resamples in by ratio (output frames per input frame) and returns at least wanted frames,
// or an empty vector when the resampler fails.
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

    const auto frame = [&s] (int64_t i) { return (float) s.pcm[(size_t) i]; };
    OrganSample result;
    result.sampleRate = rate;
    result.rootNote = s.rootNote;
    result.name = s.name;
    double ratio = rate / s.sampleRate;

    if (! loops (s))
    {
        const int64_t length = std::max<int64_t> (2, std::llround (s.length * ratio));
        const int64_t total = length + sampleGuardFrames;
        if (length > maxSampleFrames)
            return false;
        std::vector<float> in ((size_t) (std::ceil ((double) total / ratio) + filterMargin), 0.0f);
        for (int64_t i = 0; i < s.length; ++i)
            in[(size_t) i] = frame (i);
        const auto out = resample (in, ratio, total);
        if (out.empty())
            return false;
        result.pcm.resize ((size_t) total);
        for (int64_t i = 0; i < total; ++i)
            result.pcm[(size_t) i] = i < length ? toFrame (out[(size_t) i]) : 0;
        result.length = (int) length;
        converted = std::move (result);
        return true;
    }

    // The file's loop points are whole frames; keep to them.
    const int64_t loopStart = (int64_t) s.loopStart, loopEnd = std::min<int64_t> ((int64_t) s.loopEnd, s.length);
    const int64_t loopLength = loopEnd - loopStart;
    if (loopLength < 2 || loopLength > maxConvertedLoopFrames)
        return false;
    const int64_t newLoopLength = std::max<int64_t> (2, std::llround ((double) loopLength * ratio));
    ratio = (double) newLoopLength / (double) loopLength;
    const int64_t newLoopStart = (int64_t) std::llround ((double) loopStart * ratio);
    const int64_t length = std::max<int64_t> (newLoopStart + newLoopLength, std::llround (s.length * ratio));
    const int64_t total = length + sampleGuardFrames;
    if (length > maxSampleFrames)
        return false;

    // One period of the loop: whole copies of it in a row, converted, and the middle period
    // of the result kept. A copy maps to exactly newLoopLength frames, so the kept period
    // starts on a whole frame.
    const int64_t copies = 2 * ((filterMargin + loopLength - 1) / loopLength) + 1;
    std::vector<float> loopIn ((size_t) (copies * loopLength));
    for (int64_t i = 0; i < (int64_t) loopIn.size(); ++i)
        loopIn[(size_t) i] = frame (loopStart + i % loopLength);
    const int64_t keptFrom = (copies / 2) * newLoopLength;
    const auto period = resample (loopIn, ratio, keptFrom + newLoopLength);
    if (period.empty())
        return false;

    // The frames before the loop: the recording with its loop running on after it.
    std::vector<float> head;
    if (newLoopStart > 0)
    {
        std::vector<float> in ((size_t) (std::ceil ((double) newLoopStart / ratio) + filterMargin));
        for (int64_t i = 0; i < (int64_t) in.size(); ++i)
            in[(size_t) i] = frame (i < loopEnd ? i : loopStart + (i - loopStart) % loopLength);
        head = resample (in, ratio, newLoopStart);
        if (head.empty())
            return false;
    }

    result.pcm.resize ((size_t) total);
    for (int64_t i = 0; i < total; ++i)
        result.pcm[(size_t) i] = toFrame (i < newLoopStart ? head[(size_t) i]
                                                           : period[(size_t) (keptFrom + (i - newLoopStart) % newLoopLength)]);
    result.length = (int) length;
    result.hasLoop = true;
    result.loopStart = (double) newLoopStart;
    result.loopEnd = (double) (newLoopStart + newLoopLength);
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
    auto result = std::make_shared<OrganLibrary> (library);
    result->playbackRate = rate;
    auto convertAll = [&] (std::vector<OrganSample>& samples)
    {
        for (auto& s : samples)
        {
            if (cancelled())
                return false;
            OrganSample converted;
            if (convertSampleRate (s, rate, converted))
                s = std::move (converted);
        }
        return true;
    };
    for (auto& bank : result->banks)
        if (! convertAll (bank))
            return nullptr;
    for (auto& set : result->percussion)
        if (! convertAll (set))
            return nullptr;
    if (result->hasClick)
    {
        OrganSample converted;
        if (convertSampleRate (result->click, rate, converted))
            result->click = std::move (converted);
    }
    return result;
}
