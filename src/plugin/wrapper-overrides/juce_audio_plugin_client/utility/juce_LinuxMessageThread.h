// The message thread of the LV2 and VST3 wrappers, in place of the framework's own (this
// folder comes first on those targets' include path). The framework's thread opens the X
// display as it starts, whenever a plug-in is loaded: a headless host (a bounce, a render
// server) then has the organ at whatever display DISPLAY names, or at :0 without one, and
// dies with it when that server goes away. This one only dispatches messages; the display
// is opened by the first window made, which is the editor's, on this same thread.
// Used by the wrappers only: MessageThread runs the plug-in's message loop while the host
// has none of its own to lend; HostDrivenEventLoop lets a host's UI thread run it instead.
#pragma once

#if JUCE_LINUX || JUCE_BSD

namespace juce
{

// Dispatches one message of the system queue (juce_events); false when there was none.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);

class MessageThread : public Thread
{
public:
    MessageThread() : Thread ("JUCE Plugin Message Thread") { start(); }

    ~MessageThread() override
    {
        MessageManager::getInstance()->stopDispatchLoop();
        stop();
    }

    // Returns once the thread has made itself the message thread, so a caller's next
    // message goes to a loop that runs.
    void start()
    {
        startThread (Priority::high);
        becameMessageThread.wait (10000);
    }

    void stop()
    {
        signalThreadShouldExit();
        stopThread (-1);
    }

    bool isRunning() const noexcept { return isThreadRunning(); }

    void run() override
    {
        MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        becameMessageThread.signal();

        while (! threadShouldExit())
            if (! dispatchNextMessageOnSystemQueue (true))
                Thread::sleep (1);
    }

private:
    WaitableEvent becameMessageThread;
    JUCE_DECLARE_NON_COPYABLE (MessageThread)
};

// While a host's UI thread drives the messages (an LV2 editor is open), the plug-in's own
// thread rests; it takes over again when the last such loop goes.
class HostDrivenEventLoop
{
public:
    HostDrivenEventLoop()
    {
        messageThread->stop();
        MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }

    ~HostDrivenEventLoop() { messageThread->start(); }

    void processPendingEvents()
    {
        MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        while (dispatchNextMessageOnSystemQueue (true))
        {
        }
    }

private:
    SharedResourcePointer<MessageThread> messageThread;
};

} // namespace juce

#endif
