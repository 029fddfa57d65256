/*
 * organ-webview: shows the organ page with WebKitGTK inside the editor's X11 window.
 *
 * The editor starts this program with exec (never a forked copy of the host), gives it the
 * window id of its XEmbed socket and owns its life: the helper ends when its stdin is closed,
 * on SIGTERM/SIGINT/SIGHUP, when the parent process goes away, or when the socket window
 * disappears. Everything is event driven; the helper never polls.
 *
 * The page address arrives as the first line on stdin, never as an argument: it carries the
 * page server's access token, and every local user can read a process's command line.
 *
 * Usage: organ-webview [--embed=XID] [--parent=PID] [--profile=DIR] < ADDRESS-LINE
 *   --embed    X11 window to embed into (XEmbed socket); without it a top-level window opens
 *   --parent   process whose death ends the helper (default: the process that started it)
 *   --profile  web profile folder (default: MaltreyVodivuOrganWebView in the user's data folder)
 * For a try by hand: (echo URL; cat) | organ-webview
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

#include "editor/PageBackground.h"
#include "rotor_window.h"

/* The page's own background, so the view never flashes white before the page has drawn. */
static const GdkRGBA pageBackground = { ((pageBackgroundRgb >> 16) & 0xFF) / 255.0, ((pageBackgroundRgb >> 8) & 0xFF) / 255.0,
                                         (pageBackgroundRgb & 0xFF) / 255.0, 1.0 };

static gboolean quitLoop (gpointer unused)
{
    (void) unused;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

/* The editor sends at most PIPE_BUF bytes, which every pipe holds; a longer line is not one
   of its addresses. */
enum { maxAddressBytes = PIPE_BUF };

typedef struct
{
    WebKitWebView* view;
    GString* address; /* NULL once the address line has been taken */
} StdinReader;

/* Takes the first line as the page address and loads it; after that only the end of stdin
   matters, which is the quit order. */
static gboolean onStdinEvent (gint fd, GIOCondition condition, gpointer data)
{
    StdinReader* reader = data;
    char buffer[4096];

    if ((condition & G_IO_IN) != 0)
    {
        ssize_t n = read (fd, buffer, sizeof buffer);

        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return G_SOURCE_CONTINUE;

        if (n > 0 && reader->address == NULL)
            return G_SOURCE_CONTINUE;

        if (n > 0)
        {
            const char* end = memchr (buffer, '\n', (size_t) n);
            g_string_append_len (reader->address, buffer, end != NULL ? end - buffer : n);

            if (reader->address->len > maxAddressBytes)
            {
                fprintf (stderr, "organ-webview: the page address line is too long\n");
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }

            if (end != NULL)
            {
                webkit_web_view_load_uri (reader->view, reader->address->str);
                /* The address holds the page's token: wipe our copy, WebKit keeps its own. */
                memset (reader->address->str, 0, reader->address->len);
                g_string_free (reader->address, TRUE);
                reader->address = NULL;
            }

            return G_SOURCE_CONTINUE;
        }
    }

    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static gboolean onParentGone (gint fd, GIOCondition condition, gpointer unused)
{
    (void) fd; (void) condition; (void) unused;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

/* The socket window died with the editor: nothing left to draw into. */
static void onPlugGone (GtkWidget* widget, gpointer unused)
{
    (void) widget; (void) unused;
    gtk_main_quit();
}

static gboolean onPlugDeleted (GtkWidget* widget, GdkEvent* event, gpointer unused)
{
    (void) widget; (void) event; (void) unused;
    gtk_main_quit();
    return TRUE;
}

/* A crashed web process leaves an empty view; loading the page again brings the organ back. */
static void onWebProcessTerminated (WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer unused)
{
    (void) unused;

    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        webkit_web_view_reload (view);
}

/* Watches the parent through a pidfd, which becomes readable when it exits: no timer needed.
   Returns FALSE when the kernel has no pidfd support; PR_SET_PDEATHSIG still covers that case. */
static gboolean watchParent (pid_t parent)
{
#ifdef SYS_pidfd_open
    int fd = (int) syscall (SYS_pidfd_open, parent, 0);

    if (fd >= 0)
    {
        fcntl (fd, F_SETFD, FD_CLOEXEC);
        g_unix_fd_add (fd, G_IO_IN | G_IO_HUP | G_IO_ERR, onParentGone, NULL);
        return TRUE;
    }
#else
    (void) parent;
#endif
    return FALSE;
}

/* WebKit's network process only notices that we are gone after we exit, and then lingers for
   a moment. Ending our children here means the editor sees the whole web view gone when this
   process ends, so closing an editor never leaves a process behind. */
static void endChildProcesses (void)
{
    gchar* text = NULL;
    gchar* path = g_strdup_printf ("/proc/self/task/%d/children", (int) getpid());

    if (g_file_get_contents (path, &text, NULL, NULL))
    {
        gchar** pids = g_strsplit (g_strstrip (text), " ", -1);

        for (gchar** p = pids; *p != NULL; ++p)
            if (**p != 0)
                kill ((pid_t) strtol (*p, NULL, 10), SIGTERM);

        g_strfreev (pids);
    }

    g_free (text);
    g_free (path);

    alarm (3); /* bounds the wait should a child ignore SIGTERM */

    for (;;)
        if (waitpid (-1, NULL, 0) < 0 && errno != EINTR)
            break;
}

/* WebKit keeps the page's rendered picture only while it believes its window is active. In an
   inactive window it throws the picture away ten seconds after a paint, and the next rotor
   frame then repaints the whole page into a fresh buffer: over 100 ms of CPU, every ten seconds
   or so, which alone doubles the idle cost of the view. WebKit learns about activity only from
   real focus events on its toplevel, and an embedded plug rarely gets one: the host's window
   holds the X focus, and the socket's activation message goes out before this helper exists.
   So WebKit is told once that the window is active and never hears that it stopped being so.
   GTK still sees every focus change as it happens, so the page's own focus and blur (and
   keyboard input) are unchanged; only WebKit's idea of window activity is pinned. */
static gboolean announcingActive = FALSE;

/* Connected after WebKit's handler: ends our own announcement there, so GTK's window
   bookkeeping never takes it for a real focus change. */
static gboolean onPlugFocusInAfterWebKit (GtkWidget* plug, GdkEventFocus* event, gpointer unused)
{
    (void) plug; (void) event; (void) unused;
    return announcingActive;
}

/* Connected before WebKit's handler: lets GTK handle a focus-out as its class does, then
   stops the signal there, so WebKit keeps the window active. */
static gboolean onPlugFocusOutBeforeWebKit (GtkWidget* plug, GdkEventFocus* event, gpointer unused)
{
    (void) unused;
    GtkWidgetClass* gtkClass = GTK_WIDGET_GET_CLASS (plug);

    if (gtkClass->focus_out_event != NULL)
        gtkClass->focus_out_event (plug, event);

    return TRUE;
}

/* WebKit ignores focus on a hidden window, so this runs once the plug is mapped (and again
   on every later map; announcing an already active window changes nothing). */
static gboolean announceActiveWindow (GtkWidget* plug, GdkEvent* unusedEvent, gpointer unused)
{
    (void) unusedEvent; (void) unused;

    GdkEvent* focus = gdk_event_new (GDK_FOCUS_CHANGE);
    focus->focus_change.window = g_object_ref (gtk_widget_get_window (plug));
    focus->focus_change.send_event = TRUE;
    focus->focus_change.in = TRUE;

    gboolean handled = FALSE;
    announcingActive = TRUE;
    g_signal_emit_by_name (plug, "focus-in-event", focus, &handled);
    announcingActive = FALSE;

    gdk_event_free (focus);
    return FALSE;
}

/* An embedded view never hears that the editor's window was minimised, hidden or closed to
   the task bar: the window manager unmaps the editor's own windows, while the plug, their
   child, stays mapped as far as GTK can tell. WebKit would go on drawing the rotor for nobody.
   So the helper watches every window between the plug and the root for being mapped, unmapped
   or moved elsewhere, and while the plug cannot be seen the web view is taken off the screen
   (kept in the layout, so the editor's size does not change): WebKit then treats the page as
   hidden, stops painting and slows its timers until the view is shown again. */
typedef struct
{
    GtkWidget* plug;
    GtkWidget* view;
    Window* ancestors; /* the plug's own window first */
    int numAncestors;
    gboolean hidden;
} VisibilityWatch;

static gboolean announceActiveWindow (GtkWidget* plug, GdkEvent* unusedEvent, gpointer unused);

static gboolean plugIsViewable (VisibilityWatch* watch)
{
    GdkWindow* window = gtk_widget_get_window (watch->plug);

    if (window == NULL || ! gtk_widget_get_mapped (watch->plug))
        return FALSE;

    GdkDisplay* display = gdk_window_get_display (window);
    XWindowAttributes attributes;
    gdk_x11_display_error_trap_push (display);
    Status ok = XGetWindowAttributes (GDK_DISPLAY_XDISPLAY (display), GDK_WINDOW_XID (window), &attributes);
    gdk_x11_display_error_trap_pop_ignored (display);
    return ok != 0 && attributes.map_state == IsViewable;
}

static void updateViewVisibility (VisibilityWatch* watch)
{
    gboolean hide = ! plugIsViewable (watch);

    if (hide == watch->hidden)
        return;

    watch->hidden = hide;
    gtk_widget_set_child_visible (watch->view, ! hide);

    /* Mapping the view again makes WebKit ask afresh whether its window is active. */
    if (! hide)
        announceActiveWindow (watch->plug, NULL, NULL);
}

/* Selects structure events on the plug and every window above it, up to the root. Called again
   whenever one of them is reparented (a window manager adding its frame, for instance). */
static void watchAncestors (VisibilityWatch* watch)
{
    GdkWindow* window = gtk_widget_get_window (watch->plug);

    if (window == NULL)
        return;

    GdkDisplay* display = gdk_window_get_display (window);
    Display* x = GDK_DISPLAY_XDISPLAY (display);
    g_free (watch->ancestors);
    watch->ancestors = NULL;
    watch->numAncestors = 0;

    gdk_x11_display_error_trap_push (display);
    Window current = GDK_WINDOW_XID (window);

    /* The plug itself belongs on the list: the editor maps it, as XEmbed has it, some time
       after GTK has shown it. GTK already hears about its structure. */
    watch->ancestors = g_new (Window, 1);
    watch->ancestors[watch->numAncestors++] = current;

    for (int depth = 0; depth < 64; ++depth)
    {
        Window root = 0, parent = 0, *children = NULL;
        unsigned int numChildren = 0;

        if (XQueryTree (x, current, &root, &parent, &children, &numChildren) == 0)
            break;

        if (children != NULL)
            XFree (children);

        if (parent == 0 || parent == root)
            break;

        XWindowAttributes attributes;

        if (XGetWindowAttributes (x, parent, &attributes) != 0)
            XSelectInput (x, parent, attributes.your_event_mask | StructureNotifyMask);

        watch->ancestors = g_renew (Window, watch->ancestors, watch->numAncestors + 1);
        watch->ancestors[watch->numAncestors++] = parent;
        current = parent;
    }

    gdk_x11_display_error_trap_pop_ignored (display);
}

static gboolean isWatched (const VisibilityWatch* watch, Window window)
{
    for (int i = 0; i < watch->numAncestors; ++i)
        if (watch->ancestors[i] == window)
            return TRUE;

    return FALSE;
}

static GdkFilterReturn onAncestorEvent (GdkXEvent* native, GdkEvent* unusedEvent, gpointer data)
{
    (void) unusedEvent;
    VisibilityWatch* watch = data;
    const XEvent* event = native;

    switch (event->type)
    {
        case MapNotify:
        case UnmapNotify:
            if (isWatched (watch, event->xany.window))
                updateViewVisibility (watch);
            break;

        case ReparentNotify:
            if (isWatched (watch, event->xreparent.window))
            {
                watchAncestors (watch);
                updateViewVisibility (watch);
            }
            break;

        default:
            break;
    }

    return GDK_FILTER_CONTINUE;
}

/* Only watches: GTK maps the plug before the editor has mapped its window (XEmbed leaves that
   to the embedder), so the plug is not viewable yet, and hiding the view now would only make
   WebKit throw its state away and start over a moment later. The editor's map of the plug
   arrives as an event like any other. */
static void onPlugMappedOrEmbedded (GtkWidget* plug, gpointer data)
{
    (void) plug;
    watchAncestors (data);
}

static void onPlugUnmapped (GtkWidget* plug, gpointer data)
{
    (void) plug;
    updateViewVisibility (data);
}

/* The rotor window, drawn here above the web view. Any visible change in the page costs the web
   view a few milliseconds of CPU per frame without GPU compositing, most of it in carrying the
   page's picture across to this process, whatever was drawn; the turning horn, 20 frames a
   second at Slow, would make that most of the organ's idle cost. So the page keeps the horn's
   motion (its model computes every frame as before) and sends the frames here; cairo draws the
   small window straight onto the screen, and the page's own canvas stays as it is underneath.
   Between speed changes the horn's motion is known in advance, so the page sends the next half
   second of frames at once, each with its time, and this helper shows each when it is due: the
   web process then wakes twice a second rather than for every frame. A page without this
   handler (any other browser) draws its canvas itself. */
typedef struct
{
    GtkWidget* area;
    RotorWindowFrame frame;
    RotorWindowLayers layers;
    GdkRectangle placed;  /* where the area was last put, in the view's pixels */
    gint64 queueStartUs;  /* when the queued frames' batch arrived, on the monotonic clock */
    guint queueTimer;     /* the source that shows the next queued frame, 0 when none waits */
} RotorOverlay;

static void rotorOverlayBounds (const RotorOverlay* rotor, GdkRectangle* r)
{
    const RotorWindowFrame* f = &rotor->frame;
    const double bottom = fmin (f->y + rotorWindowHeight * f->scale, f->clipBottom);
    r->x = (int) floor (f->x);
    r->y = (int) floor (f->y);
    r->width = (int) ceil (f->x + rotorWindowWidth * f->scale) - r->x;
    r->height = (int) ceil (bottom) - r->y;
}

static gboolean onOverlayChildPosition (GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation, gpointer data)
{
    (void) overlay;
    RotorOverlay* rotor = data;

    if (child != rotor->area)
        return FALSE;

    rotorOverlayBounds (rotor, allocation);

    if (allocation->width < 1 || allocation->height < 1)
        *allocation = (GdkRectangle) { 0, 0, 1, 1 };

    rotor->placed = *allocation;
    return TRUE;
}

/* The area gets an X window of its own, shaped to the window's rounded corners and taking no
   input: a frame then repaints only that window, never the web view's picture beneath, which
   in turn would ask the web view for its latest picture. */
static void onRotorRealize (GtkWidget* area, gpointer unused)
{
    (void) unused;
    GdkWindow* window = gtk_widget_get_window (area);
    gdk_window_ensure_native (window);
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region (window, none, 0, 0);
    cairo_region_destroy (none);
}

/* The rounded window as rows of pixels: a row holds every pixel its corner arcs cover at all.
   The overlay puts the area at the origin of a window of its own, which it moves to where the
   area goes: the allocation's x and y are 0, the area's place in the view is where it was put. */
static void onRotorAllocated (GtkWidget* area, GdkRectangle* allocation, gpointer data)
{
    RotorOverlay* rotor = data;
    GdkWindow* window = gtk_widget_get_window (area);

    if (window == NULL || ! gdk_window_has_native (window))
        return;

    const RotorWindowFrame* f = &rotor->frame;
    const double radius = 10 * f->scale;
    const double left = f->x - rotor->placed.x, right = left + rotorWindowWidth * f->scale;
    const double top = f->y - rotor->placed.y, bottom = top + rotorWindowHeight * f->scale;
    cairo_region_t* shape = cairo_region_create();

    for (int y = 0; y < allocation->height; ++y)
    {
        /* The row's distance into the nearer corner, measured where the arc is widest. */
        const double yc = fmin (fmax (y + 0.5, top + radius), bottom - radius);
        const double dy = fmax (0, fabs (y + 0.5 - yc) - 0.5);
        const double inset = dy < radius ? radius - sqrt (radius * radius - dy * dy) : radius;
        const int x0 = (int) floor (left + inset), x1 = (int) ceil (right - inset);

        if (x1 > x0)
            cairo_region_union_rectangle (shape, &(cairo_rectangle_int_t) { x0, y, x1 - x0, 1 });
    }

    gdk_window_shape_combine_region (window, shape, 0, 0);
    cairo_region_destroy (shape);
}

static gboolean onRotorDraw (GtkWidget* area, cairo_t* cr, gpointer data)
{
    (void) area;
    RotorOverlay* rotor = data;
    cairo_translate (cr, -rotor->placed.x, -rotor->placed.y);
    rotorWindowDraw (cr, &rotor->frame, &rotor->layers);
    return TRUE;
}

static void showRotor (RotorOverlay* rotor)
{
    GdkRectangle wanted;
    rotorOverlayBounds (rotor, &wanted);
    const gboolean visible = rotor->frame.numAngles > 0 && wanted.width > 0 && wanted.height > 0;

    if (! visible)
    {
        gtk_widget_hide (rotor->area);
        return;
    }

    if (! gtk_widget_get_visible (rotor->area))
        gtk_widget_show (rotor->area);

    if (! gdk_rectangle_equal (&wanted, &rotor->placed))
        gtk_widget_queue_resize (rotor->area);

    gtk_widget_queue_draw (rotor->area);
}

static gboolean onRotorQueueTimer (gpointer data);

static void stopRotorQueueTimer (RotorOverlay* rotor)
{
    if (rotor->queueTimer != 0)
        g_source_remove (rotor->queueTimer);

    rotor->queueTimer = 0;
}

/* Shows the queued frame that is due by now, if any, and sets the timer for the next one. */
static void showQueuedRotorFrames (RotorOverlay* rotor)
{
    stopRotorQueueTimer (rotor);
    const double elapsedMs = (double) (g_get_monotonic_time() - rotor->queueStartUs) / 1000.0;

    if (rotorWindowAdvance (&rotor->frame, elapsedMs))
        showRotor (rotor);

    const double due = rotorWindowNextDue (&rotor->frame);

    /* Rounded up: a timer never fires early, so the frame is due when it does. */
    if (due >= 0)
        rotor->queueTimer = g_timeout_add ((guint) ceil (fmax (0, due - elapsedMs)), onRotorQueueTimer, rotor);
}

static gboolean onRotorQueueTimer (gpointer data)
{
    RotorOverlay* rotor = data;
    rotor->queueTimer = 0;
    showQueuedRotorFrames (rotor);
    return G_SOURCE_REMOVE;
}

static void onRotorMessage (WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data)
{
    (void) manager;
    RotorOverlay* rotor = data;
    JSCValue* value = webkit_javascript_result_get_js_value (result);

    if (! jsc_value_is_string (value))
        return;

    gchar* message = jsc_value_to_string (value);
    const int numAngles = rotor->frame.numAngles;
    const double x = rotor->frame.x, y = rotor->frame.y, scale = rotor->frame.scale, bottom = rotor->frame.clipBottom;

    if (! rotorWindowParse (&rotor->frame, message))
    {
        g_free (message);
        return;
    }

    if (message[0] == 'Q')
    {
        rotor->queueStartUs = g_get_monotonic_time();
        showQueuedRotorFrames (rotor);
    }
    else if (message[0] != 'L')
    {
        /* A frame to show at once, or none: what was queued is gone. */
        stopRotorQueueTimer (rotor);
        showRotor (rotor);
    }
    else if (numAngles > 0 && (x != rotor->frame.x || y != rotor->frame.y || scale != rotor->frame.scale || bottom != rotor->frame.clipBottom))
    {
        /* A layout alone changes nothing on screen until the next frame, unless a frame is shown. */
        showRotor (rotor);
    }

    g_free (message);
}

/* A page that loads afresh has drawn nothing yet: its first frame shows the rotor again. The
   frames the old page had queued go with it. */
static void onLoadChanged (WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    (void) view;
    RotorOverlay* rotor = data;

    if (event == WEBKIT_LOAD_STARTED)
    {
        rotorWindowParse (&rotor->frame, "H");
        stopRotorQueueTimer (rotor);
        showRotor (rotor);
    }
}

/* Anything else is refused, an address above all: one given as an argument would be on show
   to every local user. */
static gboolean parseOptions (int argc, char** argv, unsigned long* embedId, pid_t* parent, const char** profile)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* arg = argv[i];

        if (strncmp (arg, "--embed=", 8) == 0)
            *embedId = strtoul (arg + 8, NULL, 0);
        else if (strncmp (arg, "--parent=", 9) == 0)
            *parent = (pid_t) strtol (arg + 9, NULL, 10);
        else if (strncmp (arg, "--profile=", 10) == 0)
            *profile = arg + 10;
        else
            return FALSE;
    }

    return TRUE;
}

int main (int argc, char** argv)
{
    unsigned long embedId = 0;
    pid_t parent = getppid();
    const char* profile = NULL;

    if (! parseOptions (argc, argv, &embedId, &parent, &profile))
    {
        fprintf (stderr, "usage: organ-webview [--embed=XID] [--parent=PID] [--profile=DIR] < ADDRESS-LINE\n"
                         "the page address is read from the first line of stdin, never from the arguments\n");
        return 2;
    }

    /* The death signal must be armed before checking the parent, or a parent that dies
       in between would leave this helper running forever. */
    prctl (PR_SET_PDEATHSIG, SIGTERM);

    if (parent > 1 && getppid() != parent)
        return 0;

    /* A plug-in host may leak descriptors without close-on-exec; none of them are ours to hold. */
#ifdef SYS_close_range
    syscall (SYS_close_range, 3u, ~0u, 0u);
#endif

    /* XEmbed exists only on X11; under a Wayland session the editor's window is on XWayland too. */
    gdk_set_allowed_backends ("x11");

    if (! gtk_init_check (&argc, &argv))
    {
        fprintf (stderr, "organ-webview: cannot open the X11 display\n");
        return 1;
    }

    if (parent > 1)
        watchParent (parent);

    g_unix_signal_add (SIGTERM, quitLoop, NULL);
    g_unix_signal_add (SIGINT, quitLoop, NULL);
    g_unix_signal_add (SIGHUP, quitLoop, NULL);

    /* The page's storage belongs to this user alone: never the shared temporary folder, and
       the folder is closed to others. */
    gchar* profileDir = profile != NULL ? g_strdup (profile)
                                        : g_build_filename (g_get_user_data_dir(), "MaltreyVodivuOrganWebView", NULL);
    g_mkdir_with_parents (profileDir, 0700);
    gchar* cacheDir = g_build_filename (profileDir, "cache", NULL);

    /* A persistent data manager keeps the page's local storage between runs. */
    WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new ("base-data-directory", profileDir,
                                                                            "base-cache-directory", cacheDir,
                                                                            NULL);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager (dataManager);
    webkit_web_context_set_cache_model (context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    GtkWidget* view = webkit_web_view_new_with_context (context);
    webkit_web_view_set_background_color (WEBKIT_WEB_VIEW (view), &pageBackground);
    g_signal_connect (view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), NULL);

    WebKitSettings* settings = webkit_web_view_get_settings (WEBKIT_WEB_VIEW (view));
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures (settings, FALSE);

    /* The page is a flat panel with one small animated canvas. Composited mode redraws the
       whole view through GL every frame, which on a machine without a GPU (software GL) costs
       the web process most of a core; plain painting only repaints the canvas's rectangle. */
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* window = embedId != 0 ? gtk_plug_new ((Window) embedId)
                                     : gtk_window_new (GTK_WINDOW_TOPLEVEL);

    if (embedId == 0)
    {
        gtk_window_set_title (GTK_WINDOW (window), "Maltrey Vodivu Organ");
        gtk_window_set_default_size (GTK_WINDOW (window), 1000, 1010);
    }
    else
    {
        g_signal_connect (window, "delete-event", G_CALLBACK (onPlugDeleted), NULL);
    }

    g_signal_connect (window, "destroy", G_CALLBACK (onPlugGone), NULL);

    /* The rotor's own layer lies over the view; pointer events go through it to the page. */
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add (GTK_CONTAINER (overlay), view);
    RotorOverlay rotor;
    memset (&rotor, 0, sizeof rotor);
    rotor.area = gtk_drawing_area_new();
    gtk_overlay_add_overlay (GTK_OVERLAY (overlay), rotor.area);
    gtk_overlay_set_overlay_pass_through (GTK_OVERLAY (overlay), rotor.area, TRUE);
    gtk_widget_set_no_show_all (rotor.area, TRUE);
    g_signal_connect (overlay, "get-child-position", G_CALLBACK (onOverlayChildPosition), &rotor);
    g_signal_connect (rotor.area, "draw", G_CALLBACK (onRotorDraw), &rotor);
    g_signal_connect (rotor.area, "realize", G_CALLBACK (onRotorRealize), &rotor);
    g_signal_connect_after (rotor.area, "size-allocate", G_CALLBACK (onRotorAllocated), &rotor);
    g_signal_connect (view, "load-changed", G_CALLBACK (onLoadChanged), &rotor);

    WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager (WEBKIT_WEB_VIEW (view));
    g_signal_connect (scripts, "script-message-received::organRotor", G_CALLBACK (onRotorMessage), &rotor);
    webkit_user_content_manager_register_script_message_handler (scripts, "organRotor");

    /* WebKit hooks the window's focus signals when the view is put into it; the order of
       these connections around that is what lets them run before and after WebKit's. */
    g_signal_connect (window, "focus-out-event", G_CALLBACK (onPlugFocusOutBeforeWebKit), NULL);
    gtk_container_add (GTK_CONTAINER (window), overlay);
    g_signal_connect (window, "focus-in-event", G_CALLBACK (onPlugFocusInAfterWebKit), NULL);
    g_signal_connect (window, "map-event", G_CALLBACK (announceActiveWindow), NULL);

    VisibilityWatch visibility = { window, view, NULL, 0, FALSE };

    if (embedId != 0)
    {
        gdk_window_add_filter (NULL, onAncestorEvent, &visibility);
        g_signal_connect (window, "embedded", G_CALLBACK (onPlugMappedOrEmbedded), &visibility);
        g_signal_connect (window, "map", G_CALLBACK (onPlugMappedOrEmbedded), &visibility);
        g_signal_connect (window, "unmap", G_CALLBACK (onPlugUnmapped), &visibility);
    }

    /* The page loads once its address has come in on stdin. */
    StdinReader stdinReader = { WEBKIT_WEB_VIEW (view), g_string_new (NULL) };
    g_unix_fd_add (STDIN_FILENO, G_IO_IN | G_IO_HUP | G_IO_ERR, onStdinEvent, &stdinReader);
    gtk_widget_show_all (window);

    gtk_main();

    /* Tearing the view down, rather than just exiting, lets WebKit end its web and network
       processes at once instead of leaving them to notice the broken connection later. */
    if (embedId != 0)
    {
        gdk_window_remove_filter (NULL, onAncestorEvent, &visibility);
        g_signal_handlers_disconnect_by_data (window, &visibility);
    }

    g_free (visibility.ancestors);

    if (stdinReader.address != NULL)
        g_string_free (stdinReader.address, TRUE);
    g_signal_handlers_disconnect_by_func (window, G_CALLBACK (onPlugGone), NULL);
    g_signal_handlers_disconnect_by_func (view, G_CALLBACK (onWebProcessTerminated), NULL);
    g_signal_handlers_disconnect_by_data (view, &rotor);
    g_signal_handlers_disconnect_by_data (scripts, &rotor);
    g_signal_handlers_disconnect_by_data (overlay, &rotor);
    g_signal_handlers_disconnect_by_data (rotor.area, &rotor);
    stopRotorQueueTimer (&rotor);
    rotorWindowFreeLayers (&rotor.layers);
    webkit_web_view_terminate_web_process (WEBKIT_WEB_VIEW (view));
    gtk_widget_destroy (window);
    g_object_unref (context);
    g_object_unref (dataManager);
    g_free (cacheDir);
    g_free (profileDir);

    endChildProcesses();
    return 0;
}
