// Writes a sample set of the shape real organ sets have, for measuring loads:
//   organ-make-scale-samples OUTPUT_DIR [SECONDS_PER_FILE]   (default 4 s: about 0.5 GB)
#include "ScaleSampleSet.h"
#include <cstdio>

int main (int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::fprintf (stderr, "usage: %s OUTPUT_DIR [SECONDS_PER_FILE]\n", argv[0]);
        return 2;
    }
    const double seconds = argc == 3 ? std::atof (argv[2]) : 4.0;
    if (! (seconds > 0.0 && seconds <= 60.0))
    {
        std::fprintf (stderr, "SECONDS_PER_FILE must lie between 0 and 60\n");
        return 2;
    }
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1]));
    int64_t bytes = 0;
    if (! writeScaleSampleSet (folder, seconds, bytes))
    {
        std::fprintf (stderr, "could not write the set into %s\n", folder.getFullPathName().toRawUTF8());
        return 1;
    }
    std::printf ("%d files, %.1f MB written to %s\n", ScaleSampleSet::files, (double) bytes / 1.0e6,
                 folder.getFullPathName().toRawUTF8());
    return 0;
}
