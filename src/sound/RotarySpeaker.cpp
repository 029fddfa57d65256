/*
 * Splits the mono input at 800 Hz with two cascaded sections per band, sends the highs to the horn
 * unit and the lows to the drum unit, and sums their stereo pairs scaled by a gliding rotor gain
 * plus the dry input scaled by a gliding Stop gain. setControls runs once per block: it slews the
 * horn's speed, copies the horn's phase and speed onto the drum, and sets the depth, feedback and
 * crossfade targets. Both process paths then step the two gains once per sample.
 */
#include "sound/RotarySpeaker.h"
#include "sound/Smoothing.h"
#include <algorithm>
#include <cmath>

namespace
{
const RotorConfig hornConfig { 0.005f, 0.075f, 0.15f, 9000.0f, 0.0f, 0.2f };
const RotorConfig drumConfig { 0.006f, 0.055f, 0.11f, 6000.0f, 0.0f, 0.16f };

void setDepth (RotorUnit& unit, float deep) noexcept
{
    const auto& c = unit.getConfig();
    // The depth target scales linearly with deep and is capped at 1.5 x mMax. For the horn, deep
    // 0.7 gives 0.075 x 1.5 = 0.1125. Deep 1 gives about 0.161, still under the 0.225 cap. The cap
    // is reached at deep 1.4.
    unit.depth.target = std::min (c.m * 1.5f * deep / 0.7f, c.mMax * 1.5f);
    unit.feedback.target = 0.14f * deep * deep;
}
} // namespace

void RotarySpeaker::prepare (double rate)
{
    sampleRate = rate;
    designLowHighPass (lowPass1, rate, 800.0, 0.707, false);
    designLowHighPass (lowPass2, rate, 800.0, 0.707, false);
    designLowHighPass (highPass1, rate, 800.0, 0.707, true);
    designLowHighPass (highPass2, rate, 800.0, 0.707, true);
    for (Biquad* s : { &lowPass1, &lowPass2, &highPass1, &highPass2 })
        s->reset();
    horn.prepare (rate, hornConfig);
    drum.prepare (rate, drumConfig);
    stopDry.setTimeConstant (0.35, rate);
    rotorGain.setTimeConstant (0.35, rate);
}

void RotarySpeaker::setControls (RotorSpeed rotary, float lesSlowRpm, float lesFastRpm, float deep, int n) noexcept
{
    float targetHz = std::clamp (lesSlowRpm, 12.0f, 120.0f) / 60.0f;
    float slewSeconds = 1.0f;
    if (rotary == RotorSpeed::fast)
    {
        targetHz = std::clamp (lesFastRpm, 180.0f, 540.0f) / 60.0f;
        slewSeconds = 0.6f;
    }
    else if (rotary == RotorSpeed::stop)
    {
        // Keeps crawling behind the crossfade, so leaving Stop fades into a moving rotor.
        targetHz = 0.05f;
    }

    horn.speedTarget = targetHz;
    // The glide's time constant is a third of the slew, so Fast uses 0.2 s and Slow or Stop use
    // about 0.33 s. The 0.01 floor keeps the coefficient finite.
    horn.speedCurrent += blockSmoothingCoefficient (std::max (slewSeconds / 3.0f, 0.01f), sampleRate, n)
                         * (targetHz - horn.speedCurrent);

    // The drum is re-locked to the horn every block, so the two can never drift apart.
    drum.phase = horn.phase;
    drum.speedCurrent = horn.speedCurrent;
    drum.speedTarget = targetHz;

    setDepth (horn, deep);
    setDepth (drum, deep);

    const bool stopped = rotary == RotorSpeed::stop;
    stopDry.target = stopped ? 1.0 : 0.0;
    rotorGain.target = stopped ? 0.0 : 1.15;
}

void RotarySpeaker::process (float d, float& left, float& right) noexcept
{
    // Both gains glide one step per sample. Stop therefore crossfades over roughly 0.35 s instead
    // of switching.
    const float stopDryGain = (float) stopDry.step(), rotor = (float) rotorGain.step();

    const RotorOutput h = horn.process (highPass2.process (highPass1.process (d)));
    const RotorOutput b = drum.process (lowPass2.process (lowPass1.process (d)));

    left = (b.a + h.a) * rotor + d * stopDryGain;
    right = (b.b + h.b) * rotor + d * stopDryGain;
}

// Stage by stage over runs of samples, so that each unit runs its own passes; per sample the
// same operations as above.
void RotarySpeaker::process (const float* d, float* left, float* right, int n) noexcept
{
    // The runs are capped at maxRun so each stage fits the fixed member scratch arrays.
    for (int done = 0; done < n; done += RotorUnit::maxRun)
    {
        const int count = std::min (n - done, RotorUnit::maxRun);
        const float* in = d + done;
        for (int j = 0; j < count; ++j)
        {
            hornIn[j] = highPass2.process (highPass1.process (in[j]));
            drumIn[j] = lowPass2.process (lowPass1.process (in[j]));
        }
        horn.process (hornIn, hornA, hornB, count);
        drum.process (drumIn, drumA, drumB, count);
        for (int j = 0; j < count; ++j)
        {
            const float stopDryGain = (float) stopDry.step(), rotor = (float) rotorGain.step();
            const float dry = in[j];
            left[done + j] = (drumA[j] + hornA[j]) * rotor + dry * stopDryGain;
            right[done + j] = (drumB[j] + hornB[j]) * rotor + dry * stopDryGain;
        }
    }
}
