/* Reads the organ's LV2 bundle the way a host does, through lilv, and checks that what it
 * tells hosts agrees with the parameters: each parameter a control input port with the
 * parameter's id as its symbol, its name, range and default; the rotary switch a whole-number
 * list with its scale points at its own values 0, 1 and 2, named after its choices; the two
 * switches as toggles; no parameter offered twice; the maker without a link to nowhere as a
 * mail address.
 * usage: lv2_metadata BUNDLE_DIR URI
 */
#include <lilv/lilv.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ATOM "http://lv2plug.in/ns/ext/atom#"
#define LV2 "http://lv2plug.in/ns/lv2core#"
#define PATCH "http://lv2plug.in/ns/ext/patch#"
#define RDF "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
#define RDFS "http://www.w3.org/2000/01/rdf-schema#"
#define PLUG "https://maltrey.example/plugins/vodivu-organ:"

static int failures = 0;

static void check (int condition, const char* what, const char* id)
{
    printf ("%s: %s%s%s\n", condition ? "ok  " : "FAIL", id ? id : "", id ? ": " : "", what);
    if (! condition)
        ++failures;
}

/* The whole-number parameters (drawbars, octave) are continuous to LV2 hosts, as the
   framework describes them; the organ rounds what it is sent. */
typedef enum { Float, Bool, Choice } Kind;

typedef struct
{
    const char* id;
    const char* label;
    Kind kind;
    double minimum, maximum, def;
} Row;

/* The parameter table as the organ documents it: ids, names, kinds, ranges and defaults. */
static const Row rows[] = {
    { "db0", "Lower 8'", Float, 0, 8, 8 },          { "db1", "Lower 4'", Float, 0, 8, 8 },
    { "db2", "Lower 2 2/3'", Float, 0, 8, 0 },      { "db3", "Lower 2'", Float, 0, 8, 0 },
    { "db4", "Lower 1 3/5'", Float, 0, 8, 0 },      { "db5", "Lower 1 1/3'", Float, 0, 8, 0 },
    { "db6", "Lower 1'", Float, 0, 8, 0 },          { "db7", "Upper 16'", Float, 0, 8, 8 },
    { "db8", "Upper 8'", Float, 0, 8, 8 },          { "db9", "Upper 5 1/3'", Float, 0, 8, 8 },
    { "db10", "Upper 4'", Float, 0, 8, 0 },         { "db11", "Upper 2 2/3'", Float, 0, 8, 0 },
    { "db12", "Upper 2'", Float, 0, 8, 0 },         { "db13", "Upper 1 3/5'", Float, 0, 8, 0 },
    { "db14", "Upper 1 1/3'", Float, 0, 8, 0 },     { "db15", "Upper 1'", Float, 0, 8, 0 },
    { "db16", "Upper 4/5'", Float, 0, 8, 0 },       { "db17", "Upper 2/3'", Float, 0, 8, 0 },
    { "db18", "Perc 4'", Float, 0, 8, 0 },          { "db19", "Perc 2'", Float, 0, 8, 0 },
    { "db20", "Perc 2 2/3'", Float, 0, 8, 0 },      { "db21", "Perc Length", Float, 0, 8, 5 },
    { "vol", "Master Vol", Float, 0, 1, 0.8 },    { "rev", "Reverb", Float, 0, 1, 0.2 },
    { "chorus", "Chorus", Float, 0, 1, 0 },       { "drive", "Tube Drive", Float, 0, 1, 0 },
    { "tone", "Tone", Float, 0, 1, 0.75 },        { "deep", "Leslie Deep", Float, 0, 1, 0.7 },
    { "vibDelay", "Vibrato Delay", Float, 0, 3, 0.8 },
    { "vibRate", "Vibrato Rate", Float, 4, 8, 6 },
    { "vibDepth", "Vibrato Depth", Float, 0, 60, 25 },
    { "eqLow", "EQ Low", Float, -12, 12, 0 },     { "eqMid", "EQ Mid", Float, -12, 12, 0 },
    { "eqHigh", "EQ High", Float, -12, 12, 0 },   { "tune", "Tuning A3", Float, 427, 453, 440 },
    { "clickLevel", "Key Click Level", Float, 0, 1, 0.45 },
    { "release", "Release", Float, 0.01, 0.6, 0.04 },
    { "vib", "Vibrato", Bool, 0, 1, 0 },          { "click", "Key Click", Bool, 0, 1, 1 },
    { "rotary", "Roruradir", Choice, 0, 2, 0 },   { "octave", "Octave", Float, -3, 3, 0 },
    { "lesSlow", "Leslie Slow Speed (rpm)", Float, 12, 120, 36 },
    { "lesFast", "Leslie Fast Speed (rpm)", Float, 180, 540, 360 },
};

static const char* const rotaryChoices[] = { "Slow", "Stop", "Fast" };

static LilvWorld* world;

static LilvNode* uri (const char* text) { return lilv_new_uri (world, text); }

static int isNumber (const LilvNode* node) { return node && (lilv_node_is_float (node) || lilv_node_is_int (node)); }
static double number (const LilvNode* node) { return lilv_node_is_int (node) ? lilv_node_as_int (node) : lilv_node_as_float (node); }

/* The wrapper's own ports come first (audio out, event in and out, latency, free-wheeling,
   enabled); each parameter has the control input port after them, in table order. */
#define FRAMEWORK_PORTS 7

static void checkParameterPort (const Row* row, const LilvPlugin* plugin, uint32_t index)
{
    char what[256];
    const LilvPort* port = lilv_plugin_get_port_by_index (plugin, index);
    snprintf (what, sizeof what, "has port %u", index);
    check (port != NULL, what, row->id);
    if (port == NULL)
        return;

    LilvNode* inputClass = uri (LV2 "InputPort");
    LilvNode* controlClass = uri (LV2 "ControlPort");
    check (lilv_port_is_a (plugin, port, inputClass) && lilv_port_is_a (plugin, port, controlClass),
           "its port is a control input", row->id);

    const LilvNode* symbol = lilv_port_get_symbol (plugin, port);
    snprintf (what, sizeof what, "port %u has the symbol \"%s\" (has \"%s\")", index, row->id, lilv_node_as_string (symbol));
    check (strcmp (lilv_node_as_string (symbol), row->id) == 0, what, row->id);

    LilvNode* name = lilv_port_get_name (plugin, port);
    snprintf (what, sizeof what, "named \"%s\" (is \"%s\")", row->label, name ? lilv_node_as_string (name) : "none");
    check (name && strcmp (lilv_node_as_string (name), row->label) == 0, what, row->id);

    LilvNode *def = NULL, *minimum = NULL, *maximum = NULL;
    lilv_port_get_range (plugin, port, &def, &minimum, &maximum);
    snprintf (what, sizeof what, "minimum %g, maximum %g, default %g (are %g, %g, %g)", row->minimum, row->maximum, row->def,
              isNumber (minimum) ? number (minimum) : NAN, isNumber (maximum) ? number (maximum) : NAN,
              isNumber (def) ? number (def) : NAN);
    check (isNumber (minimum) && isNumber (maximum) && isNumber (def) && fabs (number (minimum) - row->minimum) < 1e-4
               && fabs (number (maximum) - row->maximum) < 1e-4 && fabs (number (def) - row->def) < 1e-4,
           what, row->id);

    LilvNode* toggled = uri (LV2 "toggled");
    LilvNode* enumeration = uri (LV2 "enumeration");
    LilvNode* integer = uri (LV2 "integer");
    check (lilv_port_has_property (plugin, port, toggled) == (row->kind == Bool), "a toggle exactly when it is a switch", row->id);
    check (lilv_port_has_property (plugin, port, enumeration) == (row->kind == Choice)
               && lilv_port_has_property (plugin, port, integer) == (row->kind == Choice),
           "a whole-number list exactly when it is a choice", row->id);

    /* The rotary's three choices at their own values 0, 1, 2; no other port needs points. */
    LilvScalePoints* points = lilv_port_get_scale_points (plugin, port);
    const unsigned expectedPoints = row->kind == Choice ? 3 : 0;
    snprintf (what, sizeof what, "%u scale points (has %u)", expectedPoints, points ? lilv_scale_points_size (points) : 0);
    check ((points ? lilv_scale_points_size (points) : 0) == expectedPoints, what, row->id);
    int seen[3] = { 0, 0, 0 };
    if (points)
    {
        LILV_FOREACH (scale_points, i, points)
        {
            const LilvScalePoint* point = lilv_scale_points_get (points, i);
            const double v = number (lilv_scale_point_get_value (point));
            const char* label = lilv_node_as_string (lilv_scale_point_get_label (point));
            const int k = (int) v;
            const int at = v == floor (v) && k >= 0 && k <= 2;
            snprintf (what, sizeof what, "the point at %g is a choice's own (\"%s\")", v, label);
            check (at && strcmp (label, rotaryChoices[k]) == 0, what, row->id);
            if (at)
                seen[k] = 1;
        }
        lilv_scale_points_free (points);
    }
    if (row->kind == Choice)
        check (seen[0] && seen[1] && seen[2], "every choice has its point", row->id);

    lilv_node_free (integer);
    lilv_node_free (enumeration);
    lilv_node_free (toggled);
    lilv_node_free (def);
    lilv_node_free (minimum);
    lilv_node_free (maximum);
    lilv_node_free (name);
    lilv_node_free (controlClass);
    lilv_node_free (inputClass);
}

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        printf ("usage: lv2_metadata BUNDLE_DIR URI\n");
        return 2;
    }

    world = lilv_world_new();
    char* bundlePath = malloc (strlen (argv[1]) + 2);
    sprintf (bundlePath, "%s/", argv[1]);
    LilvNode* bundle = lilv_new_file_uri (world, NULL, bundlePath);
    lilv_world_load_bundle (world, bundle);

    LilvNode* pluginUri = uri (argv[2]);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), pluginUri);
    check (plugin != NULL, "lilv finds the plug-in in the bundle", NULL);
    if (plugin == NULL)
        return 1;

    /* The maker: a name and a home page; a mail address only if it is one. */
    LilvNode* author = lilv_plugin_get_author_name (plugin);
    check (author && strcmp (lilv_node_as_string (author), "VELDRA") == 0, "the author is VELDRA", NULL);
    LilvNode* homepage = lilv_plugin_get_author_homepage (plugin);
    check (homepage && strcmp (lilv_node_as_string (homepage), "https://maltrey.example") == 0,
           "the author's home page is https://maltrey.example", NULL);
    LilvNode* email = lilv_plugin_get_author_email (plugin);
    if (email)
        printf ("      author mail address: %s\n", lilv_node_as_string (email));
    check (email == NULL || strncmp (lilv_node_as_string (email), "mailto:", 7) == 0,
           "the author's mail address is a mailto: address or absent, never a link to a file", NULL);

    /* Each parameter once, as a port: a host shows a patch property beside it as a second
       control that never learns the organ's value. */
    LilvNode* writable = uri (PATCH "writable");
    LilvNodes* properties = lilv_world_find_nodes (world, lilv_plugin_get_uri (plugin), writable, NULL);
    char what[128];
    snprintf (what, sizeof what, "the plug-in offers no patch properties (offers %u)", lilv_nodes_size (properties));
    check (lilv_nodes_size (properties) == 0, what, NULL);

    const unsigned expectedCount = (unsigned) (sizeof rows / sizeof rows[0]);
    snprintf (what, sizeof what, "the plug-in has %u ports (has %u)", FRAMEWORK_PORTS + expectedCount,
              lilv_plugin_get_num_ports (plugin));
    check (lilv_plugin_get_num_ports (plugin) == FRAMEWORK_PORTS + expectedCount, what, NULL);

    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
        checkParameterPort (&rows[i], plugin, FRAMEWORK_PORTS + (uint32_t) i);

    lilv_nodes_free (properties);
    lilv_node_free (writable);
    lilv_node_free (email);
    lilv_node_free (homepage);
    lilv_node_free (author);
    lilv_node_free (pluginUri);
    lilv_node_free (bundle);
    free (bundlePath);
    lilv_world_free (world);

    printf ("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
