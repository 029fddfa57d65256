// How long a sample set of a real set's shape takes to load, at its own rate and converted to
// 48 kHz, against a warm raw read of its files, and how much memory each load peaks at.
//   organ-library-bench [--seconds S] [--set DIR]
// Without --set it writes a set of 733 files of S seconds each (default 0.2 s, about 26 MB;
// 4 s gives the 0.5 GB of a real set) into a temporary folder and removes it afterwards.
// Each load runs in a process of its own, so each peak is its own. Prints one table.
#include "ScaleSampleSet.h"
#include "library/LibraryCache.h"
#include "plugin/OrganProcessor.h"
#include <juce_events/juce_events.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;
double secondsSince (Clock::time_point start) { return std::chrono::duration<double> (Clock::now() - start).count(); }

// A figure of /proc/self/status in MB ("VmHWM:" the peak resident set, "VmRSS:" the current one).
double statusMegabytes (const char* field)
{
    const auto text = juce::File ("/proc/self/status").loadFileAsString();
    const auto line = text.fromFirstOccurrenceOf (field, false, false).upToFirstOccurrenceOf ("\n", false, false);
    return line.trim().getLargeIntValue() / 1024.0;
}

double libraryMegabytes (const OrganLibrary& library)
{
    size_t frames = 0;
    for (const auto* s : playedSamples (library))
        frames += s->pcm.size();
    for (const auto& set : library.voiceSets)
        for (const auto& s : set.samples)
            frames += s.pcm.size();
    return (double) frames * 2.0 / (1024.0 * 1024.0);
}

// Reads every file as cat does, into a buffer that is thrown away; seconds taken.
double rawRead (const std::vector<juce::File>& files)
{
    std::vector<char> buffer ((size_t) 1 << 20);
    const auto start = Clock::now();
    for (const auto& f : files)
    {
        const int fd = ::open (f.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        while (::read (fd, buffer.data(), buffer.size()) > 0)
        {
        }
        ::close (fd);
    }
    return secondsSince (start);
}

struct LoadFigures
{
    double seconds = 0.0, soundsAfter = 0.0, peakMb = 0.0, libraryMb = 0.0;
    int recordings = 0, atRate = 0;
};

// Runs measure in a child process, which sends its figures back through a pipe.
template <typename Measure>
LoadFigures inChild (Measure measure)
{
    int fds[2];
    if (::pipe (fds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close (fds[0]);
        const LoadFigures f = measure();
        [[maybe_unused]] const auto written = ::write (fds[1], &f, sizeof (f));
        ::_exit (0);
    }
    ::close (fds[1]);
    LoadFigures f;
    const bool complete = child > 0 && ::read (fds[0], &f, sizeof (f)) == (ssize_t) sizeof (f);
    ::close (fds[0]);
    int status = 0;
    if (child > 0)
        ::waitpid (child, &status, 0);
    if (! complete)
        f.seconds = -1.0;
    return f;
}

void countRates (const OrganLibrary& library, double rate, LoadFigures& f)
{
    for (const auto* s : playedSamples (library))
    {
        ++f.recordings;
        f.atRate += s->sampleRate == rate ? 1 : 0;
    }
}

// The cache alone, as the organ's loader builds a folder: until it is complete for rate.
LoadFigures loadUntilReady (const juce::String& folder, double rate)
{
    LoadFigures f;
    LibraryCache cache;
    const auto start = Clock::now();
    cache.requestLoad (folder, rate);
    cache.waitUntilLoaded (folder, 600000);
    f.seconds = secondsSince (start);
    f.peakMb = statusMegabytes ("VmHWM:");
    if (auto library = cache.newest (folder))
    {
        f.libraryMb = libraryMegabytes (*library);
        countRates (*library, rate, f);
    }
    return f;
}

// A playing organ at 48 kHz, blocks at the pace of real time and its own tick: the folder
// is chosen, and a key is pressed in every block until one sounds; then on until the
// converted copy plays.
LoadFigures chooseOnPlayingOrgan (const juce::String& folder)
{
    juce::ScopedJuceInitialiser_GUI juce;
    LoadFigures f;
    OrganProcessor p;
    constexpr int block = 256;
    p.prepareToPlay (48000.0, block);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);

    const auto start = Clock::now();
    p.loadFolder (folder);
    auto lastTick = start;
    int key = 60;
    while (secondsSince (start) < 600.0)
    {
        if (Clock::now() - lastTick >= std::chrono::milliseconds (p.tickIntervalMs()))
        {
            lastTick = Clock::now();
            p.publishParameterChanges();
            p.pollLibraryHandover();
        }
        const auto current = p.getCurrentLibrary();
        const bool hasNewFolder = current != nullptr && current->folder == folder && current->filledBanks > 0;
        midi.clear();
        if (hasNewFolder && f.soundsAfter == 0.0)
            midi.addEvent (juce::MidiMessage::noteOn (1, key, (juce::uint8) 100), 0);
        p.processBlock (buffer, midi);
        if (f.soundsAfter == 0.0 && buffer.getMagnitude (0, 0, block) > 1.0e-4f)
            f.soundsAfter = secondsSince (start);
        if (f.soundsAfter > 0.0 && current != nullptr && current->playbackRate == 48000.0 && ! p.getLibraryCache().isPending (folder))
        {
            f.seconds = secondsSince (start);
            f.libraryMb = libraryMegabytes (*current);
            countRates (*current, 48000.0, f);
            break;
        }
        std::this_thread::sleep_for (std::chrono::microseconds (block * 1000000 / 48000));
    }
    f.peakMb = statusMegabytes ("VmHWM:");
    return f;
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 0.2;
    juce::String setFolder;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof (argv[++i]);
        else if (a == "--set" && i + 1 < argc)
            setFolder = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[++i])).getFullPathName();
        else
        {
            std::fprintf (stderr, "usage: %s [--seconds S] [--set DIR]\n", argv[0]);
            return 2;
        }
    }

    std::unique_ptr<juce::TemporaryFile> made;
    if (setFolder.isEmpty())
    {
        made = std::make_unique<juce::TemporaryFile> ("organ-scale-set");
        setFolder = made->getFile().getFullPathName();
        int64_t bytes = 0;
        if (! writeScaleSampleSet (juce::File (setFolder), seconds, bytes))
        {
            std::fprintf (stderr, "could not write the sample set into %s\n", setFolder.toRawUTF8());
            return 1;
        }
    }
    std::vector<juce::File> files;
    int64_t bytes = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File (setFolder), true, "*.wav", juce::File::findFiles))
    {
        files.push_back (entry.getFile());
        bytes += entry.getFileSize();
    }

    rawRead (files); // warms the page cache
    const double cat = rawRead (files);
    const auto own = inChild ([&] { return loadUntilReady (setFolder, 44100.0); });
    const auto converted = inChild ([&] { return loadUntilReady (setFolder, 48000.0); });
    const auto playing = inChild ([&] { return chooseOnPlayingOrgan (setFolder); });
    const auto cleanup = [&] { if (made != nullptr) juce::File (setFolder).deleteRecursively(); };

    std::printf ("sample set: %d files, %.1f MB on disk, %d cores\n", (int) files.size(), (double) bytes / 1.0e6,
                 juce::SystemStats::getNumCpus());
    std::printf ("%-34s %9s %9s %11s %11s\n", "", "seconds", "ratio", "peak RSS MB", "library MB");
    std::printf ("%-34s %9.3f %9s %11s %11s\n", "warm raw read (cat)", cat, "1", "", "");
    std::printf ("%-34s %9.3f %9.2f %11.1f %11.1f\n", "ready at 44.1 kHz (as recorded)", own.seconds, own.seconds / cat, own.peakMb, own.libraryMb);
    std::printf ("%-34s %9.3f %9.2f %11.1f %11.1f\n", "ready at 48 kHz (converted)", converted.seconds, converted.seconds / own.seconds,
                 converted.peakMb, converted.libraryMb);
    std::printf ("%-34s %9.3f %9.2f %11s %11s\n", "chosen while playing: sounds", playing.soundsAfter, playing.soundsAfter / own.seconds, "", "");
    std::printf ("%-34s %9.3f %9.2f %11.1f %11.1f\n", "chosen while playing: converted", playing.seconds, playing.seconds / own.seconds,
                 playing.peakMb, playing.libraryMb);
    std::printf ("(ratio: against the raw read for the first load, against the load at 44.1 kHz after it)\n");
    std::printf ("peak RSS at 48 kHz: %.2f x the converted library's size (%.1f MB against 1.25 x + 60 MB = %.1f MB)\n",
                 converted.libraryMb > 0.0 ? converted.peakMb / converted.libraryMb : 0.0, converted.peakMb,
                 1.25 * converted.libraryMb + 60.0);

    // The figures mean something only if every load got the whole set, at its rate.
    bool complete = true;
    for (const auto* f : { &own, &converted, &playing })
        complete &= f->seconds > 0.0 && f->recordings == ScaleSampleSet::files && f->atRate == f->recordings;
    complete &= playing.soundsAfter > 0.0;
    cleanup();
    if (! complete)
    {
        std::fprintf (stderr, "a load did not give the whole set at its rate (recordings %d/%d/%d)\n", own.recordings,
                      converted.recordings, playing.recordings);
        return 1;
    }
    return 0;
}
