// Turns a sample folder into an OrganLibrary: lists its WAV files, classifies each by its
// path (drawbar bank, percussion set, key click, voice set) and reads it.
// buildLibrary runs on the loader thread; classifyBankFolder on any thread.
#pragma once
#include "library/OrganLibrary.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// How far a build has got, for progress displays: the loader writes, any thread reads.
struct ScanProgress
{
    std::atomic<int32_t> done { 0 };  // files classified (and read, where they belong anywhere)
    std::atomic<int32_t> total { 0 }; // WAV files listed
};

// Entries (files and folders) a build lists at most; a real sample set holds under a
// thousand. Past this the build reads what it listed and says so in its status note.
constexpr int maxListedEntries = 20000;

// A build in three steps, so that several threads can share the reading: listLibrary lists
// and classifies the files, readListedFile reads one of them (any thread, each index once),
// finishLibrary puts what was read in its places. One thread lists and finishes.
struct LibraryBuild
{
    // What a listed file is to the organ, known from its path alone.
    struct Role
    {
        enum class Kind { keyClick, percussion, voice, bank, unused };
        Kind kind = Kind::unused;
        int index = -1; // the percussion set (0..2) or the drawbar slot (0..8)
    };
    std::shared_ptr<OrganLibrary> library; // folder, status note, totalFiles and buildId set
    std::vector<juce::File> files;         // in path order
    std::vector<Role> roles;               // one per file
    std::vector<OrganSample> samples;      // one per file, filled by readListedFile
    std::vector<char> isRead;              // one per file: 1 once read
};

// [loader] Lists folder's WAV files and what each is; false only when shouldStop said so.
// The build's library gets a build number no other build in this process has.
bool listLibrary (const juce::File& folder, LibraryBuild& build, const std::function<bool()>& shouldStop);
// [loader, any thread] Reads the listed file index (nothing for a file the organ does not use).
void readListedFile (LibraryBuild& build, size_t index);
// [loader] The library of what was read; leaves build empty.
std::shared_ptr<OrganLibrary> finishLibrary (LibraryBuild& build);
// [any] The order to read the listed files in: those the voices play first, voice sets last.
std::vector<size_t> readingOrder (const LibraryBuild& build);

// [loader] Builds the library of folder, counting its files in progress. Null only when
// shouldStop said so; a missing folder gives an empty library, and so does a folder on a
// kernel file system (/proc, /sys), with a status note.
std::shared_ptr<OrganLibrary> buildLibrary (const juce::File& folder,
                                            ScanProgress& progress,
                                            const std::function<bool()>& shouldStop);

// [any] Drawbar slot 0..8 (16', 5 1/3', 8', 4', 2 2/3', 2', 1 3/5', 1 1/3', 1') for a
// folder name, or -1 when the name names no footage (or a bass/pedal folder).
int classifyBankFolder (const juce::String& name);
