#include "library/DemoSampleSet.h"
#include <cmath>

namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;

void putU32 (juce::MemoryOutputStream& out, uint32_t v) { out.writeInt ((int) v); }
void putU16 (juce::MemoryOutputStream& out, uint32_t v) { out.writeShort ((short) v); }

double noteHz (int note) { return 440.0 * std::pow (2.0, (note - 69) / 12.0); }

// A small fixed generator: the set must come out byte for byte the same on every machine.
struct Lcg
{
    uint32_t state;
    explicit Lcg (uint32_t seed) : state (seed * 2654435761u + 12345u) {}
    double next() // 0 .. 1
    {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) * (1.0 / 16777216.0);
    }
};

int16_t toPcm (double x)
{
    return (int16_t) juce::jlimit (-32767.0, 32767.0, std::round (x * 32767.0));
}

struct Partial { double ratio, level; };

// A tonewheel is nearly a sine: a trace of 2nd and 3rd harmonic from the wheel's profile,
// and leakage of neighbouring wheels (a fifth above, a fourth below) far down in the mix.
const Partial tonewheelPartials[] = {
    { 1.0, 1.0 }, { 2.0, 0.012 }, { 3.0, 0.02 }, { 1.5, 0.008 }, { 0.75, 0.005 },
};

// One loop of whole cycles: every component gets a whole number of cycles in the loop, so
// the loop joins without a click; the loop length is chosen so the fundamental lands
// within a fraction of a cent of its pitch.
std::vector<int16_t> tonewheelLoop (double hz, uint32_t seed)
{
    constexpr double targetFrames = 2048.0;
    const double rate = DemoLayout::sampleRate;
    const double cycles = std::max (1.0, std::round (hz * targetFrames / rate));
    const int frames = (int) std::round (cycles * rate / hz);

    Lcg random (seed);
    std::vector<std::pair<double, double>> parts; // cycles per loop, phase
    std::vector<double> levels;
    for (const auto& p : tonewheelPartials)
    {
        const double c = p.ratio == 1.0 ? cycles : std::round (hz * p.ratio * frames / rate);
        const double phase = p.ratio == 1.0 ? 0.0 : random.next() * twoPi;
        if (c < 1.0 || c * rate / frames >= 0.45 * rate)
            continue;
        parts.emplace_back (c, phase);
        levels.push_back (p.level);
    }

    std::vector<int16_t> pcm ((size_t) frames);
    for (int i = 0; i < frames; ++i)
    {
        double x = 0.0;
        for (size_t k = 0; k < parts.size(); ++k)
            x += levels[k] * std::sin (twoPi * parts[k].first * i / frames + parts[k].second);
        pcm[(size_t) i] = toPcm (0.5 * x);
    }
    return pcm;
}

// Percussion is a wheel's sine with a little colour, switched on hard and dying away.
std::vector<int16_t> percussionTone (double hz, double decaySeconds)
{
    const double rate = DemoLayout::sampleRate;
    const int frames = (int) std::round (5.0 * decaySeconds * rate);
    const int fadeFrames = (int) (0.005 * rate);
    std::vector<int16_t> pcm ((size_t) frames);
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / rate;
        double x = std::sin (twoPi * hz * t);
        if (3.0 * hz < 0.45 * rate)
            x += 0.015 * std::sin (twoPi * 3.0 * hz * t);
        double env = std::exp (-t / decaySeconds);
        if (i >= frames - fadeFrames)
            env *= (frames - 1 - i) / (double) fadeFrames;
        pcm[(size_t) i] = toPcm (0.5 * env * x);
    }
    return pcm;
}

// The key contact's click: a short burst of resonant noise, about 25 ms long.
std::vector<int16_t> keyClick()
{
    const double rate = DemoLayout::sampleRate;
    const int frames = (int) (0.025 * rate);
    Lcg random (7);
    std::vector<int16_t> pcm ((size_t) frames);
    // Two resonators (2.2 kHz and 5.1 kHz) ringing on the noise give it its "tick".
    double y1[2] = { 0, 0 }, y2[2] = { 0, 0 };
    const double hzs[2] = { 2200.0, 5100.0 };
    for (int i = 0; i < frames; ++i)
    {
        const double noise = random.next() * 2.0 - 1.0;
        const double env = std::exp (-i / (0.004 * rate));
        double x = 0.4 * noise;
        for (int r = 0; r < 2; ++r)
        {
            const double radius = 0.995;
            const double a1 = 2.0 * radius * std::cos (twoPi * hzs[r] / rate);
            const double y = noise * 0.08 + a1 * y1[r] - radius * radius * y2[r];
            y2[r] = y1[r];
            y1[r] = y;
            x += y;
        }
        pcm[(size_t) i] = toPcm (juce::jlimit (-1.0, 1.0, 0.6 * env * x));
    }
    return pcm;
}

bool writeFile (const juce::File& file, const juce::MemoryBlock& bytes)
{
    return file.getParentDirectory().createDirectory() && file.replaceWithData (bytes.getData(), bytes.getSize());
}
} // namespace

juce::String demoNoteName (int key)
{
    static const char* const names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    const int octave = (key >= 0 ? key / 12 : (key - 11) / 12) - 2;
    return juce::String (names[((key % 12) + 12) % 12]) + juce::String (octave);
}

juce::MemoryBlock makeWav16 (const std::vector<int16_t>& frames, int sampleRate, int rootNote,
                             int loopStart, int loopEndInclusive)
{
    const bool withLoop = loopEndInclusive >= 0;
    const uint32_t dataBytes = (uint32_t) frames.size() * 2;
    const uint32_t padded = dataBytes + (dataBytes & 1);
    const uint32_t riffSize = 4 + (8 + 16) + (8 + padded) + (withLoop ? 8 + 60 : 0);

    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    putU32 (out, riffSize);
    out.write ("WAVE", 4);

    out.write ("fmt ", 4);
    putU32 (out, 16);
    putU16 (out, 1);                         // PCM
    putU16 (out, 1);                         // mono
    putU32 (out, (uint32_t) sampleRate);
    putU32 (out, (uint32_t) sampleRate * 2); // bytes per second
    putU16 (out, 2);                         // block align
    putU16 (out, 16);                        // bits

    out.write ("data", 4);
    putU32 (out, dataBytes);
    for (auto v : frames)
        putU16 (out, (uint16_t) v);
    if (dataBytes & 1)
        out.writeByte (0);

    if (withLoop)
    {
        out.write ("smpl", 4);
        putU32 (out, 60);
        putU32 (out, 0);                                         // manufacturer
        putU32 (out, 0);                                         // product
        putU32 (out, (uint32_t) (1000000000.0 / sampleRate));    // sample period, ns
        putU32 (out, (uint32_t) rootNote);                       // unity note
        putU32 (out, 0);                                         // pitch fraction
        putU32 (out, 0);                                         // SMPTE format
        putU32 (out, 0);                                         // SMPTE offset
        putU32 (out, 1);                                         // loop count
        putU32 (out, 0);                                         // sampler data
        putU32 (out, 0);                                         // cue id
        putU32 (out, 0);                                         // forward loop
        putU32 (out, (uint32_t) loopStart);
        putU32 (out, (uint32_t) loopEndInclusive);
        putU32 (out, 0);                                         // fraction
        putU32 (out, 0);                                         // play forever
    }
    return out.getMemoryBlock();
}

const char* DemoLayout::bankFolder (int slot)
{
    // Organists' spelling, with the fraction characters: a '/' cannot be part of a folder name.
    static const char* const folders[] = {
        "16'", "5\xe2\x85\x93'", "8'", "4'", "2\xe2\x85\x94'", "2'", "1\xe2\x85\x97'", "1\xe2\x85\x93'", "1'"
    };
    return folders[slot];
}

int DemoLayout::bankSemitones (int slot)
{
    static const int semitones[] = { -12, 7, 0, 12, 19, 24, 28, 31, 36 };
    return semitones[slot];
}

const char* DemoLayout::percussionFolder (int set)
{
    // The third-harmonic set is the short one; "Short" names it without a fraction that
    // the percussion routing would not read.
    static const char* const folders[] = { "Percussion/4'", "Percussion/2'", "Percussion/2\xe2\x85\x94' Short" };
    return folders[set];
}

int DemoLayout::percussionSemitones (int set)
{
    static const int semitones[] = { 12, 24, 19 };
    return semitones[set];
}

const char* DemoLayout::clickFile() { return "Key Click/Key Click.wav"; }

int DemoLayout::soundingNote (int key, int semitones)
{
    // Like a tonewheel generator, the extremes fold back by octaves: nothing below 16 Hz
    // (note 12), nothing above 8.4 kHz (note 120).
    int note = key + semitones;
    while (note < 12)
        note += 12;
    while (note > 120)
        note -= 12;
    return note;
}

void forEachDemoFile (const std::function<bool (const DemoFile&)>& use)
{
    const juce::String ext (".wav");

    for (int slot = 0; slot < 9; ++slot)
    {
        const auto dir = juce::String::fromUTF8 (DemoLayout::bankFolder (slot));
        for (int key = 0; key <= 127; key += DemoLayout::drawbarKeyStep)
        {
            const int note = DemoLayout::soundingNote (key, DemoLayout::bankSemitones (slot));
            const auto loop = tonewheelLoop (noteHz (note), (uint32_t) (slot * 128 + key));
            if (! use ({ dir + "/" + demoNoteName (key) + ext, DemoFile::Role::bank, slot,
                         makeWav16 (loop, DemoLayout::sampleRate, key, 0, (int) loop.size() - 1) }))
                return;
        }
    }

    const double decaySeconds[] = { 0.12, 0.09, 0.06 };
    for (int set = 0; set < 3; ++set)
    {
        const auto dir = juce::String::fromUTF8 (DemoLayout::percussionFolder (set));
        for (int key = DemoLayout::percussionFirstKey; key <= DemoLayout::percussionLastKey; key += DemoLayout::percussionKeyStep)
        {
            const int note = DemoLayout::soundingNote (key, DemoLayout::percussionSemitones (set));
            if (! use ({ dir + "/" + demoNoteName (key) + ext, DemoFile::Role::percussion, set,
                         makeWav16 (percussionTone (noteHz (note), decaySeconds[set]), DemoLayout::sampleRate, key, 0, -1) }))
                return;
        }
    }

    use ({ DemoLayout::clickFile(), DemoFile::Role::click, 0, makeWav16 (keyClick(), DemoLayout::sampleRate, 60, 0, -1) });
}

bool writeDemoSampleSet (const juce::File& folder)
{
    if (! folder.createDirectory())
        return false;
    bool written = true;
    forEachDemoFile ([&] (const DemoFile& file)
    {
        written = writeFile (folder.getChildFile (file.path), file.wav);
        return written;
    });
    return written;
}

std::shared_ptr<OrganLibrary> buildDemoLibrary (ScanProgress& progress, const std::function<bool()>& shouldStop)
{
    auto library = std::make_shared<OrganLibrary>();
    library->isBuiltInDemo = true;
    progress.done = 0;
    progress.total = demoFileCount;

    bool stopped = false;
    forEachDemoFile ([&] (const DemoFile& file)
    {
        if (shouldStop && shouldStop())
        {
            stopped = true;
            return false;
        }
        OrganSample sample;
        // Read back through the reader every folder's files go through, so the built-in set
        // plays exactly as the same files on disk would.
        if (readSampleData (file.wav.getData(), file.wav.getSize(), file.path.fromLastOccurrenceOf ("/", false, false), sample))
        {
            ++library->loadedFiles;
            switch (file.role)
            {
                case DemoFile::Role::bank: library->banks[(size_t) file.index].push_back (std::move (sample)); break;
                case DemoFile::Role::percussion: library->percussion[(size_t) file.index].push_back (std::move (sample)); break;
                case DemoFile::Role::click: library->click = std::move (sample); library->hasClick = true; break;
            }
        }
        progress.done.fetch_add (1);
        return true;
    });
    if (stopped)
        return nullptr;

    library->totalFiles = demoFileCount;
    for (const auto& bank : library->banks)
        library->filledBanks += bank.empty() ? 0 : 1;
    // Generated in rising key order already, as findNearest expects.
    return library;
}

bool isMissingOrEmptyFolder (const juce::String& folder)
{
    if (! juce::File::isAbsolutePath (folder))
        return true;
    const juce::File dir (folder);
    if (! dir.isDirectory())
        return true;
    for (const auto& entry : juce::RangedDirectoryIterator (dir, true, "*", juce::File::findFiles))
    {
        juce::ignoreUnused (entry);
        return false;
    }
    return true;
}

std::shared_ptr<OrganLibrary> buildDemoLibraryFor (const juce::String& folder, ScanProgress& progress,
                                                   const std::function<bool()>& shouldStop)
{
    auto demo = buildDemoLibrary (progress, shouldStop);
    if (demo == nullptr)
        return nullptr;
    // The folder it stands in for, which stays the one the user chose.
    demo->folder = folder;
    demo->statusNote = "Playing the built-in demo set: no samples found in " + folder + ". "
                       + juce::String (juce::CharPointer_UTF8 ("Open PAGE 2 \u2192 \u201c"
                                                               "Choose drawbar sample folder\u201d to play your own."));
    return demo;
}
