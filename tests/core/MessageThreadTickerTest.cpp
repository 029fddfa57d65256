// The housekeeping tick against hosts that destroy a plug-in on their own thread while the
// plug-in's message thread runs (LV2 and VST3 hosts on Linux do): stopping the tick there must
// wait for a tick in progress, or the destructor frees what the tick is still using.
#include "engine/MessageThreadTicker.h"
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace
{
struct SlowTicker : MessageThreadTicker
{
    void timerCallback() override
    {
        if (ticks++ > 0)
            return;
        entered.signal();
        // Long enough for the other thread's stopTimer() to return if it does not wait for
        // this tick; with a waiting stopTimer() the event can only come after the tick.
        stopReturnedDuringTick = stopReturned.wait (300);
        finished = true;
    }

    std::atomic<int> ticks { 0 };
    juce::WaitableEvent entered, stopReturned;
    std::atomic<bool> stopReturnedDuringTick { false }, finished { false };
};
} // namespace

TEST (MessageThreadTicker, StoppingFromAnotherThreadWaitsForTheTickInProgress)
{
    SlowTicker ticker;
    ticker.startTimer (1);

    std::thread host ([&ticker]
    {
        if (ticker.entered.wait (5000))
        {
            ticker.stopTimer();
            ticker.stopReturned.signal();
        }
    });

    // This test's thread is the message thread: run its loop until the first tick is over.
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    while (! ticker.finished && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    host.join();

    ASSERT_TRUE (ticker.finished) << "the tick never came";
    EXPECT_FALSE (ticker.stopReturnedDuringTick) << "stopTimer() returned while the tick was running";
    EXPECT_FALSE (ticker.isTimerRunning());
}
