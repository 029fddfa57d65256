// Turns a sample folder into an OrganLibrary: lists its WAV files, classifies each by its
// path (drawbar bank, percussion set, key click, voice set) and reads it.
// buildLibrary runs on the loader thread; classifyBankFolder on any thread.
#pragma once
#include "library/OrganLibrary.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// How far a build has got, for progress displays: the loader writes, any thread reads.
struct ScanProgress
{
    std::atomic<int32_t> done { 0 };  // files classified (and read, where they belong anywhere)
    std::atomic<int32_t> total { 0 }; // WAV files listed
};

// Entries (files and folders) a build lists at most; a real sample set holds under a
// thousand. Past this the build reads what it listed and says so in its status note.
constexpr int maxListedEntries = 20000;

// [loader] Builds the library of folder, counting its files in progress. Null only when
// shouldStop said so; a missing folder gives an empty library, and so does a folder on a
// kernel file system (/proc, /sys), with a status note.
std::shared_ptr<OrganLibrary> buildLibrary (const juce::File& folder,
                                            ScanProgress& progress,
                                            const std::function<bool()>& shouldStop);

// [any] Drawbar slot 0..8 (16', 5 1/3', 8', 4', 2 2/3', 2', 1 3/5', 1 1/3', 1') for a
// folder name, or -1 when the name names no footage (or a bass/pedal folder).
int classifyBankFolder (const juce::String& name);
