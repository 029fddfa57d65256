// One decoded recording: mono 16-bit frames plus 4 guard frames, rate, root note, loop.
// Made by readSample on the loader thread; read-only once inside an OrganLibrary.
// readSample and parseNoteName are stateless and safe to call from any thread.
#pragma once
#include <juce_core/juce_core.h>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

// A recording's frames, shared by every copy of the sample that holds them: a library
// converted to the session's rate recording by recording shares the frames it has not
// converted yet with the library as recorded, so the two never exist whole at once. Read
// through const access (the audio thread's only way in); writing through a copy that
// shares its frames first gives it frames of its own. Frames live in pages mapped for
// recordings alone, given back to the system once every recording on them is let go.
class SampleFrames
{
public:
    struct Region; // pages that hold the frames of several recordings
    SampleFrames() = default;
    SampleFrames (const std::vector<int16_t>& frames);
    SampleFrames (std::initializer_list<int16_t> frames) : SampleFrames (std::vector<int16_t> (frames)) {}

    size_t size() const { return shared != nullptr ? shared->count : 0; }
    bool empty() const { return size() == 0; }
    const int16_t* data() const { return shared != nullptr ? shared->frames : nullptr; }
    const int16_t& operator[] (size_t i) const { return shared->frames[i]; }
    const int16_t* begin() const { return data(); }
    const int16_t* end() const { return data() + size(); }

    int16_t* data() { return own(); }
    int16_t& operator[] (size_t i) { return own()[i]; }
    int16_t* begin() { return own(); }
    int16_t* end() { return own() + size(); }
    void assign (size_t count, int16_t value);
    void resize (size_t count); // new frames are 0

    // Whether other holds the very same frames (not a copy of them).
    bool sharesWith (const SampleFrames& other) const { return shared != nullptr && shared == other.shared; }
    // A look at the frames that does not keep them alive: expired once every holder let go.
    std::weak_ptr<const void> watch() const { return shared; }

private:
    struct Block
    {
        explicit Block (size_t count);
        ~Block();
        int16_t* frames = nullptr;
        size_t count = 0;
        Region* region = nullptr;
        Block (const Block&) = delete;
        Block& operator= (const Block&) = delete;
    };
    int16_t* own();

    std::shared_ptr<Block> shared;
};

struct OrganSample
{
    SampleFrames pcm;           // length real frames followed by 4 guard frames
    double sampleRate = 44100.0;
    int rootNote = 60;
    int length = 0;
    bool hasLoop = false;
    double loopStart = 0.0;
    double loopEnd = 0.0;       // exclusive
    juce::String name;
};

// Frames past the last real one that interpolation may read.
constexpr int sampleGuardFrames = 4;
// Longest recording kept (2^26 frames); anything beyond is dropped.
constexpr int maxSampleFrames = 67108864;
// Largest file readSample reads (256 MiB, over 20 minutes of 48 kHz stereo 24-bit): the
// whole file is held in memory while it decodes, so bigger ones are refused unread.
constexpr uint64_t maxSampleFileBytes = (uint64_t) 256 << 20;

// [loader] Reads a WAV file into sample. False (and sample untouched) when the file cannot
// be read or decoded, is larger than maxSampleFileBytes, holds fewer than 2 frames or
// stores its frames other than as 8/16/24/32-bit integers or 32-bit float.
bool readSample (const juce::File& file, OrganSample& sample);

// [any] The same from bytes already in memory; fileName gives the name and the root note.
bool readSampleData (const void* data, size_t size, const juce::String& fileName, OrganSample& sample);

// [any] The MIDI note named in text ("C3" = 60, last valid token wins), or -1 for none.
int parseNoteName (const juce::String& text);
