// Test seam of the MIDI dispatcher: when the processor holds a probe, every voice-engine
// call the dispatcher makes is also reported to it, so routing can be checked without a
// sample library. Called on the audio thread; production code never sets one.
#pragma once

struct DispatchProbe
{
    virtual ~DispatchProbe() = default;
    virtual void noteOn (bool /*lower*/, int /*key*/) {}
    virtual void noteOff (bool /*lower*/, int /*key*/) {}
    virtual void sustain (bool /*down*/) {}
    virtual void pitchBend (float /*semitones*/) {}
    virtual void allNotesOff (bool /*fast*/) {}
};
