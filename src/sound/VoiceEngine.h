// Voices of both manuals playing the library's drawbar banks, percussion and key click,
// with the delayed upper-manual vibrato. Owned by OrganProcessor; every operation runs
// on the audio thread, except prepare (message thread, never during a block). Fixed
// pools throughout: nothing here allocates or locks.
#pragma once
#include "sound/EngineParams.h"
#include "sound/Smoothing.h"
#include "sound/Voice.h"
#include <juce_core/juce_core.h>
#include <cstdint>

struct OrganLibrary;

class VoiceEngine
{
public:
    VoiceEngine();

    void prepare (double sampleRate);                  // [message]
    void setParameters (const EngineParams& snapshot); // [audio]
    // [audio] block start. Keys held or sustained that were pressed while there was no
    // library start sounding from a newly given library, as if pressed now. A library of
    // the same build as the one before (the same recordings, converted further) takes
    // over every sounding voice and click, so the one before is no longer played from.
    void setLibrary (const OrganLibrary* library);
    void noteOn (bool lower, int key);                 // [audio]
    void noteOff (bool lower, int key);                // [audio]
    void setSustain (bool down);                       // [audio]
    void setPitchBend (float semitones);               // [audio]
    void allNotesOff (bool fast);                      // [audio]
    // [audio] Adds count samples into both buffers; never clears them.
    void render (float* organ, float* percussion, int count);
    // [audio] The plain per-sample loop that defines the sound. render must match it;
    // tests and the benchmark compare the two.
    void renderReference (float* organ, float* percussion, int count);

    // Index of the voice sounding key k on manual m (0 upper, 1 lower), -1 for none.
    int32_t noteMap[2][128];

    const EngineParams& parameters() const { return params; }
    const Voice& voice (int index) const { return voices[index]; }
    const Partial& clickEntry (int index) const { return clickPool[index]; }
    int activeVoiceCount() const;
    // Tests fix the click's random draws with this; the organ itself seeds randomly.
    void setRandomSeed (int64_t seed) { random.setSeed (seed); }

    // Samples per inner render stretch: long enough that the per-partial set-up of a
    // stretch is small next to its samples (64 cost about 10 % more at full polyphony).
    static constexpr int blockLength = 256;

    // Instruction sets the inner mixing loops are built for. The widest one this CPU runs
    // is chosen at construction; tests pick each in turn to hold them all to the plain loop.
    enum class MixInstructions { baseline, avx2, avx512 };
    static MixInstructions widestMixInstructions();
    // The set a new engine starts with: the widest, or a narrower one named by the
    // environment variable ORGAN_MIX_INSTRUCTIONS ("sse2", "avx2" or "avx512"), read once
    // per process, so a benchmark can hold a whole plug-in to one set.
    static MixInstructions defaultMixInstructions();
    // Sets at most what this CPU runs; returns the set now in use.
    MixInstructions useMixInstructions (MixInstructions wanted);

    struct MixKernels;

private:
    void setGlideTimeConstants(); // from sampleRate
    struct Rates
    {
        double base, modulated;
        float tuneRatio;
    };

    Rates advanceModulators (bool gainsSettled);
    void strike (int manual, int key);
    void startVoice (int slot, int manual, int key);
    void startKeysPressedWithoutLibrary();
    void moveVoicesOnto (const OrganLibrary& previous);
    void addDrawbarPartials (Voice& v, int manual, int pitchKey);
    void addPercussionPartials (Voice& v, int pitchKey);
    void addClick (Voice& v, int manual);
    void releaseVoice (Voice& v, float seconds);
    void freeVoiceIfDone (int slot);
    float stepPartial (Partial& p, const Voice& v, double rate, float drawbarGain);
    void skipPartialSample (Partial& p, const Voice& v, double rate);
    float stepClickEntry (Partial& p, float tuneRatio);
    void renderStretch (float* organ, float* percussion, int count);
    void renderPartialBlock (Partial& p, const Voice& v, int count, float* out);

    EngineParams params;
    const OrganLibrary* library = nullptr;
    double sampleRate = 44100.0;
    float attackStep = 1.0f / (44100.0f * 0.004f);

    Voice voices[maxVoices];
    Partial clickPool[clickPoolSize];
    bool sustainDown = false;
    // What the player does with each key of each manual, whether or not it sounds: a key
    // pressed before the samples arrive must still play once they do.
    enum KeyState : uint8_t { keyUp, keyHeld, keySustained };
    uint8_t keyState[2][128] {};
    bool pressedWithoutLibrary[2][128] {};
    int32_t startCounter = 0;
    juce::Random random;

    float gainCurrent[22] {};
    float gainTarget[22] {};
    float gainCoef = 0.0f; // the drawbar gains' glide, stepped row by row in the render
    Glide<float> bend;     // semitones
    double vibPhase = 0.0;
    float vibTimer = 1.0e9f;
    Glide<float> vibDepth; // cents
    Glide<float> tuneRatio { 1.0f, 1.0f };

    // Scratch of one render stretch: per-sample gains (row 22 is a constant 1 for
    // partials without a drawbar), rates and their running sums, and the bus sums.
    float gainBlock[23][blockLength] {};
    double baseRate[blockLength] {}, modRate[blockLength] {};
    double baseSum[blockLength + 1] {}, modSum[blockLength + 1] {};
    bool baseRateIsOne = false, modRateIsOne = false; // over the stretch being rendered
    // Rows whose gain is 0 over the whole stretch being rendered (row 22 never is).
    bool rowIsSilent[23] {};
    const MixKernels* mix = nullptr; // the loops of the instruction set in use
    float tuneBlock[blockLength] {};
    float organSum[blockLength] {}, percussionSum[blockLength] {};
    float envBlock[blockLength] {};
};
