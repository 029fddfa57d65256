// Feeds arbitrary bytes to the WAV reader: whatever they claim, it must return true or
// false without crashing, hanging or allocating without bound, and a true result must
// keep the record's invariants.
#include "library/OrganSample.h"
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    OrganSample sample;
    if (! readSampleData (data, size, "Fuzz C3.wav", sample))
        return 0;

    if (sample.length < 2 || sample.pcm.size() != (size_t) sample.length + sampleGuardFrames
        || sample.rootNote != 60 || ! (sample.sampleRate > 0.0))
        std::abort();
    if (sample.hasLoop && ! (sample.loopStart >= 0.0 && sample.loopStart <= sample.loopEnd - 2.0 && sample.loopEnd <= sample.length))
        std::abort();
    for (auto v : sample.pcm)
        if (v == -32768)
            std::abort();
    return 0;
}
