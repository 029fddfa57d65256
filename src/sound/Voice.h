// One key of one manual: its partials and where it stands between held, sustained and
// releasing. A fixed pool of these lives inside VoiceEngine (audio thread only).
#pragma once
#include "sound/Partial.h"
#include <cstdint>

constexpr int maxVoices = 72;
constexpr int maxPartials = 28;
constexpr int clickPoolSize = 12;

struct Voice
{
    bool active = false;
    bool releasing = false;
    bool sustained = false; // the note-off came while the pedal was down
    int32_t manual = 0;     // 0 upper, 1 lower
    int32_t key = 0;        // as received, before the octave shift
    int32_t startSequence = 0;
    float releaseStep = 0.0f;
    int32_t partialCount = 0;
    Partial partials[maxPartials];
};
