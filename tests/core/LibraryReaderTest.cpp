#include "library/OrganSample.h"
#include "unit/LibraryTestWav.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace libtest;

TEST (LibraryNoteNames, WorkedValues)
{
    const struct { const char* text; int note; } cases[] = {
        { "Flute C3", 60 }, { "C#3", 61 }, { "Db3", 61 }, { "Bb2", 58 }, { "A-1", 21 },
        { "C3_E3", 64 },        // the last token wins
        { "G#8", -1 },          // 128 is out of range
        { "C10", -1 },          // two-digit octave
        { "Cs3", 61 }, { "CS3", -1 }, // only lower-case s is a sharp
        { "C-2", 0 }, { "C4", 72 }, { "G8", 127 },
        { "060", -1 },          // numbers alone name no note
        { "Bass", -1 }, { "xC3", -1 }, { "C3x", -1 }, { "C", -1 }, { "C-", -1 }, { "C#", -1 },
        { "D#-2", 3 }, { "Strings C4 E9", 72 }, // E9 = 136 is ignored, C4 stays
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (parseNoteName (c.text), c.note);
    }
}

TEST (LibraryReader, ConvertsToSixteenBitWithRoundingAndClamping)
{
    TempFolder dir;
    const struct { const char* name; int channels; int bits; bool isFloat; std::vector<double> frame; int expected; } cases[] = {
        { "opposite stereo cancels", 2, 32, true, { 1.0, -1.0 }, 0 },
        { "full stereo is full scale", 2, 32, true, { 1.0, 1.0 }, 32767 },
        { "float below -1 clamps to -32767", 1, 32, true, { -1.5 }, -32767 },
        { "float above 1 clamps", 1, 32, true, { 2.0 }, 32767 },
        { "half rounds away from zero", 1, 32, true, { 0.5 }, 16384 },
        { "negative half rounds away from zero", 1, 32, true, { -0.5 }, -16384 },
        { "24-bit quarter", 1, 24, false, { 0.25 }, 8192 },
        { "third channel is ignored", 3, 16, false, { 0.5, 0.5, -1.0 }, 16384 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        WavSpec wav;
        wav.channels = c.channels;
        wav.bits = c.bits;
        wav.isFloat = c.isFloat;
        wav.frames.assign (8, c.frame);
        OrganSample s;
        ASSERT_TRUE (readSample (dir.write ("x.wav", wav), s));
        ASSERT_EQ (s.length, 8);
        ASSERT_EQ (s.pcm.size(), 12u);
        EXPECT_EQ (s.pcm[3], c.expected);
        for (int g = 8; g < 12; ++g)
            EXPECT_EQ (s.pcm[(size_t) g], 0) << "guard frame " << g;
    }
}

TEST (LibraryReader, RootNoteFromNameThenUnityNoteThenSixty)
{
    TempFolder dir;
    auto withUnity = [] (uint32_t note)
    {
        auto wav = smallMono();
        wav.withSmpl = true;
        wav.unityNote = note;
        wav.loopCount = 0;
        return wav;
    };
    const struct { const char* file; WavSpec wav; int root; } cases[] = {
        { "Strings C4.wav", withUnity (50), 72 },
        { "036.wav", withUnity (36), 36 },
        { "plain.wav", smallMono(), 60 },
        { "huge unity.wav", withUnity (200), 60 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        OrganSample s;
        ASSERT_TRUE (readSample (dir.write (c.file, c.wav), s));
        EXPECT_EQ (s.rootNote, c.root);
        EXPECT_FALSE (s.hasLoop);
    }
}

TEST (LibraryReader, LoopClampingAndSeamCopy)
{
    TempFolder dir;
    struct Case { const char* name; int frames; uint32_t smplSize; uint32_t start, end; bool hasLoop; double loopStart, loopEnd; };
    const Case cases[] = {
        { "short smpl chunk carries no loop", 2000, 40, 100, 500, false, 0, 0 },
        { "end equal to start", 2000, 60, 1000, 1000, false, 0, 0 },
        { "one inclusive frame becomes two", 2000, 60, 1000, 1001, true, 1000, 1002 },
        { "end past the data is cut to length", 2000, 60, 500, 9000, true, 500, 2000 },
        { "start past the data", 2000, 60, 3000, 4000, false, 0, 0 },
        { "ordinary loop", 6000, 60, 100, 4999, true, 100, 5000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto wav = smallMono (c.frames);
        wav.withSmpl = true;
        wav.smplSize = c.smplSize;
        wav.loopStart = c.start;
        wav.loopEnd = c.end;
        OrganSample s;
        ASSERT_TRUE (readSample (dir.write ("C3.wav", wav), s));
        EXPECT_EQ (s.hasLoop, c.hasLoop);
        if (! c.hasLoop)
            continue;
        EXPECT_EQ (s.loopStart, c.loopStart);
        EXPECT_EQ (s.loopEnd, c.loopEnd);
        // The 4 frames from the loop end on read like the 4 after the loop start.
        const int start = (int) c.loopStart, end = (int) c.loopEnd;
        for (int m = 0; m < 4; ++m)
            EXPECT_EQ (s.pcm[(size_t) (end + m)], s.pcm[(size_t) (start + m)]) << "m=" << m;
        if (end < c.frames)
        {
            EXPECT_EQ (s.pcm[(size_t) (end + 4)], (int16_t) std::lround (((end + 4) % 1000) / 1000.0 * 32767.0));
        }
    }
}

TEST (LibraryReader, SeamCopyNeverReadsPastTheFrames)
{
    // A 3-frame loop at the very end: only the sources below length are copied.
    TempFolder dir;
    WavSpec wav;
    wav.frames = { { 0.1 }, { 0.2 }, { 0.3 }, { 0.4 }, { 0.5 } };
    wav.withSmpl = true;
    wav.loopStart = 2;
    wav.loopEnd = 4;
    OrganSample s;
    ASSERT_TRUE (readSample (dir.write ("C3.wav", wav), s));
    ASSERT_TRUE (s.hasLoop);
    EXPECT_EQ (s.loopEnd, 5.0);
    ASSERT_EQ (s.pcm.size(), 9u);
    EXPECT_EQ (s.pcm[5], s.pcm[2]);
    EXPECT_EQ (s.pcm[6], s.pcm[3]);
    EXPECT_EQ (s.pcm[7], s.pcm[4]);
    EXPECT_EQ (s.pcm[8], 0); // its source (frame 5) is a guard frame itself
}

TEST (LibraryReader, NamesRatesAndFrameCounts)
{
    TempFolder dir;
    OrganSample s;
    ASSERT_TRUE (readSample (dir.write ("C3", smallMono()), s));
    EXPECT_EQ (s.name, "C3");
    EXPECT_EQ (s.rootNote, 60);
    ASSERT_TRUE (readSample (dir.write (".wav", smallMono()), s));
    EXPECT_EQ (s.name, ".wav");
    ASSERT_TRUE (readSample (dir.write ("Flute.A2.wav", smallMono()), s));
    EXPECT_EQ (s.name, "Flute.A2");
    EXPECT_EQ (s.rootNote, 57);

    auto wav = smallMono (2);
    wav.rate = 48000;
    ASSERT_TRUE (readSample (dir.write ("two.wav", wav), s));
    EXPECT_EQ (s.length, 2);
    EXPECT_EQ (s.pcm.size(), 6u);
    EXPECT_EQ (s.sampleRate, 48000.0);
}

TEST (LibraryReader, BadFilesLeaveTheRecordAsItWas)
{
    TempFolder dir;
    auto wav = makeWav (smallMono (100));
    juce::MemoryBlock truncatedHeader (wav.getData(), 20);
    juce::MemoryBlock notWav ("this is not a wave file at all, just text", 40);

    const struct { const char* name; juce::File file; } cases[] = {
        { "missing file", dir.root.getChildFile ("nope.wav") },
        { "directory", dir.root },
        { "zero length", dir.write ("empty.wav", juce::MemoryBlock()) },
        { "text", dir.write ("text.wav", notWav) },
        { "truncated header", dir.write ("cut.wav", truncatedHeader) },
        { "one frame", dir.write ("one.wav", smallMono (1)) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        OrganSample s;
        s.name = "kept";
        s.rootNote = 5;
        s.pcm = { 1, 2, 3 };
        EXPECT_FALSE (readSample (c.file, s));
        EXPECT_EQ (s.name, "kept");
        EXPECT_EQ (s.rootNote, 5);
        EXPECT_EQ (s.pcm.size(), 3u);
    }
}

TEST (LibraryReader, AbsurdChannelCountIsRejectedNotHung)
{
    // 7681 channels of 16 bits: one frame is larger than the decoder's scratch buffer.
    auto wav = smallMono (16);
    auto bytes = makeWav (wav);
    auto* raw = static_cast<uint8_t*> (bytes.getData());
    raw[22] = 0x01;
    raw[23] = 0x1e;
    OrganSample s;
    EXPECT_FALSE (readSampleData (bytes.getData(), bytes.getSize(), "C3.wav", s));
}

TEST (LibraryReader, AbsurdDataSizeLoadsOnlyTheFramesPresent)
{
    // A header claiming ~4 GB of frames over 100 real ones must not become a giant sample.
    auto bytes = makeWav (smallMono (100));
    auto* raw = static_cast<uint8_t*> (bytes.getData());
    const auto size = bytes.getSize();
    size_t dataAt = 0;
    for (size_t i = 12; i + 4 <= size; ++i)
        if (std::memcmp (raw + i, "data", 4) == 0) { dataAt = i; break; }
    ASSERT_GT (dataAt, 0u);
    raw[dataAt + 4] = raw[dataAt + 5] = raw[dataAt + 6] = 0xff;
    raw[dataAt + 7] = 0x7f;

    // The frames that are there still make a sample: a false header loses nothing real.
    OrganSample s;
    ASSERT_TRUE (readSampleData (bytes.getData(), size, "C3.wav", s));
    EXPECT_EQ (s.length, 100);
    EXPECT_EQ (s.pcm.size(), (size_t) s.length + 4);
    EXPECT_EQ (s.pcm[50], (int16_t) std::lround (0.05 * 32767.0));
}

// A pipe named like a sample must be refused at once: opening it for reading would
// otherwise wait for a writer forever and stall the loader thread.
TEST (LibraryReader, APipeNamedLikeASampleIsRefusedWithoutWaiting)
{
    const auto dir = juce::File::createTempFile ("organ-pipe");
    ASSERT_TRUE (dir.createDirectory());
    const auto pipe = dir.getChildFile ("C3.wav");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    OrganSample s;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_FALSE (readSample (pipe, s));
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 1000.0);
    EXPECT_EQ (s.length, 0);
    dir.deleteRecursively();
}

namespace
{
// A WAV of our own layout: fmt fields as given (an extensible format when subFormat is
// set, whose GUID suffix is broken when badGuid), the frame bytes as given, then any extra
// chunk headers after the frames.
struct RawWav
{
    uint16_t tag = 1;
    uint16_t channels = 1;
    uint16_t bits = 16;
    int subFormat = -1;
    bool badGuid = false;
    std::vector<uint8_t> frames;
    std::vector<std::pair<const char*, uint32_t>> trailing; // id and claimed size, no body
};

juce::MemoryBlock makeRawWav (const RawWav& w)
{
    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    body.write ("fmt ", 4);
    const bool extensible = w.subFormat >= 0;
    putLe (body, extensible ? 40 : 16, 4);
    putLe (body, extensible ? 0xfffe : w.tag, 2);
    putLe (body, w.channels, 2);
    putLe (body, 44100, 4);
    putLe (body, 44100u * w.channels * w.bits / 8, 4);
    putLe (body, (uint64_t) (w.channels * w.bits / 8), 2);
    putLe (body, w.bits, 2);
    if (extensible)
    {
        putLe (body, 22, 2);
        putLe (body, w.bits, 2);
        putLe (body, 0, 4);
        putLe (body, (uint64_t) w.subFormat, 2);
        uint8_t suffix[14] = { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
        if (w.badGuid)
            suffix[13] ^= 0xff;
        body.write (suffix, sizeof (suffix));
    }
    body.write ("data", 4);
    putLe (body, w.frames.size(), 4);
    body.write (w.frames.data(), w.frames.size());
    if (w.frames.size() & 1)
        body.writeByte (0);
    for (const auto& [id, size] : w.trailing)
    {
        body.write (id, 4);
        putLe (body, size, 4);
        // A little of what the chunk claims, as a damaged download would have it.
        for (int i = 0; i < 64; ++i)
            body.writeByte ((char) 0x7f);
    }

    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    putLe (out, (uint64_t) body.getDataSize(), 4);
    out.write (body.getData(), body.getDataSize());
    return out.getMemoryBlock();
}

// In a death-test child: allows the address space 1 GiB beyond what is in use, reads the
// file and exits 0 when it loaded its 100 frames of half scale.
[[noreturn]] void readUnderAddressLimitAndExit (const juce::MemoryBlock& bytes)
{
#if defined (__has_feature)
 #if __has_feature (address_sanitizer)
  #define ORGAN_TEST_UNDER_ASAN 1
 #endif
#endif
#if ! defined (__SANITIZE_ADDRESS__) && ! defined (ORGAN_TEST_UNDER_ASAN)
    // The sanitizer's shadow memory needs more address space than any limit here.
    long pages = 0;
    if (FILE* statm = std::fopen ("/proc/self/statm", "r"))
    {
        if (std::fscanf (statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose (statm);
    }
    const rlim_t limit = (rlim_t) pages * (rlim_t) ::sysconf (_SC_PAGESIZE) + ((rlim_t) 1 << 30);
    const rlimit bound { limit, limit };
    ::setrlimit (RLIMIT_AS, &bound);
#endif
    OrganSample s;
    const bool loaded = readSampleData (bytes.getData(), bytes.getSize(), "C3.wav", s);
    std::exit (loaded && s.length == 100 && s.pcm[50] == 16384 ? 0 : 1);
}

// count copies of one frame's bytes.
std::vector<uint8_t> repeated (std::vector<uint8_t> frame, int count)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i)
        bytes.insert (bytes.end(), frame.begin(), frame.end());
    return bytes;
}
} // namespace

// Only the frame layouts the organ converts load; the decoder takes 12 or 20-bit PCM and
// 64-bit float too but writes nothing for them, so they would replay whatever the previous
// file left in the decode buffer.
// Integer frames are converted without the framework's decoder; every value must still be
// exactly what its floats give: round((left + right) x 0.5 x 32767), halves away from zero.
TEST (LibraryReader, IntegerFramesConvertExactlyAsTheDecodersFloats)
{
    juce::Random random (7);
    for (const int bits : { 16, 24 })
        for (const int channels : { 1, 2, 3 })
        {
            SCOPED_TRACE (juce::String (bits) + "-bit, " + juce::String (channels) + " channels");
            const int bytes = bits / 8, frames = 4099; // not a whole number of vector steps
            const int64_t full = (int64_t) 1 << (bits - 1);
            RawWav w;
            w.channels = (uint16_t) channels;
            w.bits = (uint16_t) bits;
            for (int i = 0; i < frames * channels; ++i)
            {
                // Extremes, values on a rounding half and plain noise.
                const int64_t pick = i % 7 == 0 ? -full : i % 7 == 1 ? full - 1 : i % 7 == 2 ? (i % 3) - 1
                                   : i % 7 == 3 ? ((int64_t) (random.nextInt (1 << 15)) << (bits - 16)) | (full >> 16)
                                                : random.nextInt64() % full;
                for (int b = 0; b < bytes; ++b)
                    w.frames.push_back ((uint8_t) ((uint64_t) pick >> (8 * b)));
            }
            const auto file = makeRawWav (w);

            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatReader> reader (
                wav.createReaderFor (new juce::MemoryInputStream (file, false), true));
            ASSERT_NE (reader, nullptr);
            juce::AudioBuffer<float> decoded (channels, frames);
            ASSERT_TRUE (reader->read (&decoded, 0, frames, 0, true, true));

            OrganSample s;
            ASSERT_TRUE (readSampleData (file.getData(), file.getSize(), "x.wav", s));
            ASSERT_EQ (s.length, frames);
            int wrong = 0;
            for (int i = 0; i < frames; ++i)
            {
                const double x = channels == 1 ? (double) decoded.getSample (0, i)
                                               : ((double) decoded.getSample (0, i) + (double) decoded.getSample (1, i)) * 0.5;
                const double scaled = std::clamp (x * 32767.0, -32767.0, 32767.0);
                const int expected = (int) (scaled + (scaled >= 0 ? 0.5 : -0.5));
                if (s.pcm[(size_t) i] != expected && ++wrong <= 5)
                    ADD_FAILURE() << "frame " << i << ": " << s.pcm[(size_t) i] << ", decoder gives " << expected;
            }
            EXPECT_EQ (wrong, 0);
        }
}

TEST (LibraryReader, OnlyFormatsThatConvertExactlyLoad)
{
    const struct { const char* name; RawWav wav; int expected; } cases[] = {
        // Accepted: every frame holds half of full scale, which is 16384 at 16 bits.
        { "8-bit unsigned", { 1, 1, 8, -1, false, repeated ({ 0xc0 }, 100), {} }, 16384 },
        { "16-bit", { 1, 1, 16, -1, false, repeated ({ 0x00, 0x40 }, 100), {} }, 16384 },
        { "24-bit", { 1, 1, 24, -1, false, repeated ({ 0x00, 0x00, 0x40 }, 100), {} }, 16384 },
        { "32-bit integer", { 1, 1, 32, -1, false, repeated ({ 0x00, 0x00, 0x00, 0x40 }, 100), {} }, 16384 },
        { "32-bit float", { 3, 1, 32, -1, false, repeated ({ 0x00, 0x00, 0x00, 0x3f }, 100), {} }, 16384 },
        { "extensible 24-bit", { 1, 1, 24, 1, false, repeated ({ 0x00, 0x00, 0x40 }, 100), {} }, 16384 },
        { "extensible float", { 3, 1, 32, 3, false, repeated ({ 0x00, 0x00, 0x00, 0x3f }, 100), {} }, 16384 },
        // Refused (-1).
        { "12-bit", { 1, 1, 12, -1, false, repeated ({ 0x00, 0x40 }, 100), {} }, -1 },
        { "20-bit", { 1, 1, 20, -1, false, repeated ({ 0x00, 0x00, 0x40 }, 100), {} }, -1 },
        { "64-bit float", { 3, 1, 64, -1, false, repeated ({ 0, 0, 0, 0, 0, 0, 0xe0, 0x3f }, 100), {} }, -1 },
        { "16-bit float", { 3, 1, 16, -1, false, repeated ({ 0x00, 0x38 }, 100), {} }, -1 },
        { "ADPCM", { 2, 1, 16, -1, false, repeated ({ 0x00, 0x40 }, 100), {} }, -1 },
        { "extensible 20-bit", { 1, 1, 20, 1, false, repeated ({ 0x00, 0x00, 0x40 }, 100), {} }, -1 },
        { "extensible, foreign GUID", { 1, 1, 16, 1, true, repeated ({ 0x00, 0x40 }, 100), {} }, -1 },
        { "no channels", { 1, 0, 16, -1, false, repeated ({ 0x00, 0x40 }, 100), {} }, -1 },
    };

    // A loud file first, so a refused format that decoded nothing would show its frames.
    const auto loud = makeWav ([] { WavSpec w; w.frames.assign (5000, { 0.9 }); return w; }());
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        OrganSample first;
        ASSERT_TRUE (readSampleData (loud.getData(), loud.getSize(), "C3.wav", first));

        const auto bytes = makeRawWav (c.wav);
        OrganSample s;
        const bool loaded = readSampleData (bytes.getData(), bytes.getSize(), "C3.wav", s);
        if (c.expected < 0)
        {
            EXPECT_FALSE (loaded);
            EXPECT_EQ (s.length, 0);
            continue;
        }
        ASSERT_TRUE (loaded);
        ASSERT_EQ (s.length, 100);
        EXPECT_EQ (s.pcm[0], c.expected);
        EXPECT_EQ (s.pcm[99], c.expected);
    }
}

// Chunk sizes near 2 or 4 GB after the frames: the decoder would allocate by them (and
// crash when that fails), so it must never see them. The read runs in a child process whose
// address space allows 1 GiB more than it has, where such an allocation fails at once.
TEST (LibraryReader, ChunksClaimingGigabytesNeverReachTheDecoder)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const struct { const char* id; uint32_t size; } chunks[] = {
        { "smpl", 0x7ffffff0u }, { "smpl", 0xfffffff0u }, { "bext", 0x7ffffff0u }, { "bext", 0xfffffff0u },
    };
    for (const auto& chunk : chunks)
    {
        SCOPED_TRACE (juce::String (chunk.id) + " " + juce::String::toHexString ((juce::int64) chunk.size));
        RawWav wav;
        wav.frames = repeated ({ 0x00, 0x40 }, 100);
        wav.trailing = { { chunk.id, chunk.size } };
        const auto bytes = makeRawWav (wav);

        EXPECT_EXIT (readUnderAddressLimitAndExit (bytes),
            ::testing::ExitedWithCode (0), "");
    }
}

// A file far larger than any recording is refused before it is read: a sparse file costs
// nothing on disk but would cost its whole size in memory.
TEST (LibraryReader, FilesAboveTheSizeCapAreRefusedUnread)
{
    TempFolder dir;
    const auto file = dir.write ("C3.wav", smallMono (100));
    OrganSample s;
    ASSERT_TRUE (readSample (file, s));

    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) maxSampleFileBytes + 1), 0);
    OrganSample big;
    EXPECT_FALSE (readSample (file, big));
    EXPECT_EQ (big.length, 0);
}
