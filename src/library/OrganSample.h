// One decoded recording: mono 16-bit frames plus 4 guard frames, rate, root note, loop.
// Made by readSample on the loader thread; read-only once inside an OrganLibrary.
#pragma once
#include <juce_core/juce_core.h>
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
