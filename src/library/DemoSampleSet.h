// The demo sample folder the organ ships with: synthesised tonewheel-like drawbar banks,
// three percussion sets and a key click, as 16-bit mono WAV files. Deterministic, so every
// install sounds the same. Written to disk by the organ-make-samples tool, tests and
// benchmarks; built in memory by the loader when there is no sample folder to play.
#pragma once
#include "library/FolderScan.h"
#include "library/OrganLibrary.h"
#include <juce_core/juce_core.h>
#include <cstdint>
#include <functional>
#include <memory>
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
    static constexpr int drawbarKeyStep = 1;         // every key, 0 ... 127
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

// One file of the demo set: where it goes below the folder, what it is, and its bytes.
struct DemoFile
{
    enum class Role { bank, percussion, click };
    juce::String path; // relative, '/'-separated
    Role role = Role::bank;
    int index = 0;     // drawbar slot 0..8 or percussion set 0..2
    juce::MemoryBlock wav;
};

// How many files the demo set holds: 9 banks of 128 keys, 3 percussion sets of 17, a click.
constexpr int demoFileCount = 9 * 128 + 3 * 17 + 1;

// [any] Makes the demo set's files one after another, in folder and rising key order, and
// hands each to use; stops early when use returns false.
void forEachDemoFile (const std::function<bool (const DemoFile&)>& use);

// [loader] The demo set as a library, built in memory without touching the disk, counting
// into progress. Null only when shouldStop said so.
std::shared_ptr<OrganLibrary> buildDemoLibrary (ScanProgress& progress, const std::function<bool()>& shouldStop);

// [any] Whether folder is missing or holds no file at all, below it either: such a folder
// cannot be the user's library, only a place where none has been put yet.
bool isMissingOrEmptyFolder (const juce::String& folder);

// [loader] The demo set built in memory standing in for folder, which holds no samples (nor
// does the default folder): named after it, with a status note that says what plays instead,
// so that an organ set up nowhere still sounds. Null only when shouldStop said so.
std::shared_ptr<OrganLibrary> buildDemoLibraryFor (const juce::String& folder, ScanProgress& progress,
                                                   const std::function<bool()>& shouldStop);
