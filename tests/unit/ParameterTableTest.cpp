/*
 * Checks the processor's parameters against a hand-kept table, one row per parameter. The first
 * test walks the rows and, at each row's index, compares the ID, name, label, parameter class,
 * range ends and default, both as the parameter reports it and as the value tree state holds it.
 * The second test checks the three choice strings of the parameter at index 39.
 */
#include "plugin/OrganProcessor.h"
#include <gtest/gtest.h>

namespace
{
struct ParameterRow
{
    // Position in getAllParameters(), so a row is checked against its own slot wherever it sits in
    // the table.
    int index;
    const char* id;
    const char* name;
    const char* type; // "int", "float", "bool", "choice"
    // Range ends and default in plain units, such as 427, 453 and 440 for the tuning row, not
    // normalised 0..1 values.
    float lo, hi, def;
};

// Typed in from the documented parameter list.
const ParameterRow expectedParameters[] = {
    { 0, "db0", "Lower 8'", "int", 0, 8, 8 },           { 1, "db1", "Lower 4'", "int", 0, 8, 8 },
    { 2, "db2", "Lower 2 2/3'", "int", 0, 8, 0 },       { 3, "db3", "Lower 2'", "int", 0, 8, 0 },
    { 4, "db4", "Lower 1 3/5'", "int", 0, 8, 0 },       { 5, "db5", "Lower 1 1/3'", "int", 0, 8, 0 },
    { 6, "db6", "Lower 1'", "int", 0, 8, 0 },           { 7, "db7", "Upper 16'", "int", 0, 8, 8 },
    { 8, "db8", "Upper 8'", "int", 0, 8, 8 },           { 9, "db9", "Upper 5 1/3'", "int", 0, 8, 8 },
    { 10, "db10", "Upper 4'", "int", 0, 8, 0 },         { 11, "db11", "Upper 2 2/3'", "int", 0, 8, 0 },
    { 12, "db12", "Upper 2'", "int", 0, 8, 0 },         { 13, "db13", "Upper 1 3/5'", "int", 0, 8, 0 },
    { 14, "db14", "Upper 1 1/3'", "int", 0, 8, 0 },     { 15, "db15", "Upper 1'", "int", 0, 8, 0 },
    { 16, "db16", "Upper 4/5'", "int", 0, 8, 0 },       { 17, "db17", "Upper 2/3'", "int", 0, 8, 0 },
    { 18, "db18", "Perc 4'", "int", 0, 8, 0 },          { 19, "db19", "Perc 2'", "int", 0, 8, 0 },
    { 20, "db20", "Perc 2 2/3'", "int", 0, 8, 0 },      { 21, "db21", "Perc Length", "int", 0, 8, 5 },
    { 22, "vol", "Master Vol", "float", 0, 1, 0.8f },   { 23, "rev", "Reverb", "float", 0, 1, 0.2f },
    { 24, "chorus", "Chorus", "float", 0, 1, 0 },       { 25, "drive", "Tube Drive", "float", 0, 1, 0 },
    { 26, "tone", "Tone", "float", 0, 1, 0.75f },       { 27, "deep", "Leslie Deep", "float", 0, 1, 0.7f },
    { 28, "vibDelay", "Vibrato Delay", "float", 0, 3, 0.8f },
    { 29, "vibRate", "Vibrato Rate", "float", 4, 8, 6 },
    { 30, "vibDepth", "Vibrato Depth", "float", 0, 60, 25 },
    { 31, "eqLow", "EQ Low", "float", -12, 12, 0 },     { 32, "eqMid", "EQ Mid", "float", -12, 12, 0 },
    { 33, "eqHigh", "EQ High", "float", -12, 12, 0 },   { 34, "tune", "Tuning A3", "float", 427, 453, 440 },
    { 35, "clickLevel", "Key Click Level", "float", 0, 1, 0.45f },
    { 36, "release", "Release", "float", 0.01f, 0.6f, 0.04f },
    { 37, "vib", "Vibrato", "bool", 0, 1, 0 },          { 38, "click", "Key Click", "bool", 0, 1, 1 },
    { 39, "rotary", "Roruradir", "choice", 0, 2, 0 },   { 40, "octave", "Octave", "int", -3, 3, 0 },
    { 41, "lesSlow", "Leslie Slow Speed (rpm)", "float", 12, 120, 36 },
    { 42, "lesFast", "Leslie Fast Speed (rpm)", "float", 180, 540, 360 },
};
} // namespace

TEST (ParameterTable, MatchesTheDocumentedListInOrder)
{
    OrganProcessor processor;
    const auto& params = processor.getAllParameters();
    // Both counts must match before any indexing, and ASSERT stops the test so the loop never
    // reads past the end of the list.
    ASSERT_EQ (params.size(), std::size (expectedParameters));
    ASSERT_EQ (processor.getParameters().size(), (int) std::size (expectedParameters));

    for (const auto& row : expectedParameters)
    {
        SCOPED_TRACE (row.id);
        auto* p = params[(size_t) row.index];
        EXPECT_EQ (p->getParameterID(), juce::String (row.id));
        // 100 is the maximum length passed to getName, which is longer than any expected name, so
        // no name is shortened.
        EXPECT_EQ (p->getName (100), juce::String (row.name));
        EXPECT_EQ (p->getLabel(), juce::String());
        const juce::String type (row.type);
        // Every type that is not "int", "float" or "bool" falls through to the choice check.
        if (type == "int")
            EXPECT_NE (dynamic_cast<juce::AudioParameterInt*> (p), nullptr);
        else if (type == "float")
            EXPECT_NE (dynamic_cast<juce::AudioParameterFloat*> (p), nullptr);
        else if (type == "bool")
            EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (p), nullptr);
        else
            EXPECT_NE (dynamic_cast<juce::AudioParameterChoice*> (p), nullptr);
        const auto& range = p->getNormalisableRange();
        EXPECT_FLOAT_EQ (range.start, row.lo);
        EXPECT_FLOAT_EQ (range.end, row.hi);
        // The default is stored normalised and mapped back here, for example tune with (440 - 427)
        // / 26 = 0.5 converts back to 440.
        EXPECT_NEAR (p->convertFrom0to1 (p->getDefaultValue()), row.def, 1e-5f);
        // The raw value in the state is in plain units, so it must also equal the row's default on
        // a fresh processor.
        EXPECT_NEAR (processor.getValueTreeState().getRawParameterValue (row.id)->load(), row.def, 1e-5f);
    }
}

TEST (ParameterTable, RotaryChoicesAreSlowStopFast)
{
    OrganProcessor processor;
    // dynamic_cast gives null if slot 39 is not a choice parameter, and the ASSERT then stops the
    // test before any dereference.
    auto* rotary = dynamic_cast<juce::AudioParameterChoice*> (processor.getAllParameters()[39]);
    ASSERT_NE (rotary, nullptr);
    // Order matters: index 0 is Slow, 1 is Stop and 2 is Fast, which fits the row's range of 0 to
    // 2.
    EXPECT_EQ (rotary->choices, (juce::StringArray { "Slow", "Stop", "Fast" }));
}
