#include "library/LibraryPaths.h"

juce::String defaultSampleFolder()
{
    // A relative path would mean a different folder in every working directory.
    const auto chosen = juce::SystemStats::getEnvironmentVariable ("ORGAN_DEFAULT_SAMPLES", {});
    if (juce::File::isAbsolutePath (chosen))
        return juce::File (chosen).getFullPathName();

    return juce::File::getSpecialLocation (juce::File::commonApplicationDataDirectory)
        .getChildFile ("VELDRA/Maltrey Vodivu Organ/Samples").getFullPathName();
}
