// A sample set of the shape real organ sets have, at a chosen size, for measuring how the
// organ loads one: nine footage folders and three percussion folders of 61 keys each and a
// key click, stereo 16-bit at 44.1 kHz, the footage recordings looped. Used by the
// organ-make-scale-samples tool and the library load benchmark; any thread.
#pragma once
#include <juce_core/juce_core.h>
#include <cstdint>

struct ScaleSampleSet
{
    static constexpr int sampleRate = 44100;
    static constexpr int firstKey = 36, lastKey = 96; // 61 keys
    static constexpr int files = 12 * 61 + 1;
};

// Writes the set below folder, each recording secondsPerFile long; false when a file could
// not be written. Returns the bytes written through bytesWritten.
bool writeScaleSampleSet (const juce::File& folder, double secondsPerFile, int64_t& bytesWritten);
