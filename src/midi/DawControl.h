// The organ's fixed controller map for DAW control: one row per controller number,
// naming a drawbar, knob, switch, rotor control or preset. Built once on the message
// thread in the processor's constructor; the audio thread only reads it.
#pragma once
#include "engine/ParameterId.h"
#include <juce_core/juce_core.h>
#include <array>
#include <cstdint>

// What a controller does in the fixed map.
enum class ControlKind : uint8_t
{
    none,          // not in the map
    drawbar,       // 0..127 onto drawbar levels 0..8
    knob,          // 0..127 across the parameter's span, stepped
    toggle,        // on from 64
    rotorSelector, // Slow, Stop, Fast by thirds of the range
    rotorRunStop,  // held: running; released: Stop
    preset,        // recalls a preset slot on a rising press
};

struct DawControl
{
    ControlKind kind = ControlKind::none;
    // The parameter of a knob, toggle or rotor control.
    ParameterId parameter = ParameterId::vol;
    float min = 0.0f, max = 0.0f;
    float step = 0.0f;     // 0 = continuous
    int32_t index = -1;    // drawbar row of a drawbar, slot 0..9 of a preset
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
