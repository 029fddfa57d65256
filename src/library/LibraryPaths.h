// Where the organ looks for samples when the user has chosen no folder.
#pragma once
#include <juce_core/juce_core.h>

// [any] The common application-data folder joined with the organ's sample path.
juce::String defaultSampleFolder();
