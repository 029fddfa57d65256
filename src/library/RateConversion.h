// Converting recordings to the session's rate, one at a time, on the loader's threads, so
// the voices play them at their own pitch frame by frame instead of interpolating every
// sample. [loader] throughout; stateless, safe on any thread that may allocate.
#pragma once
#include "library/OrganLibrary.h"
#include <functional>
#include <memory>

// Largest pitch change, in cents, that rounding a loop to whole frames may cost. A loop
// rounded by more keeps its exact (fractional) length and is interpolated as it plays.
constexpr double maxLoopRoundingCents = 0.5;

// A copy of sample at rate, or false (converted untouched) when there is nothing to convert
// (already at rate, rate not positive or not finite) or it cannot be done (too long).
// The whole recording is converted in one pass, lead-in, loop and what follows the loop
// alike, so a recording played straight through (percussion) keeps its decay. A looped one
// is converted at the nearest ratio that gives its loop a whole number of frames when that
// moves its pitch by no more than maxLoopRoundingCents, so a voice at the recording's own
// pitch stays on whole frames around the loop too; otherwise at exactly rate / its rate,
// with loop points that fall between frames. A loop that begins at the first frame, or
// ends at the last, is continued past that edge for the conversion, so its seam stays as
// smooth as the loop itself.
bool convertSampleRate (const OrganSample& sample, double rate, OrganSample& converted);

// Whether conversions use the CPU's vector instructions where it has them (the default) or
// the plain loops, which give the very same frames; returns whether they are used. For tests.
bool useWideRateConversion (bool wanted);

// Whether any recording the voices play (banks, percussion, click) is at a rate other than rate.
bool needsRateConversion (const OrganLibrary& library, double rate);

// A library like library with every recording the voices play at rate where it can be
// (see convertSampleRate), one after the other on the calling thread; its playbackRate is
// rate. It shares the frames of what it does not convert. Null when cancelled() turned true.
std::shared_ptr<OrganLibrary> convertLibraryRate (const OrganLibrary& library, double rate,
                                                  const std::function<bool()>& cancelled);
