#include "sound/EffectsChain.h"
#include <algorithm>

// Placeholder until the output stage lands: silence.
void EffectsChain::prepare (double, int) {}

void EffectsChain::process (const float*, const float*, float* left, float* right, int count, const EffectControls&)
{
    std::fill (left, left + count, 0.0f);
    std::fill (right, right + count, 0.0f);
}
