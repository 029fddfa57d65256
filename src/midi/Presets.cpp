#include "midi/Presets.h"
#include "sound/DrawbarTable.h"

// Placeholder until the preset table lands.
std::array<juce::String, 10> defaultPresetStrings()
{
    std::array<juce::String, 10> p;
    p.fill (defaultDrawbarLevels);
    return p;
}
