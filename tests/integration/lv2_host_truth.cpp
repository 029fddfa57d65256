// The LV2 plug-in in a plain lilv host, as a headless host runs it: no display, no sample
// folder anywhere. Checks, in one run:
// - it sounds with the built-in demo set within a second of the first note (paced in real
//   time), and says so in the host's log;
// - it opens no connection to the X display DISPLAY names (a listener of ours stands there
//   and counts who knocks) while it loads, plays and saves;
// - the values the host sets on the parameter ports are the ones the organ plays and saves;
//   a controller that moves a drawbar is not undone by a port the host left alone while the
//   organ runs; a saved state restored into a new instance gives the ports and the organ the
//   same values.
// usage: lv2_host_truth BUNDLE_DIR URI
#include "FakeDisplay.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
int failures = 0;

void check (bool ok, const std::string& what)
{
    std::printf ("%s: %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush (stdout);
    if (! ok)
        ++failures;
}

// URIs to numbers, as every host keeps them.
std::mutex uridLock;
std::map<std::string, LV2_URID> urids;
std::vector<std::string> uris { "" };

LV2_URID mapUri (LV2_URID_Map_Handle, const char* uri)
{
    const std::lock_guard<std::mutex> lock (uridLock);
    auto [it, added] = urids.emplace (uri, (LV2_URID) uris.size());
    if (added)
        uris.emplace_back (uri);
    return it->second;
}

const char* unmapUri (LV2_URID_Unmap_Handle, LV2_URID urid)
{
    const std::lock_guard<std::mutex> lock (uridLock);
    return urid < uris.size() ? uris[urid].c_str() : nullptr;
}

// What the plug-in writes to the host's log.
std::mutex logLock;
std::string logText;

int logVprintf (LV2_Log_Handle, LV2_URID, const char* format, va_list args)
{
    char line[2048];
    const int n = std::vsnprintf (line, sizeof line, format, args);
    const std::lock_guard<std::mutex> lock (logLock);
    logText += line;
    return n;
}

int logPrintf (LV2_Log_Handle handle, LV2_URID type, const char* format, ...)
{
    va_list args;
    va_start (args, format);
    const int n = logVprintf (handle, type, format, args);
    va_end (args);
    return n;
}

std::string loggedSoFar()
{
    const std::lock_guard<std::mutex> lock (logLock);
    return logText;
}

// The organ's own record of its values: the state chunk the wrapper stores, which is the
// framework's text form of a binary block holding the organ's XML.
std::vector<uint8_t> decodeFrameworkBase64 (const std::string& text)
{
    static const char table[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
    const auto dot = text.find ('.');
    if (dot == std::string::npos)
        return {};
    const size_t size = std::strtoul (text.substr (0, dot).c_str(), nullptr, 10);
    std::vector<uint8_t> bytes (size, 0);
    size_t bit = 0;
    for (size_t i = dot + 1; i < text.size() && text[i] != '\0'; ++i, bit += 6)
    {
        const char* at = std::strchr (table, text[i]);
        if (at == nullptr || *at == '\0')
            return {};
        const unsigned value = (unsigned) (at - table);
        for (unsigned b = 0; b < 6; ++b)
            if ((value >> b) & 1u)
            {
                const size_t k = bit + b;
                if (k / 8 < size)
                    bytes[k / 8] |= (uint8_t) (1u << (k % 8));
            }
    }
    return bytes;
}

std::map<std::string, double> organValuesIn (const std::string& chunk)
{
    const auto bytes = decodeFrameworkBase64 (chunk);
    std::map<std::string, double> values;
    if (bytes.size() < 8)
        return values;
    const std::string xml (bytes.begin() + 8, bytes.end());
    size_t at = 0;
    while ((at = xml.find ("<PARAM id=\"", at)) != std::string::npos)
    {
        at += 11;
        const auto idEnd = xml.find ('"', at);
        const auto valueAt = xml.find ("value=\"", idEnd);
        if (idEnd == std::string::npos || valueAt == std::string::npos)
            break;
        values[xml.substr (at, idEnd - at)] = std::strtod (xml.c_str() + valueAt + 7, nullptr);
    }
    return values;
}

constexpr double rate = 48000.0;
constexpr uint32_t blockSize = 256;
constexpr size_t sequenceBytes = 65536;

struct Host
{
    LilvWorld* world;
    const LilvPlugin* plugin;
    LilvInstance* instance = nullptr;
    std::vector<float> controls;
    std::map<std::string, uint32_t> portIndex;
    std::vector<std::vector<float>> audio;
    std::vector<uint8_t> eventsIn = std::vector<uint8_t> (sequenceBytes), eventsOut = std::vector<uint8_t> (sequenceBytes);
    uint32_t eventsInPort = UINT32_MAX, eventsOutPort = UINT32_MAX;
    LV2_Atom_Forge forge;
    std::vector<std::vector<uint8_t>> pendingMidi;

    LV2_URID_Map map { nullptr, mapUri };
    LV2_URID_Unmap unmap { nullptr, unmapUri };
    LV2_Log_Log log { nullptr, logPrintf, logVprintf };
    int32_t maxBlock = (int32_t) blockSize;
    LV2_Options_Option options[2] {};
    LV2_Feature mapFeature { LV2_URID__map, &map }, unmapFeature { LV2_URID__unmap, &unmap },
        logFeature { LV2_LOG__log, &log }, optionsFeature { LV2_OPTIONS__options, options },
        boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature* features[6] { &mapFeature, &unmapFeature, &logFeature, &optionsFeature, &boundedFeature, nullptr };

    Host (LilvWorld* w, const LilvPlugin* p) : world (w), plugin (p)
    {
        options[0] = { LV2_OPTIONS_INSTANCE, 0, mapUri (nullptr, LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t),
                       mapUri (nullptr, LV2_ATOM__Int), &maxBlock };
        options[1] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
        lv2_atom_forge_init (&forge, &map);
    }

    bool start()
    {
        instance = lilv_plugin_instantiate (plugin, rate, features);
        if (instance == nullptr)
            return false;
        const uint32_t n = lilv_plugin_get_num_ports (plugin);
        controls.assign (n, 0.0f);
        std::vector<float> defaults (n, NAN);
        lilv_plugin_get_port_ranges_float (plugin, nullptr, nullptr, defaults.data());
        LilvNode* audioClass = lilv_new_uri (world, LV2_CORE__AudioPort);
        LilvNode* atomClass = lilv_new_uri (world, LV2_ATOM__AtomPort);
        LilvNode* inputClass = lilv_new_uri (world, LV2_CORE__InputPort);
        audio.reserve (n);
        for (uint32_t i = 0; i < n; ++i)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index (plugin, i);
            portIndex[lilv_node_as_string (lilv_port_get_symbol (plugin, port))] = i;
            if (lilv_port_is_a (plugin, port, audioClass))
            {
                audio.emplace_back (blockSize, 0.0f);
                lilv_instance_connect_port (instance, i, audio.back().data());
            }
            else if (lilv_port_is_a (plugin, port, atomClass))
            {
                const bool in = lilv_port_is_a (plugin, port, inputClass);
                (in ? eventsInPort : eventsOutPort) = i;
                lilv_instance_connect_port (instance, i, in ? eventsIn.data() : eventsOut.data());
            }
            else
            {
                controls[i] = std::isnan (defaults[i]) ? 0.0f : defaults[i];
                lilv_instance_connect_port (instance, i, &controls[i]);
            }
        }
        lilv_node_free (inputClass);
        lilv_node_free (atomClass);
        lilv_node_free (audioClass);
        lilv_instance_activate (instance);
        return true;
    }

    ~Host()
    {
        if (instance != nullptr)
        {
            lilv_instance_deactivate (instance);
            lilv_instance_free (instance);
        }
    }

    float& port (const std::string& symbol) { return controls[portIndex.at (symbol)]; }

    void midi (std::vector<uint8_t> bytes) { pendingMidi.push_back (std::move (bytes)); }

    // One block; the peak of both outputs.
    float run()
    {
        lv2_atom_forge_set_buffer (&forge, eventsIn.data(), eventsIn.size());
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_sequence_head (&forge, &frame, 0);
        for (const auto& bytes : pendingMidi)
        {
            lv2_atom_forge_frame_time (&forge, 0);
            lv2_atom_forge_atom (&forge, (uint32_t) bytes.size(), mapUri (nullptr, LV2_MIDI__MidiEvent));
            lv2_atom_forge_write (&forge, bytes.data(), (uint32_t) bytes.size());
        }
        pendingMidi.clear();
        lv2_atom_forge_pop (&forge, &frame);

        auto* out = reinterpret_cast<LV2_Atom_Sequence*> (eventsOut.data());
        out->atom.type = 0;
        out->atom.size = (uint32_t) (sequenceBytes - sizeof (LV2_Atom));

        lilv_instance_run (instance, blockSize);
        float peak = 0.0f;
        for (const auto& channel : audio)
            for (float s : channel)
                peak = std::max (peak, std::fabs (s));
        return peak;
    }

    // Runs blocks paced in real time for seconds, the peak over them.
    float play (double seconds, bool paced)
    {
        float peak = 0.0f;
        const auto period = std::chrono::duration<double> (blockSize / rate);
        auto next = std::chrono::steady_clock::now();
        for (int b = 0; b < (int) (seconds * rate / blockSize); ++b)
        {
            peak = std::max (peak, run());
            if (paced)
            {
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
                std::this_thread::sleep_until (next);
            }
        }
        return peak;
    }

    static const void* portValue (const char* symbol, void* data, uint32_t* size, uint32_t* type)
    {
        auto* self = static_cast<Host*> (data);
        auto it = self->portIndex.find (symbol);
        *size = sizeof (float);
        *type = mapUri (nullptr, LV2_ATOM__Float);
        return it == self->portIndex.end() ? nullptr : &self->controls[it->second];
    }

    static void setPortValue (const char* symbol, void* data, const void* value, uint32_t size, uint32_t type)
    {
        auto* self = static_cast<Host*> (data);
        auto it = self->portIndex.find (symbol);
        if (it != self->portIndex.end() && size == sizeof (float) && type == mapUri (nullptr, LV2_ATOM__Float))
            self->controls[it->second] = *static_cast<const float*> (value);
    }

    LilvState* save()
    {
        return lilv_state_new_from_instance (plugin, instance, &map, nullptr, nullptr, nullptr, nullptr, portValue, this,
                                             LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
    }

    void restore (const LilvState* state) { lilv_state_restore (state, instance, setPortValue, this, 0, features); }

    // The organ's values as its saved state records them, asked of it through its state
    // interface as a host saving a session does.
    std::map<std::string, double> organValues()
    {
        struct Store
        {
            LV2_URID key;
            std::string chunk;
            static LV2_State_Status store (LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t, uint32_t)
            {
                auto* self = static_cast<Store*> (handle);
                if (key == self->key)
                    self->chunk.assign (static_cast<const char*> (value), size);
                return LV2_STATE_SUCCESS;
            }
        } store { mapUri (nullptr, (std::string (lilv_node_as_uri (lilv_plugin_get_uri (plugin))) + ":StateString").c_str()), {} };
        auto* state = static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (instance, LV2_STATE__interface));
        if (state == nullptr || state->save (lilv_instance_get_handle (instance), Store::store, &store, LV2_STATE_IS_POD, features) != LV2_STATE_SUCCESS)
            return {};
        return organValuesIn (store.chunk);
    }
};

std::string show (double v)
{
    char text[32];
    std::snprintf (text, sizeof text, "%g", v);
    return text;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::printf ("usage: lv2_host_truth BUNDLE_DIR URI\n");
        return 2;
    }

    FakeDisplay display;
    check (display.open(), "a display that counts connections stands at DISPLAY");
    const std::string displayName = ":" + std::to_string (display.number);
    setenv ("DISPLAY", displayName.c_str(), 1);
    if (const char* samples = std::getenv ("ORGAN_DEFAULT_SAMPLES"))
        std::printf ("      default sample folder: %s (%s)\n", samples, access (samples, F_OK) == 0 ? "exists" : "missing");

    LilvWorld* world = lilv_world_new();
    const std::string bundlePath = std::string (argv[1]) + "/";
    LilvNode* bundle = lilv_new_file_uri (world, nullptr, bundlePath.c_str());
    lilv_world_load_bundle (world, bundle);
    LilvNode* uri = lilv_new_uri (world, argv[2]);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
    check (plugin != nullptr, "lilv finds the organ");
    if (plugin == nullptr)
        return 1;

    const std::map<std::string, float> session { { "db7", 3.0f }, { "db2", 6.0f }, { "rotary", 2.0f }, { "vol", 0.9f }, { "drive", 0.3f } };
    LilvState* saved = nullptr;
    {
        Host host (world, plugin);
        check (host.start(), "the organ instantiates");
        if (host.instance == nullptr)
            return 1;

        // At start: what the host shows (the ports' defaults) is what the organ plays.
        host.play (0.05, false);
        auto values = host.organValues();
        check (values.size() == 43, "the organ's state holds its 43 values (holds " + std::to_string (values.size()) + ")");
        for (const auto& [id, value] : values)
            if (std::fabs (value - host.port (id)) > 1e-4)
                check (false, "at start the port " + id + " shows " + show (host.port (id)) + ", the organ plays " + show (value));

        // The first note, on a playing organ with no sample folder anywhere.
        host.play (0.2, true);
        host.midi ({ 0x90, 60, 100 });
        const auto noteAt = std::chrono::steady_clock::now();
        double soundAfter = -1.0;
        for (int b = 0; b < (int) (3.0 * rate / blockSize) && soundAfter < 0.0; ++b)
        {
            if (host.play (blockSize / rate, true) > 0.01f)
                soundAfter = std::chrono::duration<double> (std::chrono::steady_clock::now() - noteAt).count();
        }
        check (soundAfter >= 0.0 && soundAfter < 1.0, "with no sample folder it sounds " + show (soundAfter) + " s after the first note (under 1 s)");
        const auto logged = loggedSoFar();
        std::printf ("      host log: %s", logged.c_str());
        check (logged.find ("built-in demo set") != std::string::npos, "the host's log says the built-in demo set plays");

        // The session's values, set on the ports, are what the organ plays and saves.
        for (const auto& [id, value] : session)
            host.port (id) = value;
        host.play (0.05, false);
        values = host.organValues();
        for (const auto& [id, value] : session)
            check (std::fabs (values[id] - value) < 1e-4, "port " + id + " set to " + show (value) + ": the organ has " + show (values[id]));

        // A controller moves the upper 8' (controller 13, the drawbar's own) to 0; the port the
        // host left alone does not put it back.
        host.midi ({ 0xB0, 13, 0 });
        host.play (0.1, false);
        values = host.organValues();
        check (values["db8"] == 0.0, "controller 13 at 0 pulls the upper 8' in (the organ has " + show (values["db8"]) + ")");

        saved = host.save();
        check (saved != nullptr, "the host saves the organ's state");
    }

    {
        // A reopened session: the saved state and port values into a new instance.
        Host host (world, plugin);
        check (host.start(), "a second instance instantiates");
        if (host.instance == nullptr || saved == nullptr)
            return 1;
        host.restore (saved);
        host.play (0.05, false);
        const auto values = host.organValues();
        for (const auto& [id, value] : session)
            check (std::fabs (host.port (id) - value) < 1e-4 && std::fabs (values.at (id) - value) < 1e-4,
                   "reopened, " + id + " shows " + show (host.port (id)) + " and the organ has " + show (values.at (id))
                       + " (saved " + show (value) + ")");
        // What the host shows is what plays: the port the controller never moved wins over
        // the organ's own record, as the reopened session's automation and bounce expect.
        check (values.at ("db8") == host.port ("db8"), "reopened, the upper 8' plays what its port shows (" + show (values.at ("db8"))
                                                           + ", port " + show (host.port ("db8")) + ")");
    }
    lilv_state_free (saved);

    check (display.knocks == 0, "loading, playing and saving opened no connection to the display (" + std::to_string (display.knocks.load()) + ")");

    lilv_node_free (uri);
    lilv_node_free (bundle);
    lilv_world_free (world);
    std::printf ("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
