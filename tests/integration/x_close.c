/* organ-x-close WINDOW: asks an X11 window to close the way a window manager's close button
 * does (a WM_DELETE_WINDOW client message), so tests can close a host window on a bare X
 * server, where no window manager draws a close button. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

int main (int argc, char** argv)
{
    if (argc != 2) { fprintf (stderr, "usage: organ-x-close WINDOW_ID\n"); return 2; }
    Display* display = XOpenDisplay (NULL);
    if (display == NULL) { fprintf (stderr, "organ-x-close: no display\n"); return 3; }

    XEvent event = { 0 };
    event.xclient.type = ClientMessage;
    event.xclient.window = (Window) strtoul (argv[1], NULL, 0);
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent (display, event.xclient.window, False, NoEventMask, &event);
    XSync (display, False);
    XCloseDisplay (display);
    return sent ? 0 : 1;
}
