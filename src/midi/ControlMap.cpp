/*
 * Fills the fixed controller map. Four lambdas each write one row into a default-built table, so
 * any controller number not named here stays kind none. Drawbar rows are set in loops, knobs get
 * their span and step, switches and rotor controls get their parameter, and presets get their slot
 * through presetController. The controller numbers used here do not overlap, so no row is written
 * twice.
 */
#include "midi/DawControl.h"

ControlMapTable buildControlMapTable()
{
    ControlMapTable t;

    // The row's index holds the drawbar row, which handleDawControl passes to drawbarParameter.
    auto drawbar = [&t] (int cc, int row) { t[(size_t) cc].kind = ControlKind::drawbar; t[(size_t) cc].index = row; };
    auto knob = [&t] (int cc, ParameterId id, float lo, float hi, float step)
    {
        auto& r = t[(size_t) cc];
        r.kind = ControlKind::knob;
        r.parameter = id;
        r.min = lo;
        r.max = hi;
        r.step = step;
    };
    auto control = [&t] (int cc, ControlKind kind, ParameterId id) { t[(size_t) cc].kind = kind; t[(size_t) cc].parameter = id; };
    auto preset = [&t] (int cc, int slot) { t[(size_t) cc].kind = ControlKind::preset; t[(size_t) cc].index = slot; };

    // Upper manual first (16' .. 2/3'), then the lower manual (8' .. 1').
    for (int k = 0; k < 11; ++k)
        drawbar (12 + k, 7 + k);
    // Controllers 23..29 take rows 0..6, while the loop above maps controllers 12..22 onto rows
    // 7..17; for example, controller 12 sets row 7.
    for (int k = 0; k < 7; ++k)
        drawbar (23 + k, k);

    knob (70, ParameterId::drive, 0.0f, 1.0f, 0.01f);
    // Step 0 keeps release continuous because knobValue skips its rounding; value 64 gives 0.01 +
    // 0.59 * 64 / 127, about 0.307.
    knob (72, ParameterId::release, 0.01f, 0.6f, 0.0f);
    knob (74, ParameterId::tone, 0.0f, 1.0f, 0.01f);
    knob (75, ParameterId::deep, 0.0f, 1.0f, 0.01f);
    // Value 64 gives 4 + 4 * 64 / 127, which is 6.016, and this rounds to the 0.1 step 6.0.
    knob (76, ParameterId::vibRate, 4.0f, 8.0f, 0.1f);
    knob (77, ParameterId::vibDepth, 0.0f, 60.0f, 1.0f);
    knob (78, ParameterId::vibDelay, 0.0f, 3.0f, 0.1f);
    control (80, ControlKind::rotorSelector, ParameterId::rotary);
    control (81, ControlKind::rotorRunStop, ParameterId::rotary);
    control (82, ControlKind::toggle, ParameterId::vib);
    control (83, ControlKind::toggle, ParameterId::click);
    knob (85, ParameterId::eqLow, -12.0f, 12.0f, 0.5f);
    knob (86, ParameterId::eqMid, -12.0f, 12.0f, 0.5f);
    knob (87, ParameterId::eqHigh, -12.0f, 12.0f, 0.5f);
    knob (88, ParameterId::clickLevel, 0.0f, 1.0f, 0.0f);
    knob (89, ParameterId::octave, -3.0f, 3.0f, 1.0f);
    // Half steps around 440: value 64 gives 440.10, then 880.2 half steps, which rounds to 440.0.
    knob (90, ParameterId::tune, 427.0f, 453.0f, 0.5f);
    knob (91, ParameterId::rev, 0.0f, 1.0f, 0.01f);
    knob (93, ParameterId::chorus, 0.0f, 1.0f, 0.01f);

    // Percussion 4', 2', 2 2/3' and length.
    for (int k = 0; k < 4; ++k)
        drawbar (102 + k, 18 + k);

    // The same numbers the engine sends when the page recalls a preset, so a recording of
    // the output recalls the same presets when it is played back in.
    for (int slot = 0; slot < 10; ++slot)
        preset (presetController (slot), slot);

    return t;
}
