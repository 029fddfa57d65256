// The default sample folder and the environment's override of it, which lets a user keep a
// library of their own and lets tests run side by side without the machine-wide folder.
#include "plugin/OrganProcessor.h"
#include "library/LibraryPaths.h"
#include "support/ScopedDefaultSamples.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace
{
juce::String machineDefault()
{
    return juce::File::getSpecialLocation (juce::File::commonApplicationDataDirectory)
        .getChildFile ("VELDRA/Maltrey Vodivu Organ/Samples").getFullPathName();
}
} // namespace

TEST (DefaultSampleFolder, AnAbsoluteOverrideWinsAnythingElseLeavesTheMachineDefault)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> value;
        juce::String expected;
    };

    const Case cases[] = {
        { "no override", std::nullopt, machineDefault() },
        { "empty", std::string(), machineDefault() },
        { "relative path", std::string ("Samples"), machineDefault() },
        { "absolute path", std::string ("/srv/organ/My Samples"), "/srv/organ/My Samples" },
        { "absolute path with a trailing slash", std::string ("/srv/organ/x/"), "/srv/organ/x" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScopedDefaultSamples scoped (c.value);
        EXPECT_EQ (defaultSampleFolder(), c.expected);
    }
}

TEST (DefaultSampleFolder, AProcessorStartsOnTheOverrideAndSavesItAsTheDefault)
{
    const juce::String folder = "/srv/organ/private samples";
    ScopedDefaultSamples scoped (folder.toStdString());

    OrganProcessor processor;
    EXPECT_EQ (processor.getSampleFolder(), folder);

    // Saved as "the default", so a project opened where the override is not set uses that
    // computer's own default folder.
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("folder", "<none>"), juce::String());
}
