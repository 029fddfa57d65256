/*
 * The rotor window of the organ page, drawn with cairo: the same horn, drum, glow and louvres
 * as the page's own canvas, so the helper can draw the turning horn itself (see organ_webview.c).
 */
#pragma once

#include <cairo.h>

/* At most the horn and three blurred copies of it behind. */
enum { rotorWindowMaxAngles = 4 };

typedef struct
{
    double x, y;       /* the window's top left corner, in the view's pixels */
    double scale;      /* view pixels per panel pixel: the page's zoom */
    double clipBottom; /* nothing is drawn below this, in the view's pixels */
    int numAngles;     /* 0: nothing to draw */
    double angles[rotorWindowMaxAngles]; /* the horn first, then its blurred copies */
} RotorWindowFrame;

/* The window's size in panel pixels, as the page lays it out. */
enum { rotorWindowWidth = 338, rotorWindowHeight = 62 };

/* Reads one message from the page; returns 1 when it was one, 0 when it was not (the frame is
   then unchanged). "L x y scale clipBottom" places the window, "F a0 [a1 a2 a3]" draws the horn
   at these angles, "H" hides it. */
int rotorWindowParse (RotorWindowFrame* frame, const char* message);

/* Paints the whole window (corners rounded) with cr's origin at the view's top left. */
void rotorWindowDraw (cairo_t* cr, const RotorWindowFrame* frame);
