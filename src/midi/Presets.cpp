/*
 * Copies the ten constant default strings, in slot order, into owned strings.
 */
#include "midi/Presets.h"

std::array<juce::String, numPresets> defaultPresetStrings()
{
    std::array<juce::String, numPresets> p;
    for (int k = 0; k < numPresets; ++k)
        p[(size_t) k] = defaultPresets[k];
    return p;
}
