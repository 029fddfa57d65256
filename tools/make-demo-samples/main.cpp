// Writes the demo sample folder: nine drawbar banks, three percussion sets and a key click.
//   organ-make-samples OUTPUT_DIR          write the set into OUTPUT_DIR
//   organ-make-samples --default           write it into the organ's default sample folder,
//                                          only when that folder is missing or empty
#include "library/DemoSampleSet.h"
#include "library/LibraryPaths.h"
#include <juce_events/juce_events.h>
#include <cstdio>

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: organ-make-samples OUTPUT_DIR | --default\n");
        return 2;
    }

    const juce::String arg = juce::String::fromUTF8 (argv[1]);
    // Checked before the argument is taken as a folder: "--help" must not become one.
    if (arg == "--help" || arg == "-h")
    {
        std::printf ("usage: organ-make-samples OUTPUT_DIR | --default\n"
                     "\n"
                     "Writes the organ's demo sample set (nine drawbar banks, three percussion sets and\n"
                     "a key click, as WAV files) into OUTPUT_DIR. With --default, writes it into the\n"
                     "organ's default sample folder, and only when that folder is missing or empty.\n");
        return 0;
    }
    const bool toDefault = arg == "--default";
    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile (toDefault ? defaultSampleFolder() : arg);

    if (toDefault && folder.isDirectory() && folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories) > 0)
    {
        std::printf ("%s already holds samples; left as it is\n", folder.getFullPathName().toRawUTF8());
        return 0;
    }

    if (! writeDemoSampleSet (folder))
    {
        std::fprintf (stderr, "could not write the demo samples into %s\n", folder.getFullPathName().toRawUTF8());
        return 1;
    }
    std::printf ("demo samples written to %s\n", folder.getFullPathName().toRawUTF8());
    return 0;
}
