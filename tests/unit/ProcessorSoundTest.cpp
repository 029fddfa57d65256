// The organ heard through processBlock: each setting after the drawbars changes the sound
// as its own stage does (one table, a parameter, a value and what to measure), the
// on-screen keyboard plays at sample 0 ahead of host MIDI, and controller-driven drawbar
// moves take effect at their sample position.
#include "support/EffectsChainTestAccess.h"
#include "support/OrganProcessorTestAccess.h"
#include "unit/AudioMeasure.h"
#include "unit/VoiceTestLibrary.h"
#include <gtest/gtest.h>
#include <functional>
#include <string>

using namespace measure;
using Access = OrganProcessorTestAccess;

namespace
{
constexpr double organRate = 32000.0;
constexpr int blockSize = 320; // 10 ms

// Every drawbar bank holds one looped sine of 100 frames a cycle recorded at the organ's
// rate, root 69: key k sounds at 320 x 2^((k - 69)/12) Hz. The click is a 10 ms burst.
std::shared_ptr<OrganLibrary> sineLibrary()
{
    auto lib = std::make_shared<OrganLibrary>();
    auto tone = voicetest::makeSine (69, 100, 48);
    tone.sampleRate = organRate;
    for (auto& bank : lib->banks)
        bank = { tone };
    lib->click = voicetest::makeSine (60, 7, 46, false);
    lib->click.sampleRate = organRate;
    lib->hasClick = true;
    lib->filledBanks = 9;
    return lib;
}

double keyHz (int key) { return 320.0 * std::pow (2.0, (key - 69) / 12.0); }

struct Organ
{
    OrganProcessor processor;
    std::vector<float> left, right;

    Organ()
    {
        processor.setRateAndBufferSizeDetails (organRate, blockSize);
        processor.prepareToPlay (organRate, blockSize);
        Access::setLibraries (processor, sineLibrary());
        // Every key of channel 1 plays the upper manual.
        processor.applyConfigJson (R"({"mode":"channels","upperCh":0,"lowerCh":2})");
    }

    void set (const char* id, float value) { processor.setParameterFromPage (id, value); }

    // Renders whole blocks; events are (sample from now, message).
    void render (double seconds, std::vector<std::pair<int, juce::MidiMessage>> events = {})
    {
        const int blocks = (int) std::lround (seconds * organRate / blockSize);
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            midi.clear();
            for (const auto& [at, message] : events)
                if (at >= b * blockSize && at < (b + 1) * blockSize)
                    midi.addEvent (message, at - b * blockSize);
            processor.processBlock (buffer, midi);
            left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
            right.insert (right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + blockSize);
        }
    }
};

size_t at (double seconds) { return (size_t) std::lround (seconds * organRate); }

// Upward zero crossings of x in [from, to), interpolated, in samples.
std::vector<double> upCrossings (const std::vector<float>& x, size_t from, size_t to)
{
    std::vector<double> t;
    for (size_t i = std::max<size_t> (from, 1); i < to; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            t.push_back ((double) (i - 1) + (double) -x[i - 1] / (double) (x[i] - x[i - 1]));
    return t;
}

// What one struck note sounded like, from the note-on to the end of its tail.
struct Heard
{
    std::vector<float> left, right;
    double holdSeconds = 0.0;

    double levelDb() const { return rmsDb (left, at (0.5), at (1.0)); }
    double pitchHz() const
    {
        const auto t = upCrossings (left, at (0.5), at (1.0));
        return t.size() < 2 ? 0.0 : (double) (t.size() - 1) * organRate / (t.back() - t.front());
    }
    // Per-cycle pitch in cents around its mean, over [0.5, 1.5) s.
    std::vector<std::pair<double, double>> cycleCents() const
    {
        const auto t = upCrossings (left, at (0.5), at (1.5));
        std::vector<std::pair<double, double>> c;
        double mean = 0.0;
        for (size_t i = 1; i < t.size(); ++i)
            mean += organRate / (t[i] - t[i - 1]);
        mean /= (double) (t.size() - 1);
        for (size_t i = 1; i < t.size(); ++i)
            c.push_back ({ 0.5 * (t[i] + t[i - 1]), 1200.0 * std::log2 (organRate / (t[i] - t[i - 1]) / mean) });
        return c;
    }
    // Half the swing of the pitch, in cents.
    double vibratoCents() const
    {
        double lo = 0.0, hi = 0.0;
        for (auto [time, cents] : cycleCents())
        {
            lo = std::min (lo, cents);
            hi = std::max (hi, cents);
        }
        return 0.5 * (hi - lo);
    }
    // Vibrato cycles a second: upward crossings of the pitch through its mean.
    double vibratoHz() const
    {
        const auto c = cycleCents();
        std::vector<double> up;
        for (size_t i = 1; i < c.size(); ++i)
            if (c[i - 1].second < 0.0 && c[i].second >= 0.0)
                up.push_back (c[i].first);
        return up.size() < 2 ? 0.0 : (double) (up.size() - 1) * organRate / (up.back() - up.front());
    }
    // Second harmonic against the fundamental, in dB.
    double secondHarmonicDb() const
    {
        const double f = pitchHz();
        return dB (std::abs (phasor (left, at (0.5), at (1.0), 2.0 * f, organRate))
                   / std::abs (phasor (left, at (0.5), at (1.0), f, organRate)));
    }
    // Largest minus smallest level of 12.5 ms windows (whole cycles at keys 69 and 105) over
    // the held note from 0.5 s on.
    double levelSwingDb() const
    {
        double lo = 1e9, hi = -1e9;
        for (size_t from = at (0.5); from + 400 <= at (holdSeconds); from += 400)
        {
            const double l = rmsDb (left, from, from + 400);
            lo = std::min (lo, l);
            hi = std::max (hi, l);
        }
        return hi - lo;
    }
    // Rotor turns a second, from the level pattern of a held note at key 105 (2560 Hz, in the
    // horn's band): the energy of every 100 samples (eight cycles), which repeats once a turn.
    double rotorHz (double expectedHz) const
    {
        std::vector<double> e;
        for (size_t from = at (0.5); from + 100 <= at (holdSeconds); from += 100)
        {
            double sum = 0.0;
            for (size_t i = from; i < from + 100; ++i)
                sum += (double) left[i] * left[i];
            e.push_back (sum);
        }
        const double cyclesPerSecond = organRate / 100.0;
        const double steps = period (e, (int) (0.2 * cyclesPerSecond / expectedHz), (int) (1.6 * cyclesPerSecond / expectedHz));
        return steps > 0.0 ? cyclesPerSecond / steps : 0.0;
    }
    // Level of [from, to) seconds after the note-off, against the held level.
    double afterReleaseDb (double from, double to) const
    {
        return rmsDb (left, at (holdSeconds + from), at (holdSeconds + to)) - levelDb();
    }
};

// Strikes key from the start of a block, holds it, releases it and listens to the tail.
Heard strike (Organ& organ, int key, double holdSeconds)
{
    organ.processor.getVoiceEngine().setRandomSeed (7); // the same click on every strike
    const size_t start = organ.left.size();
    const int hold = (int) at (holdSeconds);
    organ.render (holdSeconds + 0.6, { { 0, juce::MidiMessage::noteOn (1, key, (juce::uint8) 100) },
                                       { hold, juce::MidiMessage::noteOff (1, key) } });
    Heard h;
    h.left.assign (organ.left.begin() + (long) start, organ.left.end());
    h.right.assign (organ.right.begin() + (long) start, organ.right.end());
    h.holdSeconds = holdSeconds;
    return h;
}

// RMS of the difference of two strikes over their first 12 ms, against the first's held level.
double onsetDifferenceDb (const Heard& a, const Heard& b)
{
    std::vector<float> d (at (0.012));
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = b.left[i] - a.left[i];
    return rmsDb (d, 0, d.size()) - a.levelDb();
}

struct Setting
{
    const char* id;
    float value;
};

struct WiringCase
{
    const char* name;
    std::vector<Setting> setup; // both strikes
    Setting change;             // the second strike only
    int key;
    double holdSeconds;
    std::function<void (const Heard& before, const Heard& after)> check;
};

// The tone low-pass: 700 Hz x 26^tone, Q 0.5.
double toneGainDb (float tone, double hz) { return lowPass (700.0 * std::pow (26.0, tone), 0.5, organRate).gainDb (hz, organRate); }
} // namespace

TEST (ParameterWiring, EverySettingAfterTheDrawbarsChangesItsOwnStage)
{
    // One upper 8' drawbar at 6 (a sine of amplitude 0.05 on the organ bus), the rotor
    // stopped and faded out, no reverb, no click: every change below then shows alone.
    const std::vector<Setting> base = { { "db7", 0 }, { "db8", 6 }, { "db9", 0 }, { "db0", 0 }, { "db1", 0 },
                                        { "rotary", 1 }, { "rev", 0 }, { "click", 0 } };
    auto same = [] (double a, double b, double tolerance) { EXPECT_NEAR (a, b, tolerance); };

    const WiringCase cases[] = {
        { "vol 0.8 to 0.4 halves the level", {}, { "vol", 0.4f }, 69, 1.0,
          [&] (const Heard& a, const Heard& b) { same (b.levelDb() - a.levelDb(), dB (0.5), 0.03); } },
        { "rev 0 to 1 leaves a tail after the note", {}, { "rev", 1.0f }, 69, 1.0,
          [] (const Heard& a, const Heard& b)
          {
              EXPECT_LT (a.afterReleaseDb (0.3, 0.6), -90.0);
              EXPECT_GT (b.afterReleaseDb (0.3, 0.6), -50.0);
          } },
        { "chorus 0 to 1 makes the level of a steady tone beat", {}, { "chorus", 1.0f }, 69, 2.0,
          [] (const Heard& a, const Heard& b)
          {
              EXPECT_LT (a.levelSwingDb(), 0.1);
              EXPECT_GT (b.levelSwingDb(), 2.0);
          } },
        { "drive 0 to 1 adds a second harmonic", {}, { "drive", 1.0f }, 69, 1.0,
          [&] (const Heard& a, const Heard& b)
          {
              EXPECT_LT (a.secondHarmonicDb(), -80.0);
              EXPECT_GT (b.secondHarmonicDb(), -45.0);
              same (b.pitchHz(), a.pitchHz(), 0.05);
          } },
        { "tone 0.75 to 0 darkens a 1280 Hz tone", {}, { "tone", 0.0f }, 93, 1.0,
          [&] (const Heard& a, const Heard& b)
          { same (b.levelDb() - a.levelDb(), toneGainDb (0.0f, keyHz (93)) - toneGainDb (0.75f, keyHz (93)), 0.1); } },
        { "deep 0.7 to 0 stills the turning rotor", { { "rotary", 2 } }, { "deep", 0.0f }, 69, 2.0,
          [] (const Heard& a, const Heard& b)
          {
              EXPECT_GT (a.levelSwingDb(), 2.0);
              EXPECT_LT (b.levelSwingDb(), 0.1);
          } },
        { "vibDelay 0 to 3 keeps the first seconds plain", { { "vib", 1 }, { "vibDelay", 0 } }, { "vibDelay", 3.0f }, 69, 1.5,
          [&] (const Heard& a, const Heard& b)
          {
              same (a.vibratoCents(), 25.0 * 1.3, 2.0);
              EXPECT_LT (b.vibratoCents(), 1.0);
          } },
        { "vibRate 6 to 8 Hz", { { "vib", 1 }, { "vibDelay", 0 } }, { "vibRate", 8.0f }, 69, 1.5,
          [&] (const Heard& a, const Heard& b)
          {
              same (a.vibratoHz(), 6.0, 0.15);
              same (b.vibratoHz(), 8.0, 0.15);
              same (b.vibratoCents(), 25.0 * 1.3, 2.0);
          } },
        { "vibDepth 25 to 50 doubles the swing", { { "vib", 1 }, { "vibDelay", 0 } }, { "vibDepth", 50.0f }, 69, 1.5,
          [&] (const Heard& a, const Heard& b)
          {
              same (a.vibratoCents(), 25.0 * 1.3, 2.0);
              same (b.vibratoCents(), 50.0 * 1.3, 3.0);
              same (b.vibratoHz(), 6.0, 0.15);
          } },
        { "eqLow +12 on a 40 Hz tone", {}, { "eqLow", 12.0f }, 33, 1.0,
          [&] (const Heard& a, const Heard& b)
          { same (b.levelDb() - a.levelDb(), lowShelf (200.0, 12.0, organRate).gainDb (keyHz (33), organRate), 0.1); } },
        { "eqMid +12 on a 1016 Hz tone", {}, { "eqMid", 12.0f }, 89, 1.0,
          [&] (const Heard& a, const Heard& b)
          { same (b.levelDb() - a.levelDb(), peak (1000.0, 0.8, 12.0, organRate).gainDb (keyHz (89), organRate), 0.1); } },
        { "eqHigh +12 on a 2560 Hz tone", {}, { "eqHigh", 12.0f }, 105, 1.0,
          [&] (const Heard& a, const Heard& b)
          { same (b.levelDb() - a.levelDb(), highShelf (4000.0, 12.0, organRate).gainDb (keyHz (105), organRate), 0.1); } },
        { "tune 440 to 453 raises the pitch by 453/440", {}, { "tune", 453.0f }, 69, 1.0,
          [&] (const Heard& a, const Heard& b)
          {
              same (b.pitchHz() / a.pitchHz(), 453.0 / 440.0, 5e-4);
              same (b.levelDb(), a.levelDb(), 0.05);
          } },
        { "clickLevel 0.45 to 0 takes the click away", { { "click", 1 } }, { "clickLevel", 0.0f }, 69, 1.0,
          [&] (const Heard& a, const Heard& b)
          {
              EXPECT_GT (onsetDifferenceDb (a, b), -30.0);
              same (b.levelDb(), a.levelDb(), 0.05);
              same (b.pitchHz(), a.pitchHz(), 0.05);
          } },
        { "release 0.04 to 0.6 s lengthens the fade", {}, { "release", 0.6f }, 69, 1.0,
          [&] (const Heard& a, const Heard& b)
          {
              EXPECT_LT (a.afterReleaseDb (0.09, 0.11), -80.0);
              same (b.afterReleaseDb (0.09, 0.11), dB (1.0 - 0.1 / 0.6), 0.3);
              same (b.levelDb(), a.levelDb(), 0.05);
          } },
        { "vib off to on swings the pitch", { { "vibDelay", 0 } }, { "vib", 1.0f }, 69, 1.5,
          [&] (const Heard& a, const Heard& b)
          {
              EXPECT_LT (a.vibratoCents(), 1.0);
              same (b.vibratoCents(), 25.0 * 1.3, 2.0);
              same (b.vibratoHz(), 6.0, 0.15);
          } },
        { "click off to on adds the click", {}, { "click", 1.0f }, 69, 1.0,
          [&] (const Heard& a, const Heard& b)
          {
              EXPECT_GT (onsetDifferenceDb (a, b), -30.0);
              same (b.levelDb(), a.levelDb(), 0.05);
          } },
        { "rotary Stop to Fast turns the rotor at 6 Hz", {}, { "rotary", 2.0f }, 105, 2.5,
          [&] (const Heard& a, const Heard& b)
          {
              EXPECT_LT (a.levelSwingDb(), 0.1);
              EXPECT_GT (b.levelSwingDb(), 2.0);
              same (b.rotorHz (6.0), 6.0, 0.1);
          } },
        { "octave 0 to +1 doubles the pitch", {}, { "octave", 1.0f }, 69, 1.0,
          [&] (const Heard& a, const Heard& b)
          {
              same (b.pitchHz() / a.pitchHz(), 2.0, 1e-3);
              same (b.levelDb(), a.levelDb(), 0.1);
          } },
        { "lesSlow 36 to 90 rpm turns the slow rotor at 1.5 Hz", { { "rotary", 0 } }, { "lesSlow", 90.0f }, 105, 3.0,
          [&] (const Heard&, const Heard& b) { same (b.rotorHz (1.5), 1.5, 0.03); } },
        { "lesFast 360 to 240 rpm turns the fast rotor at 4 Hz", { { "rotary", 2 } }, { "lesFast", 240.0f }, 105, 2.5,
          [&] (const Heard& a, const Heard& b)
          {
              same (a.rotorHz (6.0), 6.0, 0.1);
              same (b.rotorHz (4.0), 4.0, 0.08);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Organ organ;
        for (const auto& s : base)
            organ.set (s.id, s.value);
        for (const auto& s : c.setup)
            organ.set (s.id, s.value);
        organ.render (0.02);
        EffectsChainTestAccess::finishStopCrossfade (Access::effects (organ.processor));
        organ.render (1.0); // glides and rotor speeds settle
        const Heard before = strike (organ, c.key, c.holdSeconds);
        organ.set (c.change.id, c.change.value);
        organ.render (1.0); // glides settle, the first note's tail dies
        const Heard after = strike (organ, c.key, c.holdSeconds);
        ASSERT_GT (before.levelDb(), -40.0) << "the note sounds";
        c.check (before, after);
    }
}

TEST (KeyboardPath, OnScreenNotesPlayAtSampleZeroAheadOfHostMidi)
{
    Organ organ;
    organ.set ("click", 0);
    organ.render (0.05);
    auto& engine = organ.processor.getVoiceEngine();
    auto& keyboard = organ.processor.getKeyboardQueue();
    auto keyboardNote = [&] (int key, bool on)
    {
        keyboard.push (on ? juce::MidiMessage::noteOn (1, key, (juce::uint8) 100) : juce::MidiMessage::noteOff (1, key));
    };
    // The attack rises by 1/(4 ms) a sample: after a 2 ms block a note that started at
    // sample 0 stands at 0.5, one that started at sample 32 at 0.25.
    const int n = (int) (0.002 * organRate);
    juce::AudioBuffer<float> buffer (2, n);
    juce::MidiBuffer midi;
    keyboardNote (72, true);
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), n / 2);
    organ.processor.processBlock (buffer, midi);
    ASSERT_GE (engine.noteMap[0][72], 0);
    ASSERT_GE (engine.noteMap[0][60], 0);
    EXPECT_NEAR (engine.voice (engine.noteMap[0][72]).partials[0].envelope, 0.5f, 1e-4f) << "keyboard note at sample 0";
    EXPECT_NEAR (engine.voice (engine.noteMap[0][60]).partials[0].envelope, 0.25f, 1e-4f) << "host note at its position";

    // In one block a keyboard note-on and a host note-off of the same key: the keyboard goes
    // first, so the host's note-off ends it. The other way round the key would stay down.
    keyboardNote (64, true);
    midi.clear();
    midi.addEvent (juce::MidiMessage::noteOff (1, 64), n / 2);
    organ.processor.processBlock (buffer, midi);
    EXPECT_EQ (engine.noteMap[0][64], -1);
    bool released = false;
    for (int v = 0; v < maxVoices; ++v)
        released |= engine.voice (v).active && engine.voice (v).key == 64 && engine.voice (v).releasing;
    EXPECT_TRUE (released) << "the keyboard's note was started, then released by the host";
}

TEST (KeyboardPath, ControllerDrawbarMovesTakeEffectAtTheirSamplePosition)
{
    // Two organs play the same held note; one of them gets controller 12 (the upper 16'
    // drawbar, from 8 to 0) inside a block. Their organ buses must agree up to that sample and
    // part from it on.
    for (int position : { 0, 1, 150, blockSize - 1 })
    {
        SCOPED_TRACE (position);
        Organ quiet, moved;
        // Key 70 plays the recordings off their own pitch, so no partial sits on a zero frame.
        for (Organ* o : { &quiet, &moved })
            o->render (0.1, { { 0, juce::MidiMessage::noteOn (1, 70, (juce::uint8) 100) } });
        quiet.render ((double) blockSize / organRate);
        moved.render ((double) blockSize / organRate, { { position, juce::MidiMessage::controllerEvent (1, 12, 0) } });
        const float* a = Access::organBus (quiet.processor).getReadPointer (0);
        const float* b = Access::organBus (moved.processor).getReadPointer (0);
        int firstDifference = -1;
        for (int i = 0; i < blockSize && firstDifference < 0; ++i)
            if (a[i] != b[i])
                firstDifference = i;
        EXPECT_EQ (firstDifference, position);
        EXPECT_EQ (moved.processor.getValueTreeState().getRawParameterValue ("db7")->load(), 0.0f);
    }
}

TEST (VoiceFades, AllNotesOffFadesInFiveOrTwentyMilliseconds)
{
    using namespace voicetest;
    struct Case { const char* name; bool fast; double seconds; };
    const Case cases[] = { { "all sound off: 5 ms", true, 0.005 }, { "all notes off: 20 ms", false, 0.020 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        OrganLibrary library;
        library.banks[2] = { makeConstant (4800, 0.5f, true) };
        VoiceEngine engine;
        auto p = levels ({ { 8, 8 } });
        p.release = 0.5f; // far from both fades
        engine.setParameters (p);
        engine.prepare (rate);
        engine.setLibrary (&library);
        engine.setSustain (true);
        engine.noteOn (false, 60);
        render (engine, ms (20));
        engine.allNotesOff (c.fast);
        EXPECT_EQ (engine.noteMap[0][60], -1);
        // A linear fade from the held level 0.1 (0.5 x 0.2): half way at half the time, gone at the end.
        const auto r = render (engine, ms (40));
        const int length = (int) std::lround (c.seconds * rate);
        EXPECT_NEAR (r.organ[(size_t) length / 2 - 1], 0.05f, 0.001f);
        EXPECT_GT (r.organ[(size_t) length - 2], 0.0f);
        EXPECT_EQ (r.organ[(size_t) length], 0.0f);
        EXPECT_EQ (engine.activeVoiceCount(), 0);
        // The pedal went up with it: a new note's note-off now releases at once.
        engine.noteOn (false, 62);
        engine.noteOff (false, 62);
        EXPECT_EQ (engine.noteMap[0][62], -1);
        EXPECT_TRUE (engine.voice (0).releasing || engine.voice (1).releasing);
    }
}

TEST (Interpolation, FourPointHermiteMatchesHandWorkedValues)
{
    // Worked by hand from c1 = (y1 - y-1)/2, v = y0 - y1, w = c1 + v, a = w + v + (y2 - y0)/2,
    // b = w + a, result ((a f - b) f + c1) f + y0.
    struct Case { const char* name; float ym1, y0, y1, y2, f, expected; };
    const Case cases[] = {
        { "a straight line stays straight", 0, 1, 2, 3, 0.25f, 1.25f },
        { "x squared is reproduced", 1, 0, 1, 4, 0.5f, 0.25f },
        { "x cubed at 1/4: 3f^3 - 3f^2 + f", -1, 0, 1, 8, 0.25f, 0.109375f },
        { "impulse at y0, half way: 9/16", 0, 1, 0, 0, 0.5f, 0.5625f },
        { "impulse at y1, a quarter on", 0, 0, 1, 0, 0.25f, 0.2265625f },
        { "impulse at y-1, half way: -1/16", 1, 0, 0, 0, 0.5f, -0.0625f },
        { "impulse at y2, a quarter on", 0, 0, 0, 1, 0.25f, -0.0234375f },
        { "f = 0 gives y0", 0.3f, -0.7f, 0.9f, 0.1f, 0.0f, -0.7f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_NEAR (hermite (c.ym1, c.y0, c.y1, c.y2, c.f), c.expected, 1e-6f);
    }

    // Reading a record: frames scaled by 1/32767, neighbours clamped to the stored frames.
    OrganSample s;
    s.length = 4;
    s.pcm = { 32767, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_NEAR (interpolate (s, 1.5), -0.0625f, 1e-6f);
    // At 0.5 the frame before 0 is frame 0 itself: y-1 = y0 = 1, y1 = y2 = 0, which gives
    // c1 = -1/2, v = 1, w = 1/2, a = 1, b = 3/2 and ((1/2 - 3/2)/2 - 1/2)/2 + 1 = 1/2.
    EXPECT_NEAR (interpolate (s, 0.5), 0.5f, 1e-6f);
    s.pcm = { 0, 0, 0, 0, 0, 0, 0, 16384 };
    // At 6.25 the frame after the last (index 8) is the last one again: y-1 = y0 = 0, y1 = y2.
    // c1 = y/2, v = -y, w = -y/2, a = -3y/2 + y/2 = -y, b = -3y/2 with y = 16384/32767:
    // ((-f + 3/2) f + 1/2) f y at f = 1/4 is (1.25 x 0.25 + 0.5) x 0.25 y = 0.203125 y.
    EXPECT_NEAR (interpolate (s, 6.25), 0.203125f * 16384.0f / 32767.0f, 1e-6f);
}
