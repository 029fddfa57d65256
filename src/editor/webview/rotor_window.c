/*
 * Draws a window in which a horn rotor turns, using cairo, and reads the text messages that place
 * the window, set its angles or queue timed frames. rotorWindowParse fills a RotorWindowFrame.
 * rotorWindowAdvance moves queued frames into the shown angles as time passes, and
 * rotorWindowNextDue says when the next one falls due. rotorWindowDraw paints the rotors between
 * two cached surfaces held in RotorWindowLayers: the glow underneath and the louvres on top. It
 * rebuilds those surfaces whenever the placement, scale, clip or target surface type changes.
 * Callers must zero the layers before first use and release them with rotorWindowFreeLayers.
 */
#define _GNU_SOURCE /* strtod_l */
#include "rotor_window.h"

#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

/* A fill at the canvas's global alpha: only what the path covers is blended in. */
static void fillAt (cairo_t* cr, double alpha)
{
    /* At full alpha a plain fill is enough; otherwise the path becomes a clip and the source is
       painted through it at alpha. Both branches end with no current path, as cairo_fill would. */
    if (alpha >= 1.0)
    {
        cairo_fill (cr);
        return;
    }

    cairo_save (cr);
    cairo_clip (cr);
    cairo_paint_with_alpha (cr, alpha);
    cairo_restore (cr);
    cairo_new_path (cr);
}

static void rgb (cairo_t* cr, double r, double g, double b)
{
    /* Callers give components in 0..255, while cairo wants 0..1. */
    cairo_set_source_rgb (cr, r / 255.0, g / 255.0, b / 255.0);
}

/* The canvas clamps colour components to 0..255 when it parses rgb(). */
static double channel (double v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

static void drawArm (cairo_t* cr, double a, int horn, double alpha)
{
    /* z is the arm's depth: 1 is nearest the viewer and -1 farthest, and a near arm grows by up to
       16%. For the horn at a=π/2: z=0, sc=1, len=128, so the tip is at x=297, y=33. */
    const double z = cos (a), sc = 1 + 0.16 * z;
    const double len = (horn ? 128 : 128 * 0.78) * sc;
    const double tx = 169 + sin (a) * len, ty = 33 + 3.5 * z;
    const double w0 = 2 * 3.6 * 1.18 * sc, w1 = 2 * (horn ? 12.5 : 6.8) * 1.18 * sc;
    /* Brightness runs from 70 (far side) to 120 (near side); at z=0 it is 95. */
    const double br = round (70 + 50 * (z + 1) / 2);

    /* The gradient runs across the arm's width at its tip, giving it a rounded look. */
    cairo_pattern_t* g = cairo_pattern_create_linear (0, ty - w1 / 2, 0, ty + w1 / 2);
    cairo_pattern_add_color_stop_rgb (g, 0, channel (br + 40) / 255, channel (br + 34) / 255, channel (br + 26) / 255);
    cairo_pattern_add_color_stop_rgb (g, 0.5, channel (br) / 255, channel (br - 4) / 255, channel (br - 10) / 255);
    cairo_pattern_add_color_stop_rgb (g, 1, channel (br - 40) / 255, channel (br - 42) / 255, channel (br - 46) / 255);
    cairo_set_source (cr, g);
    /* A trapezoid from the hub at (169,33), w0 wide there and w1 wide at the tip. */
    cairo_move_to (cr, 169, 33 - w0 / 2);
    cairo_line_to (cr, tx, ty - w1 / 2);
    cairo_line_to (cr, tx, ty + w1 / 2);
    cairo_line_to (cr, 169, 33 + w0 / 2);
    cairo_close_path (cr);
    fillAt (cr, alpha);
    cairo_pattern_destroy (g);

    /* The tip is an ellipse foreshortened by |z|, with a floor of 1.4 so it does not vanish when
       seen side-on. */
    const double ry = (horn ? 12 : 6) * 1.18 * sc;
    const double rx = fmax (1.4, ry * fabs (z));
    cairo_save (cr);
    cairo_translate (cr, tx, ty);
    cairo_scale (cr, rx, ry);
    cairo_arc (cr, 0, 0, 1, 0, 2 * M_PI);
    /* Restoring the matrix keeps the ellipse already added to the path, but lets later strokes use
       unscaled line widths. */
    cairo_restore (cr);

    /* The dark mouth and its rim show only on a horn facing the viewer; a back-facing horn and the
       counterweight get a plain cap. */
    if (horn && z > 0)
    {
        /* The path is copied because fillAt consumes it and the rim needs it again. */
        cairo_path_t* mouth = cairo_copy_path (cr);
        rgb (cr, 5, 5, 5);
        fillAt (cr, alpha);

        /* The rim is stroked over the mouth at the same alpha, as one layer. */
        cairo_push_group (cr);
        cairo_append_path (cr, mouth);
        cairo_set_line_width (cr, 1.4);
        rgb (cr, 0xd8, 0xd2, 0xc4);
        cairo_stroke (cr);
        /* The rim is composited as one group, so overlapping stroke pixels are not blended twice. */
        cairo_pop_group_to_source (cr);
        cairo_paint_with_alpha (cr, alpha);
        cairo_path_destroy (mouth);
    }
    else
    {
        rgb (cr, channel (br + 20), channel (br + 20), channel (br + 22));
        fillAt (cr, alpha);
    }
}

static void roundedRect (cairo_t* cr, double x, double y, double w, double h, double r)
{
    cairo_new_sub_path (cr);
    cairo_arc (cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc (cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc (cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc (cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path (cr);
}

/* Both arms, the far one first; the full rotor has the shaft and the drum's block between. */
static void drawRotor (cairo_t* cr, double theta, int full, double alpha)
{
    double a0 = theta, a1 = theta + M_PI;
    int horn0 = 1;

    /* The arm with the smaller cos is farther away and is drawn first. For example, theta=0 swaps
       the arms, so the counterweight at π goes first and the horn at theta is drawn on top. */
    if (cos (a1) < cos (a0))
    {
        a0 = theta + M_PI;
        a1 = theta;
        horn0 = 0;
    }

    drawArm (cr, a0, horn0, alpha);

    /* Only the main rotor gets the shaft and the drum; the faint copies are bare arms. */
    if (full)
    {
        rgb (cr, 0x55, 0x57, 0x5c);
        /* The shaft runs from the hub down to the window's bottom edge at 62. */
        cairo_rectangle (cr, 167, 33, 4, 29);
        fillAt (cr, alpha);

        cairo_pattern_t* g = cairo_pattern_create_linear (158, 0, 180, 0);
        cairo_pattern_add_color_stop_rgb (g, 0, 0x5c / 255.0, 0x5e / 255.0, 0x63 / 255.0);
        cairo_pattern_add_color_stop_rgb (g, 0.5, 0xd2 / 255.0, 0xd4 / 255.0, 0xd8 / 255.0);
        cairo_pattern_add_color_stop_rgb (g, 1, 0x4a / 255.0, 0x4c / 255.0, 0x50 / 255.0);
        cairo_set_source (cr, g);
        roundedRect (cr, 158, 24.5, 22, 17, 3);
        fillAt (cr, alpha);
        cairo_pattern_destroy (g);
    }

    drawArm (cr, a1, ! horn0, alpha);
}

static void paintGlow (cairo_t* cr)
{
    cairo_pattern_t* g = cairo_pattern_create_radial (169, 33, 4, 169, 33, 190);
    cairo_pattern_add_color_stop_rgb (g, 0, 0x5a / 255.0, 0x34 / 255.0, 0x16 / 255.0);
    cairo_pattern_add_color_stop_rgb (g, 0.55, 0x1e / 255.0, 0x11 / 255.0, 0x09 / 255.0);
    cairo_pattern_add_color_stop_rgb (g, 1, 0x05 / 255.0, 0x03 / 255.0, 0x02 / 255.0);
    cairo_set_source (cr, g);
    cairo_rectangle (cr, 0, 0, rotorWindowWidth, rotorWindowHeight);
    cairo_fill (cr);
    cairo_pattern_destroy (g);
}

static void paintLouvres (cairo_t* cr)
{
    /* A dark 2.2-pixel band every 6 pixels, each followed by a faint warm highlight: 10 stripes,
       at y=3 through y=57. */
    for (int y = 3; y < rotorWindowHeight; y += 6)
    {
        cairo_set_source_rgba (cr, 0, 0, 0, 0.62);
        cairo_rectangle (cr, 0, y, rotorWindowWidth, 2.2);
        cairo_fill (cr);
        cairo_set_source_rgba (cr, 1.0, 235 / 255.0, 200 / 255.0, 0.07);
        cairo_rectangle (cr, 0, y + 2.2, rotorWindowWidth, 0.7);
        cairo_fill (cr);
    }

    /* Shades at the top and bottom edges fade inward over 14 pixels. */
    cairo_pattern_t* g = cairo_pattern_create_linear (0, 0, 0, 14);
    cairo_pattern_add_color_stop_rgba (g, 0, 0, 0, 0, 0.8);
    cairo_pattern_add_color_stop_rgba (g, 1, 0, 0, 0, 0);
    cairo_set_source (cr, g);
    cairo_rectangle (cr, 0, 0, rotorWindowWidth, 14);
    cairo_fill (cr);
    cairo_pattern_destroy (g);

    g = cairo_pattern_create_linear (0, 48, 0, 62);
    cairo_pattern_add_color_stop_rgba (g, 0, 0, 0, 0, 0);
    cairo_pattern_add_color_stop_rgba (g, 1, 0, 0, 0, 0.8);
    cairo_set_source (cr, g);
    cairo_rectangle (cr, 0, 48, rotorWindowWidth, 14);
    cairo_fill (cr);
    cairo_pattern_destroy (g);
}

/* Clips to the window as the page lays it out, corners rounded, and leaves cr in panel pixels. */
static void enterWindow (cairo_t* cr, const RotorWindowFrame* frame)
{
    /* The outer clip is in view pixels and stops at clipBottom, so the window can be partly hidden
       below. */
    cairo_rectangle (cr, frame->x, frame->y, rotorWindowWidth * frame->scale, frame->clipBottom - frame->y);
    cairo_clip (cr);
    cairo_translate (cr, frame->x, frame->y);
    cairo_scale (cr, frame->scale, frame->scale);
    /* The page's window has rounded corners, with the panel showing outside them. */
    roundedRect (cr, 0, 0, rotorWindowWidth, rotorWindowHeight, 10);
    cairo_clip (cr);
}

/* One layer over the window's whole pixel rectangle, on the same pixel grid as cr's target. */
static cairo_surface_t* paintLayer (cairo_t* target, const RotorWindowFrame* frame, const RotorWindowLayers* layers, void (*paint) (cairo_t*))
{
    /* A similar surface matches the target's kind, so it can be painted back onto it directly. */
    cairo_surface_t* surface = cairo_surface_create_similar (cairo_get_target (target), CAIRO_CONTENT_COLOR_ALPHA, layers->width, layers->height);
    cairo_t* cr = cairo_create (surface);
    /* Surface pixel (0,0) stands for view pixel (x0,y0), so the same frame coordinates work here. */
    cairo_translate (cr, -layers->x0, -layers->y0);
    enterWindow (cr, frame);
    paint (cr);
    cairo_destroy (cr);
    return surface;
}

void rotorWindowFreeLayers (RotorWindowLayers* layers)
{
    if (layers->under != NULL)
        cairo_surface_destroy (layers->under);

    if (layers->over != NULL)
        cairo_surface_destroy (layers->over);

    /* Zeroing leaves under NULL, so the next draw rebuilds the layers. */
    memset (layers, 0, sizeof *layers);
}

void rotorWindowDraw (cairo_t* cr, const RotorWindowFrame* frame, RotorWindowLayers* layers)
{
    /* The check on scale is written with ! so that a NaN scale is also refused. */
    if (frame->numAngles <= 0 || ! (frame->scale > 0))
        return;

    /* The glow under the horn and the louvres over it only change with the window's place. */
    if (layers->under == NULL || layers->x != frame->x || layers->y != frame->y || layers->scale != frame->scale
        || layers->clipBottom != frame->clipBottom || layers->targetType != cairo_surface_get_type (cairo_get_target (cr)))
    {
        rotorWindowFreeLayers (layers);
        layers->x = frame->x;
        layers->y = frame->y;
        layers->scale = frame->scale;
        layers->clipBottom = frame->clipBottom;
        layers->targetType = cairo_surface_get_type (cairo_get_target (cr));
        /* For example, x=10.4 and scale=1.5 give x0=10 and width=ceil(10.4+507)-10=508. */
        layers->x0 = (int) floor (frame->x);
        layers->y0 = (int) floor (frame->y);
        layers->width = (int) ceil (frame->x + rotorWindowWidth * frame->scale) - layers->x0;
        layers->height = (int) ceil (fmin (frame->y + rotorWindowHeight * frame->scale, frame->clipBottom)) - layers->y0;

        /* A clipBottom at or above the top leaves no pixels. under then stays NULL, nothing is
           drawn, and the next call tries again. */
        if (layers->width < 1 || layers->height < 1)
            return;

        layers->under = paintLayer (cr, frame, layers, paintGlow);
        layers->over = paintLayer (cr, frame, layers, paintLouvres);
    }

    if (layers->under == NULL)
        return;

    cairo_save (cr);
    /* The layer is already clipped to the rounded window, so it is painted without a clip. */
    cairo_set_source_surface (cr, layers->under, layers->x0, layers->y0);
    cairo_paint (cr);

    cairo_save (cr);
    enterWindow (cr, frame);

    /* The copies at 0.22 alpha go behind the main rotor, which is drawn last at full alpha. */
    for (int i = 1; i < frame->numAngles; ++i)
        drawRotor (cr, frame->angles[i], 0, 0.22);

    drawRotor (cr, frame->angles[0], 1, 1.0);
    cairo_restore (cr);

    /* The outer restore has dropped the window transform, so the louvres land at the view pixels
       they were made for. */
    cairo_set_source_surface (cr, layers->over, layers->x0, layers->y0);
    cairo_paint (cr);
    cairo_restore (cr);
}

static int plausible (double v)
{
    /* Refuses NaN, infinities and magnitudes of 1e7 or more, which keeps the int conversions in
       rotorWindowDraw in range. */
    return isfinite (v) && fabs (v) < 1e7;
}

/* One number in the page's notation, whatever the process's locale: GTK takes on the user's,
   where the decimal point may well be a comma. Blanks before it are refused. */
static int readNumber (const char** p, double* value)
{
    /* The C locale is created once on first use and kept for the life of the process. */
    static locale_t cLocale = (locale_t) 0;

    if (cLocale == (locale_t) 0)
        cLocale = newlocale (LC_NUMERIC_MASK, "C", (locale_t) 0);

    const char c = **p;

    /* Checking the first character refuses leading blanks, which strtod would otherwise skip. Text
       such as "+inf" passes this check but is stopped by plausible. */
    if (cLocale == (locale_t) 0 || ! ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.'))
        return 0;

    char* end = NULL;
    const double v = strtod_l (*p, &end, cLocale);

    if (end == *p || ! plausible (v))
        return 0;

    *p = end;
    *value = v;
    return 1;
}

/* Up to max numbers one space apart; returns how many, or -1 when something else came first or
   there were more. *p is left just after the last one. */
static int readNumbers (const char** p, double* values, int max)
{
    /* With max 4, "1 2 3" returns 3. "1 2 " returns -1 because nothing follows the space, and five
       numbers return -1 once n reaches max. */
    for (int n = 0;;)
    {
        if (n == max || ! readNumber (p, &values[n]))
            return -1;

        ++n;

        /* Any character other than a space ends the list; the caller decides whether that
           character is allowed. */
        if (**p != ' ')
            return n;

        ++*p;
    }
}

/* The whole batch is read before any of it is taken: a bad one leaves the queue as it was. */
static int parseQueue (RotorWindowFrame* frame, const char* p)
{
    /* The batch is staged here, so a failure part-way through leaves frame untouched. */
    RotorWindowQueued queued[rotorWindowMaxQueued];
    int count = 0;

    for (;;)
    {
        double v[1 + rotorWindowMaxAngles];
        const int n = readNumbers (&p, v, 1 + rotorWindowMaxAngles);

        /* Each entry needs a time and at least one angle. Times must lie in
           0..rotorWindowMaxAheadMs and never decrease; for example, "0 1.5;16 1.6" gives two
           frames. */
        if (n < 2 || count == rotorWindowMaxQueued || v[0] < 0 || v[0] > rotorWindowMaxAheadMs
            || (count > 0 && v[0] < queued[count - 1].atMs))
            return 0;

        queued[count].atMs = v[0];
        queued[count].numAngles = n - 1;
        memcpy (queued[count].angles, v + 1, sizeof v[0] * (size_t) (n - 1));
        ++count;

        if (*p == 0)
            break;

        /* Entries are separated by ';'. A trailing ';' fails on the next readNumbers call, because
           the string ends there. */
        if (*p++ != ';')
            return 0;
    }

    memcpy (frame->queued, queued, sizeof queued[0] * (size_t) count);
    frame->numQueued = count;
    /* The shown angles stay as they were until rotorWindowAdvance takes a frame from the new
       queue. */
    frame->nextQueued = 0;
    return 1;
}

int rotorWindowParse (RotorWindowFrame* frame, const char* message)
{
    if (message == NULL)
        return 0;

    if (strcmp (message, "H") == 0)
    {
        frame->numAngles = 0;
        frame->numQueued = frame->nextQueued = 0;
        return 1;
    }

    /* Every message other than "H" is one letter, a space, then numbers. */
    if (message[0] == 0 || message[1] != ' ')
        return 0;

    const char* p = message + 2;

    if (message[0] == 'L')
    {
        double v[4];

        /* Exactly four numbers with nothing after them, and a scale strictly between 0.01 and 100. */
        if (readNumbers (&p, v, 4) != 4 || *p != 0 || ! (v[2] > 0.01 && v[2] < 100))
            return 0;

        frame->x = v[0];
        frame->y = v[1];
        frame->scale = v[2];
        frame->clipBottom = v[3];
        return 1;
    }

    if (message[0] == 'F')
    {
        double a[rotorWindowMaxAngles];
        const int n = readNumbers (&p, a, rotorWindowMaxAngles);

        if (n < 1 || *p != 0)
            return 0;

        memcpy (frame->angles, a, sizeof a[0] * (size_t) n);
        frame->numAngles = n;
        /* An immediate frame cancels any queued ones, so they cannot overwrite it later. */
        frame->numQueued = frame->nextQueued = 0;
        return 1;
    }

    if (message[0] == 'Q')
        return parseQueue (frame, p);

    return 0;
}

int rotorWindowAdvance (RotorWindowFrame* frame, double elapsedMs)
{
    int next = frame->nextQueued;

    /* Every frame already due is skipped. With frames at 0, 16 and 33 ms and elapsedMs=20, next
       becomes 2 and the frame at 16 is shown. */
    while (next < frame->numQueued && frame->queued[next].atMs <= elapsedMs)
        ++next;

    if (next == frame->nextQueued)
        return 0;

    const RotorWindowQueued* shown = &frame->queued[next - 1];
    /* The whole angle array is copied; only the first numAngles entries are used. */
    memcpy (frame->angles, shown->angles, sizeof shown->angles);
    frame->numAngles = shown->numAngles;
    frame->nextQueued = next;
    return 1;
}

double rotorWindowNextDue (const RotorWindowFrame* frame)
{
    /* -1 cannot be confused with a due time, because parseQueue refuses negative times. */
    return frame->nextQueued < frame->numQueued ? frame->queued[frame->nextQueued].atMs : -1.0;
}
