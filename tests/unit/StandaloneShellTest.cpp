#include "standalone/StandaloneSettings.h"
#include <gtest/gtest.h>

// The wrapper takes the application's name and version from the plug-in's build settings;
// organ-headless takes them from the shell header. Both must name one settings file.
TEST (StandaloneShell, WrapperAndShellAgreeOnNameVersionAndSettingsFile)
{
    EXPECT_STREQ (JucePlugin_Name, "Maltrey Vodivu Organ");
    EXPECT_STREQ (JucePlugin_VersionString, "1.2.6");
    EXPECT_STREQ (standaloneApplicationName, JucePlugin_Name);
    EXPECT_STREQ (standaloneApplicationVersion, JucePlugin_VersionString);

    const auto file = standaloneSettingsOptions().getDefaultFile();
    EXPECT_EQ (file.getFileName(), juce::String ("Maltrey Vodivu Organ.settings"));
    EXPECT_EQ (file.getParentDirectory(), juce::File ("~/.config"));
}
