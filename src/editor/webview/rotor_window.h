/*
 * The rotor window of the organ page, drawn with cairo: the same horn, drum, glow and louvres
 * as the page's own canvas, so the helper can draw the turning horn itself (see organ_webview.c).
 */
#pragma once

#include <cairo.h>

/* At most the horn and three blurred copies of it behind. */
enum { rotorWindowMaxAngles = 4 };

/* The page plans its frames about half a second ahead, at most one per 60 Hz display frame;
   a batch longer than this, or reaching further ahead, is not one of its own. */
enum { rotorWindowMaxQueued = 64, rotorWindowMaxAheadMs = 10000 };

typedef struct
{
    double atMs; /* when it is due, from the arrival of the batch that brought it */
    int numAngles;
    double angles[rotorWindowMaxAngles];
} RotorWindowQueued;

typedef struct
{
    double x, y;       /* the window's top left corner, in the view's pixels */
    double scale;      /* view pixels per panel pixel: the page's zoom */
    double clipBottom; /* nothing is drawn below this, in the view's pixels */
    int numAngles;     /* 0: nothing to draw */
    double angles[rotorWindowMaxAngles]; /* the horn first, then its blurred copies */
    /* Frames still to come, in time order; queued[nextQueued] is the next one due. */
    int numQueued, nextQueued;
    RotorWindowQueued queued[rotorWindowMaxQueued];
} RotorWindowFrame;

/* The window's size in panel pixels, as the page lays it out. */
enum { rotorWindowWidth = 338, rotorWindowHeight = 62 };

/* Reads one message from the page; returns 1 when it was one, 0 when it was not (the frame and
   its queue are then unchanged). "L x y scale clipBottom" places the window; "F a0 [a1 a2 a3]"
   draws the horn at these angles at once and "H" hides it, both dropping the frames queued;
   "Q t a0 [a1 a2 a3];t a0 ..." replaces the queue with frames due t ms after its arrival, t
   never decreasing. Numbers are read the same in every locale. */
int rotorWindowParse (RotorWindowFrame* frame, const char* message);

/* Takes the latest queued frame due elapsedMs after the last batch arrived as the one shown
   (a late caller skips those it missed); returns 1 when the frame shown changed. */
int rotorWindowAdvance (RotorWindowFrame* frame, double elapsedMs);

/* When the next queued frame is due, in ms from the batch's arrival; negative when none is. */
double rotorWindowNextDue (const RotorWindowFrame* frame);

/* The parts of the window that stay put while the horn turns, drawn once for a placement. */
typedef struct
{
    cairo_surface_t* under; /* the glow behind the horn */
    cairo_surface_t* over;  /* the louvres and shades in front of it */
    int x0, y0, width, height;      /* the pixels they cover, in cr's user space */
    double x, y, scale, clipBottom; /* the placement they were drawn for */
    cairo_surface_type_t targetType;
} RotorWindowLayers;

/* Paints the whole window (corners rounded) with cr's origin at the view's top left, which must
   lie on a pixel of cr's target. layers starts zeroed and is kept between calls; it is drawn
   afresh when the window moves. */
void rotorWindowDraw (cairo_t* cr, const RotorWindowFrame* frame, RotorWindowLayers* layers);

void rotorWindowFreeLayers (RotorWindowLayers* layers);
