#include "engine/MessageThreadTicker.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

#if JUCE_LINUX || JUCE_BSD
 #include <sys/timerfd.h>
 #include <unistd.h>
#endif

#if JUCE_LINUX || JUCE_BSD
namespace
{
// A timerfd setting: first expiry after firstMs, then every periodMs.
itimerspec timerSetting (double firstMs, int periodMs)
{
    itimerspec setting {};
    setting.it_value.tv_sec = (time_t) (firstMs / 1000.0);
    setting.it_value.tv_nsec = (long) (std::fmod (firstMs, 1000.0) * 1.0e6);
    setting.it_interval.tv_sec = periodMs / 1000;
    setting.it_interval.tv_nsec = (long) (periodMs % 1000) * 1000000L;
    return setting;
}
} // namespace
#endif

struct MessageThreadTicker::FallbackTimer : juce::Timer
{
    explicit FallbackTimer (MessageThreadTicker& t) : ticker (t) {}
    void timerCallback() override { ticker.tick (juce::Time::getMillisecondCounterHiRes()); }
    MessageThreadTicker& ticker;
};

void MessageThreadTicker::tick (double now)
{
    // Due times advance by whole periods, so ticks taken a little late or early on frames keep
    // the period on average; after a stall (a modal loop, a busy thread) the count starts
    // afresh instead of catching up with a burst.
    nextDueMs = std::max (nextDueMs + periodMs, now);
    timerCallback();
}

void MessageThreadTicker::tickFromFrame()
{
    if (! isTimerRunning())
        return;

    // A frame within a quarter period of the due time takes the tick: frame clocks run in
    // whole milliseconds and jitter, and waiting for the next frame would make it a frame late.
    const auto now = juce::Time::getMillisecondCounterHiRes();
    const bool ownClockTicked = ownClockTickedSinceFrame;
    ownClockTickedSinceFrame = false;

    if (now < nextDueMs - periodMs / 4.0)
    {
        // Frames about as frequent as the ticks can fall just after the own clock, which would
        // then take every tick while the frames wake the thread as well: the own clock steps
        // back a period past the next due time, and the next frame takes that tick.
        if (ownClockTicked)
            armDeadline (now);

        return;
    }

    const auto* alive = running.get();
    tick (now);

    // The callback may have stopped the tick (or restarted it, which sets its own deadline).
    if (alive != nullptr && running.get() == alive && alive->running)
        armDeadline (now);
}

void MessageThreadTicker::armDeadline (double now)
{
#if JUCE_LINUX || JUCE_BSD
    if (timerFd < 0)
        return;

    // The own clock fires a whole period after the next tick is due: frames at any rate above
    // that take every tick first, and if they stop, the tick comes at most one period late.
    const auto deadline = timerSetting (std::max (1.0, nextDueMs + periodMs - now), periodMs);
    timerfd_settime (timerFd, 0, &deadline, nullptr);
#else
    juce::ignoreUnused (now);
#endif
}

MessageThreadTicker::~MessageThreadTicker()
{
    stopTimer();
}

void MessageThreadTicker::startTimer (int intervalMs)
{
    stopTimer();
    intervalMs = std::max (1, intervalMs);
    periodMs = intervalMs;
    nextDueMs = juce::Time::getMillisecondCounterHiRes() + intervalMs;

#if JUCE_LINUX || JUCE_BSD
    // The message loop that polls the descriptor comes with the message manager; without one
    // a registered descriptor would never be read, while a juce::Timer reports the problem.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        timerFd = timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);

    if (timerFd >= 0)
    {
        const auto period = timerSetting (intervalMs, intervalMs);

        if (timerfd_settime (timerFd, 0, &period, nullptr) == 0)
        {
            running = std::make_shared<Liveness>();
            juce::LinuxEventLoop::registerFdCallback (timerFd, [this, alive = running] (int fd)
            {
                const juce::ScopedLock sl (alive->lock);

                // A stopped tick's descriptor is closed, and its number may already be in use again.
                if (! alive->running)
                    return;

                uint64_t expirations = 0;
                while (read (fd, &expirations, sizeof expirations) < 0 && errno == EINTR)
                {}

                ownClockTickedSinceFrame = true;
                tick (juce::Time::getMillisecondCounterHiRes());
            });
            return;
        }

        close (timerFd);
        timerFd = -1;
    }
#endif

    fallback = std::make_unique<FallbackTimer> (*this);
    fallback->startTimer (intervalMs);
}

void MessageThreadTicker::stopTimer()
{
    if (running != nullptr)
    {
        // Waits for a tick in progress on the message thread; on that thread, inside the
        // tick, the lock is already ours.
        const juce::ScopedLock sl (running->lock);
        running->running = false;
    }
    running.reset();

#if JUCE_LINUX || JUCE_BSD
    if (timerFd >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback (timerFd);
        close (timerFd);
        timerFd = -1;
    }
#endif

    fallback.reset();
}
