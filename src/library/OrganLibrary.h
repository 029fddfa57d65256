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
    // The session rate its recordings were converted to, or 0 when they are as recorded.
    double playbackRate = 0.0;
};

// [any] The sample of a bank or set (sorted by rootNote) nearest to note; a tie goes to
// the lower sample. Null for an empty one.
const OrganSample* findNearest (const std::vector<OrganSample>& bank, int note);
