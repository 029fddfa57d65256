#include "sound/VoiceEngine.h"

// Placeholder until the voice engine lands: keeps the note map empty and renders silence.
VoiceEngine::VoiceEngine()
{
    for (auto& manual : noteMap)
        for (auto& v : manual)
            v = -1;
}

void VoiceEngine::prepare (double rate) { sampleRate = rate; }
void VoiceEngine::setParameters (const EngineParams& snapshot) { params = snapshot; }
void VoiceEngine::setLibrary (const OrganLibrary* lib) { library = lib; }
void VoiceEngine::noteOn (bool, int) {}
void VoiceEngine::noteOff (bool, int) {}
void VoiceEngine::setSustain (bool) {}
void VoiceEngine::setPitchBend (float) {}
void VoiceEngine::allNotesOff (bool) {}
void VoiceEngine::render (float*, float*, int) {}
