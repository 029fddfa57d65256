// The standalone application's identity and its per-user settings file. JUCE's standalone
// wrapper keeps the device setup and the organ's state there; organ-headless reads and
// writes the same file, so both programs play the same saved organ. Message thread.
#pragma once
#include <juce_data_structures/juce_data_structures.h>

inline constexpr const char* standaloneApplicationName = "Maltrey Vodivu Organ";
inline constexpr const char* standaloneApplicationVersion = "1.2.6";
// The wrapper's key for the processor state inside the settings file.
inline constexpr const char* standaloneStateKey = "filterState";

// The same options as the wrapper's: "<name>.settings", several instances allowed. On Linux
// the wrapper puts the file in ~/.config, the desktop convention, rather than in a folder
// named after the application.
inline juce::PropertiesFile::Options standaloneSettingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = standaloneApplicationName;
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Application Support";
   #if JUCE_LINUX || JUCE_BSD
    options.folderName = "~/.config";
   #else
    options.folderName = "";
   #endif
    return options;
}
