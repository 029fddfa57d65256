/* Draws the helper's rotor window from the page's messages, given as arguments, onto black and
   writes it as a binary PPM to stdout. An argument "@T" draws the queued frame due T ms after the
   last batch, as the helper's timer would; without one, the frame as the messages left it is
   drawn. The window's layers are kept from one drawing to the next, as in the helper. Exits 3
   when a message is refused, as the helper ignores it. Used by rotor-window.test.js to hold the
   picture against the page's canvas. */
#include "editor/webview/rotor_window.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static cairo_surface_t* surface = NULL;

/* A fresh picture of the window's size at its scale, black, with the frame drawn on it. */
static int draw (const RotorWindowFrame* frame, RotorWindowLayers* layers)
{
    const int w = (int) lround (rotorWindowWidth * frame->scale), h = (int) lround (rotorWindowHeight * frame->scale);

    if (w <= 0 || h <= 0)
        return 0;

    if (surface != NULL)
        cairo_surface_destroy (surface);

    surface = cairo_image_surface_create (CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create (surface);
    cairo_set_source_rgb (cr, 0, 0, 0);
    cairo_paint (cr);
    rotorWindowDraw (cr, frame, layers);
    cairo_destroy (cr);
    cairo_surface_flush (surface);
    return 1;
}

int main (int argc, char** argv)
{
    RotorWindowFrame frame;
    RotorWindowLayers layers;
    memset (&frame, 0, sizeof frame);
    memset (&layers, 0, sizeof layers);
    int drawn = 0;

    for (int i = 1; i < argc; ++i)
    {
        if (argv[i][0] == '@')
        {
            rotorWindowAdvance (&frame, atof (argv[i] + 1));

            if (! draw (&frame, &layers))
                return 2;

            drawn = 1;
        }
        else if (! rotorWindowParse (&frame, argv[i]))
        {
            return 3;
        }
    }

    if (! drawn && ! draw (&frame, &layers))
        return 2;

    const int w = cairo_image_surface_get_width (surface), h = cairo_image_surface_get_height (surface);
    const unsigned char* data = cairo_image_surface_get_data (surface);
    const int stride = cairo_image_surface_get_stride (surface);
    printf ("P6\n%d %d\n255\n", w, h);

    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            const unsigned int p = *(const unsigned int*) (data + y * stride + x * 4);
            putchar ((int) (p >> 16) & 0xFF);
            putchar ((int) (p >> 8) & 0xFF);
            putchar ((int) p & 0xFF);
        }

    cairo_surface_destroy (surface);
    rotorWindowFreeLayers (&layers);
    return 0;
}
