#include "library/OrganSample.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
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
    // The first "fmt " and "data" chunks that lie inside the file (a "data" chunk that
    // claims more than the file holds is cut to what is there).
    const uint8_t* format = nullptr;
    uint32_t formatSize = 0;
    const uint8_t* frames = nullptr;
    uint64_t frameBytes = 0;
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

        if (isData && info.frames == nullptr)
        {
            info.frames = body;
            info.frameBytes = std::min<uint64_t> (chunkSize, size - (offset + 8));
        }

        if (offset + 8 + chunkSize > size)
        {
            // Nothing after a chunk that claims more than the file holds can be trusted.
            break;
        }
        else if (std::memcmp (header, "fmt ", 4) == 0 && chunkSize >= 8)
        {
            info.formatRate = readU32 (body + 4);
            if (info.format == nullptr)
            {
                info.format = body;
                info.formatSize = (uint32_t) chunkSize;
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

// The frame layouts convertToPcm gets exact values from: 8, 16, 24 and 32-bit integers
// and 32-bit float. The decoder accepts others (12 or 20-bit, 64-bit float) but converts
// nothing for them, leaving whatever its buffer held.
struct FrameFormat
{
    uint16_t channels = 0;
    uint16_t bits = 0;
    bool isFloat = false;
    uint32_t rate = 0;
};

std::optional<FrameFormat> acceptedFormat (const ChunkInfo& info)
{
    if (info.format == nullptr || info.formatSize < 16)
        return std::nullopt;

    const uint8_t* f = info.format;
    uint32_t tag = readU16 (f);
    if (tag == 0xfffe)
    {
        // Extensible: the real format is the first two bytes of the sub-format GUID, whose
        // other 14 bytes are the fixed audio-media suffix.
        static constexpr uint8_t guidSuffix[14] = { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                    0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
        if (info.formatSize < 40 || std::memcmp (f + 26, guidSuffix, sizeof (guidSuffix)) != 0)
            return std::nullopt;
        tag = readU16 (f + 24);
    }

    FrameFormat format;
    format.channels = (uint16_t) readU16 (f + 2);
    format.rate = readU32 (f + 4);
    format.bits = (uint16_t) readU16 (f + 14);
    format.isFloat = tag == 3;

    const bool pcm = tag == 1 && (format.bits == 8 || format.bits == 16 || format.bits == 24 || format.bits == 32);
    const bool ieee = tag == 3 && format.bits == 32;
    // The decoder reads through a fixed scratch buffer and never advances when one frame is
    // bigger than it, so absurd channel counts (a damaged header says 60000) would hang the
    // loader. No organ recording comes near this many channels.
    constexpr unsigned maxDecodedChannels = 64;
    if (! (pcm || ieee) || format.channels == 0 || format.channels > maxDecodedChannels)
        return std::nullopt;
    return format;
}

// What the decoder reads: a plain RIFF header of our own making (a 16-byte "fmt " chunk
// from the checked format and a "data" chunk sized to the whole frames present) followed
// by the file's frame bytes in place. The decoder trusts every chunk size it meets and
// allocates by them, so it never sees any chunk we did not check.
class RebuiltWavStream : public juce::InputStream
{
public:
    RebuiltWavStream (const FrameFormat& f, const uint8_t* frameData, uint64_t frameBytes)
        : frames (frameData), frameCount (frameBytes)
    {
        const uint32_t blockAlign = (uint32_t) f.channels * f.bits / 8;
        uint8_t* p = header;
        auto put = [&p] (uint64_t v, int n) { for (int i = 0; i < n; ++i) *p++ = (uint8_t) (v >> (8 * i)); };
        auto tag = [&p] (const char* id) { std::memcpy (p, id, 4); p += 4; };
        tag ("RIFF"); put (36 + frameBytes, 4); tag ("WAVE");
        tag ("fmt "); put (16, 4); put (f.isFloat ? 3 : 1, 2); put (f.channels, 2); put (f.rate, 4);
        put ((uint64_t) f.rate * blockAlign, 4); put (blockAlign, 2); put (f.bits, 2);
        tag ("data"); put (frameBytes, 4);
    }

    juce::int64 getTotalLength() override { return (juce::int64) (sizeof (header) + frameCount); }
    bool isExhausted() override { return position >= getTotalLength(); }
    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        position = juce::jlimit ((juce::int64) 0, getTotalLength(), newPosition);
        return true;
    }

    int read (void* destination, int maxBytes) override
    {
        auto* out = static_cast<uint8_t*> (destination);
        int copied = 0;
        while (copied < maxBytes && ! isExhausted())
        {
            const auto headerBytes = (juce::int64) sizeof (header);
            const uint8_t* from = position < headerBytes ? header + position : frames + (position - headerBytes);
            const auto available = position < headerBytes ? headerBytes - position : getTotalLength() - position;
            const int n = (int) std::min<juce::int64> (available, maxBytes - copied);
            std::memcpy (out + copied, from, (size_t) n);
            copied += n;
            position += n;
        }
        return copied;
    }

private:
    uint8_t header[44] {};
    const uint8_t* frames;
    uint64_t frameCount;
    juce::int64 position = 0;
};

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

// Frames of 16 or 24-bit integers converted straight from the file's bytes, to exactly what
// the decoder's floats give through toPcm: a sample v of b bits is v / 2^(b-1) there, exact in
// a float, so round((left + right) x 0.5 x 32767) is (left + right) x 32767 / 2^b rounded,
// and that quotient is exact in a double too. Done in integers it needs no float pass over
// the file, which took most of a large set's load. Channels past the second are skipped.
template <int bytesPerSample>
void integerFramesToPcm (const uint8_t* in, int channels, int frames, int16_t* out)
{
    const auto at = [] (const uint8_t* p) -> int32_t
    {
        if constexpr (bytesPerSample == 2)
            return (int16_t) (uint16_t) (p[0] | (p[1] << 8));
        else
            return (int32_t) ((uint32_t) p[0] << 8 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 24) >> 8;
    };
    // Halves away from zero: the quotient's magnitude rounded, with the sign put back.
    const auto rounded = [] (int64_t scaled, int shift) -> int16_t
    {
        const int64_t magnitude = scaled < 0 ? -scaled : scaled;
        const int64_t q = std::min<int64_t> ((magnitude + ((int64_t) 1 << (shift - 1))) >> shift, 32767);
        return (int16_t) (scaled < 0 ? -q : q);
    };
    const size_t stride = (size_t) channels * bytesPerSample;
    constexpr int monoShift = bytesPerSample * 8 - 1;
    int done = 0;
#if defined (__SSE2__)
    // The common case, 16-bit mono or stereo, four frames at a time: the same sums, products
    // and roundings in 32-bit lanes, where none of them can overflow ((l + r) x 32767 plus a
    // half stays below 2^31).
    if (bytesPerSample == 2 && channels <= 2)
    {
        const __m128i ones = _mm_set1_epi16 (1);
        const __m128i half = _mm_set1_epi32 (channels == 1 ? 1 << 14 : 1 << 15);
        const __m128i shift = _mm_cvtsi32_si128 (channels == 1 ? 15 : 16);
        for (; done + 4 <= frames; done += 4)
        {
            const uint8_t* at4 = in + (size_t) done * stride;
            __m128i sum;
            if (channels == 2)
                sum = _mm_madd_epi16 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (at4)), ones);
            else
            {
                const __m128i v = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (at4));
                sum = _mm_srai_epi32 (_mm_unpacklo_epi16 (v, v), 16);
            }
            const __m128i scaled = _mm_sub_epi32 (_mm_slli_epi32 (sum, 15), sum);
            const __m128i sign = _mm_srai_epi32 (scaled, 31);
            const __m128i magnitude = _mm_sub_epi32 (_mm_xor_si128 (scaled, sign), sign);
            const __m128i q = _mm_srl_epi32 (_mm_add_epi32 (magnitude, half), shift);
            const __m128i result = _mm_sub_epi32 (_mm_xor_si128 (q, sign), sign);
            _mm_storel_epi64 (reinterpret_cast<__m128i*> (out + done), _mm_packs_epi32 (result, result));
        }
    }
#endif
    if (channels == 1)
        for (int i = done; i < frames; ++i)
            out[i] = rounded ((int64_t) at (in + (size_t) i * stride) * 32767, monoShift);
    else
        for (int i = done; i < frames; ++i)
        {
            const uint8_t* frame = in + (size_t) i * stride;
            out[i] = rounded (((int64_t) at (frame) + at (frame + bytesPerSample)) * 32767, monoShift + 1);
        }
}

bool decodeInto (const uint8_t* bytes, size_t size, const juce::String& fileName, OrganSample& sample)
{
    const ChunkInfo info = scanChunks (bytes, size);
    const auto format = acceptedFormat (info);
    if (! format || info.frames == nullptr)
        return false;

    // Whole frames only, and no more of them than a sample may hold.
    const uint64_t frameSize = (uint64_t) format->channels * format->bits / 8;
    const uint64_t wholeFrames = std::min<uint64_t> (info.frameBytes / frameSize, (uint64_t) maxSampleFrames);
    if (wholeFrames < 2)
        return false;

    const int frames = (int) wholeFrames;
    SampleFrames pcm;
    pcm.assign ((size_t) frames + sampleGuardFrames, 0);
    double decodedRate = format->rate;

    if (! format->isFloat && (format->bits == 16 || format->bits == 24))
    {
        if (format->bits == 16)
            integerFramesToPcm<2> (info.frames, format->channels, frames, pcm.data());
        else
            integerFramesToPcm<3> (info.frames, format->channels, frames, pcm.data());
    }
    else
    {
        // One format object per thread: building its name and extension list for every file
        // showed up in the library build's profile.
        thread_local juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (
            wav.createReaderFor (new RebuiltWavStream (*format, info.frames, wholeFrames * frameSize), true));
        if (reader == nullptr || reader->lengthInSamples != (juce::int64) wholeFrames)
            return false;

        const int channels = juce::jlimit (1, 2, (int) reader->numChannels);
        // The decode block is kept per thread; it is cleared for every file so that nothing a
        // decoder leaves unwritten can carry one file's frames into the next.
        constexpr int chunkFrames = 4096;
        thread_local std::vector<float> scratch ((size_t) (2 * chunkFrames));
        std::fill (scratch.begin(), scratch.end(), 0.0f);
        float* const block[2] = { scratch.data(), scratch.data() + chunkFrames };
        int16_t* const out = pcm.data();
        for (int start = 0; start < frames; start += chunkFrames)
        {
            const int n = std::min (chunkFrames, frames - start);
            if (! reader->read (block, channels, start, n))
                return false;
            convertToPcm (block[0], channels == 1 ? nullptr : block[1], out + start, n);
        }
        decodedRate = reader->sampleRate;
    }

    OrganSample result;
    result.pcm = std::move (pcm);
    result.length = frames;
    result.sampleRate = decodedRate > 0.0 ? decodedRate : info.formatRate > 0 ? (double) info.formatRate : 44100.0;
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
    if (! file.existsAsFile() || (uint64_t) file.getSize() > maxSampleFileBytes || ! file.loadFileAsData (block))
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
    // The size test comes before any read: a sparse file can claim gigabytes it does
    // not even occupy on disk.
    bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_size >= 0
           && (uint64_t) info.st_size <= maxSampleFileBytes;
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
