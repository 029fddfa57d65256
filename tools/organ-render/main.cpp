// organ-render: plays a Standard MIDI File through the real OrganProcessor offline and
// writes the result as a 32-bit float stereo WAV. Runs everything on this one thread,
// calling the processor's timer work between blocks as the message thread would.
#include "engine/BoundedParse.h"
#include "plugin/OrganProcessor.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>
#include <unistd.h>
#include <cmath>
#include <iostream>
#include <optional>

namespace
{
// Printed for --help, and after the message for an unknown option or a missing value.
const char* usageText =
    "usage: organ-render [--samples DIR] [--midi FILE.mid] [--out FILE.wav] [--seconds S]\n"
    "                    [--rate HZ] [--block N] [--set ID=VALUE]... [--config JSON|@FILE]\n"
    "                    [--state FILE] [--save-state FILE] [--midi-out FILE.mid]\n"
    "                    [--print-params] [--print-library]\n"
    "\n"
    "Plays a MIDI file through the organ with no window and no audio device, and writes\n"
    "what it plays as a 32-bit float stereo WAV file.\n"
    "  --samples DIR        sample folder (default: the organ's default sample folder)\n"
    "  --midi FILE.mid      MIDI file to play (type 0 or 1)\n"
    "  --out FILE.wav       output file (default: organ-render.wav)\n"
    "  --seconds S          length to render (default: the MIDI file plus a 3 s tail)\n"
    "  --rate HZ            sample rate (default 48000)\n"
    "  --block N            block size in samples (default 512)\n"
    "  --set ID=VALUE       set a parameter after the state and configuration (repeatable)\n"
    "  --config JSON|@FILE  page configuration text, or a file holding it\n"
    "  --state FILE         restore a saved state first\n"
    "  --save-state FILE    save the final state\n"
    "  --midi-out FILE.mid  write the organ's MIDI output\n"
    "  --print-params       print the final parameter values as JSON\n"
    "  --print-library      print the library status as JSON\n"
    "Bad input prints a message on stderr and exits with status 1.\n";

// samples and seconds are optional, so leaving them out differs from every value. Without
// --samples, loadFolder gets an empty path; without --seconds, the length is the MIDI file plus
// the processor's tail.
struct Options
{
    std::optional<juce::String> samples;
    juce::String midiPath, outPath = "organ-render.wav", configArg, statePath, saveStatePath, midiOutPath;
    std::optional<double> seconds;
    double rate = 48000.0;
    int block = 512;
    juce::StringArray sets;
    bool printParams = false, printLibrary = false;
};

struct Failure
{
    juce::String message;
};

// Every check throws this instead of returning. Only main catches it, prints the message and exits
// with status 1, and open files close as the stack unwinds.
[[noreturn]] void fail (const juce::String& message) { throw Failure { message }; }

// Relative paths are taken from the working directory; absolute ones stand as given.
juce::File resolve (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

// After trimming, only digits, signs, a point and an exponent are accepted, so "loud" fails and
// names what the value was for; " 0.5 " reads as 0.5.
double parseNumber (const juce::String& text, const juce::String& what)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789.-+eE"))
        fail ("not a number for " + what + ": \"" + text + "\"");
    return trimmed.getDoubleValue();
}

Options parseArguments (const juce::StringArray& args)
{
    Options o;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        // Takes the argument after a and moves i past it. At the end of the list it fails with
        // "needs a value", which also brings the usage text.
        auto value = [&]
        {
            if (i + 1 >= args.size())
                fail (a + " needs a value");
            return args[++i];
        };
        if (a == "--samples")            o.samples = resolve (value()).getFullPathName(); // the cache wants absolute paths
        else if (a == "--midi")          o.midiPath = value();
        else if (a == "--out")           o.outPath = value();
        else if (a == "--seconds")       o.seconds = parseNumber (value(), a);
        else if (a == "--rate")          o.rate = parseNumber (value(), a);
        else if (a == "--block")         o.block = (int) parseNumber (value(), a);
        else if (a == "--set")           o.sets.add (value());
        else if (a == "--config")        o.configArg = value();
        else if (a == "--state")         o.statePath = value();
        else if (a == "--save-state")    o.saveStatePath = value();
        else if (a == "--midi-out")      o.midiOutPath = value();
        else if (a == "--print-params")  o.printParams = true;
        else if (a == "--print-library") o.printLibrary = true;
        else if (a == "--help" || a == "-h")
        {
            // Help exits at once, wherever it stands, before the range checks run.
            std::cout << usageText;
            std::exit (0);
        }
        else
            fail ("unknown option " + a);
    }
    // Ranges are checked after the loop, so options may come in any order and the last one given
    // counts.
    if (! (o.rate >= 8000.0 && o.rate <= 384000.0))
        fail ("--rate must lie between 8000 and 384000 Hz");
    if (o.block < 1 || o.block > 65536)
        fail ("--block must lie between 1 and 65536 samples");
    if (o.seconds && ! (*o.seconds >= 0.0 && *o.seconds <= 24.0 * 3600.0))
        fail ("--seconds must lie between 0 and 86400");
    return o;
}

// Fails with the full path, so the message names the file the user gave.
juce::File existingFile (const juce::String& path, const juce::String& what)
{
    const auto f = resolve (path);
    if (! f.existsAsFile())
        fail (what + " not found: " + f.getFullPathName());
    return f;
}

// The timer's two stages, run by hand: nothing dispatches the message loop here.
void runTimerWork (OrganProcessor& p)
{
    p.publishParameterChanges();
    p.pollLibraryHandover();
}

// Waits (bounded) until the processor has handed over the library of its sample folder,
// read and converted to the session's rate.
void waitForLibrary (OrganProcessor& p)
{
    // Five minutes (300000 ms) at most.
    const auto deadline = juce::Time::getMillisecondCounter() + 300000u;
    // Carriage-return progress and the line-clearing escape go only to a terminal on stderr, never
    // into logs or captured output.
    const bool showProgress = isatty (2) != 0;
    auto& cache = p.getLibraryCache();
    for (;;)
    {
        // The timer work runs on each turn, since the processor takes over the library only there.
        runTimerWork (p);
        const auto folder = p.getSampleFolder();
        const bool pending = cache.isPending (folder);
        const auto found = cache.newest (folder);
        // Done when nothing is pending for the folder and the processor's current library is the
        // very pointer the cache holds as newest for it.
        if (! pending && found != nullptr && p.getCurrentLibrary() == found)
            break;
        if (juce::Time::getMillisecondCounter() > deadline)
            fail ("timed out loading the sample folder " + folder);
        if (showProgress)
        {
            const auto progress = cache.progressOf (folder);
            std::cerr << "\r" << (progress.converting ? "Converting recordings " : "Loading samples ") << progress.done
                      << " / " << progress.total << "\033[K" << std::flush;
        }
        juce::Thread::sleep (10);
    }
    if (showProgress)
        std::cerr << "\r\033[K" << std::flush;
}

// Linear search by ID; nullptr when no parameter matches.
juce::RangedAudioParameter* findParameter (OrganProcessor& p, const juce::String& id)
{
    for (auto* param : p.getAllParameters())
        if (param->getParameterID() == id)
            return param;
    return nullptr;
}

void applySet (OrganProcessor& p, const juce::String& assignment)
{
    const auto id = assignment.upToFirstOccurrenceOf ("=", false, false).trim();
    // upToFirstOccurrenceOf returns the whole text when there is no '=', so "vol" alone needs the
    // containsChar test to be refused.
    if (! assignment.containsChar ('=') || id.isEmpty())
        fail ("--set expects ID=VALUE, got \"" + assignment + "\"");
    auto* param = findParameter (p, id);
    if (param == nullptr)
        fail ("unknown parameter id \"" + id + "\"");
    const auto text = assignment.fromFirstOccurrenceOf ("=", false, false).trim();

    // Tried in order: a number, true/on as 1, false/off as 0, then a choice name,
    // case-insensitively, as its index; "rotary=Stop" becomes the index of "Stop". The value
    // passed on is plain, not normalised.
    float plain;
    if (text.isNotEmpty() && text.containsOnly ("0123456789.-+eE"))
        plain = (float) text.getDoubleValue();
    else if (text.equalsIgnoreCase ("true") || text.equalsIgnoreCase ("on"))
        plain = 1.0f;
    else if (text.equalsIgnoreCase ("false") || text.equalsIgnoreCase ("off"))
        plain = 0.0f;
    else if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (param); choice != nullptr && choice->choices.contains (text, true))
        plain = (float) choice->choices.indexOf (text, true);
    else
        fail ("not a value for " + id + ": \"" + text + "\"");

    p.setParameterFromPage (id, plain);
}

// Text after @ names a file to read. Either way, the size limit applies before parsing, and the
// JSON must be an object within the depth bound. The text itself, not the parsed value, is
// returned.
juce::String readConfigText (const juce::String& arg)
{
    auto text = arg;
    if (arg.startsWith ("@"))
    {
        const auto file = existingFile (arg.substring (1), "configuration file");
        text = file.loadFileAsString();
    }
    if (text.getNumBytesAsUTF8() > (size_t) maxConfigTextBytes)
        fail ("the configuration is larger than " + juce::String (maxConfigTextBytes / 1024) + " KiB");
    if (! parseBoundedJson (text).isObject())
        fail ("the configuration is not a JSON object (or nests too deep)");
    return text;
}

// sample counts from the start of the render, at the session's rate.
struct TimedEvent
{
    int64_t sample;
    juce::MidiMessage message;
};

// Every event of every track in time order, positioned in samples; tempo changes are
// honoured by the file's own tick-to-seconds conversion.
std::vector<TimedEvent> readMidiFile (const juce::String& path, double rate, double& lengthSeconds)
{
    const auto file = existingFile (path, "MIDI file");
    juce::FileInputStream stream (file);
    juce::MidiFile midiFile;
    if (! stream.openedOk() || ! midiFile.readFrom (stream, true))
        fail ("not a readable Standard MIDI File: " + file.getFullPathName());
    // Ticks become seconds through the tempo events of all tracks. For example, 960 ticks at 120
    // bpm plus 960 at 60 bpm put a note-off at 1.5 s.
    midiFile.convertTimestampTicksToSeconds();

    juce::MidiMessageSequence all;
    for (int t = 0; t < midiFile.getNumTracks(); ++t)
        all.addSequence (*midiFile.getTrack (t), 0.0);
    all.sort();

    std::vector<TimedEvent> events;
    lengthSeconds = 0.0;
    for (const auto* holder : all)
    {
        const auto& m = holder->message;
        // Meta events still count toward the length before they are dropped; the processor gets
        // only the others.
        lengthSeconds = std::max (lengthSeconds, m.getTimeStamp());
        if (m.isMetaEvent())
            continue;
        // An event at 0.5 s at 48000 Hz lands on sample 24000.
        events.push_back ({ (int64_t) std::llround (m.getTimeStamp() * rate), m });
    }
    return events;
}

// The collected output, stamped in seconds, becomes one track: an event at 1.5 s lands on tick
// 2880.
void writeMidiOut (const juce::String& path, const juce::MidiMessageSequence& sequence)
{
    // 960 ticks per quarter at the default 120 bpm: 1920 ticks a second.
    juce::MidiMessageSequence track;
    track.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0.0);
    for (const auto* holder : sequence)
    {
        auto m = holder->message;
        m.setTimeStamp (std::round (m.getTimeStamp() * 1920.0));
        track.addEvent (m);
    }
    // Pairs each note-on with its note-off in the track.
    track.updateMatchedPairs();
    juce::MidiFile out;
    out.setTicksPerQuarterNote (960);
    out.addTrack (track);

    const auto file = resolve (path);
    // The file is deleted first, because a FileOutputStream on an existing file writes at its end
    // rather than over it.
    file.deleteFile();
    juce::FileOutputStream stream (file);
    if (! stream.openedOk() || ! out.writeTo (stream))
        fail ("cannot write MIDI file " + file.getFullPathName());
}

// Opens a 32-bit stereo WAV writer at rate, which the test reads back as floating point.
std::unique_ptr<juce::AudioFormatWriter> openWav (const juce::String& path, double rate)
{
    const auto file = resolve (path);
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
        fail ("cannot write " + file.getFullPathName());
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 32, {}, 0));
    if (writer == nullptr)
        fail ("cannot write a WAV file at " + juce::String (rate) + " Hz");
    // Released only after the writer exists, so a failed writer leaves the stream to unique_ptr to
    // delete.
    stream.release(); // the writer owns it now
    return writer;
}

// Order matters: prepare, load the folder and wait, restore a state, apply the configuration, then
// apply the --set values, so each later step overrides the earlier ones. Only then is the MIDI
// read and rendered block by block.
int run (const Options& o)
{
    OrganProcessor processor;
    processor.setNonRealtime (true);
    processor.setPlayConfigDetails (0, 2, o.rate, o.block);
    // Prepared first, so the folder is loaded once, straight for the session's rate.
    processor.prepareToPlay (o.rate, o.block);

    processor.loadFolder (o.samples.value_or (juce::String()));
    waitForLibrary (processor);

    if (o.statePath.isNotEmpty())
    {
        juce::MemoryBlock state;
        if (! existingFile (o.statePath, "state file").loadFileAsData (state) || state.getSize() == 0)
            fail ("cannot read the state file " + o.statePath);
        processor.setStateInformation (state.getData(), (int) state.getSize());
        // A folder named on the command line wins over the one in the state.
        if (o.samples && processor.getSampleFolder() != *o.samples)
            processor.loadFolder (*o.samples);
        // Waits again for whichever folder the state or the command line left loaded.
        waitForLibrary (processor);
    }
    if (o.configArg.isNotEmpty())
        processor.applyConfigJson (readConfigText (o.configArg));
    for (const auto& s : o.sets)
        applySet (processor, s);
    // Publishes the parameter changes before the first block is processed.
    runTimerWork (processor);

    double midiSeconds = 0.0;
    std::vector<TimedEvent> events;
    if (o.midiPath.isNotEmpty())
        events = readMidiFile (o.midiPath, o.rate, midiSeconds);
    // The test's file gives 1.5 s plus a 3 s tail: 4.5 s, or 216000 samples at 48000 Hz.
    const double seconds = o.seconds ? *o.seconds : midiSeconds + processor.getTailLengthSeconds();
    const auto totalSamples = (int64_t) std::llround (seconds * o.rate);

    auto writer = openWav (o.outPath, o.rate);

    juce::AudioBuffer<float> buffer (2, o.block);
    juce::MidiBuffer midi;
    juce::MidiMessageSequence midiOut;
    size_t next = 0;
    const bool showProgress = isatty (2) != 0;
    int64_t lastProgress = -1;

    // 216000 samples in blocks of 512 make 421 full blocks and a last one of 448.
    for (int64_t pos = 0; pos < totalSamples; pos += o.block)
    {
        const int n = (int) std::min ((int64_t) o.block, totalSamples - pos);
        // Resizes without reallocating, so the last short block reuses the same memory.
        buffer.setSize (2, n, false, false, true);
        midi.clear();
        // Every event before the block's end goes in at its offset, clamped at zero; next only
        // moves forward.
        while (next < events.size() && events[next].sample < pos + n)
        {
            midi.addEvent (events[next].message, (int) std::max ((int64_t) 0, events[next].sample - pos));
            ++next;
        }
        processor.processBlock (buffer, midi);
        // Whatever MIDI the processor leaves in the buffer is kept as its output, restamped in
        // seconds from the start of the render.
        for (const auto metadata : midi)
        {
            auto m = metadata.getMessage();
            m.setTimeStamp ((double) (pos + metadata.samplePosition) / o.rate);
            midiOut.addEvent (m);
        }
        if (! writer->writeFromAudioSampleBuffer (buffer, 0, n))
            fail ("writing " + o.outPath + " failed");
        runTimerWork (processor);

        // Progress updates once per whole second of audio.
        const auto second = (int64_t) ((double) pos / o.rate);
        if (showProgress && second != lastProgress)
        {
            lastProgress = second;
            std::cerr << "\rRendering " << second << " / " << (int64_t) seconds << " s" << std::flush;
        }
    }
    if (showProgress)
        std::cerr << "\r\033[K" << std::flush;
    // Closing the writer finishes the WAV file before anything else is written or printed.
    writer.reset();

    if (o.midiOutPath.isNotEmpty())
        writeMidiOut (o.midiOutPath, midiOut);
    if (o.saveStatePath.isNotEmpty())
    {
        juce::MemoryBlock state;
        processor.getStateInformation (state);
        if (! resolve (o.saveStatePath).replaceWithData (state.getData(), state.getSize()))
            fail ("cannot write the state file " + o.saveStatePath);
    }
    if (o.printParams)
    {
        // Raw values are the parameters' plain values, printed as one JSON line that can be found
        // by key.
        auto* object = new juce::DynamicObject();
        for (auto* param : processor.getAllParameters())
            object->setProperty (param->getParameterID(),
                                 processor.getValueTreeState().getRawParameterValue (param->getParameterID())->load());
        std::cout << juce::JSON::toString (juce::var (object), true) << std::endl;
    }
    if (o.printLibrary)
        std::cout << juce::JSON::toString (processor.makeLibraryStatus(), true) << std::endl;
    return 0;
}
} // namespace

// Arguments are read as UTF-8 before JUCE starts. Parsing and rendering share one try, so any
// Failure ends with status 1.
int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // The processor's timer and the library cache expect a message manager to exist.
    juce::ScopedJuceInitialiser_GUI juce;
    try
    {
        return run (parseArguments (args));
    }
    catch (const Failure& f)
    {
        std::cerr << "organ-render: " << f.message << "\n";
        // Only option errors add the usage text; a bad file or value gets the message alone.
        if (f.message.startsWith ("unknown option") || f.message.contains ("needs a value"))
            std::cerr << usageText;
        return 1;
    }
}
