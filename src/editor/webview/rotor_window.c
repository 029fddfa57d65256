#include "rotor_window.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A fill at the canvas's global alpha: only what the path covers is blended in. */
static void fillAt (cairo_t* cr, double alpha)
{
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
    cairo_set_source_rgb (cr, r / 255.0, g / 255.0, b / 255.0);
}

/* The canvas clamps colour components to 0..255 when it parses rgb(). */
static double channel (double v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

static void drawArm (cairo_t* cr, double a, int horn, double alpha)
{
    const double z = cos (a), sc = 1 + 0.16 * z;
    const double len = (horn ? 128 : 128 * 0.78) * sc;
    const double tx = 169 + sin (a) * len, ty = 33 + 3.5 * z;
    const double w0 = 2 * 3.6 * 1.18 * sc, w1 = 2 * (horn ? 12.5 : 6.8) * 1.18 * sc;
    const double br = round (70 + 50 * (z + 1) / 2);

    cairo_pattern_t* g = cairo_pattern_create_linear (0, ty - w1 / 2, 0, ty + w1 / 2);
    cairo_pattern_add_color_stop_rgb (g, 0, channel (br + 40) / 255, channel (br + 34) / 255, channel (br + 26) / 255);
    cairo_pattern_add_color_stop_rgb (g, 0.5, channel (br) / 255, channel (br - 4) / 255, channel (br - 10) / 255);
    cairo_pattern_add_color_stop_rgb (g, 1, channel (br - 40) / 255, channel (br - 42) / 255, channel (br - 46) / 255);
    cairo_set_source (cr, g);
    cairo_move_to (cr, 169, 33 - w0 / 2);
    cairo_line_to (cr, tx, ty - w1 / 2);
    cairo_line_to (cr, tx, ty + w1 / 2);
    cairo_line_to (cr, 169, 33 + w0 / 2);
    cairo_close_path (cr);
    fillAt (cr, alpha);
    cairo_pattern_destroy (g);

    const double ry = (horn ? 12 : 6) * 1.18 * sc;
    const double rx = fmax (1.4, ry * fabs (z));
    cairo_save (cr);
    cairo_translate (cr, tx, ty);
    cairo_scale (cr, rx, ry);
    cairo_arc (cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore (cr);

    if (horn && z > 0)
    {
        cairo_path_t* mouth = cairo_copy_path (cr);
        rgb (cr, 5, 5, 5);
        fillAt (cr, alpha);

        /* The rim is stroked over the mouth at the same alpha, as one layer. */
        cairo_push_group (cr);
        cairo_append_path (cr, mouth);
        cairo_set_line_width (cr, 1.4);
        rgb (cr, 0xd8, 0xd2, 0xc4);
        cairo_stroke (cr);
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

    if (cos (a1) < cos (a0))
    {
        a0 = theta + M_PI;
        a1 = theta;
        horn0 = 0;
    }

    drawArm (cr, a0, horn0, alpha);

    if (full)
    {
        rgb (cr, 0x55, 0x57, 0x5c);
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
    for (int y = 3; y < rotorWindowHeight; y += 6)
    {
        cairo_set_source_rgba (cr, 0, 0, 0, 0.62);
        cairo_rectangle (cr, 0, y, rotorWindowWidth, 2.2);
        cairo_fill (cr);
        cairo_set_source_rgba (cr, 1.0, 235 / 255.0, 200 / 255.0, 0.07);
        cairo_rectangle (cr, 0, y + 2.2, rotorWindowWidth, 0.7);
        cairo_fill (cr);
    }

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

void rotorWindowDraw (cairo_t* cr, const RotorWindowFrame* frame)
{
    if (frame->numAngles <= 0 || ! (frame->scale > 0))
        return;

    cairo_save (cr);
    cairo_rectangle (cr, frame->x, frame->y, rotorWindowWidth * frame->scale, frame->clipBottom - frame->y);
    cairo_clip (cr);
    cairo_translate (cr, frame->x, frame->y);
    cairo_scale (cr, frame->scale, frame->scale);
    /* The page's window has rounded corners, with the panel showing outside them. */
    roundedRect (cr, 0, 0, rotorWindowWidth, rotorWindowHeight, 10);
    cairo_clip (cr);

    paintGlow (cr);

    for (int i = 1; i < frame->numAngles; ++i)
        drawRotor (cr, frame->angles[i], 0, 0.22);

    drawRotor (cr, frame->angles[0], 1, 1.0);
    paintLouvres (cr);
    cairo_restore (cr);
}

static int plausible (double v)
{
    return isfinite (v) && fabs (v) < 1e7;
}

int rotorWindowParse (RotorWindowFrame* frame, const char* message)
{
    if (message == NULL)
        return 0;

    if (strcmp (message, "H") == 0)
    {
        frame->numAngles = 0;
        return 1;
    }

    if (message[0] == 'L' && message[1] == ' ')
    {
        double x, y, scale, clipBottom;

        if (sscanf (message + 2, "%lf %lf %lf %lf", &x, &y, &scale, &clipBottom) != 4
            || ! plausible (x) || ! plausible (y) || ! plausible (clipBottom) || ! (scale > 0.01 && scale < 100))
            return 0;

        frame->x = x;
        frame->y = y;
        frame->scale = scale;
        frame->clipBottom = clipBottom;
        return 1;
    }

    if (message[0] == 'F' && message[1] == ' ')
    {
        double a[rotorWindowMaxAngles];
        int n = sscanf (message + 2, "%lf %lf %lf %lf", &a[0], &a[1], &a[2], &a[3]);

        if (n < 1)
            return 0;

        for (int i = 0; i < n; ++i)
            if (! plausible (a[i]))
                return 0;

        memcpy (frame->angles, a, sizeof a[0] * (size_t) n);
        frame->numAngles = n;
        return 1;
    }

    return 0;
}
