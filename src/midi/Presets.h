// The ten default preset strings: 22 digits each, one per drawbar row.
#pragma once
#include <juce_core/juce_core.h>
#include <array>

std::array<juce::String, 10> defaultPresetStrings();
