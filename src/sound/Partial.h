// One sample player of a voice (drawbar, percussion or looped click) or of the one-shot
// click pool: a plain record plus the 4-point interpolation that reads its recording.
// Lives inside VoiceEngine; touched on the audio thread only.
#pragma once
#include "library/OrganSample.h"
#include <cstdint>

struct Partial
{
    const OrganSample* sample = nullptr; // not owned: points into the library's records
    // What the block loops read of the record, copied here when the partial takes it (play):
    // with a whole keyboard held, chasing every partial's record and its frames' header
    // through memory missed the cache once or twice per partial and block.
    const int16_t* frames = nullptr;     // the record's frames, guards included
    int64_t frameCount = 0;
    double loopStart = 0.0, loopEnd = 0.0;
    int32_t length = 0;
    double position = 0.0;               // frames
    double increment = 1.0;              // frames per output sample at pitch ratio 1
    float envelope = 0.0f;
    float gain = 1.0f;
    float decayFactor = 1.0f;            // per-sample multiplier after the attack; 1 = none
    int32_t drawbarRow = -1;             // row whose current gain multiplies it; -1 = none
    bool looping = false;
    bool vibrato = false;
    bool finished = true;
    bool decaying = false;

    // Plays record s (never null) from now on.
    void play (const OrganSample* s)
    {
        sample = s;
        frames = s->pcm.data();
        frameCount = (int64_t) s->pcm.size();
        loopStart = s->loopStart;
        loopEnd = s->loopEnd;
        length = s->length;
    }
};

constexpr float pcmScale = 1.0f / 32767.0f;

// Third-order Hermite in its x-form. Shared by the plain and the block render paths so
// both produce the same numbers from the same four frames; the block path also runs it on
// whole registers of samples (T a vector type), with the same operations in the same order.
// One body, defined once per instruction set: clang refuses to pass a vector register to a
// function built without that set, even one that is always inlined.
#define ORGAN_DEFINE_HERMITE(name, attributes)                                  \
    template <typename T>                                                       \
    attributes inline T name (T ym1, T y0, T y1, T y2, T f)                     \
    {                                                                           \
        const T c1 = 0.5f * (y1 - ym1);                                         \
        const T v = y0 - y1;                                                    \
        const T w = c1 + v;                                                     \
        const T a = w + v + 0.5f * (y2 - y0);                                   \
        const T b = w + a;                                                      \
        return ((a * f - b) * f + c1) * f + y0;                                 \
    }

ORGAN_DEFINE_HERMITE (hermite, __attribute__ ((always_inline)))
ORGAN_DEFINE_HERMITE (hermiteAvx2, __attribute__ ((target ("arch=x86-64-v3"), always_inline)))
ORGAN_DEFINE_HERMITE (hermiteAvx512, __attribute__ ((target ("arch=x86-64-v4"), always_inline)))

// Reads the recording at a fractional frame. Indices are clamped to the stored frames,
// so the guard frames are read near the end and across the loop seam.
inline float interpolate (const OrganSample& s, double position)
{
    const int64_t m = (int64_t) s.pcm.size();
    if (m == 0)
        return 0.0f;
    const int64_t n = (int64_t) position;
    const float f = (float) (position - (double) n);
    auto frame = [&] (int64_t i)
    {
        i = i < 0 ? 0 : (i >= m ? m - 1 : i);
        return (float) s.pcm[(size_t) i] * pcmScale;
    };
    return hermite (frame (n - 1), frame (n), frame (n + 1), frame (n + 2), f);
}
