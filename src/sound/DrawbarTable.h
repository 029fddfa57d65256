// The 22 drawbar rows shared by parameters, presets, controller maps, the voice
// engine and the page. Constant data; any thread.
#pragma once

struct DrawbarRow
{
    const char* label;
    int manual; // 0 upper, 1 lower, 2 percussion
    int bank;   // drawbar bank 0..8 in footage order, -1 for percussion rows
    int shift;  // semitones added to the key
};

constexpr int numDrawbars = 22;

inline constexpr DrawbarRow drawbarTable[numDrawbars] = {
    { "8'", 1, 2, 0 },       { "4'", 1, 3, 0 },      { "2 2/3'", 1, 4, 0 },   { "2'", 1, 5, 0 },
    { "1 3/5'", 1, 6, 0 },   { "1 1/3'", 1, 7, 0 },  { "1'", 1, 8, 0 },
    { "16'", 0, 0, 0 },      { "8'", 0, 2, 0 },      { "5 1/3'", 0, 1, 0 },   { "4'", 0, 3, 0 },
    { "2 2/3'", 0, 4, 0 },   { "2'", 0, 5, 0 },      { "1 3/5'", 0, 6, 0 },   { "1 1/3'", 0, 7, 0 },
    { "1'", 0, 8, 0 },       { "4/5'", 0, 6, 12 },   { "2/3'", 0, 7, 12 },
    { "Perc 4'", 2, -1, 0 }, { "Perc 2'", 2, -1, 0 }, { "Perc 2 2/3'", 2, -1, 0 }, { "Perc Length", 2, -1, 0 },
};

// Default drawbar levels, one digit per row, in preset-string layout.
inline constexpr const char* defaultDrawbarLevels = "8800000888000000000005";
