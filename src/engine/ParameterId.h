// The organ's 43 parameters by name, in their fixed order. The order is the order hosts see
// and saved sessions store, and the ids are what the page and saved states use: never
// reorder, insert or rename. Constant data and pure functions; any thread.
#pragma once
#include <juce_core/juce_core.h>
#include <array>
#include <cstdint>
#include <optional>

enum class ParameterId : int32_t
{
    db0, db1, db2, db3, db4, db5, db6, db7, db8, db9, db10,
    db11, db12, db13, db14, db15, db16, db17, db18, db19, db20, db21,
    vol, rev, chorus, drive, tone, deep, vibDelay, vibRate, vibDepth,
    eqLow, eqMid, eqHigh, tune, clickLevel, release, vib, click, rotary, octave,
    lesSlow, lesFast,
};

constexpr int numParameters = 43;
static_assert ((int) ParameterId::lesFast + 1 == numParameters);

// The id text of each parameter, in enum order.
inline constexpr std::array<const char*, numParameters> parameterIdTexts {
    "db0", "db1", "db2", "db3", "db4", "db5", "db6", "db7", "db8", "db9", "db10",
    "db11", "db12", "db13", "db14", "db15", "db16", "db17", "db18", "db19", "db20", "db21",
    "vol", "rev", "chorus", "drive", "tone", "deep", "vibDelay", "vibRate", "vibDepth",
    "eqLow", "eqMid", "eqHigh", "tune", "clickLevel", "release", "vib", "click", "rotary", "octave",
    "lesSlow", "lesFast",
};

constexpr int indexOf (ParameterId id) { return (int) id; }
constexpr const char* idText (ParameterId id) { return parameterIdTexts[(size_t) id]; }

// The parameter of drawbar row 0..21 (the rows come first, in row order).
constexpr ParameterId drawbarParameter (int row) { return (ParameterId) row; }

// [any] The parameter with this id text, or nothing. A short linear search over constant
// text: for the message thread and tools; the audio thread knows its parameters by enum.
inline std::optional<ParameterId> findParameter (const juce::String& text)
{
    for (int i = 0; i < numParameters; ++i)
        if (text == parameterIdTexts[(size_t) i])
            return (ParameterId) i;
    return std::nullopt;
}
