// Converting a library's recordings to the session's rate once, on the loader thread, so the
// voices play them at their own pitch frame by frame instead of interpolating every sample.
// [loader] throughout; stateless, safe on any thread that may allocate.
#pragma once
#include "library/OrganLibrary.h"
#include <functional>
#include <memory>

// Longest loop converted (2^22 frames, 95 s at 44.1 kHz): a loop is converted from a few
// copies of itself, so a longer one would take more memory than its playback saves; such a
// recording keeps its rate and is interpolated as before.
constexpr int64_t maxConvertedLoopFrames = (int64_t) 1 << 22;

// A copy of sample at rate, or false (converted untouched) when there is nothing to convert
// (already at rate, rate not positive) or it cannot be done (too long, a loop over the limit).
// A one-shot recording is converted at exactly rate / its rate. A looped one at the nearest
// ratio that gives its loop a whole number of frames, so a voice at the recording's own pitch
// stays on whole frames around the loop too; that moves its pitch by at most half a frame per
// loop (0.4 cent for a loop of 2048 frames at 44.1 kHz). From the loop start on, the frames
// are one period of the loop, resampled with the loop on both sides, so the seam is as smooth
// as the loop itself.
bool convertSampleRate (const OrganSample& sample, double rate, OrganSample& converted);

// Whether any recording the voices play (banks, percussion, click) is at a rate other than rate.
bool needsRateConversion (const OrganLibrary& library, double rate);

// A copy of library with every recording the voices play at rate where it can be (see
// convertSampleRate; those that cannot keep their own rate). Its playbackRate is rate. Null
// when cancelled() turned true on the way.
std::shared_ptr<OrganLibrary> convertLibraryRate (const OrganLibrary& library, double rate,
                                                  const std::function<bool()>& cancelled);
