// Voices of both manuals playing the library's drawbar banks, percussion and key click.
// Owned by OrganProcessor; every operation runs on the audio thread, except prepare
// (message thread, never during a block).
#pragma once
#include "sound/EngineParams.h"
#include <cstdint>

struct OrganLibrary;

class VoiceEngine
{
public:
    VoiceEngine();

    void prepare (double sampleRate);
    void setParameters (const EngineParams& snapshot);
    void setLibrary (const OrganLibrary* library);
    void noteOn (bool lower, int key);
    void noteOff (bool lower, int key);
    void setSustain (bool down);
    void setPitchBend (float semitones);
    void allNotesOff (bool fast);
    // Adds count samples into both buffers; never clears them.
    void render (float* organ, float* percussion, int count);

    // Index of the voice sounding key k on manual m (0 upper, 1 lower), -1 for none.
    int32_t noteMap[2][128];

    const EngineParams& parameters() const { return params; }

private:
    EngineParams params;
    const OrganLibrary* library = nullptr;
    double sampleRate = 44100.0;
};
