/* Draws the helper's rotor window from the page's messages, given as arguments, onto black and
   writes it as a binary PPM to stdout. Exits 3 when a message is refused, as the helper ignores
   it. Used by rotor-window.test.js to hold the picture against the page's canvas. */
#include "editor/webview/rotor_window.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

int main (int argc, char** argv)
{
    RotorWindowFrame frame;
    memset (&frame, 0, sizeof frame);

    for (int i = 1; i < argc; ++i)
        if (! rotorWindowParse (&frame, argv[i]))
            return 3;

    const int w = (int) lround (rotorWindowWidth * frame.scale), h = (int) lround (rotorWindowHeight * frame.scale);

    if (w <= 0 || h <= 0)
        return 2;

    cairo_surface_t* surface = cairo_image_surface_create (CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create (surface);
    cairo_set_source_rgb (cr, 0, 0, 0);
    cairo_paint (cr);
    rotorWindowDraw (cr, &frame);
    cairo_destroy (cr);
    cairo_surface_flush (surface);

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
    return 0;
}
