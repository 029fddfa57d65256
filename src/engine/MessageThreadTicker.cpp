#include "engine/MessageThreadTicker.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#if JUCE_LINUX || JUCE_BSD
 #include <sys/timerfd.h>
 #include <unistd.h>
#endif

struct MessageThreadTicker::FallbackTimer : juce::Timer
{
    explicit FallbackTimer (MessageThreadTicker& t) : ticker (t) {}
    void timerCallback() override { ticker.timerCallback(); }
    MessageThreadTicker& ticker;
};

MessageThreadTicker::~MessageThreadTicker()
{
    stopTimer();
}

void MessageThreadTicker::startTimer (int intervalMs)
{
    stopTimer();
    intervalMs = std::max (1, intervalMs);

#if JUCE_LINUX || JUCE_BSD
    // The message loop that polls the descriptor comes with the message manager; without one
    // a registered descriptor would never be read, while a juce::Timer reports the problem.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        timerFd = timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);

    if (timerFd >= 0)
    {
        itimerspec period {};
        period.it_interval.tv_sec = intervalMs / 1000;
        period.it_interval.tv_nsec = (long) (intervalMs % 1000) * 1000000L;
        period.it_value = period.it_interval;

        if (timerfd_settime (timerFd, 0, &period, nullptr) == 0)
        {
            running = std::make_shared<bool> (true);
            juce::LinuxEventLoop::registerFdCallback (timerFd, [this, alive = running] (int fd)
            {
                // A stopped tick's descriptor is closed, and its number may already be in use again.
                if (! *alive)
                    return;

                uint64_t expirations = 0;
                while (read (fd, &expirations, sizeof expirations) < 0 && errno == EINTR)
                {}

                timerCallback();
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
        *running = false;
        running.reset();
    }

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
