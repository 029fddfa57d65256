#include "library/OrganSample.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
uint32_t readU32 (const uint8_t* p) { return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24); }
uint32_t readU16 (const uint8_t* p) { return (uint32_t) p[0] | ((uint32_t) p[1] << 8); }

// What our own chunk walk learns; the decoder knows nothing of "smpl".
struct ChunkInfo
{
    uint32_t formatRate = 0;
    int64_t unityNote = -1;
    bool loopFound = false;
    uint32_t loopStart = 0, loopEnd = 0;
    // Smallest plausible frame size and where the frames start, to bound the frame count
    // by the bytes that are really there.
    uint32_t minFrameBytes = 0;
    int64_t dataOffset = -1;
};

ChunkInfo scanChunks (const uint8_t* bytes, size_t size)
{
    ChunkInfo info;
    if (size < 12 || std::memcmp (bytes, "RIFF", 4) != 0)
        return info;

    uint64_t offset = 12;
    while (offset + 8 <= size)
    {
        const uint8_t* header = bytes + offset;
        const uint64_t chunkSize = readU32 (header + 4);
        const uint8_t* body = header + 8;
        const bool isData = std::memcmp (header, "data", 4) == 0;

        if (isData && info.dataOffset < 0)
            info.dataOffset = (int64_t) (offset + 8);

        if (offset + 8 + chunkSize > size)
        {
            if (! isData)
                break;
        }
        else if (std::memcmp (header, "fmt ", 4) == 0 && chunkSize >= 8)
        {
            info.formatRate = readU32 (body + 4);
            if (chunkSize >= 16)
            {
                const uint32_t channels = readU16 (body + 2);
                const uint32_t blockAlign = readU16 (body + 12);
                const uint32_t bits = readU16 (body + 14);
                const uint32_t packed = channels * bits / 8;
                info.minFrameBytes = (blockAlign > 0 && packed > 0) ? std::min (blockAlign, packed)
                                                                     : std::max (blockAlign, packed);
            }
        }
        else if (std::memcmp (header, "smpl", 4) == 0 && chunkSize >= 36)
        {
            info.unityNote = readU32 (body + 12);
            if (readU32 (body + 28) != 0 && chunkSize >= 60)
            {
                info.loopFound = true;
                info.loopStart = readU32 (body + 44);
                info.loopEnd = readU32 (body + 48);
            }
        }

        offset += 8 + chunkSize + (chunkSize & 1);
    }
    return info;
}

// The text after the last separator up to the last dot; a leading dot alone is no extension.
juce::String nameWithoutExtension (const juce::String& fileName)
{
    auto name = fileName.fromLastOccurrenceOf (juce::File::getSeparatorString(), false, false);
    const int dot = name.lastIndexOfChar ('.');
    return dot > 0 ? name.substring (0, dot) : name;
}

int16_t toPcm (double x)
{
    // Clamp, then round half away from zero by truncating x +- 0.5: a float sample times
    // 32767 has few enough significant bits that adding 0.5 is exact. NaN has no sensible
    // level; silence is the safe reading of it. Written as selects without early returns
    // so the per-frame loops vectorise.
    double scaled = x * 32767.0;
    scaled = scaled < -32767.0 ? -32767.0 : scaled;
    scaled = scaled > 32767.0 ? 32767.0 : scaled;
    scaled = x == x ? scaled : 0.0;
    return (int16_t) (int32_t) (scaled + (scaled >= 0.0 ? 0.5 : -0.5));
}

// Converts n frames of float to 16-bit exactly as toPcm does, two frames at a time where
// SSE2 is there: the scalar loop's selects do not vectorise without relaxed float traps.
void convertToPcm (const float* left, const float* right, int16_t* out, int n)
{
    int i = 0;
#if defined (__SSE2__)
    const __m128d limit = _mm_set1_pd (32767.0), negLimit = _mm_set1_pd (-32767.0);
    const __m128d scale = _mm_set1_pd (32767.0), half = _mm_set1_pd (0.5), halfScale = _mm_set1_pd (0.5);
    const __m128d signBit = _mm_set1_pd (-0.0);
    for (; i + 2 <= n; i += 2)
    {
        __m128d x = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (left + i))));
        if (right != nullptr)
        {
            const __m128d r = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (right + i))));
            x = _mm_mul_pd (_mm_add_pd (x, r), halfScale);
        }
        const __m128d isNumber = _mm_cmpord_pd (x, x);
        __m128d s = _mm_mul_pd (x, scale);
        s = _mm_min_pd (_mm_max_pd (s, negLimit), limit);
        s = _mm_and_pd (s, isNumber);
        s = _mm_add_pd (s, _mm_or_pd (_mm_and_pd (s, signBit), half));
        const __m128i v = _mm_cvttpd_epi32 (s);
        const int32_t a = _mm_cvtsi128_si32 (v), b = _mm_cvtsi128_si32 (_mm_srli_si128 (v, 4));
        out[i] = (int16_t) a;
        out[i + 1] = (int16_t) b;
    }
#endif
    for (; i < n; ++i)
        out[i] = right != nullptr ? toPcm (((double) left[i] + (double) right[i]) * 0.5) : toPcm ((double) left[i]);
}

bool decodeInto (const uint8_t* bytes, size_t size, const juce::String& fileName, OrganSample& sample)
{
    const ChunkInfo info = scanChunks (bytes, size);

    // One format object per thread: building its name and extension list for every file
    // showed up in the library build's profile.
    thread_local juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (new juce::MemoryInputStream (bytes, size, false), true));
    if (reader == nullptr || reader->lengthInSamples < 2)
        return false;
    // The decoder reads through a fixed scratch buffer and never advances when one frame is
    // bigger than it, so absurd channel counts (a damaged header says 60000) would hang the
    // loader. No organ recording comes near this many channels.
    constexpr unsigned maxDecodedChannels = 64;
    if (reader->numChannels > maxDecodedChannels)
        return false;

    // A header may claim far more frames than the file holds; padding that with silence
    // would cost hundreds of megabytes for a few bytes of input.
    int64_t count = std::min<int64_t> (reader->lengthInSamples, maxSampleFrames);
    count = std::min<int64_t> (count, (int64_t) size);
    if (info.dataOffset >= 0 && info.minFrameBytes > 0)
        count = std::min<int64_t> (count, ((int64_t) size - info.dataOffset) / info.minFrameBytes);
    if (count < 2)
        return false;

    const int channels = juce::jlimit (1, 2, (int) reader->numChannels);
    const int frames = (int) count;

    std::vector<int16_t> pcm ((size_t) frames + sampleGuardFrames, 0);
    // The decode block is kept per thread and never cleared: the decoder writes every frame
    // it is asked for, and a fresh zeroed block per file cost more than the decoding itself.
    constexpr int chunkFrames = 4096;
    thread_local std::vector<float> scratch ((size_t) (2 * chunkFrames));
    float* const block[2] = { scratch.data(), scratch.data() + chunkFrames };
    for (int start = 0; start < frames; start += chunkFrames)
    {
        const int n = std::min (chunkFrames, frames - start);
        if (! reader->read (block, channels, start, n))
            return false;
        convertToPcm (block[0], channels == 1 ? nullptr : block[1], pcm.data() + start, n);
    }

    OrganSample result;
    result.pcm = std::move (pcm);
    result.length = frames;
    result.sampleRate = reader->sampleRate > 0.0 ? reader->sampleRate
                      : info.formatRate > 0     ? (double) info.formatRate
                                                : 44100.0;
    result.name = nameWithoutExtension (fileName);

    result.rootNote = parseNoteName (result.name);
    if (result.rootNote < 0)
        result.rootNote = (info.unityNote >= 0 && info.unityNote <= 127) ? (int) info.unityNote : 60;

    if (info.loopFound && info.loopEnd > info.loopStart)
    {
        // The file's loop end is inclusive; ours is exclusive.
        const int64_t start = info.loopStart;
        const int64_t end = std::min<int64_t> (frames, (int64_t) info.loopEnd + 1);
        if (end - start >= 2)
        {
            result.hasLoop = true;
            result.loopStart = (double) start;
            result.loopEnd = (double) end;
            // Interpolation reads up to 4 frames past the loop end; let them be the frames
            // after the loop start so the seam is as smooth as the loop itself.
            for (int64_t m = 0; m < sampleGuardFrames; ++m)
            {
                const int64_t dst = end + m, src = start + m;
                if (dst < (int64_t) frames + sampleGuardFrames && src < frames)
                    result.pcm[(size_t) dst] = result.pcm[(size_t) src];
            }
        }
    }

    sample = std::move (result);
    return true;
}
} // namespace

bool readSampleData (const void* data, size_t size, const juce::String& fileName, OrganSample& sample)
{
    if (data == nullptr || size == 0)
        return false;
    // The decoder is third-party code: nothing it throws may leave the loader.
    try
    {
        return decodeInto (static_cast<const uint8_t*> (data), size, fileName, sample);
    }
    catch (...)
    {
        return false;
    }
}

namespace
{
// Reads a whole regular file into bytes with one open, one fstat and one read: going
// through juce::File stats the path five times per file, which cost more than the read.
bool loadRegularFile (const juce::File& file, std::vector<uint8_t>& bytes, size_t& length)
{
    length = 0;
#if JUCE_WINDOWS
    juce::MemoryBlock block;
    if (! file.existsAsFile() || ! file.loadFileAsData (block))
        return false;
    bytes.assign (static_cast<const uint8_t*> (block.getData()),
                  static_cast<const uint8_t*> (block.getData()) + block.getSize());
    length = bytes.size();
    return true;
#else
    // Non-blocking so a pipe named like a sample cannot stall the loader in open(); it is
    // refused by the regular-file test below, and regular files ignore the flag.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_size >= 0;
    if (ok)
    {
        // The buffer only ever grows, so a warm loader neither allocates nor clears it.
        // Like the framework's own loader, the size at open is what we read; a file that
        // shrank meanwhile is read as far as it goes.
        const size_t wanted = (size_t) info.st_size;
        if (bytes.size() < wanted)
            bytes.resize (wanted);
        while (length < wanted)
        {
            const ssize_t n = ::read (fd, bytes.data() + length, wanted - length);
            if (n < 0)
            {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            if (n == 0)
                break;
            length += (size_t) n;
        }
    }
    ::close (fd);
    return ok;
#endif
}
} // namespace

bool readSample (const juce::File& file, OrganSample& sample)
{
    // Kept per thread so the loader reuses one buffer for every file of a build; one
    // unusually large file does not pin its size for the rest of the thread's life.
    thread_local std::vector<uint8_t> bytes;
    constexpr size_t keptBytes = 8u << 20;
    struct Trim
    {
        std::vector<uint8_t>& b;
        ~Trim() { if (b.capacity() > keptBytes) std::vector<uint8_t>().swap (b); }
    } trim { bytes };
    size_t length = 0;

    try
    {
        if (! loadRegularFile (file, bytes, length))
            return false;
    }
    catch (...)
    {
        return false;
    }
    return readSampleData (bytes.data(), length, file.getFileName(), sample);
}
