// Small WAV files built in memory for the library tests: any channel count, 16/24-bit PCM
// or 32-bit float, with or without a "smpl" chunk, written into a temporary folder that
// disappears with the fixture.
#pragma once
#include "library/OrganSample.h"
#include <juce_core/juce_core.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace libtest
{
struct WavSpec
{
    int channels = 1;
    int bits = 16;           // 16, 24, or 32 with isFloat
    bool isFloat = false;
    uint32_t rate = 44100;
    std::vector<std::vector<double>> frames; // frames[i][channel]
    bool withSmpl = false;
    uint32_t smplSize = 60;  // body size of the "smpl" chunk
    uint32_t unityNote = 60;
    uint32_t loopCount = 1;
    uint32_t loopStart = 0, loopEnd = 0; // inclusive end, as the file stores it
};

inline void putLe (juce::MemoryOutputStream& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.writeByte ((char) ((v >> (8 * i)) & 0xff));
}

inline juce::MemoryBlock makeWav (const WavSpec& wav)
{
    const int bytesPerSample = wav.bits / 8;
    const uint32_t dataBytes = (uint32_t) (wav.frames.size() * (size_t) wav.channels * (size_t) bytesPerSample);

    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    body.write ("fmt ", 4);
    putLe (body, 16, 4);
    putLe (body, wav.isFloat ? 3 : 1, 2);
    putLe (body, (uint64_t) wav.channels, 2);
    putLe (body, wav.rate, 4);
    putLe (body, wav.rate * (uint32_t) (wav.channels * bytesPerSample), 4);
    putLe (body, (uint64_t) (wav.channels * bytesPerSample), 2);
    putLe (body, (uint64_t) wav.bits, 2);

    if (wav.withSmpl)
    {
        body.write ("smpl", 4);
        putLe (body, wav.smplSize, 4);
        std::vector<uint32_t> words (wav.smplSize / 4 + 1, 0);
        words[3] = wav.unityNote;
        words[7] = wav.loopCount;
        if (words.size() > 12) { words[11] = wav.loopStart; words[12] = wav.loopEnd; }
        for (uint32_t i = 0; i < wav.smplSize; ++i)
            body.writeByte ((char) ((words[i / 4] >> (8 * (i % 4))) & 0xff));
        if (wav.smplSize & 1)
            body.writeByte (0);
    }

    body.write ("data", 4);
    putLe (body, dataBytes, 4);
    for (const auto& frame : wav.frames)
        for (int c = 0; c < wav.channels; ++c)
        {
            const double x = frame[(size_t) c];
            if (wav.isFloat)
            {
                const float f = (float) x;
                uint32_t bitsOf;
                std::memcpy (&bitsOf, &f, 4);
                putLe (body, bitsOf, 4);
            }
            else
            {
                const double full = wav.bits == 24 ? 8388607.0 : 32767.0;
                putLe (body, (uint64_t) (int64_t) std::llround (x * full), bytesPerSample);
            }
        }

    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    putLe (out, (uint64_t) body.getDataSize(), 4);
    out.write (body.getData(), body.getDataSize());
    return out.getMemoryBlock();
}

// Mono ramp frames: frame i holds value (i % 1000) / 1000, so frames are easy to tell apart.
inline std::vector<std::vector<double>> monoRamp (int count)
{
    std::vector<std::vector<double>> frames ((size_t) count);
    for (int i = 0; i < count; ++i)
        frames[(size_t) i] = { (i % 1000) / 1000.0 };
    return frames;
}

struct TempFolder
{
    // The random temp name could itself read as a footage ("..._8a..."), so the tests
    // work in a plain "Samples" folder inside it.
    juce::File holder = juce::File::createTempFile ("organ-library-test");
    juce::File root = holder.getChildFile ("Samples");
    TempFolder() { root.createDirectory(); }
    ~TempFolder() { holder.deleteRecursively(); }

    juce::File write (const juce::String& relative, const juce::MemoryBlock& bytes) const
    {
        auto file = root.getChildFile (relative);
        file.getParentDirectory().createDirectory();
        file.replaceWithData (bytes.getData(), bytes.getSize());
        return file;
    }
    juce::File write (const juce::String& relative, const WavSpec& wav) const { return write (relative, makeWav (wav)); }
};

inline WavSpec smallMono (int frames = 64)
{
    WavSpec wav;
    wav.frames = monoRamp (frames);
    return wav;
}
} // namespace libtest
