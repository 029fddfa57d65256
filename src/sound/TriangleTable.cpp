#include "sound/TriangleTable.h"
#include <array>
#include <cmath>

namespace
{
std::array<float, triangleTableSize + 1> buildTable()
{
    // Five odd harmonics of a triangle: soft corners keep the modulated delay lines
    // from clicking at the turning points.
    constexpr double pi = 3.14159265358979323846;
    std::array<float, triangleTableSize + 1> t {};
    for (int i = 0; i <= triangleTableSize; ++i)
    {
        double sum = 0.0;
        for (int n = 1; n <= 9; n += 2)
        {
            const double sign = ((n - 1) / 2) % 2 == 0 ? 1.0 : -1.0;
            sum += sign * std::sin (n * 2.0 * pi * i / triangleTableSize) / (n * n);
        }
        t[(size_t) i] = (float) (8.0 / (pi * pi) * sum);
    }
    return t;
}
} // namespace

const float* triangleTable() noexcept
{
    static const auto table = buildTable();
    return table.data();
}
