/* The helper's reading of the page's rotor messages: batches of frames planned ahead (which
   frame is shown when, what replaces or drops the queue), and every malformed or oversized
   message refused without touching what is shown or queued. Runs in a locale whose decimal
   point is a comma when one is to be had (GTK puts the helper in the user's locale), as the
   page writes its numbers with a point whatever the user's language. */
#include "editor/webview/rotor_window.h"

#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void check (int ok, const char* what, const char* message)
{
    if (! ok)
    {
        ++failures;
        printf ("FAIL %s: \"%.80s%s\"\n", what, message, strlen (message) > 80 ? "..." : "");
    }
}

static int sameAngles (const RotorWindowFrame* f, int n, const double* angles)
{
    if (f->numAngles != n)
        return 0;

    for (int i = 0; i < n; ++i)
        if (fabs (f->angles[i] - angles[i]) > 1e-12)
            return 0;

    return 1;
}

/* A frame placed and showing one angle, with two frames queued behind it. */
static void startFrom (RotorWindowFrame* f)
{
    memset (f, 0, sizeof *f);

    if (! rotorWindowParse (f, "L 10 20 1.5 113") || ! rotorWindowParse (f, "F 0.25") || ! rotorWindowParse (f, "Q 5 1;9 2"))
    {
        printf ("FAIL the starting messages are refused\n");
        exit (1);
    }
}

/* head, then part `times` over, without the last part's final character (its separator). */
static char* repeated (const char* head, const char* part, int times)
{
    const size_t headLength = strlen (head), partLength = strlen (part);
    char* s = malloc (headLength + partLength * (size_t) times + 1);
    memcpy (s, head, headLength);

    for (int i = 0; i < times; ++i)
        memcpy (s + headLength + partLength * (size_t) i, part, partLength);

    s[headLength + partLength * (size_t) times - 1] = 0;
    return s;
}

static void goodBatches (void)
{
    static const struct
    {
        const char* message;
        int count;
        double lastAtMs;
        int lastAngles;
        double lastAngle;
    } cases[] = {
        { "Q 0 1.5", 1, 0, 1, 1.5 },
        { "Q 0 1 2 3 4;16.667 1.1 2 3 4;50 -1.25", 3, 50, 1, -1.25 },
        { "Q 0 1;0 2", 2, 0, 1, 2 },           /* two frames due together: the later wins */
        { "Q 10000 6.283185", 1, 10000, 1, 6.283185 },
        { "Q .5 +1e-3", 1, 0.5, 1, 0.001 },
    };

    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    {
        RotorWindowFrame f;
        startFrom (&f);
        const int ok = rotorWindowParse (&f, cases[i].message);
        check (ok, "a good batch is taken", cases[i].message);

        if (! ok)
            continue;

        const RotorWindowQueued* last = &f.queued[f.numQueued - 1];
        check (f.numQueued == cases[i].count && f.nextQueued == 0, "the batch replaces the queue", cases[i].message);
        check (last->atMs == cases[i].lastAtMs && last->numAngles == cases[i].lastAngles
                   && fabs (last->angles[0] - cases[i].lastAngle) < 1e-12,
               "the last frame's time and angles", cases[i].message);
        check (sameAngles (&f, 1, (double[]) { 0.25 }) && f.x == 10 && f.scale == 1.5,
               "a batch leaves the frame shown and the placement as they are", cases[i].message);
    }

    /* As many frames as the queue holds. */
    char* full = repeated ("Q ", "0 1;", rotorWindowMaxQueued);
    RotorWindowFrame f;
    startFrom (&f);
    check (rotorWindowParse (&f, full) && f.numQueued == rotorWindowMaxQueued, "a full queue is taken", full);
    free (full);
}

static void badMessages (void)
{
    char* tooMany = repeated ("Q ", "0 1;", rotorWindowMaxQueued + 1);
    char* huge = repeated ("Q ", "0 1;", 200000);
    const char* cases[] = {
        /* batches */
        "Q", "Q ", "Q 0", "Q 0 1 2 3 4 5", "Q 0 1;", "Q 0 1;;5 2", "Q ;0 1", "Q 5 1;4 2", "Q -1 1",
        "Q 10000.5 1", "Q 0 nan", "Q 0 -nan", "Q 0 inf", "Q inf 1", "Q nan 1", "Q 0 1e300", "Q 0  1",
        "Q  0 1", "Q 0 1 ;5 2", "Q 0 1; 5 2", "Q 0 1|5 2", "Q 0 1x", "Q 0 1 ", "Q 0,5 1", "Q 0 1,5", "Q 0 x",
        "QQ 0 1", "Q\t0 1", tooMany, huge,
        /* placements and single frames */
        "L 1 2", "L 0 0 0 62", "L 0 0 nan 62", "L 0 0 1 62 7", "L 0 0 1,5 62", "L 0 0 1 62 ", "F", "F ",
        "F inf", "F 1 2 3 4 5", "F 0,5", "F 0.5x",
        /* anything else */
        "", "X 1", "H ", "h", "L", "F0.5",
    };

    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    {
        RotorWindowFrame f, before;
        startFrom (&f);
        memcpy (&before, &f, sizeof f);
        check (! rotorWindowParse (&f, cases[i]), "refused", cases[i]);
        check (memcmp (&f, &before, sizeof f) == 0, "a refused message changes nothing", cases[i]);
    }

    check (! rotorWindowParse (&(RotorWindowFrame) { 0 }, NULL), "refused", "(null)");
    free (tooMany);
    free (huge);
}

static void framesAtTheirTimes (void)
{
    RotorWindowFrame f;
    startFrom (&f);
    const char* q = "Q 0 1 1.1 1.2 1.3;50 2;100 3;150 4";
    check (rotorWindowParse (&f, q), "a good batch is taken", q);
    check (rotorWindowNextDue (&f) == 0, "the first frame is due at once", q);
    check (rotorWindowAdvance (&f, 0) && sameAngles (&f, 4, (double[]) { 1, 1.1, 1.2, 1.3 }), "the frame due now is shown, blur and all", q);
    check (! rotorWindowAdvance (&f, 49.9) && sameAngles (&f, 4, (double[]) { 1, 1.1, 1.2, 1.3 }), "nothing changes before the next is due", q);
    check (rotorWindowNextDue (&f) == 50, "the next frame's time", q);
    check (rotorWindowAdvance (&f, 50) && sameAngles (&f, 1, (double[]) { 2 }), "a frame is shown when due", q);
    check (rotorWindowAdvance (&f, 170) && sameAngles (&f, 1, (double[]) { 4 }), "a late turn shows the latest frame due", q);
    check (rotorWindowNextDue (&f) < 0 && ! rotorWindowAdvance (&f, 1000) && sameAngles (&f, 1, (double[]) { 4 }),
           "the last frame stays once the queue is empty", q);

    /* A later batch replaces the frames still queued; a placement keeps them; a frame shown at
       once or hiding drops them. */
    check (rotorWindowParse (&f, "Q 10 5;20 6") && rotorWindowParse (&f, "Q 30 7"), "batches are taken", "Q 30 7");
    check (! rotorWindowAdvance (&f, 29) && rotorWindowAdvance (&f, 30) && sameAngles (&f, 1, (double[]) { 7 }) && rotorWindowNextDue (&f) < 0,
           "only the latest batch's frames are shown", "Q 10 5;20 6 then Q 30 7");
    check (rotorWindowParse (&f, "Q 10 8") && rotorWindowParse (&f, "L 1 2 2 200") && f.scale == 2 && rotorWindowNextDue (&f) == 10,
           "a placement keeps the queue", "L 1 2 2 200");
    check (rotorWindowParse (&f, "F 9") && rotorWindowNextDue (&f) < 0 && ! rotorWindowAdvance (&f, 100) && sameAngles (&f, 1, (double[]) { 9 }),
           "a frame shown at once drops the queue", "F 9");
    check (rotorWindowParse (&f, "Q 10 8") && rotorWindowParse (&f, "H") && f.numAngles == 0 && rotorWindowNextDue (&f) < 0
               && ! rotorWindowAdvance (&f, 100) && f.numAngles == 0,
           "hiding drops the queue", "H");
}

int main (void)
{
    /* Wherever there is one: the build makes a German locale for this test when it can. */
    static const char* commaLocales[] = { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8" };
    const char* locale = NULL;

    for (size_t i = 0; i < sizeof commaLocales / sizeof commaLocales[0] && locale == NULL; ++i)
        if (setlocale (LC_ALL, commaLocales[i]) != NULL && strcmp (localeconv()->decimal_point, ",") == 0)
            locale = commaLocales[i];

    printf ("%s\n", locale != NULL ? locale : "no locale with a decimal comma here: run in the C locale");

    goodBatches();
    badMessages();
    framesAtTheirTimes();

    printf ("%s\n", failures == 0 ? "all rotor messages read as they should" : "some rotor messages were misread");
    return failures == 0 ? 0 : 1;
}
