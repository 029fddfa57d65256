// Test friend of the output stage: reads the private state of the chain and its stages.
#pragma once
#include "sound/EffectsChain.h"

struct EffectsChainTestAccess
{
    static float toneHz (const EffectsChain& c) { return c.toneCurrentHz; }
    static Biquad toneFilter (const EffectsChain& c) { return c.tone; }
    static const TubeDrive& drive (const EffectsChain& c) { return c.drive; }
    static float driveK (const TubeDrive& d) { return d.k; }
    static float driveBias (const TubeDrive& d) { return d.bias; }
    static float driveLowpassHz (const TubeDrive& d) { return d.lowpassCurrentHz; }
    static float driveWet (const TubeDrive& d) { return d.wet.current; }
    static float driveDry (const TubeDrive& d) { return d.dry.current; }
    static float eqCurrent (const Equaliser& e, int band) { return e.currentDb[band]; }
    static int eqDesignCount (const Equaliser& e) { return e.designCount; }
    static float stopDry (const RotarySpeaker& r) { return (float) r.stopDry.current; }
    static float rotorGain (const RotarySpeaker& r) { return (float) r.rotorGain.current; }
    static Glide<float>& hornDepth (RotarySpeaker& r) { return r.horn.depth; }
    // Ends the rotary crossfade at once where the last block's mode points it (Stop: the
    // rotor signal gone), so a test need not render the seconds a real fade takes.
    static void finishStopCrossfade (EffectsChain& c)
    {
        c.rotary.stopDry.current = c.rotary.stopDry.target;
        c.rotary.rotorGain.current = c.rotary.rotorGain.target;
    }
    static float depth (const RotorUnit& u) { return u.depth.current; }
    static float feedback (const RotorUnit& u) { return u.feedback.current; }
};
