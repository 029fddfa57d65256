// The organ's fixed controller map for DAW control: one row per controller number,
// naming a drawbar, knob, switch, rotor control or preset. Built once on the message
// thread in the processor's constructor; the audio thread only reads it.
#pragma once
#include "engine/ParameterId.h"
#include <juce_core/juce_core.h>
#include <array>
#include <cstdint>

struct DawControl
{
    // 0 = empty row; 'd' drawbar, 'k' knob, 'b' switch, 'r' rotor speed selector,
    // 'l' rotor run/stop, 'p' preset.
    char kind = 0;
    // The parameter of 'k', 'b', 'r' and 'l'.
    ParameterId parameter = ParameterId::vol;
    float min = 0.0f, max = 0.0f;
    float step = 0.0f;     // 0 = continuous
    int32_t index = -1;    // drawbar row for 'd', preset slot 0..9 for 'p'
};

constexpr int numControllers = 128;
using ControlMapTable = std::array<DawControl, numControllers>;

// [message] Builds the table; the processor calls it once in its constructor.
ControlMapTable buildControlMapTable();

// Controllers that keep their fixed meaning and can never be learned onto a drawbar.
constexpr bool isReservedController (int cc)
{
    return cc == 1 || cc == 2 || cc == 7 || cc == 11 || cc == 64 || cc == 120 || cc == 123;
}

// Controller that recalls (and announces) preset slot 0..9: 84 for P1, 106..114 for P2..P10.
constexpr int presetController (int slot) { return slot == 0 ? 84 : 105 + slot; }

// The 0..127 controller range onto drawbar levels 0..8, nearest level.
constexpr float drawbarLevelFromController (int v)
{
    const double x = v / 127.0 * 8.0;
    return (float) (int) (x + 0.5); // x >= 0: adding a half and truncating rounds halves away from zero
}
