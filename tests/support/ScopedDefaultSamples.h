// Sets (or, with nullopt, removes) ORGAN_DEFAULT_SAMPLES, the default sample folder's
// override, for one scope and puts the caller's value back. Set it before making the
// processors that should see it: the organ reads it on the message thread when it asks for
// a folder, never while another thread may be reading.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>

struct ScopedDefaultSamples
{
    static constexpr const char* name = "ORGAN_DEFAULT_SAMPLES";

    explicit ScopedDefaultSamples (std::optional<std::string> value)
    {
        if (const auto* old = std::getenv (name))
            previous = old;

        if (value)
            ::setenv (name, value->c_str(), 1);
        else
            ::unsetenv (name);
    }

    ~ScopedDefaultSamples()
    {
        if (previous)
            ::setenv (name, previous->c_str(), 1);
        else
            ::unsetenv (name);
    }

    std::optional<std::string> previous;
};
