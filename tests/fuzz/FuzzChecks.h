// Invariants the MIDI, configuration and saved-state fuzz targets check after every
// input: no input may leave a parameter or a configuration field out of its range.
#pragma once
#include "plugin/OrganProcessor.h"
#include "midi/DawControl.h"
#include <cmath>
#include <cstdlib>

inline void fuzzRequire (bool condition)
{
    if (! condition)
        std::abort();
}

inline void checkParameters (OrganProcessor& p)
{
    for (auto* param : p.getAllParameters())
    {
        const float v = p.getValueTreeState().getRawParameterValue (param->getParameterID())->load();
        const auto& range = param->getNormalisableRange();
        fuzzRequire (std::isfinite (v) && v >= range.start && v <= range.end);
    }
}

inline void checkConfig (const UiConfig& c)
{
    fuzzRequire (c.mode == 0 || c.mode == 1);
    fuzzRequire (c.split >= 24 && c.split <= 96);
    fuzzRequire (c.upperCh >= 0 && c.upperCh <= 16);
    fuzzRequire (c.lowerCh >= 1 && c.lowerCh <= 16);
    fuzzRequire (c.chOn <= 0xFFFFu);
    for (const auto& s : c.presets)
        fuzzRequire (s.length() >= 22);
    for (int cc = 0; cc < 128; ++cc)
    {
        const int m = c.ccMap[(size_t) cc];
        fuzzRequire (m == -1 || (m >= 0 && m <= 21 && ! isReservedController (cc)));
    }
    for (const auto& m : c.sysMap)
        fuzzRequire (m.i >= 0 && m.i <= 21 && m.idx > 0 && m.idx < (int) m.pat.size());
}
