/* organ-jack-probe: a tiny JACK client for the end-to-end tests. It plays a timed list of
 * MIDI messages into a port (like a sequencer would) and records the signal of other ports,
 * printing one line per window: "<start seconds> <rms dBFS> <peak>" over all recorded
 * channels. Timing starts at the first cycle after every connection is made, so MIDI times
 * and windows line up to the frame whatever the server's period.
 *
 * usage: organ-jack-probe [-c SOURCE_PORT]... [-m MIDI_DEST_PORT] [-e "SECONDS BYTE..."]...
 *                         [-s SECONDS] [-w WINDOW_MS] [-n CLIENT_NAME]
 * Bytes are hexadecimal ("90 3c 64"). Exit status 0 when the run completed.
 */
#include <jack/jack.h>
#include <jack/midiport.h>
#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_IN 4
#define MAX_EVENTS 256

typedef struct { jack_nframes_t frame; unsigned char bytes[3]; int size; } Event;

static jack_client_t* client;
static jack_port_t* inputs[MAX_IN];
static int numInputs;
static jack_port_t* midiOut;
static Event events[MAX_EVENTS];
static int numEvents, nextEvent;
static float* recording; /* interleaved-free: sum of squares and peak are computed later */
static jack_nframes_t totalFrames, recorded;
static atomic_int armed, finished;

static int process (jack_nframes_t n, void* arg)
{
    (void) arg;
    void* midi = midiOut != NULL ? jack_port_get_buffer (midiOut, n) : NULL;
    if (midi != NULL)
        jack_midi_clear_buffer (midi);
    if (! atomic_load (&armed) || atomic_load (&finished))
        return 0;

    const jack_nframes_t start = recorded;
    while (midi != NULL && nextEvent < numEvents && events[nextEvent].frame < start + n)
    {
        const Event* e = &events[nextEvent++];
        const jack_nframes_t offset = e->frame > start ? e->frame - start : 0;
        jack_midi_event_write (midi, offset, e->bytes, (size_t) e->size);
    }

    const jack_nframes_t take = totalFrames - recorded < n ? totalFrames - recorded : n;
    for (int c = 0; c < numInputs; ++c)
    {
        const float* in = jack_port_get_buffer (inputs[c], n);
        memcpy (recording + (size_t) c * totalFrames + recorded, in, take * sizeof (float));
    }
    recorded += take;
    if (recorded >= totalFrames)
        atomic_store (&finished, 1);
    return 0;
}

static int compareEvents (const void* a, const void* b)
{
    const Event* x = a;
    const Event* y = b;
    return x->frame < y->frame ? -1 : x->frame > y->frame ? 1 : 0;
}

int main (int argc, char** argv)
{
    const char* sources[MAX_IN];
    const char* eventTexts[MAX_EVENTS];
    const char* midiDest = NULL;
    const char* name = "organ-probe";
    double seconds = 2.0, windowMs = 100.0;
    int numSources = 0, numEventTexts = 0, opt;

    while ((opt = getopt (argc, argv, "c:m:e:s:w:n:")) != -1)
    {
        switch (opt)
        {
            case 'c': if (numSources < MAX_IN) sources[numSources++] = optarg; break;
            case 'm': midiDest = optarg; break;
            case 'e': if (numEventTexts < MAX_EVENTS) eventTexts[numEventTexts++] = optarg; break;
            case 's': seconds = atof (optarg); break;
            case 'w': windowMs = atof (optarg); break;
            case 'n': name = optarg; break;
            default: fprintf (stderr, "bad option\n"); return 2;
        }
    }

    client = jack_client_open (name, JackNoStartServer, NULL);
    if (client == NULL) { fprintf (stderr, "probe: no JACK server\n"); return 3; }

    const double rate = jack_get_sample_rate (client);
    totalFrames = (jack_nframes_t) (seconds * rate);
    numInputs = numSources;
    recording = calloc ((size_t) (numInputs > 0 ? numInputs : 1) * totalFrames, sizeof (float));

    for (int i = 0; i < numEventTexts; ++i)
    {
        char* rest = NULL;
        const double t = strtod (eventTexts[i], &rest);
        Event* e = &events[numEvents];
        e->size = 0;
        while (e->size < 3)
        {
            char* after = NULL;
            const long b = strtol (rest, &after, 16);
            if (after == rest) break;
            e->bytes[e->size++] = (unsigned char) b;
            rest = after;
        }
        if (e->size == 0) { fprintf (stderr, "probe: bad event \"%s\"\n", eventTexts[i]); return 2; }
        e->frame = (jack_nframes_t) (t * rate);
        ++numEvents;
    }
    qsort (events, (size_t) numEvents, sizeof (Event), compareEvents);

    char portName[16];
    for (int c = 0; c < numInputs; ++c)
    {
        snprintf (portName, sizeof portName, "in_%d", c + 1);
        inputs[c] = jack_port_register (client, portName, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    }
    if (midiDest != NULL)
        midiOut = jack_port_register (client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);

    jack_set_process_callback (client, process, NULL);
    if (jack_activate (client) != 0) { fprintf (stderr, "probe: cannot activate\n"); return 3; }

    for (int c = 0; c < numInputs; ++c)
        if (jack_connect (client, sources[c], jack_port_name (inputs[c])) != 0)
        { fprintf (stderr, "probe: cannot connect %s\n", sources[c]); jack_client_close (client); return 4; }
    if (midiDest != NULL && jack_connect (client, jack_port_name (midiOut), midiDest) != 0)
    { fprintf (stderr, "probe: cannot connect to %s\n", midiDest); jack_client_close (client); return 4; }

    atomic_store (&armed, 1);
    /* The dummy driver runs in real time; allow twice the length before giving up. */
    for (int waited = 0; ! atomic_load (&finished); waited += 10)
    {
        if (waited > (int) (seconds * 2000.0) + 5000) { fprintf (stderr, "probe: JACK stalled\n"); return 5; }
        usleep (10000);
    }
    jack_deactivate (client);
    jack_client_close (client);

    const jack_nframes_t window = (jack_nframes_t) (windowMs * 0.001 * rate);
    for (jack_nframes_t w = 0; window > 0 && w + window <= totalFrames; w += window)
    {
        double sum = 0.0, peak = 0.0;
        for (int c = 0; c < numInputs; ++c)
            for (jack_nframes_t i = w; i < w + window; ++i)
            {
                const double x = recording[(size_t) c * totalFrames + i];
                sum += x * x;
                if (fabs (x) > peak) peak = fabs (x);
            }
        const double rms = sqrt (sum / ((double) window * (numInputs > 0 ? numInputs : 1)));
        printf ("%.3f %.1f %.5f\n", w / rate, rms > 1e-10 ? 20.0 * log10 (rms) : -200.0, peak);
    }
    free (recording);
    return 0;
}
