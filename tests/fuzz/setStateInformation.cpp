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
    // Never destroyed: the processor must not outlive the framework at exit.
    static Rig& rig = *new Rig();
    auto& p = rig.processor;
    p.setStateInformation (data, (int) juce::jmin (size, (size_t) 1 << 24));
    checkParameters (p);
    checkConfig (*p.getPendingConfig());
    fuzzRequire (std::isfinite (p.zoom));
    return 0;
}
