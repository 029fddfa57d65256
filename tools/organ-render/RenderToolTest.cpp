// organ-render end to end: a generated sample folder and MIDI file (with a tempo change)
// rendered by the real binary, its WAV and JSON output checked, and bad input refused.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>
#include <gtest/gtest.h>
#include <cmath>

namespace
{
// exitCode stays -1 when the binary could not be started. output holds stdout and stderr together,
// and the message checks search it.
struct Result
{
    int exitCode = -1;
    juce::String output;
};

// Runs the binary at ORGAN_RENDER_PATH with the given arguments, draining its output before
// waiting up to 120 s for it to exit.
Result runTool (const juce::StringArray& arguments)
{
    juce::StringArray command { ORGAN_RENDER_PATH };
    command.addArray (arguments);
    juce::ChildProcess process;
    Result r;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return r;
    r.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (120000);
    r.exitCode = (int) process.getExitCode();
    return r;
}

// Finds the first printed line that is a JSON object naming key, which relies on organ-render
// printing each JSON value on one line. An empty var comes back when no line matches.
juce::var jsonLineWith (const juce::String& output, const juce::String& key)
{
    for (const auto& line : juce::StringArray::fromLines (output))
        if (line.startsWith ("{") && line.contains ("\"" + key + "\""))
            return juce::JSON::parse (line);
    return {};
}

// Mean square over both channels from fromS to toS, in dB; the 1e-30 keeps silence finite at -300
// dB. A sine of amplitude 0.5 gives about -9 dB.
double rmsDb (const juce::AudioBuffer<float>& b, double rate, double fromS, double toS)
{
    const int from = (int) (fromS * rate), to = (int) (toS * rate);
    double sum = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = from; i < to; ++i)
            sum += (double) b.getSample (ch, i) * b.getSample (ch, i);
    return 10.0 * std::log10 (sum / (2.0 * (to - from)) + 1e-30);
}

// Each test gets a fresh folder holding one 8' bank with a single C3 recording, plus the MIDI file
// and the output path; TearDown removes it all.
struct RenderFixture : ::testing::Test
{
    juce::TemporaryFile tempFolder;
    juce::File root, samples, midiFile, wavFile;

    void SetUp() override
    {
        // The temporary file's unique name is used for a folder.
        root = tempFolder.getFile();
        ASSERT_TRUE (root.createDirectory());
        samples = root.getChildFile ("Samples");
        writeSample (samples.getChildFile ("8'").getChildFile ("C3.wav"));
        midiFile = root.getChildFile ("phrase.mid");
        writeMidi (midiFile);
        wavFile = root.getChildFile ("out.wav");
    }

    void TearDown() override { root.deleteRecursively(); }

    // Three seconds of middle C, 16-bit mono at 44.1 kHz: longer than the note.
    static void writeSample (const juce::File& file)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        juce::AudioBuffer<float> b (1, 3 * 44100);
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (0, i, 0.5f * (float) std::sin (2.0 * 3.141592653589793 * 261.63 * i / 44100.0));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> w (wav.createWriterFor (new juce::FileOutputStream (file), 44100, 1, 16, {}, 0));
        ASSERT_NE (w, nullptr);
        w->writeFromAudioSampleBuffer (b, 0, b.getNumSamples());
    }

    // Type 1: a tempo track that halves the tempo after one beat, and a note track. The
    // note lasts 960 ticks at 120 bpm (0.5 s) plus 960 at 60 bpm (1 s): off at 1.5 s.
    static void writeMidi (const juce::File& file)
    {
        juce::MidiMessageSequence tempo, notes;
        // 500000 µs a quarter is 120 bpm and 1000000 is 60 bpm; at 960 ticks a quarter, the change
        // falls after one beat, at 0.5 s.
        tempo.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0);
        tempo.addEvent (juce::MidiMessage::tempoMetaEvent (1000000), 960);
        notes.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        notes.addEvent (juce::MidiMessage::noteOff (1, 60), 1920);
        juce::MidiFile midi;
        midi.setTicksPerQuarterNote (960);
        midi.addTrack (tempo);
        midi.addTrack (notes);
        juce::FileOutputStream out (file);
        ASSERT_TRUE (midi.writeTo (out, 1));
    }
};
} // namespace

// Renders with reverb off, volume 1 and the rotary stopped, then checks the format, the length,
// the loudness during and after the note, and the printed JSON.
TEST_F (RenderFixture, RendersTheMidiFileThroughTheOrgan)
{
    const auto r = runTool ({ "--samples", samples.getFullPathName(), "--midi", midiFile.getFullPathName(),
                              "--out", wavFile.getFullPathName(), "--set", "rev=0", "--set", "vol=1",
                              "--set", "rotary=Stop", "--print-params", "--print-library" });
    ASSERT_EQ (r.exitCode, 0) << r.output;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (wavFile), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->bitsPerSample, 32u);
    EXPECT_TRUE (reader->usesFloatingPointData);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    EXPECT_EQ (reader->lengthInSamples, 216000); // 1.5 s of MIDI + 3 s tail

    juce::AudioBuffer<float> audio (2, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    // This window lies well inside the note, which ends at 1.5 s.
    EXPECT_GT (rmsDb (audio, 48000, 0.2, 0.9), -40.0);
    // Still sounding after 1 s: the slower second tempo was honoured.
    EXPECT_GT (rmsDb (audio, 48000, 1.1, 1.4), -40.0);
    // A second after the note ends, with reverb off, the output must have fallen below -90 dB.
    EXPECT_LT (rmsDb (audio, 48000, 2.5, 4.5), -90.0);

    const auto params = jsonLineWith (r.output, "db0");
    EXPECT_EQ ((double) params["rev"], 0.0);
    EXPECT_EQ ((double) params["vol"], 1.0);
    // Stop is a choice name, which organ-render turns into its index, 1.
    EXPECT_EQ ((double) params["rotary"], 1.0);
    // db8 was not set on the command line, so 8 is the processor's own value.
    EXPECT_EQ ((double) params["db8"], 8.0);
    // 43 is the processor's parameter count; adding or removing a parameter changes it.
    EXPECT_EQ (params.getDynamicObject() != nullptr ? params.getDynamicObject()->getProperties().size() : 0, 43);

    const auto library = jsonLineWith (r.output, "banks");
    EXPECT_TRUE ((bool) library["loaded"]);
    // One bank folder with one file, as SetUp wrote.
    EXPECT_EQ ((int) library["banks"], 1);
    EXPECT_EQ ((int) library["files"], 1);
}

// Two runs with the same input and a block of 100 must give byte-identical files. The size floor
// is 2 s of 32-bit stereo at 48000 Hz, 768000 bytes, before the header.
TEST_F (RenderFixture, SameInputGivesTheSameFile)
{
    const auto second = root.getChildFile ("again.wav");
    for (const auto& out : { wavFile, second })
        ASSERT_EQ (runTool ({ "--samples", samples.getFullPathName(), "--midi", midiFile.getFullPathName(),
                              "--out", out.getFullPathName(), "--block", "100", "--seconds", "2" }).exitCode, 0);
    EXPECT_TRUE (wavFile.hasIdenticalContentTo (second));
    EXPECT_GT (wavFile.getSize(), 2 * 48000 * 2 * 4);
}

// Each case adds the shared samples, output and a 0.1 s length, and must exit non-zero with a
// message naming its cause.
TEST_F (RenderFixture, RefusesBadInputWithAMessage)
{
    const auto garbage = root.getChildFile ("garbage.mid");
    garbage.replaceWithText ("this is not a MIDI file");
    // Nested deeper than the parser's recursion survives.
    const auto deep = root.getChildFile ("deep.json");
    // 80000 openings make about 480 KB; whichever refusal comes first, size or depth, mentions the
    // configuration.
    deep.replaceWithText (juce::String::repeatedString ("{\"a\":", 80000) + "1" + juce::String::repeatedString ("}", 80000));
    struct Case { const char* name; juce::StringArray args; const char* mentions; };
    const Case cases[] = {
        { "unknown parameter", { "--set", "warp=3" }, "warp" },
        { "set without a value", { "--set", "vol" }, "ID=VALUE" },
        { "value that is no number", { "--set", "vol=loud" }, "vol" },
        { "missing MIDI file", { "--midi", root.getChildFile ("none.mid").getFullPathName() }, "none.mid" },
        { "malformed MIDI file", { "--midi", garbage.getFullPathName() }, "garbage.mid" },
        { "missing state file", { "--state", root.getChildFile ("none.state").getFullPathName() }, "none.state" },
        { "malformed configuration", { "--config", "{not json" }, "configuration" },
        { "configuration nested 80000 deep", { "--config", "@" + deep.getFullPathName() }, "configuration" },
        { "unknown option", { "--loud" }, "--loud" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = c.args;
        args.addArray ({ "--samples", samples.getFullPathName(), "--out", wavFile.getFullPathName(), "--seconds", "0.1" });
        const auto r = runTool (args);
        EXPECT_NE (r.exitCode, 0);
        EXPECT_TRUE (r.output.contains (c.mentions)) << r.output;
    }
}

// JUCE stays initialised across all tests, since they use child processes, files and audio formats
// throughout.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
