// One row of the fixed controller control map (indexed by controller number).
// Built once in the processor's constructor; read-only on the audio thread.
#pragma once
#include <array>
#include <cstdint>

struct DawControl
{
    char kind = 0;         // 0 = empty row
    int32_t target = -1;   // parameter index or code the row drives
    float a = 0.0f, b = 0.0f;
};

using ControlMapTable = std::array<DawControl, 128>;

// [message] Builds the table; the processor calls it once in its constructor.
ControlMapTable buildControlMapTable();
