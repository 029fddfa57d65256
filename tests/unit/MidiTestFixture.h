// Shared fixture of the MIDI tests: a prepared processor whose dispatcher reports every
// voice-engine call, plus helpers to send raw messages through a real audio block.
#pragma once
#include "plugin/OrganProcessor.h"
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

// Turns each dispatcher call into a short text, so a test can compare the whole call sequence with
// one vector of strings; the first flag picks the "L" or "U" letter, e.g. noteOn (true, 60)
// records "on L60".
struct RecordingProbe : DispatchProbe
{
    // Holds calls in the order they arrived; nothing here clears it, so it keeps every call made
    // since the probe was built.
    std::vector<std::string> calls;
    void noteOn (bool lower, int key) override { calls.push_back ((lower ? "on L" : "on U") + std::to_string (key)); }
    void noteOff (bool lower, int key) override { calls.push_back ((lower ? "off L" : "off U") + std::to_string (key)); }
    void sustain (bool down) override { calls.push_back (down ? "sustain down" : "sustain up"); }
    // Only the word "bend" goes into calls; the amount is kept apart in bend, which holds just the
    // latest value.
    void pitchBend (float semitones) override { calls.push_back ("bend"); bend = semitones; }
    void allNotesOff (bool fast) override { calls.push_back (fast ? "all off fast" : "all off"); }
    float bend = 0.0f;
};

// Drives a prepared processor with raw MIDI through processBlock and reads back its parameters,
// with the probe watching what the dispatcher does.
struct MidiFixture
{
    static constexpr int blockSize = 512;
    OrganProcessor processor;
    RecordingProbe probe;
    // Allocated once at blockSize samples; block() wraps these channels, so a block's n must be at
    // most blockSize.
    juce::AudioBuffer<float> out { 2, blockSize };
    juce::MidiBuffer midi;

    MidiFixture()
    {
        processor.prepareToPlay (44100.0, blockSize);
        // The processor holds only a raw pointer to the probe, which lives in this same fixture.
        processor.dispatchProbe = &probe;
        // Reserves event storage once, so the addEvent calls in block() can fill the buffer
        // without first growing it.
        midi.ensureSize (4096);
    }

    // Builds a message from listed bytes, e.g. { 0x90, 60, 100 } for a note-on; each int is cast
    // to a byte, so values above 255 wrap.
    static juce::MidiMessage message (std::initializer_list<int> bytes)
    {
        std::vector<uint8_t> raw;
        for (int b : bytes)
            raw.push_back ((uint8_t) b);
        return juce::MidiMessage (raw.data(), (int) raw.size());
    }

    // Runs one audio block of n samples carrying the given host messages at sample 0.
    void block (std::initializer_list<juce::MidiMessage> messages = {}, int n = blockSize)
    {
        // Cleared first so a block carries only the messages of this call, never those of an
        // earlier block.
        midi.clear();
        for (const auto& m : messages)
            midi.addEvent (m, 0);
        // A view of n samples over out's memory, with no allocation; an empty message list still
        // runs a full block.
        juce::AudioBuffer<float> buffer (out.getArrayOfWritePointers(), 2, n);
        processor.processBlock (buffer, midi);
    }

    void config (const juce::String& json)
    {
        processor.applyConfigJson (json);
        // An empty block right after, so whatever the processor picks up at the start of a block
        // has happened before the test goes on.
        block();
    }

    void cc (int controller, int value, int channel = 1)
    {
        // The channel is 1-based, as juce::MidiMessage::controllerEvent takes it.
        block ({ juce::MidiMessage::controllerEvent (channel, controller, value) });
    }

    // Reads the parameter's plain value in its own units; the id must name an existing parameter,
    // since the returned pointer is dereferenced unchecked.
    float plain (const char* id) { return processor.getValueTreeState().getRawParameterValue (id)->load(); }
    // Drawbar row r is the parameter "db" followed by r, e.g. row 3 reads "db3".
    float drawbar (int row) { return plain (("db" + std::to_string (row)).c_str()); }
};
