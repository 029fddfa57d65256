// Arbitrary bytes as a saved state: nothing may crash, and parameters and configuration
// stay in range whatever the block held.
#include "FuzzChecks.h"

namespace
{
struct Rig
{
    juce::ScopedJuceInitialiser_GUI juce;
    OrganProcessor processor;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The rig keeps the framework initialised until it is gone itself, so at exit the
    // processor stops its timer and the library loader before the framework shuts down.
    static Rig rig;
    auto& p = rig.processor;
    p.setStateInformation (data, (int) juce::jmin (size, (size_t) 1 << 24));
    checkParameters (p);
    checkConfig (*p.getPendingConfig());
    fuzzRequire (std::isfinite (p.page.zoom));
    return 0;
}
