// One loaded sample folder: nine drawbar banks, three percussion sets, the key click
// and the voice sets. Built on the loader thread, immutable afterwards, shared by
// reference count between the cache, the message thread and the audio thread.
#pragma once
#include "library/OrganSample.h"
#include <array>
#include <vector>

struct VoiceSet
{
    juce::String name;
    juce::String folder;
    std::vector<OrganSample> samples;
};

struct OrganLibrary
{
    std::array<std::vector<OrganSample>, 9> banks;      // 16', 5 1/3', 8', 4', 2 2/3', 2', 1 3/5', 1 1/3', 1'
    std::array<std::vector<OrganSample>, 3> percussion; // 4', 2', 2 2/3'
    OrganSample click;
    bool hasClick = false;
    std::vector<VoiceSet> voiceSets;
    juce::String folder;
    int totalFiles = 0;
    int loadedFiles = 0;
    int filledBanks = 0;
    // A status text about the build for the page (a refused or cut-short listing), or empty.
    juce::String statusNote;
    // Built in memory from the demo set, standing in for a folder with no samples.
    bool isBuiltInDemo = false;
    // The session rate its recordings were converted to, or 0 when they are as recorded
    // (or only some of them are converted yet).
    double playbackRate = 0.0;
    // Set by the build that read the recordings and kept by every copy converted from them,
    // record by record in the same places: voices may move from one such copy to the next.
    uint64_t buildId = 0;
};

// [any] The records the voices play, in a fixed order: banks, percussion sets, the click
// (when there is one). Two libraries of one build list theirs in the same places.
std::vector<OrganSample*> playedSamples (OrganLibrary& library);
std::vector<const OrganSample*> playedSamples (const OrganLibrary& library);

// [any] The sample of a bank or set (sorted by rootNote) nearest to note; a tie goes to
// the lower sample. Null for an empty one.
const OrganSample* findNearest (const std::vector<OrganSample>& bank, int note);

// [any] The record of to in the place sample has in from (two libraries of one build), or
// null when sample is not one of from's played records or to has none there. Allocates
// nothing: the audio thread calls it.
const OrganSample* counterpartOf (const OrganLibrary& from, const OrganLibrary& to, const OrganSample* sample);
