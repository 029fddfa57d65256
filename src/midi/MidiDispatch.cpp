#include "engine/OrganProcessor.h"

// Placeholder until MIDI dispatch lands: notes only, split at the configured key.
void OrganProcessor::handleMidiMessage (const juce::MidiMessage& message, bool, const UiConfig& cfg)
{
    midiActivity.fetch_add (1);
    if (message.isNoteOn())
        engine.noteOn (message.getNoteNumber() < cfg.split, message.getNoteNumber());
    else if (message.isNoteOff())
        engine.noteOff (message.getNoteNumber() < cfg.split, message.getNoteNumber());
}

bool OrganProcessor::handleDawControl (int, int) { return false; }

void OrganProcessor::addPresetAnnouncement (juce::MidiBuffer&, int, int, const UiConfig&) {}
