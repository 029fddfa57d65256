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
    // [any] Stops the tick; called on another thread, it returns once a tick that the message
    // thread is running has finished.
    void stopTimer();
    bool isTimerRunning() const { return timerFd >= 0 || fallback != nullptr; }
    int getTimerInterval() const { return periodMs; }

    // [message] A display frame, offered as a chance to tick. While a window is on screen the
    // message thread wakes for its frames anyway; ticking on them, and pushing the ticker's own
    // deadline past the next one, spares the message thread a wake-up of its own per tick. The
    // ticks keep their period on average, each within a frame of when it was due, and the
    // ticker's own clock takes over by itself when the frames stop coming. Frames as frequent
    // as the ticks are enough. Does nothing while the tick is stopped.
    void tickFromFrame();

    virtual void timerCallback() = 0;

private:
    struct FallbackTimer;

    void tick (double now);
    void armDeadline (double now);

    int timerFd = -1;
    int periodMs = 0;
    double nextDueMs = 0.0; // on juce::Time::getMillisecondCounterHiRes()
    bool ownClockTickedSinceFrame = false;
    // Shared with the loop's copy of the callback, which may still be called once after the
    // tick has been stopped (the loop collects every ready callback before calling any). The
    // callback ticks under its lock: plug-in hosts destroy the processor on their own thread
    // while the message thread runs, and stopTimer() must not return while a tick is still
    // touching what the destructor is about to free (as juce::Timer's stopTimer() waits too).
    struct Liveness
    {
        juce::CriticalSection lock;
        bool running = true;
    };
    std::shared_ptr<Liveness> running;
    std::unique_ptr<juce::Timer> fallback;
};
