#pragma once

#include <juce_events/juce_events.h>

#include <memory>

// A periodic tick on the message thread. On Linux it is a timerfd that the message loop polls
// together with its other descriptors, so a tick wakes the message thread and nothing else. A
// juce::Timer first wakes JUCE's timer thread, which posts a message to the message thread and
// then sleeps until that message has been handled: the same work for three times the wake-ups,
// which is most of what an idle editor costs. Where there is no such loop it is a juce::Timer.
class MessageThreadTicker
{
public:
    virtual ~MessageThreadTicker();

    // [message] (Re)starts the tick. Ticks that the message thread was too busy to take are
    // not made up afterwards, as with juce::Timer.
    void startTimer (int intervalMs);
    void stopTimer();
    bool isTimerRunning() const { return timerFd >= 0 || fallback != nullptr; }

    virtual void timerCallback() = 0;

private:
    struct FallbackTimer;

    int timerFd = -1;
    // Shared with the loop's copy of the callback, which may still be called once after the
    // tick has been stopped (the loop collects every ready callback before calling any).
    std::shared_ptr<bool> running;
    std::unique_ptr<juce::Timer> fallback;
};
