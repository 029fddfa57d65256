// One decoded recording: mono 16-bit frames plus 4 guard frames, rate, root note, loop.
// Made by readSample on the loader thread; read-only once inside an OrganLibrary.
// readSample and parseNoteName are stateless and safe to call from any thread.
#pragma once
#include <juce_core/juce_core.h>
#include <cstddef>
#include <cstdint>
#include <vector>

struct OrganSample
{
    std::vector<int16_t> pcm;   // length real frames followed by 4 guard frames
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
