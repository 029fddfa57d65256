// Built into the standalone application only.
//
// JUCE looks up the window manager's protocol atoms (WM_DELETE_WINDOW and friends) "only if
// they exist" when it opens its display. On an X server where nothing has created them yet
// (a bare Xvfb, a kiosk session started before any window manager) it then announces no
// close request, and a window manager's close would never reach the organ, which would go
// on running with its state unsaved. Creating the atoms before JUCE starts fixes that. The
// connection stays open for the life of the process: an X server that loses its last client
// resets and forgets its atoms, and the app may be the first client of a fresh one.

#include <X11/Xlib.h>

namespace
{
struct WindowManagerAtoms
{
    WindowManagerAtoms()
    {
        display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return; // no display: JUCE will not open one either

        char* names[] = { const_cast<char*> ("WM_PROTOCOLS"), const_cast<char*> ("WM_DELETE_WINDOW"),
                          const_cast<char*> ("WM_TAKE_FOCUS"), const_cast<char*> ("_NET_WM_PING") };
        Atom atoms[4];
        XInternAtoms (display, names, 4, False, atoms);
        XSync (display, False);
    }

    Display* display = nullptr;
};

const WindowManagerAtoms windowManagerAtoms;
} // namespace
