// The fixed control map: curves of drawbar and knob rows, the rotor selector and run/stop
// rows, switch rows, preset rows on rising edges, and its place after learned controllers.
#include "MidiTestFixture.h"

namespace
{
// One row of the curve table: a controller number and the value sent on it, the parameter read
// back through plain(), and the value it must hold afterwards.
struct CurveCase
{
    int controller, value;
    const char* id;
    float expected; // typed in from the documented curves
};

const CurveCase curveCases[] = {
    { 12, 127, "db7", 8 }, { 12, 64, "db7", 4 }, { 12, 8, "db7", 1 }, { 12, 7, "db7", 0 },
    { 22, 127, "db17", 8 }, { 23, 64, "db0", 4 }, { 29, 127, "db6", 8 },
    { 102, 127, "db18", 8 }, { 105, 0, "db21", 0 },
    { 90, 0, "tune", 427 }, { 90, 64, "tune", 440 }, { 90, 127, "tune", 453 },
    { 72, 127, "release", 0.6f }, { 72, 0, "release", 0.01f },
    { 72, 64, "release", 0.30732283f }, // 0.01 + 0.59 * 64/127, no stepping
    { 88, 1, "clickLevel", 0.007874016f }, // 1/127, no stepping
    { 70, 64, "drive", 0.5f },          // 0.5039 stepped to 0.50
    { 76, 64, "vibRate", 6.0f },        // 6.0157 stepped to 6.0
    { 77, 100, "vibDepth", 47 },        // 47.24 stepped to 47
    { 78, 127, "vibDelay", 3 },
    { 85, 0, "eqLow", -12 }, { 86, 64, "eqMid", 0 }, { 87, 127, "eqHigh", 12 },
    { 89, 0, "octave", -3 }, { 89, 64, "octave", 0 }, { 89, 127, "octave", 3 },
    { 91, 127, "rev", 1 }, { 93, 32, "chorus", 0.25f }, { 74, 0, "tone", 0 }, { 75, 127, "deep", 1 },
    { 80, 42, "rotary", 0 }, { 80, 43, "rotary", 1 }, { 80, 84, "rotary", 1 }, { 80, 85, "rotary", 2 },
    { 82, 64, "vib", 1 }, { 83, 63, "click", 0 },
};
} // namespace

TEST (ControlMap, CurvesOfDrawbarKnobSwitchAndSelectorRows)
{
    for (const auto& c : curveCases)
    {
        SCOPED_TRACE (std::to_string (c.controller) + "=" + std::to_string (c.value));
        // A fresh fixture for each row, so no row starts from a value an earlier row left behind.
        MidiFixture f;
        f.cc (c.controller, c.value);
        // The tolerance covers rows that are not stepped, such as release at 0.30732283.
        EXPECT_NEAR (f.plain (c.id), c.expected, 1e-5f);
    }
}

TEST (ControlMap, SwitchRowFollowsTheControllerBothWays)
{
    MidiFixture f;
    f.cc (82, 64);
    EXPECT_FLOAT_EQ (f.plain ("vib"), 1.0f);
    f.cc (82, 63);
    EXPECT_FLOAT_EQ (f.plain ("vib"), 0.0f);
}

TEST (ControlMap, RunStopRowStopsBelow64AndRestartsOnlyAStoppedRotorAtSlow)
{
    MidiFixture f;
    f.cc (81, 10);
    EXPECT_FLOAT_EQ (f.plain ("rotary"), 1.0f); // Slow -> Stop
    f.cc (81, 64);
    EXPECT_FLOAT_EQ (f.plain ("rotary"), 0.0f); // Stop -> Slow
    f.cc (80, 127);
    f.cc (81, 100);
    EXPECT_FLOAT_EQ (f.plain ("rotary"), 2.0f); // Fast is left alone
    // A value below 64 stops the rotor from Fast too, not only from Slow.
    f.cc (81, 0);
    EXPECT_FLOAT_EQ (f.plain ("rotary"), 1.0f);
}

TEST (ControlMap, PresetRowsRecallOnRisingEdgesOnly)
{
    MidiFixture f;
    // Sets drawbar 0 to 3, so a recall shows up as drawbar 0 going back to 8.
    auto spoilDb0 = [&] { f.processor.setParameterFromMidi (ParameterId::db0, 3.0f); };

    // Starting at 0 makes the next 127 a rise across the threshold.
    f.cc (84, 0);
    spoilDb0();
    f.cc (84, 127);
    EXPECT_FLOAT_EQ (f.drawbar (0), 8.0f) << "0 -> 127 recalls P1";
    EXPECT_FLOAT_EQ (f.drawbar (18), 8.0f);
    EXPECT_FLOAT_EQ (f.drawbar (9), 0.0f);

    spoilDb0();
    f.cc (84, 127);
    f.cc (84, 100);
    EXPECT_FLOAT_EQ (f.drawbar (0), 3.0f) << "held or falling but still on: no second recall";

    f.cc (84, 63);
    // 63 then 64: the edge sits exactly at 64.
    f.cc (84, 64);
    EXPECT_FLOAT_EQ (f.drawbar (0), 8.0f) << "below 64 and back up recalls again";

    // P10 sits on controller 114.
    f.cc (114, 127);
    EXPECT_FLOAT_EQ (f.drawbar (2), 8.0f);
    EXPECT_FLOAT_EQ (f.drawbar (16), 8.0f);
}

TEST (ControlMap, LearnedControllersWinAndTheSwitchTurnsTheMapOff)
{
    MidiFixture f;
    f.config (R"({"ccMap":{"12":3,"40":5}})");
    f.cc (12, 127);
    EXPECT_FLOAT_EQ (f.drawbar (3), 8.0f);
    // Controller 12 now drives drawbar 3 instead of db7, so drawbar 7 keeps its default of 8.
    EXPECT_FLOAT_EQ (f.drawbar (7), 8.0f); // untouched default, not 8 by the map's own row
    f.cc (12, 0);
    EXPECT_FLOAT_EQ (f.drawbar (3), 0.0f);
    EXPECT_FLOAT_EQ (f.drawbar (7), 8.0f);
    f.cc (40, 64);
    EXPECT_FLOAT_EQ (f.drawbar (5), 4.0f);

    // With dawCC false the fixed map is off. None of controllers 12, 90, 84 and 114 may change
    // anything.
    f.config (R"({"dawCC":false,"ccMap":{}})");
    f.cc (12, 0);
    f.cc (90, 0);
    f.cc (84, 127);
    f.cc (114, 127);
    EXPECT_FLOAT_EQ (f.drawbar (7), 8.0f);
    EXPECT_FLOAT_EQ (f.plain ("tune"), 440.0f);
    // Recalling P1 would set drawbar 9 to 0, as the preset test shows.
    EXPECT_FLOAT_EQ (f.drawbar (9), 8.0f); // no preset recalled
    // The fixed controllers keep working.
    f.cc (7, 0);
    EXPECT_FLOAT_EQ (f.plain ("vol"), 0.0f);
    f.cc (1, 127);
    EXPECT_FLOAT_EQ (f.plain ("rotary"), 2.0f);
}

TEST (ControlMap, TableHasTheDocumentedRowsAndNothingElse)
{
    const auto table = buildControlMapTable();
    int rows = 0;
    for (int cc = 0; cc < 128; ++cc)
        if (table[(size_t) cc].kind != ControlKind::none)
            ++rows;
    // Exactly 51 of the 128 controllers carry a row.
    EXPECT_EQ (rows, 51);
    for (int cc : { 0, 1, 2, 7, 11, 64, 71, 73, 79, 92, 94, 101, 115, 120, 123, 127 })
        EXPECT_EQ (table[(size_t) cc].kind, ControlKind::none) << cc;

    OrganProcessor processor;
    // handleDawControl returns false for controllers outside 0..127 and for those without a row,
    // and true when a row takes the value.
    EXPECT_FALSE (processor.handleDawControl (-1, 127));
    EXPECT_FALSE (processor.handleDawControl (128, 127));
    EXPECT_FALSE (processor.handleDawControl (71, 127));
    EXPECT_TRUE (processor.handleDawControl (12, 127));
}
