// The rotary speaker's three speeds, numbered as the "rotary" parameter's choices (Slow,
// Stop, Fast), which hosts and saved states store as 0, 1 and 2. Any thread.
#pragma once
#include <cstdint>

enum class RotorSpeed : int32_t { slow = 0, stop = 1, fast = 2 };

// The speed a stored choice number means; anything but Stop or Fast is Slow.
constexpr RotorSpeed rotorSpeedFromChoice (long choice)
{
    return choice == 2 ? RotorSpeed::fast : choice == 1 ? RotorSpeed::stop : RotorSpeed::slow;
}

// The choice number the "rotary" parameter stores for speed.
constexpr float choiceOf (RotorSpeed speed) { return (float) (int32_t) speed; }
