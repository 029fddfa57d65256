#include "library/DemoSampleSet.h"
#include "library/FolderScan.h"
#include "library/RateConversion.h"
#include "sound/VoiceEngine.h"
#include "unit/LibraryTestWav.h"
#include <juce_dsp/juce_dsp.h>
#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <tuple>

using namespace libtest;

namespace
{
constexpr double twoPi = 6.283185307179586;

// A recording as it is made: a tone that rises from silence over a lead-in, holds steady
// over a loop of whole cycles and dies away after it (as a percussion recording does), with
// loop points in the file. No lead-in: the loop starts at the first frame; no tail: it ends
// at the last.
struct Recording
{
    int leadIn, loopFrames, cycles, tail;
    // Dies away to silence by the recording's end, as a real one does (an abrupt end would
    // ring in any band-limited conversion).
    double decayFrames() const { return std::max (1.0, tail / 8.0); }

    int loopEnd() const { return leadIn + loopFrames; }
    // The tone at a (fractional) frame of the recording.
    double at (double x) const
    {
        double level = 1.0;
        if (x < leadIn)
            level = 0.5 - 0.5 * std::cos (3.141592653589793 * std::max (0.0, x) / leadIn);
        else if (x > loopEnd())
            level = std::exp (-(x - loopEnd()) / decayFrames());
        return 16000.0 * level * std::sin (twoPi * cycles * (x - leadIn) / loopFrames);
    }
    OrganSample sample (double rate) const
    {
        OrganSample s;
        s.sampleRate = rate;
        s.length = loopEnd() + tail;
        s.pcm.assign ((size_t) s.length + sampleGuardFrames, 0);
        for (int i = 0; i < s.length; ++i)
            s.pcm[(size_t) i] = (int16_t) std::lrint (at (i));
        s.hasLoop = true;
        s.loopStart = leadIn;
        s.loopEnd = loopEnd();
        return s;
    }
};

} // namespace

// A converted looped recording is the same recording at the new rate, every frame of it: the
// lead-in, the loop and what follows the loop (a percussion strike plays straight through
// and must keep its decay), all on one time grid, with the loop points where the recording's
// went. Its loop, played round and round across the seam as a voice plays it, is the tone
// at the recording's own pitch within half a cent: a loop that rounds to whole frames within
// that keeps whole frames, one that would move further (short loops) keeps its exact length.
TEST (RateConversion, LoopedRecordingIsTheSameRecordingAtTheNewRate)
{
    struct Case
    {
        const char* what;
        Recording recording;
        double from, to;
    };
    const Case cases[] = {
        { "loop rounded to whole frames, lead-in and tail", { 300, 2047, 23, 3000 }, 44100.0, 48000.0 },
        { "loop from the first frame to the last, exact", { 0, 4410, 50, 0 }, 44100.0, 48000.0 },
        { "downwards, with a tail", { 1000, 1999, 61, 600 }, 48000.0, 44100.0 },
        { "short loop: rounding would cost 1.3 cents", { 200, 97, 3, 800 }, 44100.0, 96000.0 },
        { "loop of 30 frames: rounding would cost 18 cents", { 500, 30, 1, 2000 }, 44100.0, 48000.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto& rec = c.recording;
        OrganSample out;
        ASSERT_TRUE (convertSampleRate (rec.sample (c.from), c.to, out));
        ASSERT_TRUE (out.hasLoop);
        ASSERT_EQ (out.pcm.size(), (size_t) out.length + sampleGuardFrames);
        ASSERT_LE (out.loopEnd, out.length);
        const double loopLength = out.loopEnd - out.loopStart;
        const double ratio = loopLength / rec.loopFrames; // output frames per recorded frame
        EXPECT_NEAR (out.length, (rec.loopEnd() + rec.tail) * c.to / c.from, 1.0);

        // The pitch a voice plays it at: its loop's cycles at the rate it says it has.
        const double cents = 1200.0 * std::log2 ((rec.cycles * out.sampleRate / loopLength) / (rec.cycles * c.from / rec.loopFrames));
        EXPECT_LE (std::abs (cents), maxLoopRoundingCents + 1e-9);
        if (std::abs (std::round (loopLength) - loopLength) < 1e-9)
        {
            EXPECT_EQ (out.sampleRate, c.to) << "whole frames at the session rate: played frame by frame";
        }

        // One grid for the whole recording: frame r is recorded frame (r - offset) / ratio, the
        // offset fitted (least squares) to the loop's frames. Every frame, lead-in, loop and
        // tail, is the recording there within 1.5 % of its peak (the resampler's ripple and
        // 16-bit rounding are far below; a tail replaced by loop copies or a shifted grid far
        // above).
        double bestOffset = 0.0, leastSquares = 1.0e300;
        for (double offset = -2.0; offset <= 2.0; offset += 0.005)
        {
            double sum = 0.0;
            for (int r = (int) std::ceil (out.loopStart); r < (int) out.loopEnd; ++r)
                sum += std::pow (out.pcm[(size_t) r] - rec.at ((r - offset) / ratio), 2.0);
            if (sum < leastSquares)
                std::tie (leastSquares, bestOffset) = std::make_tuple (sum, offset);
        }
        double worst = 0.0;
        int worstAt = 0;
        for (int r = 0; r < out.length; ++r)
            if (const double e = std::abs (out.pcm[(size_t) r] - rec.at ((r - bestOffset) / ratio)); e > worst)
                std::tie (worst, worstAt) = std::make_tuple (e, r);
        EXPECT_LT (worst, 240.0) << "at frame " << worstAt << " of " << out.length << ", loop " << out.loopStart << " to "
                                 << out.loopEnd << ", offset " << bestOffset;
        EXPECT_LE (std::abs (out.loopStart - (rec.leadIn * ratio + bestOffset)), 0.5 + 0.01)
            << "the loop starts where the recording's did, within half a frame";

        // Played round the loop three times from its start, as a voice at the recording's
        // pitch reads it (4-point interpolation, wrapping by the loop's length): one steady
        // tone whose phase runs on across every seam.
        const double increment = out.sampleRate / c.to;
        double position = std::ceil (out.loopStart), worstPlayed = 0.0;
        const double startPhase = rec.cycles * ((position - bestOffset) / ratio - rec.leadIn) / rec.loopFrames;
        const int steps = (int) (3 * loopLength / increment);
        for (int k = 0; k < steps; ++k)
        {
            const double expected = 16000.0 * std::sin (twoPi * (startPhase + k * increment * rec.cycles / loopLength));
            worstPlayed = std::max (worstPlayed, std::abs (32767.0 * interpolate (out, position) - expected));
            position += increment;
            if (position >= out.loopEnd)
                position -= loopLength;
        }
        EXPECT_LT (worstPlayed, 240.0);
    }
}

// A recording without a loop keeps its length and its tone: a sine anywhere up to 18 kHz
// comes out as that sine at the new rate, within the rounding of its 16-bit frames, in and
// out (about -89 dB of a sine at half of full scale), and a few dB for the converter.
// Images, a filter that droops or rings, a grid that drifts along the recording, phases
// taken to the nearest of the table's: all show far above that.
TEST (RateConversion, OneShotRecordingKeepsItsToneAndLength)
{
    // Lowered to 44.1 kHz, 18 kHz is near the top of what the new rate holds: the filter
    // there is allowed a little more.
    const struct
    {
        double from, to, dbAt18k;
    } directions[] = { { 44100.0, 48000.0, -86.0 }, { 44100.0, 96000.0, -86.0 }, { 48000.0, 44100.0, -76.0 } };
    for (const auto [from, to, dbAt18k] : directions)
        for (const double hz : { 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 18000.0 })
        {
            SCOPED_TRACE (std::to_string ((int) from) + " to " + std::to_string ((int) to) + ", " + std::to_string ((int) hz) + " Hz");
            OrganSample s;
            s.sampleRate = from;
            s.length = 40000;
            s.pcm.assign ((size_t) s.length + sampleGuardFrames, 0);
            for (int i = 0; i < s.length; ++i)
                s.pcm[(size_t) i] = (int16_t) std::lrint (16000.0 * std::sin (twoPi * hz / from * i));
            OrganSample out;
            ASSERT_TRUE (convertSampleRate (s, to, out));
            EXPECT_FALSE (out.hasLoop);
            EXPECT_EQ (out.length, (int) std::lround (40000 * to / from));
            // Away from the ends, where the sine starts and stops abruptly.
            double error = 0.0, signal = 0.0;
            for (int r = 2000; r < out.length - 2000; ++r)
            {
                const double expected = 16000.0 * std::sin (twoPi * hz / to * r);
                error += std::pow (out.pcm[(size_t) r] - expected, 2.0);
                signal += expected * expected;
            }
            EXPECT_LT (10.0 * std::log10 (error / signal), hz < 18000.0 ? -86.0 : dbAt18k);
        }
}

// The vector instructions and the plain loops convert to the same frames, bit for bit, so
// a converted set (and every render made from it) is the same on any machine.
TEST (RateConversion, VectorAndPlainConversionGiveTheSameFrames)
{
    if (! useWideRateConversion (true))
        GTEST_SKIP() << "no AVX2 with fused multiply-adds here";
    // Loud, busy and looped, so every rounding shows: a chord of inharmonic partials.
    Recording rec { 300, 2047, 23, 3000 };
    auto s = rec.sample (44100.0);
    for (int i = 0; i < s.length; ++i)
        s.pcm[(size_t) i] = (int16_t) std::lrint (std::clamp (s.pcm[(size_t) i] + 9000.0 * std::sin (0.731 * i) * std::sin (0.0123 * i),
                                                              -32768.0, 32767.0));
    for (const double rate : { 48000.0, 96000.0, 88200.0 })
    {
        SCOPED_TRACE (rate);
        OrganSample wide, plain;
        ASSERT_TRUE (convertSampleRate (s, rate, wide));
        useWideRateConversion (false);
        ASSERT_TRUE (convertSampleRate (s, rate, plain));
        useWideRateConversion (true);
        ASSERT_EQ (wide.pcm.size(), plain.pcm.size());
        EXPECT_TRUE (std::equal (wide.pcm.begin(), wide.pcm.end(), plain.pcm.begin()));
    }
}

TEST (RateConversion, NothingToConvertOrTooMuchLeavesTheRecordingAlone)
{
    const auto sine = Recording { 0, 441, 10, 0 }.sample (44100.0);
    const struct
    {
        const char* what;
        const OrganSample& sample;
        double rate;
    } cases[] = {
        { "same rate", sine, 44100.0 },
        { "rate 0", sine, 0.0 },
        { "negative rate", sine, -48000.0 },
        { "rate not a number", sine, std::numeric_limits<double>::quiet_NaN() },
        { "infinite rate", sine, std::numeric_limits<double>::infinity() },
        { "longer than a recording may be, once converted", sine, 44100.0 * 200000.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        OrganSample out;
        out.name = "untouched";
        EXPECT_FALSE (convertSampleRate (c.sample, c.rate, out));
        EXPECT_EQ (out.name, "untouched");
    }
}

namespace
{
struct DemoLibrary
{
    TempFolder dir;
    std::shared_ptr<OrganLibrary> library, at48k;

    DemoLibrary()
    {
        writeDemoSampleSet (dir.root);
        ScanProgress counters;
        library = buildLibrary (dir.root, counters, [] { return false; });
        if (library != nullptr)
            at48k = convertLibraryRate (*library, 48000.0, [] { return false; });
    }
};

DemoLibrary& demo()
{
    static DemoLibrary d;
    return d;
}

constexpr int fftOrder = 17; // 2.7 s at 48 kHz: partials of the lowest keys well apart

// 2^fftOrder samples of one held key at rate, past its attack.
std::vector<float> renderKey (const OrganLibrary& library, double rate, int key, std::initializer_list<int> rows,
                              float tune = 440.0f)
{
    VoiceEngine engine;
    EngineParams p;
    for (int r : rows)
        p.level[r] = 8;
    p.click = false;
    p.tune = tune;
    engine.setParameters (p);
    engine.prepare (rate);
    engine.setLibrary (&library);
    engine.noteOn (false, key);
    std::vector<float> scratch (4800, 0.0f), out ((size_t) 1 << fftOrder, 0.0f), percussion (out.size(), 0.0f);
    engine.render (scratch.data(), scratch.data(), (int) scratch.size());
    engine.render (out.data(), percussion.data(), (int) out.size());
    return out;
}

struct Peak
{
    double hz, db;
};

// The spectrum's peaks within range dB of its largest: frequency interpolated from the
// neighbouring bins of the Hann-windowed spectrum, level read from a flat-top window, whose
// main lobe is flat to a hundredth of a dB however the partial falls between bins.
std::vector<Peak> peaksOf (const std::vector<float>& signal, double rate, double range)
{
    const int n = (int) signal.size();
    auto spectrum = [&] (auto window)
    {
        std::vector<float> x ((size_t) n * 2, 0.0f);
        for (int i = 0; i < n; ++i)
            x[(size_t) i] = signal[(size_t) i] * (float) window (twoPi * i / n);
        juce::dsp::FFT fft (fftOrder);
        fft.performFrequencyOnlyForwardTransform (x.data());
        std::vector<double> db ((size_t) n / 2);
        for (int k = 0; k < n / 2; ++k)
            db[(size_t) k] = 20.0 * std::log10 (std::max (1.0e-12, (double) x[(size_t) k]));
        return db;
    };
    const auto hann = spectrum ([] (double t) { return 0.5 - 0.5 * std::cos (t); });
    const auto flat = spectrum ([] (double t)
                                { return 0.21557895 - 0.41663158 * std::cos (t) + 0.277263158 * std::cos (2 * t)
                                         - 0.083578947 * std::cos (3 * t) + 0.006947368 * std::cos (4 * t); });
    const double top = *std::max_element (hann.begin(), hann.end());
    std::vector<Peak> peaks;
    for (int k = 3; k + 3 < n / 2; ++k)
    {
        if (hann[(size_t) k] < top - range || hann[(size_t) k] < hann[(size_t) k - 1] || hann[(size_t) k] <= hann[(size_t) k + 1])
            continue;
        const double a = hann[(size_t) k - 1], b = hann[(size_t) k], c = hann[(size_t) k + 1];
        const double d = 0.5 * (a - c) / (a - 2.0 * b + c);
        peaks.push_back ({ (k + d) * rate / n, std::max ({ flat[(size_t) k - 1], flat[(size_t) k], flat[(size_t) k + 1] }) });
    }
    return peaks;
}

struct Difference
{
    double db = 0.0, cents = 0.0;
    int partials = 0;
};

// Every partial of reference within 30 dB of its loudest, found again in other: the largest
// level and pitch differences between the two (both spectra normalised the same way, so a
// level is only comparable between renders at one rate and FFT length, or in the ratio of
// the two windows' lengths in seconds, which the caller passes as dbOffset).
Difference compare (const std::vector<Peak>& reference, const std::vector<Peak>& other, double maxHz, double dbOffset)
{
    Difference worst;
    double top = -1.0e9;
    for (const auto& p : reference)
        top = std::max (top, p.db);
    for (const auto& p : reference)
    {
        if (p.db < top - 30.0 || p.hz > maxHz)
            continue;
        const Peak* match = nullptr;
        for (const auto& q : other)
            if (std::abs (q.hz - p.hz) < 2.0 && (match == nullptr || std::abs (q.hz - p.hz) < std::abs (match->hz - p.hz)))
                match = &q;
        if (match == nullptr)
        {
            ADD_FAILURE() << "no partial near " << p.hz << " Hz";
            continue;
        }
        worst.db = std::max (worst.db, std::abs (match->db - p.db - dbOffset));
        worst.cents = std::max (worst.cents, std::abs (1200.0 * std::log2 (match->hz / p.hz)));
        ++worst.partials;
    }
    return worst;
}
} // namespace

// What the player hears from the converted library is the recordings' own sound. A key with
// its own recording, played from the original at the recording's rate, is the recording
// frame for frame: from the converted library at 48 kHz its every partial (up to 18 kHz,
// where the resampler's passband ends) has the same level and pitch, within the loop's
// rounding. Interpolating the original at every sample, as the organ did before, loses level
// in the highest partials; the figures show both. Recordings played away from their own
// pitch (here the organ tuned to 446 Hz) are interpolated either way: their partials keep
// their pitch, and their level up to 5 kHz, where the interpolation's own loss is still
// negligible.
TEST (RateConversion, ConvertedDemoLibrarySoundsAsTheRecordings)
{
    auto& d = demo();
    ASSERT_NE (d.library, nullptr);
    ASSERT_NE (d.at48k, nullptr);
    ASSERT_TRUE (needsRateConversion (*d.library, 48000.0));
    EXPECT_FALSE (needsRateConversion (*d.at48k, 48000.0));
    EXPECT_EQ (d.at48k->playbackRate, 48000.0);

    // Windows of 2^17 samples at both rates: a steady partial shows at the same level.
    const double windowGain = 0.0;
    Difference converted, interpolated, pitched;
    for (int key : { 24, 48, 72, 96 })
        for (int row : { 7, 9, 10, 13 })
        {
            // One drawbar at a time: two footages folded onto nearly the same pitch would beat,
            // and their merged peak would measure their phases rather than the conversion.
            const auto rows = { row };
            SCOPED_TRACE ("key " + std::to_string (key) + ", drawbar row " + std::to_string (row));
            const auto recording = peaksOf (renderKey (*d.library, 44100.0, key, rows), 44100.0, 40.0);
            const auto fromConverted = peaksOf (renderKey (*d.at48k, 48000.0, key, rows), 48000.0, 40.0);
            const auto fromOriginal = peaksOf (renderKey (*d.library, 48000.0, key, rows), 48000.0, 40.0);
            const auto c = compare (recording, fromConverted, 18000.0, windowGain);
            const auto i = compare (recording, fromOriginal, 18000.0, windowGain);
            EXPECT_LT (c.db, 0.1);
            EXPECT_LT (c.cents, 0.5);
            converted = { std::max (converted.db, c.db), std::max (converted.cents, c.cents), converted.partials + c.partials };
            interpolated = { std::max (interpolated.db, i.db), std::max (interpolated.cents, i.cents), interpolated.partials + i.partials };
        }
    for (int key : { 37, 85 })
        for (int row : { 7, 9, 10, 13 })
    {
        SCOPED_TRACE ("key " + std::to_string (key) + ", drawbar row " + std::to_string (row));
        // Tuned away from 440 Hz, every recording plays away from its own pitch.
        const auto before = peaksOf (renderKey (*d.library, 48000.0, key, { row }, 446.0f), 48000.0, 40.0);
        const auto after = peaksOf (renderKey (*d.at48k, 48000.0, key, { row }, 446.0f), 48000.0, 40.0);
        const auto p = compare (before, after, 5000.0, 0.0);
        EXPECT_LT (p.db, 0.1);
        EXPECT_LT (p.cents, 0.5);
        pitched = { std::max (pitched.db, p.db), std::max (pitched.cents, p.cents), pitched.partials + p.partials };
    }
    // Interpolating the recordings at every sample keeps their pitch but loses more level
    // than playing the converted copy frame by frame.
    EXPECT_LT (interpolated.cents, 0.5);
    EXPECT_GT (interpolated.db, converted.db);
    std::cout << "[ figures  ] keys with their own recording, " << converted.partials << " partials against the recording: converted "
              << converted.db << " dB, " << converted.cents << " cents; interpolated as before " << interpolated.db << " dB, "
              << interpolated.cents << " cents. Tuned to 446 Hz, " << pitched.partials << " partials below 5 kHz, converted against "
              << "interpolated: " << pitched.db << " dB, " << pitched.cents << " cents" << std::endl;
}
