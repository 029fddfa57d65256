// The demo sample folder the organ ships with: synthesised tonewheel-like drawbar banks,
// three percussion sets and a key click, written as 16-bit mono WAV files. Deterministic,
// so every install sounds the same. Used by the organ-make-samples tool, tests and benchmarks.
#pragma once
#include <juce_core/juce_core.h>
#include <cstdint>
#include <vector>

// [any] The note name a file for key carries, as parseNoteName reads it ("C3" = 60, "D#-2" = 3).
juce::String demoNoteName (int key);

// [any] A 16-bit mono WAV file; loopEndInclusive < 0 writes no "smpl" chunk.
juce::MemoryBlock makeWav16 (const std::vector<int16_t>& frames, int sampleRate, int rootNote,
                             int loopStart, int loopEndInclusive);

// [any] Where the demo set puts its folders, so tests can check what the scan makes of them.
struct DemoLayout
{
    static constexpr int sampleRate = 44100;
    static constexpr int drawbarKeyStep = 3;         // keys 0, 3, ... 126
    static constexpr int percussionFirstKey = 24;
    static constexpr int percussionLastKey = 120;
    static constexpr int percussionKeyStep = 6;
    // Folder of each drawbar slot, in slot order 16' ... 1', and its interval above 8'.
    static const char* bankFolder (int slot);
    static int bankSemitones (int slot);
    // Folder of each percussion set (4', 2', 2 2/3') below the sample folder, and its interval.
    static const char* percussionFolder (int set);
    static int percussionSemitones (int set);
    static const char* clickFile();
    // The pitch (MIDI note, may be fractional-free) a footage file for key really sounds:
    // its footage's pitch, folded by octaves into the range a tonewheel generator covers.
    static int soundingNote (int key, int semitones);
};

// [any] Writes the whole demo set below folder (created when missing). False when a file
// could not be written.
bool writeDemoSampleSet (const juce::File& folder);
