// The band-limited triangle LFO shared by the chorus and the rotary units: one table of
// 4097 floats built once on first use (thread-safe), read-only afterwards.
#pragma once
#include <cmath>

constexpr int triangleTableSize = 4096; // plus one guard entry for interpolation

// [any] The table; the first call builds it, so prepare() calls it before audio runs.
const float* triangleTable() noexcept;

// [audio] Triangle value at phase (cycles), linearly interpolated; peak about +-0.96.
inline float readTriangle (const float* table, double phase) noexcept
{
    const double x = (phase - std::floor (phase)) * triangleTableSize;
    const int i = (int) x;
    return table[i] + (table[i + 1] - table[i]) * (float) (x - i);
}
