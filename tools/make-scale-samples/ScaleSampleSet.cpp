/*
 * Generates the scale sample set in memory and writes it out file by file. tone synthesizes
 * interleaved stereo 16-bit samples from rotating complex phasors. stereoWav wraps them in a RIFF
 * WAVE image, adding an smpl loop chunk when a loop is asked for. write stores each image and adds
 * its size to a running total. writeScaleSampleSet drives them in turn: nine looped banks, three
 * decaying percussion sets, then one short click, stopping at the first file that fails.
 */
#include "ScaleSampleSet.h"
#include "library/DemoSampleSet.h"
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace
{
// Little-endian, lowest byte first: 0x12345678 with 4 bytes gives 78 56 34 12.
void put (std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back ((uint8_t) (value >> (8 * i)));
}

void putTag (std::vector<uint8_t>& out, const char* tag)
{
    // Byte by byte: GCC 12 takes a range insert into a freshly reserved vector for an overflow.
    for (int i = 0; i < 4; ++i)
        out.push_back ((uint8_t) tag[i]);
}

// A stereo 16-bit WAV file of frames (left, right interleaved); a loop when loopEnd > loopStart.
std::vector<uint8_t> stereoWav (const std::vector<int16_t>& frames, int rootNote, uint32_t loopStart, uint32_t loopEnd)
{
    const bool looped = loopEnd > loopStart;
    // frames holds one int16 per side, so each value takes two bytes: one stereo second is 88200
    // values and 176400 bytes.
    const uint32_t dataBytes = (uint32_t) (frames.size() * 2);
    std::vector<uint8_t> out;
    out.reserve (dataBytes + 128);
    putTag (out, "RIFF");
    // The RIFF size counts everything after it: 4 for WAVE, 24 for the fmt chunk, 8 for the data
    // header, the samples, and 8 + 60 for an smpl chunk.
    put (out, 4 + 24 + 8 + dataBytes + (looped ? 8 + 60 : 0), 4);
    putTag (out, "WAVE");
    putTag (out, "fmt ");
    put (out, 16, 4);
    put (out, 1, 2); // integer frames
    put (out, 2, 2);
    put (out, ScaleSampleSet::sampleRate, 4);
    put (out, ScaleSampleSet::sampleRate * 4, 4);
    put (out, 4, 2);
    put (out, 16, 2);
    putTag (out, "data");
    put (out, dataBytes, 4);
    for (const auto v : frames)
        put (out, (uint16_t) v, 2);
    if (looped)
    {
        putTag (out, "smpl");
        put (out, 60, 4);
        // The smpl header holds manufacturer, product, sample period in ns (1000000000 / 44100 =
        // 22675), unity note, pitch fraction, SMPTE format and offset, one loop, and no extra
        // sampler data.
        for (const uint32_t v : { 0u, 0u, 1000000000u / ScaleSampleSet::sampleRate, (uint32_t) rootNote, 0u, 0u, 0u, 1u, 0u })
            put (out, v, 4);
        // The loop record holds cue id, forward type 0, start, end, fraction, and play count 0 for
        // endless.
        for (const uint32_t v : { 0u, 0u, loopStart, loopEnd - 1, 0u, 0u }) // the file's loop end is inclusive
            put (out, v, 4);
    }
    return out;
}

// A tone of a few partials, a little apart on the two sides, rising over attackFrames and
// then steady (decayFrames <= 0) or dying away.
std::vector<int16_t> tone (double hz, int frames, int attackFrames, double decayFrames, uint32_t seed)
{
    std::vector<int16_t> out ((size_t) frames * 2);
    const int partials = 3;
    std::complex<double> phase[2][partials], step[2][partials];
    for (int side = 0; side < 2; ++side)
        for (int k = 0; k < partials; ++k)
        {
            // Partial k sits at (k + 1) × hz, with the right side 0.04% sharp, and each is capped
            // at 0.45 × 44100 = 19845 Hz, below Nyquist.
            const double f = std::min (hz * (k + 1) * (1.0 + 0.0004 * side), 0.45 * ScaleSampleSet::sampleRate);
            // Start phases of 0.7 × ((seed + k) mod 9) radians keep neighbouring files from
            // starting in phase.
            phase[side][k] = std::polar (1.0, 0.7 * (double) ((seed + (uint32_t) k) % 9));
            step[side][k] = std::polar (1.0, 2.0 * juce::MathConstants<double>::pi * f / ScaleSampleSet::sampleRate);
        }
    // Level falls by 1/e every decayFrames frames; percussion uses 0.15 × 44100 = 6615. A step of
    // 1 keeps the tone steady.
    const double decayStep = decayFrames > 0.0 ? std::exp (-1.0 / decayFrames) : 1.0;
    double level = 1.0;
    for (int i = 0; i < frames; ++i)
    {
        const double rise = i < attackFrames ? (double) i / attackFrames : 1.0;
        for (int side = 0; side < 2; ++side)
        {
            double sum = 0.0;
            for (int k = 0; k < partials; ++k)
            {
                sum += phase[side][k].imag() / (k + 1);
                phase[side][k] *= step[side][k];
            }
            // Weights of 1/(k+1) bound the sum by about 1.83, so 9000 × 1.83 ≈ 16500 stays inside
            // int16.
            out[(size_t) (2 * i + side)] = (int16_t) std::lrint (9000.0 * rise * level * sum);
        }
        if (i >= attackFrames)
            level *= decayStep;
        if ((i & 4095) == 0) // keeps the rotating phasors on the unit circle
            for (auto& side : phase)
                for (auto& p : side)
                    p /= std::abs (p);
    }
    return out;
}

bool write (const juce::File& file, const std::vector<uint8_t>& bytes, int64_t& total)
{
    if (! file.getParentDirectory().createDirectory() || ! file.replaceWithData (bytes.data(), bytes.size()))
        return false;
    total += (int64_t) bytes.size();
    return true;
}

double noteHz (int note) { return 440.0 * std::pow (2.0, (note - 69) / 12.0); }
} // namespace

bool writeScaleSampleSet (const juce::File& folder, double secondsPerFile, int64_t& bytesWritten)
{
    bytesWritten = 0;
    // 4 s gives 176400 frames; 64 is the floor for tiny lengths.
    const int frames = std::max (64, (int) std::lround (secondsPerFile * ScaleSampleSet::sampleRate));
    if (! folder.createDirectory())
        return false;
    // 9 × 61 + 3 × 61 + 1 = 733 files, matching ScaleSampleSet::files.
    for (int slot = 0; slot < 9; ++slot)
        for (int key = ScaleSampleSet::firstKey; key <= ScaleSampleSet::lastKey; ++key)
        {
            const int note = DemoLayout::soundingNote (key, DemoLayout::bankSemitones (slot));
            // Loops of any length, as recorded sets have them, from a tenth of the recording
            // to near its end, with a short tail after.
            const auto loopStart = (uint32_t) (frames / 10 + key);
            // For 4 s, key 36 in slot 0 loops from 17676 up to 176400 − 3528 = 172872; each later
            // slot ends 3 frames earlier.
            const auto loopEnd = (uint32_t) std::max<int64_t> (loopStart + 2, frames - frames / 50 - 3 * slot);
            // The file's root note is the key, while the pitch follows the bank's sounding note.
            const auto bytes = stereoWav (tone (noteHz (note), frames, frames / 20, 0.0, (uint32_t) (slot * 61 + key)), key,
                                          loopStart, loopEnd);
            const auto file = folder.getChildFile (juce::String::fromUTF8 (DemoLayout::bankFolder (slot)))
                                  .getChildFile (demoNoteName (key) + ".wav");
            if (! write (file, bytes, bytesWritten))
                return false;
        }
    for (int set = 0; set < 3; ++set)
        for (int key = ScaleSampleSet::firstKey; key <= ScaleSampleSet::lastKey; ++key)
        {
            const int note = DemoLayout::soundingNote (key, DemoLayout::percussionSemitones (set));
            // Percussion uses a 40-frame rise and a 0.15 s decay; loop 0, 0 leaves out the smpl
            // chunk.
            const auto bytes = stereoWav (tone (noteHz (note), frames, 40, 0.15 * ScaleSampleSet::sampleRate, (uint32_t) key), key, 0, 0);
            const auto file = folder.getChildFile (juce::String::fromUTF8 (DemoLayout::percussionFolder (set)))
                                  .getChildFile (demoNoteName (key) + ".wav");
            if (! write (file, bytes, bytesWritten))
                return false;
        }
    // The click lasts at most 2205 frames (0.05 s at 44.1 kHz), has root 60 and no loop; this last
    // write's result is the function's.
    return write (folder.getChildFile (DemoLayout::clickFile()),
                  stereoWav (tone (2400.0, std::min (frames, 2205), 8, 300.0, 7), 60, 0, 0), bytesWritten);
}
