// An X display that is not one, for tests that a plug-in opens no window-system connection
// while nothing shows a window: it stands at a display number of its own (the abstract
// socket name an X client on Linux tries first), counts every connection, and hangs up at
// once so a client that tries gets an error instead of waiting for a greeting.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace
{
struct FakeDisplay
{
    int listener = -1;
    int number = 0;
    std::atomic<int> knocks { 0 };
    std::atomic<bool> stop { false };
    std::thread thread;

    // Finds a free display number and listens there; false when none is free.
    bool open()
    {
        for (int n = 900 + (int) (getpid() % 80); n < 1000; ++n)
        {
            listener = socket (AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            // The abstract name a client on Linux tries first.
            const std::string name = "/tmp/.X11-unix/X" + std::to_string (n);
            std::memcpy (address.sun_path + 1, name.data(), name.size());
            const auto length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + name.size());
            if (bind (listener, (sockaddr*) &address, length) == 0 && listen (listener, 8) == 0)
            {
                number = n;
                thread = std::thread ([this]
                {
                    while (! stop)
                    {
                        const int client = accept (listener, nullptr, nullptr);
                        if (client >= 0)
                        {
                            if (! stop)
                                ++knocks;
                            close (client);
                        }
                    }
                });
                return true;
            }
            close (listener);
            listener = -1;
        }
        return false;
    }

    ~FakeDisplay()
    {
        if (listener < 0)
            return;
        stop = true;
        shutdown (listener, SHUT_RDWR);
        thread.join();
        close (listener);
    }
};


} // namespace
