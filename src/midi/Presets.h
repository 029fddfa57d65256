// Preset strings: 22 digits, one drawbar level per row in drawbar-row order. The ten
// defaults fill a fresh page configuration and every slot a configuration leaves out.
// Constant data; any thread.
#pragma once
#include <juce_core/juce_core.h>
#include <array>

constexpr int numPresets = 10;
constexpr int presetLength = 22;

inline constexpr const char* defaultPresets[numPresets] = {
    "8800000880000000008005", "8800000888000000000005", "8808000888888888880005", "6600000886000000000005",
    "8400000800000888000083", "5400000060876400000005", "8600000888000000000084", "8640000688684460000005",
    "7600000808000000000005", "8880000888888888880005",
};

std::array<juce::String, numPresets> defaultPresetStrings();
