// What the MIDI dispatcher keeps from one message to the next: the push-to-toggle latches,
// the fixed controller map, the expression controller and the messages learned for the page.
// The processor owns one; the audio thread dispatches with it, the page bridge takes learned
// messages on the message thread.
#pragma once
#include "midi/DawControl.h"
#include "midi/LearnQueue.h"
#include <atomic>
#include <cstdint>

struct MidiState
{
    // Modulation wheel and breath controller (1, 2): the rotor toggles once per push.
    uint8_t modLatch[3] {};
    // One per controller of the fixed map: a preset recalls on the rising press only.
    uint8_t dawLatch[numControllers] {};
    // Built on the message thread with the processor; the audio thread only reads it.
    ControlMapTable controlMap = buildControlMapTable();
    // The last expression controller (11) as a gain 0..1, for the output stage.
    std::atomic<float> expression { 1.0f };
    LearnQueue learned;
};
