// In-memory libraries and audio measurements for the voice engine tests: sines with a
// whole number of frames per cycle, so a loop of whole cycles is seamless and the pitch
// every key should sound is known exactly.
#pragma once
#include "library/OrganLibrary.h"
#include "sound/VoiceEngine.h"
#include <gtest/gtest.h>
#include <cmath>
#include <memory>
#include <vector>

namespace voicetest
{
constexpr double rate = 48000.0;

// A sine of periodFrames frames per cycle, cycles long, stored as the reader stores
// recordings: 4 guard frames, and for a loop the loop's first frames copied past its end.
inline OrganSample makeSine (int rootNote, int periodFrames, int cycles, bool loop = true, float amplitude = 0.5f)
{
    OrganSample s;
    s.sampleRate = rate;
    s.rootNote = rootNote;
    s.length = periodFrames * cycles;
    s.pcm.assign ((size_t) s.length + 4, 0);
    for (int i = 0; i < s.length; ++i)
        s.pcm[(size_t) i] = (int16_t) std::lround (amplitude * 32767.0
                                                   * std::sin (2.0 * M_PI * (double) i / (double) periodFrames));
    if (loop)
    {
        s.hasLoop = true;
        s.loopStart = 0.0;
        s.loopEnd = (double) s.length;
        for (int i = 0; i < 4; ++i)
            s.pcm[(size_t) s.length + (size_t) i] = s.pcm[(size_t) i];
    }
    return s;
}

// A constant recording: its interpolated value is the level itself, whatever the pitch.
inline OrganSample makeConstant (int length, float level, bool loop = false)
{
    OrganSample s;
    s.sampleRate = rate;
    s.length = length;
    s.pcm.assign ((size_t) length + 4, 0);
    for (int i = 0; i < length + (loop ? 4 : 0); ++i)
        s.pcm[(size_t) i] = (int16_t) std::lround (level * 32767.0);
    if (loop)
    {
        s.hasLoop = true;
        s.loopEnd = (double) length;
    }
    return s;
}

inline EngineParams levels (std::initializer_list<std::pair<int, int>> rows)
{
    EngineParams p;
    for (auto [row, level] : rows)
        p.level[row] = level;
    return p;
}

struct Rendered
{
    std::vector<float> organ, percussion;
};

inline Rendered render (VoiceEngine& e, int frames)
{
    Rendered r { std::vector<float> ((size_t) frames), std::vector<float> ((size_t) frames) };
    for (int done = 0; done < frames; done += 480)
    {
        const int n = std::min (480, frames - done);
        e.render (r.organ.data() + done, r.percussion.data() + done, n);
    }
    return r;
}

inline int ms (double milliseconds) { return (int) std::lround (milliseconds * rate / 1000.0); }

// Largest magnitude in [from, to).
inline float peak (const std::vector<float>& x, int from, int to)
{
    float m = 0.0f;
    for (int i = std::max (0, from); i < std::min ((int) x.size(), to); ++i)
        m = std::max (m, std::abs (x[(size_t) i]));
    return m;
}

// Upward zero crossings, linearly interpolated, in samples.
inline std::vector<double> upCrossings (const std::vector<float>& x, int from = 0, int to = -1)
{
    if (to < 0)
        to = (int) x.size();
    std::vector<double> t;
    for (int i = std::max (1, from); i < to; ++i)
        if (x[(size_t) i - 1] < 0.0f && x[(size_t) i] >= 0.0f)
            t.push_back (i - 1 + (double) (-x[(size_t) i - 1]) / (double) (x[(size_t) i] - x[(size_t) i - 1]));
    return t;
}

// Mean frequency over [from, to) from its zero crossings.
inline double frequency (const std::vector<float>& x, int from, int to)
{
    auto t = upCrossings (x, from, to);
    if (t.size() < 2)
        return 0.0;
    return (double) (t.size() - 1) * rate / (t.back() - t.front());
}

// Frequency of every single cycle, with the time (in samples) at its middle.
inline std::vector<std::pair<double, double>> cycleFrequencies (const std::vector<float>& x, int from, int to)
{
    auto t = upCrossings (x, from, to);
    std::vector<std::pair<double, double>> out;
    for (size_t i = 1; i < t.size(); ++i)
        out.push_back ({ 0.5 * (t[i] + t[i - 1]), rate / (t[i] - t[i - 1]) });
    return out;
}

inline double cents (double f, double reference) { return 1200.0 * std::log2 (f / reference); }
// An engine playing an in-memory library at the tests' rate.
struct EngineFixture : ::testing::Test
{
    OrganLibrary library;
    VoiceEngine engine;

    void startEngine (const EngineParams& p)
    {
        engine.setParameters (p);
        engine.prepare (rate);
        engine.setLibrary (&library);
    }
};
} // namespace voicetest
