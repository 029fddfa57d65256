// Where the organ looks for samples when the user has chosen no folder.
#pragma once
#include <juce_core/juce_core.h>

// [any] The common application-data folder joined with the organ's sample path, unless the
// environment names another: an absolute path in ORGAN_DEFAULT_SAMPLES takes its place (a
// user's own library, or a test's private one); anything else there is ignored.
juce::String defaultSampleFolder();
