// One rotating element of the rotary speaker (horn or drum): three delay lines clocked by
// a rotating triangle LFO, low-passed, with soft-clipped feedback. Owned by RotarySpeaker;
// prepare on the message thread, everything else on the audio thread.
#pragma once
#include "sound/Smoothing.h"
#include "sound/Biquad.h"
#include <vector>

struct RotorConfig
{
    float tau0 = 0.005f;     // base delay, seconds
    float m = 0.075f;        // modulation depth at "deep" 0.7, before the factor 1.5
    float mMax = 0.15f;      // depth ceiling, before the factor 1.5
    float lowpassHz = 9000.0f;
    float flat = 0.0f;       // share of the unit's own input in both outputs
    float side = 0.2f;       // stereo width of the tap difference
};

struct RotorOutput
{
    float a = 0.0f, b = 0.0f;
};

class RotorUnit
{
public:
    // Sizes and zeroes the delay line and clears filters and feedback. Phase, speed,
    // depth and feedback amount survive, so a re-prepare does not jolt the rotor.
    void prepare (double sampleRate, const RotorConfig& config);
    // [audio] One sample in, the unit's stereo pair out.
    RotorOutput process (float x) noexcept;
    // [audio] The same for n samples, to the same bits, in passes over runs of samples (see
    // the .cpp); a and b receive the pair, neither may overlap x.
    void process (const float* x, float* a, float* b, int n) noexcept;

    // Longest run the passes take at once; prepare shortens it below the shortest delay
    // the LFO can reach at low sample rates.
    static constexpr int maxRun = 128;

    const RotorConfig& getConfig() const noexcept { return config; }

    // Driven per block by RotarySpeaker, which keeps horn and drum locked together.
    double phase = 0.0;         // cycles
    float speedCurrent = 0.8f;  // Hz
    float speedTarget = 0.8f;
    // Their targets are set per block; they glide per sample.
    Glide<float> depth, feedback;

private:
    friend struct EffectsChainTestAccess;

    double sampleRate = 44100.0;
    RotorConfig config;
    std::vector<float> line;
    int mask = 0;
    int writeIndex = 0;
    Biquad input1, input2;

    // The three taps' filter pairs side by side, one lane a tap (the fourth lane idles at
    // zero): each operation then serves all three taps, with exactly the arithmetic of a
    // Biquad per tap. All six sections share one design.
    using Lanes = float __attribute__ ((vector_size (16)));
    struct TapSections
    {
        Lanes b0 {}, b1 {}, b2 {}, a1 {}, a2 {}, z1 {}, z2 {};
        Lanes process (Lanes x) noexcept
        {
            const Lanes y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    TapSections tapFirst, tapSecond;
    float feedbackState = 0.0f;
    int runLength = maxRun;
    // The passes' scratch for one run: feedback amount, the three tap delays (samples) and the
    // feedback state each sample leaves.
    float feedbackAt[maxRun] {};
    double delayAt[3][maxRun] {};
    float feedbackStateAt[maxRun] {};
    bool processRun (const float* x, float* a, float* b, int n) noexcept;
    float tanhNormaliser = 1.0f;
    const float* triangle = nullptr;
};
