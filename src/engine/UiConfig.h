// The parsed page configuration: play mode, split, channels, channel filter, control
// map switch, presets and learned maps. Built on the message thread, handed to the audio
// thread as a deep copy; never changed once published.
#pragma once
#include <juce_core/juce_core.h>
#include <array>
#include <cstdint>
#include <vector>

struct SysExMapping
{
    int32_t i = 0;            // drawbar row 0..21
    int32_t idx = 0;          // position of the value byte; 1 .. pat.size()-1
    std::vector<uint8_t> pat; // whole message from 0xF0 to 0xF7
    bool big = false;         // value byte 0..127 (true) or 0..8 (false)
};

struct UiConfig
{
    int32_t mode = 0;         // 0 split, 1 channels
    int32_t split = 60;
    int32_t upperCh = 0;      // 0 = any channel
    int32_t lowerCh = 2;
    uint32_t chOn = 0xFFFF;   // bit c = channel c + 1 enabled
    bool dawCC = true;
    std::array<juce::String, 10> presets;
    std::array<int32_t, 128> ccMap = makeEmptyCcMap();
    std::vector<SysExMapping> sysMap;

    static std::array<int32_t, 128> makeEmptyCcMap()
    {
        std::array<int32_t, 128> m {};
        m.fill (-1);
        return m;
    }
};
