// Replays every file of a corpus folder through a fuzz target, so the corpus runs as an
// ordinary test. A crash or a sanitizer report fails the test.
#include <juce_events/juce_events.h>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const juce::File dir (juce::String::fromUTF8 (argv[1]));
    int files = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (dir, false, "*", juce::File::findFiles))
    {
        juce::MemoryBlock bytes;
        entry.getFile().loadFileAsData (bytes);
        LLVMFuzzerTestOneInput (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize());
        ++files;
    }
    // An empty input must be survivable too.
    LLVMFuzzerTestOneInput (nullptr, 0);
    std::printf ("replayed %d corpus files\n", files);
    return files > 0 ? 0 : 1;
}
