// organ-lv2-bench: loads our organ and a reference LV2 organ through lilv in one process,
// feeds both the same held-chord MIDI workloads, at each organ's default registration and
// with every drawbar out, and measures the CPU time each spends per second of audio. Runs
// are interleaved (A-ours, A-ref, A-ours, ...) so that load from other processes on a shared
// machine hits both plug-ins alike; the summary table quotes medians and the spread of the
// per-run ratios. Every measured block is also timed on its own (CPU time of this thread
// around run(), and wall time beside it), because a dropout comes from the slowest block, not
// the mean: the table gives the median, p99, p99.9 and largest block of each plug-in.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{
// Set once from --rate and --block, before the host is made.
double sampleRate = 48000.0;
int blockSize = 256;
constexpr int exitSkip = 77; // ctest's skip code: the reference organ is not installed

const char* const oursUri = "https://maltrey.example/plugins/vodivu-organ";
const char* const referenceUri = "http://gareus.org/oss/lv2/b_synth";

//==============================================================================
// URID map shared by every plug-in; JUCE may map from its own message thread.
struct UridMap
{
    LV2_URID map (const char* uri)
    {
        std::lock_guard<std::mutex> lock (mutex);
        const auto it = ids.find (uri);
        if (it != ids.end())
            return it->second;
        uris.emplace_back (uri);
        const auto id = (LV2_URID) uris.size();
        ids.emplace (uris.back(), id);
        return id;
    }

    const char* unmap (LV2_URID id)
    {
        std::lock_guard<std::mutex> lock (mutex);
        return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
    }

    static LV2_URID mapFn (LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*> (h)->map (uri); }
    static const char* unmapFn (LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<UridMap*> (h)->unmap (id); }

    std::mutex mutex;
    std::unordered_map<std::string, LV2_URID> ids;
    std::vector<std::string> uris;
};

UridMap uridMap;

double threadSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

double wallSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_MONOTONIC, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

double processSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

//==============================================================================
// JUCE's own base64 flavour for MemoryBlock (size prefix, '.', then 6-bit groups taken
// least significant bit first) - the LV2 state string of a JUCE plug-in uses it.
const char juceBase64Table[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

std::string juceBase64Encode (const std::vector<uint8_t>& data)
{
    std::string out = std::to_string (data.size()) + ".";
    const size_t numBits = data.size() * 8;
    for (size_t bit = 0; bit < numBits; bit += 6)
    {
        int value = 0;
        for (int b = 0; b < 6 && bit + (size_t) b < numBits; ++b)
            if (data[(bit + (size_t) b) / 8] & (1u << ((bit + (size_t) b) % 8)))
                value |= 1 << b;
        out += juceBase64Table[value];
    }
    return out;
}

bool juceBase64Decode (const std::string& text, std::vector<uint8_t>& out)
{
    const auto dot = text.find ('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    const size_t size = std::strtoul (text.substr (0, dot).c_str(), nullptr, 10);
    out.assign (size, 0);
    size_t bit = 0;
    for (size_t i = dot + 1; i < text.size() && text[i] != '\0'; ++i, bit += 6)
    {
        const char* p = std::strchr (juceBase64Table, text[i]);
        if (p == nullptr)
            return false;
        const int value = (int) (p - juceBase64Table);
        for (int b = 0; b < 6; ++b)
            if ((value >> b) & 1 && (bit + (size_t) b) / 8 < size)
                out[(bit + (size_t) b) / 8] |= (uint8_t) (1u << ((bit + (size_t) b) % 8));
    }
    return true;
}

//==============================================================================
struct MidiEvent
{
    uint8_t bytes[3];
};

struct ParamSet
{
    std::string uri;
    float value;
};

struct Plugin
{
    std::string label;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    const LV2_Worker_Interface* worker = nullptr;
    const LV2_State_Interface* state = nullptr;

    std::vector<std::vector<float>> audioOut;
    std::vector<std::vector<float>> audioIn;
    std::vector<float> controls;
    std::vector<std::vector<uint8_t>> atomOut;
    std::vector<uint8_t> atomIn;
    uint32_t atomInPort = UINT32_MAX;
    std::vector<uint32_t> atomOutPorts;

    // Worker requests and responses; delivered between runs on this thread.
    std::vector<std::vector<uint8_t>> workRequests, workResponses;
    size_t workCalls = 0;

    LV2_Atom_Forge forge {};
    LV2_Worker_Schedule schedule {};
};

LV2_Worker_Status scheduleWork (LV2_Worker_Schedule_Handle h, uint32_t size, const void* data)
{
    auto* p = static_cast<Plugin*> (h);
    const auto* bytes = static_cast<const uint8_t*> (data);
    p->workRequests.emplace_back (bytes, bytes + size);
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status respondWork (LV2_Worker_Respond_Handle h, uint32_t size, const void* data)
{
    auto* p = static_cast<Plugin*> (h);
    const auto* bytes = static_cast<const uint8_t*> (data);
    p->workResponses.emplace_back (bytes, bytes + size);
    return LV2_WORKER_SUCCESS;
}

struct Host
{
    LilvWorld* world = nullptr;
    LV2_URID_Map mapFeature { &uridMap, UridMap::mapFn };
    LV2_URID_Unmap unmapFeature { &uridMap, UridMap::unmapFn };
    int32_t blockLength = blockSize;
    int32_t minBlock = 1;
    float rate = (float) sampleRate;
    int32_t sequenceSize = 1 << 19;
    std::vector<LV2_Options_Option> options;

    LV2_URID atomSequence = 0, atomChunk = 0, atomFloat = 0, atomString = 0, atomUrid = 0, midiEvent = 0,
             patchSet = 0, patchProperty = 0, patchValue = 0;

    Host()
    {
        world = lilv_world_new();
        lilv_world_load_all (world);
        atomSequence = uridMap.map (LV2_ATOM__Sequence);
        atomChunk = uridMap.map (LV2_ATOM__Chunk);
        atomFloat = uridMap.map (LV2_ATOM__Float);
        atomString = uridMap.map (LV2_ATOM__String);
        atomUrid = uridMap.map (LV2_ATOM__URID);
        midiEvent = uridMap.map (LV2_MIDI__MidiEvent);
        patchSet = uridMap.map (LV2_PATCH__Set);
        patchProperty = uridMap.map (LV2_PATCH__property);
        patchValue = uridMap.map (LV2_PATCH__value);
        const auto intType = uridMap.map (LV2_ATOM__Int);
        options = {
            { LV2_OPTIONS_INSTANCE, 0, uridMap.map (LV2_PARAMETERS__sampleRate), sizeof (float), atomFloat, &rate },
            { LV2_OPTIONS_INSTANCE, 0, uridMap.map (LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), intType, &minBlock },
            { LV2_OPTIONS_INSTANCE, 0, uridMap.map (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), intType, &blockLength },
            { LV2_OPTIONS_INSTANCE, 0, uridMap.map (LV2_BUF_SIZE__nominalBlockLength), sizeof (int32_t), intType, &blockLength },
            { LV2_OPTIONS_INSTANCE, 0, uridMap.map (LV2_BUF_SIZE__sequenceSize), sizeof (int32_t), intType, &sequenceSize },
            { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
        };
    }

    ~Host() { lilv_world_free (world); }

    std::unique_ptr<Plugin> load (const char* uri, const std::string& label)
    {
        LilvNode* uriNode = lilv_new_uri (world, uri);
        const LilvPlugin* found = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uriNode);
        lilv_node_free (uriNode);
        if (found == nullptr)
            return nullptr;

        auto p = std::make_unique<Plugin>();
        p->label = label;
        p->plugin = found;

        p->schedule = { p.get(), scheduleWork };
        LV2_Feature mapF { LV2_URID__map, &mapFeature };
        LV2_Feature unmapF { LV2_URID__unmap, &unmapFeature };
        LV2_Feature optionsF { LV2_OPTIONS__options, options.data() };
        LV2_Feature boundedF { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        LV2_Feature scheduleF { LV2_WORKER__schedule, &p->schedule };
        const LV2_Feature* features[] = { &mapF, &unmapF, &optionsF, &boundedF, &scheduleF, nullptr };

        p->instance = lilv_plugin_instantiate (found, sampleRate, features);
        if (p->instance == nullptr)
            return nullptr;

        p->worker = static_cast<const LV2_Worker_Interface*> (lilv_instance_get_extension_data (p->instance, LV2_WORKER__interface));
        p->state = static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (p->instance, LV2_STATE__interface));

        LilvNode* audioClass = lilv_new_uri (world, LV2_CORE__AudioPort);
        LilvNode* controlClass = lilv_new_uri (world, LV2_CORE__ControlPort);
        LilvNode* atomClass = lilv_new_uri (world, LV2_ATOM__AtomPort);
        LilvNode* inputClass = lilv_new_uri (world, LV2_CORE__InputPort);

        const uint32_t numPorts = lilv_plugin_get_num_ports (found);
        std::vector<float> defaults (numPorts, 0.0f);
        lilv_plugin_get_port_ranges_float (found, nullptr, nullptr, defaults.data());
        p->controls.assign (numPorts, 0.0f);
        p->audioOut.reserve (numPorts);
        p->audioIn.reserve (numPorts);
        p->atomOut.reserve (numPorts);
        p->atomIn.assign ((size_t) sequenceSize, 0);

        for (uint32_t i = 0; i < numPorts; ++i)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index (found, i);
            const bool isInput = lilv_port_is_a (found, port, inputClass);
            if (lilv_port_is_a (found, port, audioClass))
            {
                auto& list = isInput ? p->audioIn : p->audioOut;
                list.emplace_back (blockSize, 0.0f);
                lilv_instance_connect_port (p->instance, i, list.back().data());
            }
            else if (lilv_port_is_a (found, port, controlClass))
            {
                p->controls[i] = std::isnan (defaults[i]) ? 0.0f : defaults[i];
                lilv_instance_connect_port (p->instance, i, &p->controls[i]);
            }
            else if (lilv_port_is_a (found, port, atomClass))
            {
                if (isInput && p->atomInPort == UINT32_MAX)
                {
                    p->atomInPort = i;
                    lilv_instance_connect_port (p->instance, i, p->atomIn.data());
                }
                else
                {
                    p->atomOut.emplace_back ((size_t) sequenceSize, 0);
                    p->atomOutPorts.push_back (i);
                    lilv_instance_connect_port (p->instance, i, p->atomOut.back().data());
                }
            }
            else
            {
                // Optional ports of unknown kind get a harmless scratch float.
                lilv_instance_connect_port (p->instance, i, &p->controls[i]);
            }
        }

        lilv_node_free (audioClass);
        lilv_node_free (controlClass);
        lilv_node_free (atomClass);
        lilv_node_free (inputClass);

        lv2_atom_forge_init (&p->forge, &mapFeature);
        lilv_instance_activate (p->instance);
        return p;
    }

    // One block: the events (all at frame 0), run, then the worker's round trip, which a real
    // host would do on another thread and so is kept out of the measured time. Returns the
    // thread's CPU time in run(); its wall time goes to *wall when given.
    double runBlock (Plugin& p, const std::vector<MidiEvent>& midi, const std::vector<ParamSet>& params,
                     double* wall = nullptr)
    {
        lv2_atom_forge_set_buffer (&p.forge, p.atomIn.data(), p.atomIn.size());
        LV2_Atom_Forge_Frame seqFrame;
        lv2_atom_forge_sequence_head (&p.forge, &seqFrame, 0);
        for (const auto& ps : params)
        {
            lv2_atom_forge_frame_time (&p.forge, 0);
            LV2_Atom_Forge_Frame objFrame;
            lv2_atom_forge_object (&p.forge, &objFrame, 0, patchSet);
            lv2_atom_forge_key (&p.forge, patchProperty);
            lv2_atom_forge_urid (&p.forge, uridMap.map (ps.uri.c_str()));
            lv2_atom_forge_key (&p.forge, patchValue);
            lv2_atom_forge_float (&p.forge, ps.value);
            lv2_atom_forge_pop (&p.forge, &objFrame);
        }
        for (const auto& m : midi)
        {
            lv2_atom_forge_frame_time (&p.forge, 0);
            const uint32_t size = (m.bytes[0] & 0xF0) == 0xC0 ? 2 : 3;
            lv2_atom_forge_atom (&p.forge, size, midiEvent);
            lv2_atom_forge_write (&p.forge, m.bytes, size);
        }
        lv2_atom_forge_pop (&p.forge, &seqFrame);

        for (auto& out : p.atomOut)
        {
            auto* seq = reinterpret_cast<LV2_Atom_Sequence*> (out.data());
            seq->atom.size = (uint32_t) (out.size() - sizeof (LV2_Atom));
            seq->atom.type = atomChunk;
        }

        const double wallStart = wallSeconds();
        const double start = threadSeconds();
        lilv_instance_run (p.instance, (uint32_t) blockSize);
        const double spent = threadSeconds() - start;
        if (wall != nullptr)
            *wall = wallSeconds() - wallStart;

        if (p.worker != nullptr)
        {
            auto requests = std::move (p.workRequests);
            p.workRequests.clear();
            for (auto& r : requests)
            {
                ++p.workCalls;
                p.worker->work (lilv_instance_get_handle (p.instance), respondWork, &p, (uint32_t) r.size(), r.data());
            }
            auto responses = std::move (p.workResponses);
            p.workResponses.clear();
            for (auto& r : responses)
                p.worker->work_response (lilv_instance_get_handle (p.instance), (uint32_t) r.size(), r.data());
            if (p.worker->end_run != nullptr)
                p.worker->end_run (lilv_instance_get_handle (p.instance));
        }
        return spent;
    }
};

//==============================================================================
// Our organ's saved state, edited to channels mode so that MIDI channel 1 plays the upper
// and channel 2 the lower manual, as on the reference organ. Returns false if the state
// string could not be read or re-encoded faithfully.
struct StateBlob
{
    std::string text;
    uint32_t type = 0;
};

LV2_State_Status storeState (LV2_State_Handle h, uint32_t, const void* value, size_t size, uint32_t type, uint32_t)
{
    auto* blob = static_cast<StateBlob*> (h);
    blob->text.assign (static_cast<const char*> (value), size);
    blob->type = type;
    return LV2_STATE_SUCCESS;
}

const void* retrieveState (LV2_State_Handle h, uint32_t, size_t* size, uint32_t* type, uint32_t* flags)
{
    auto* blob = static_cast<StateBlob*> (h);
    *size = blob->text.size() + 1;
    *type = blob->type;
    *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    return blob->text.c_str();
}

bool setOursToChannelsMode (Plugin& p)
{
    if (p.state == nullptr)
        return false;
    StateBlob blob;
    auto handle = lilv_instance_get_handle (p.instance);
    if (p.state->save (handle, storeState, &blob, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr) != LV2_STATE_SUCCESS)
        return false;
    if (! blob.text.empty() && blob.text.back() == '\0')
        blob.text.pop_back();

    std::vector<uint8_t> binary;
    if (! juceBase64Decode (blob.text, binary) || juceBase64Encode (binary) != blob.text || binary.size() < 9)
        return false;

    // Binary XML: magic, 32-bit length, UTF-8 text with a terminating zero.
    std::string xml (reinterpret_cast<const char*> (binary.data() + 8));
    const std::string config = "{&quot;mode&quot;:&quot;channels&quot;,&quot;upperCh&quot;:0,&quot;lowerCh&quot;:2}";
    const auto at = xml.find (" uicfg=\"");
    if (at != std::string::npos)
    {
        const auto valueStart = at + 8;
        const auto valueEnd = xml.find ('"', valueStart);
        if (valueEnd == std::string::npos)
            return false;
        xml.replace (valueStart, valueEnd - valueStart, config);
    }
    else
    {
        const auto tag = xml.find ("<MaltreyVodivuOrgan");
        if (tag == std::string::npos)
            return false;
        xml.insert (tag + 19, " uicfg=\"" + config + "\"");
    }

    std::vector<uint8_t> edited (binary.begin(), binary.begin() + 4);
    const auto length = (uint32_t) xml.size();
    for (int i = 0; i < 4; ++i)
        edited.push_back ((uint8_t) (length >> (8 * i)));
    edited.insert (edited.end(), xml.begin(), xml.end());
    edited.push_back (0);
    blob.text = juceBase64Encode (edited);
    return p.state->restore (handle, retrieveState, &blob, 0, nullptr) == LV2_STATE_SUCCESS;
}

//==============================================================================
struct Workload
{
    const char* name;
    std::vector<int> upper, lower;
};

std::vector<MidiEvent> notes (const Workload& w, bool on)
{
    std::vector<MidiEvent> events;
    for (int k : w.upper)
        events.push_back ({ { (uint8_t) (on ? 0x90 : 0x80), (uint8_t) k, (uint8_t) (on ? 100 : 0) } });
    for (int k : w.lower)
        events.push_back ({ { (uint8_t) (on ? 0x91 : 0x81), (uint8_t) k, (uint8_t) (on ? 100 : 0) } });
    return events;
}

// Extra parameter values for our organ from the command line (--ours-set id=value), applied
// after the workload's own, to see what one stage costs.
std::vector<std::pair<std::string, float>> oursOverrides;

// How each organ is registered for a run: as it starts (each organ's own defaults), or with
// every drawbar out, percussion on, fast rotary and reverb on.
enum class Registration { defaults, everyDrawbar };

const char* nameOf (Registration r) { return r == Registration::defaults ? "defaults" : "every drawbar"; }

// The default registration needs nothing: those instances are never touched.
void configure (Host& host, Plugin& p, bool ours, Registration registration)
{
    if (registration == Registration::defaults)
        return;
    std::vector<MidiEvent> midi;
    std::vector<ParamSet> params;
    if (ours)
    {
        const std::string base = std::string (oursUri) + ":";
        for (int row = 0; row <= 20; ++row)
            params.push_back ({ base + "db" + std::to_string (row), 8.0f });
        params.push_back ({ base + "db21", 5.0f });
        params.push_back ({ base + "rotary", 2.0f }); // 0 Slow, 1 Stop, 2 Fast
        params.push_back ({ base + "rev", 0.3f });
        for (const auto& [id, value] : oursOverrides)
            params.push_back ({ base + id, value });
    }
    else
    {
        // Drawbar controllers 70-78 on the upper (channel 1) and lower (channel 2) manual;
        // this organ reads controller value 0 as the drawbar pulled fully out.
        for (uint8_t ch = 0; ch < 2; ++ch)
            for (uint8_t cc = 70; cc <= 78; ++cc)
                midi.push_back ({ { (uint8_t) (0xB0 | ch), cc, 0 } });
        midi.push_back ({ { 0xB0, 80, 127 } }); // percussion enable
        midi.push_back ({ { 0xB0, 1, 127 } });  // rotary speed preset: top of the range is fast
        // Its reverb is on at 30 % by default.
    }
    host.runBlock (p, midi, params);
}

struct Result
{
    double threadCpuPerSecond = 0, processCpuPerSecond = 0, rmsLeft = 0, rmsRight = 0;
    std::vector<double> blockCpu, blockWall; // seconds per measured block
};

Result measure (Host& host, Plugin& p, bool ours, Registration registration, const Workload& w, double warmupSeconds,
                double seconds)
{
    const std::vector<MidiEvent> none;
    const std::vector<ParamSet> noParams;
    std::vector<MidiEvent> allOff;
    for (uint8_t ch = 0; ch < 2; ++ch)
        allOff.push_back ({ { (uint8_t) (0xB0 | ch), 123, 0 } });
    auto offs = notes (w, false);
    allOff.insert (allOff.end(), offs.begin(), offs.end());

    configure (host, p, ours, registration);
    const int warmupBlocks = (int) std::lround (warmupSeconds * sampleRate / blockSize);
    const int blocks = (int) std::lround (seconds * sampleRate / blockSize);

    host.runBlock (p, notes (w, true), noParams);
    for (int b = 0; b < warmupBlocks; ++b)
        host.runBlock (p, none, noParams);

    Result result;
    result.blockCpu.reserve ((size_t) blocks);
    result.blockWall.reserve ((size_t) blocks);
    double cpu = 0, sumL = 0, sumR = 0;
    const double process0 = processSeconds();
    for (int b = 0; b < blocks; ++b)
    {
        double wall = 0;
        const double spent = host.runBlock (p, none, noParams, &wall);
        cpu += spent;
        result.blockCpu.push_back (spent);
        result.blockWall.push_back (wall);
        for (int i = 0; i < blockSize; ++i)
        {
            sumL += (double) p.audioOut[0][(size_t) i] * p.audioOut[0][(size_t) i];
            if (p.audioOut.size() > 1)
                sumR += (double) p.audioOut[1][(size_t) i] * p.audioOut[1][(size_t) i];
        }
    }
    const double processCpu = processSeconds() - process0;

    // Release everything and let the tails die so the next run starts from quiet.
    host.runBlock (p, allOff, noParams);
    for (int b = 0; b < (int) (3.0 * sampleRate / blockSize); ++b)
        host.runBlock (p, none, noParams);

    const double audioSeconds = (double) blocks * blockSize / sampleRate;
    const double frames = (double) blocks * blockSize;
    result.threadCpuPerSecond = cpu / audioSeconds;
    result.processCpuPerSecond = processCpu / audioSeconds;
    result.rmsLeft = std::sqrt (sumL / frames);
    result.rmsRight = std::sqrt (sumR / frames);
    return result;
}

// Our organ loads its samples on a background thread driven by its message-thread timer:
// hold a key until sound comes out, so the measurement never times a silent organ.
bool waitUntilSounding (Host& host, Plugin& p, double timeoutSeconds)
{
    const std::vector<ParamSet> noParams;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (timeoutSeconds);
    bool sounding = false;
    host.runBlock (p, { { { 0x90, 60, 100 } } }, noParams);
    while (! sounding && std::chrono::steady_clock::now() < deadline)
    {
        host.runBlock (p, {}, noParams);
        double sum = 0;
        for (float s : p.audioOut[0])
            sum += (double) s * s;
        sounding = std::sqrt (sum / blockSize) > 1e-4;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    host.runBlock (p, { { { 0x80, 60, 0 } } }, noParams);
    // Our organ first sounds from its recordings as they are, then converts them to the
    // session's rate in the background and hands that copy over: three seconds of blocks
    // paced in real time, as a live host runs them, let that finish, so every run times what
    // a session plays after its first seconds.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
        std::chrono::duration<double> (blockSize / sampleRate));
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds (3);
    for (auto due = std::chrono::steady_clock::now(); sounding && due < settled; due += period)
    {
        std::this_thread::sleep_until (due);
        host.runBlock (p, {}, noParams);
    }
    for (int b = 0; b < (int) (2.0 * sampleRate / blockSize); ++b)
        host.runBlock (p, {}, noParams);
    return sounding;
}

double median (std::vector<double> v);

// Starts our organ `starts` times in a row, each time the way a host that plays at once
// does: instantiate, activate, then real-time blocks with 61 + 4 keys held from the very
// first one. Every start must sound within the timeout; prints the time from the start of
// instantiation to the first sounding block, per start and the worst of them.
int runStarts (Host& host, int starts, double timeoutSeconds)
{
    std::vector<MidiEvent> held;
    for (int k = 36; k <= 96; ++k)
        held.push_back ({ { 0x90, (uint8_t) k, 100 } });
    for (int k : { 48, 52, 55, 59 })
        held.push_back ({ { 0x91, (uint8_t) k, 100 } });
    const std::vector<ParamSet> noParams;
    const auto blockPeriod = std::chrono::duration<double> (blockSize / sampleRate);

    std::vector<double> times;
    int silent = 0;
    for (int s = 0; s < starts; ++s)
    {
        const auto started = std::chrono::steady_clock::now();
        auto p = host.load (oursUri, "ours");
        if (p == nullptr || p->audioOut.empty() || p->atomInPort == UINT32_MAX)
        {
            std::printf ("FAIL: start %d: could not load %s\n", s + 1, oursUri);
            return 1;
        }
        // The audio thread of a live host: one block per block period, never faster.
        const auto deadline = started + std::chrono::duration<double> (timeoutSeconds);
        auto due = std::chrono::steady_clock::now();
        double soundAfter = -1.0;
        for (int b = 0; soundAfter < 0.0 && std::chrono::steady_clock::now() < deadline; ++b)
        {
            std::this_thread::sleep_until (due);
            due += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockPeriod);
            host.runBlock (*p, b == 0 ? held : std::vector<MidiEvent> {}, noParams);
            double sum = 0;
            for (float v : p->audioOut[0])
                sum += (double) v * v;
            if (std::sqrt (sum / blockSize) > 1e-4)
                soundAfter = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        }
        lilv_instance_deactivate (p->instance);
        lilv_instance_free (p->instance);

        if (soundAfter < 0.0)
        {
            ++silent;
            std::printf ("start %3d: SILENT for %.0f s\n", s + 1, timeoutSeconds);
        }
        else
        {
            times.push_back (soundAfter);
            std::printf ("start %3d: sound after %7.1f ms\n", s + 1, soundAfter * 1000.0);
        }
        std::fflush (stdout);
    }
    const double worst = times.empty() ? 0.0 : *std::max_element (times.begin(), times.end());
    std::printf ("%d start(s), %d silent; start to sound: median %.1f ms, worst %.1f ms\n", starts, silent,
                 median (times) * 1000.0, worst * 1000.0);
    if (silent > 0)
    {
        std::printf ("FAIL: keys held from the first block stayed silent in %d start(s)\n", silent);
        return 1;
    }
    std::printf ("PASS: every start sounded\n");
    return 0;
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    const auto n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

void usage()
{
    std::printf ("usage: organ-lv2-bench [--rate HZ] [--block N] [--seconds S] [--warmup S] [--runs N] [--workloads AB]\n"
                 "                        [--registrations DF] [--isa sse2|avx2|avx512] [--check] [--ours-set id=value ...]\n"
                 "  --rate: sample rate, 8000-384000 (default 48000); --block: samples per block, 1-8192 (default 256).\n"
                 "  LV2_PATH must list our bundle's folder and the reference organ's (e.g. /usr/lib/lv2).\n"
                 "  --registrations: D each organ's defaults, F every drawbar out (default DF).\n"
                 "  --isa: the instruction set our voice engine may use at most (default: the widest the CPU runs).\n"
                 "  --check: 2 s per plug-in and workload, only verifies that both load and sound.\n"
                 "  organ-lv2-bench --starts N [--timeout S]: starts our organ N times with keys held from\n"
                 "            the first real-time block; each must sound within --timeout seconds (default 60).\n");
}

// Per-block times pooled over a plug-in's runs of one row: median, p99, p99.9 and largest.
struct BlockTimes
{
    double median = 0, p99 = 0, p999 = 0, largest = 0;
};

BlockTimes summarise (std::vector<double> times)
{
    BlockTimes t;
    if (times.empty())
        return t;
    std::sort (times.begin(), times.end());
    auto at = [&times] (double q) { return times[std::min (times.size() - 1, (size_t) (q * (double) times.size()))]; };
    t.median = at (0.5);
    t.p99 = at (0.99);
    t.p999 = at (0.999);
    t.largest = times.back();
    return t;
}

// The machine's own tail: a fixed run of arithmetic as long as a given block time, timed the
// same way as the plug-ins' blocks, as many times. On a virtual machine a block that always
// does the same work still takes several times its median now and then (the host's other
// guests, interrupts); a plug-in whose slowest blocks are no slower than this does no uneven
// work of its own.
BlockTimes constantWorkTimes (double blockSeconds, size_t count)
{
    volatile double sink = 0;
    const auto work = [&sink] (int64_t n)
    {
        double a = 0;
        for (int64_t k = 0; k < n; ++k)
            a += (double) k * 0.5;
        sink = a;
    };
    int64_t steps = 1 << 10;
    double took = 0;
    while (took < 0.005)
    {
        steps *= 2;
        const double start = threadSeconds();
        work (steps);
        took = threadSeconds() - start;
    }
    const int64_t n = std::max<int64_t> (1, (int64_t) ((double) steps * blockSeconds / took));
    std::vector<double> times;
    times.reserve (count);
    for (size_t i = 0; i < count; ++i)
    {
        const double start = threadSeconds();
        work (n);
        times.push_back (threadSeconds() - start);
    }
    return summarise (std::move (times));
}

struct Row
{
    std::string registration, workload;
    double ours = 0, reference = 0, lowestRatio = 0, highestRatio = 0;
    double lowestTailRatio = 0, highestTailRatio = 0; // p99.9, ours over the reference's, run by run
    BlockTimes oursCpu, referenceCpu, oursWall, referenceWall, floor;
};
} // namespace

int main (int argc, char** argv)
{
    double seconds = 20.0, warmup = 2.0;
    int runs = 3;
    std::string which = "AB", registrations = "DF", isa;
    bool check = false;
    int starts = 0;
    double startTimeout = 60.0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--rate" && hasValue) sampleRate = std::atof (argv[++i]);
        else if (a == "--block" && hasValue) blockSize = std::atoi (argv[++i]);
        else if (a == "--seconds" && hasValue) seconds = std::atof (argv[++i]);
        else if (a == "--warmup" && hasValue) warmup = std::atof (argv[++i]);
        else if (a == "--runs" && hasValue) runs = std::max (1, std::atoi (argv[++i]));
        else if (a == "--workloads" && hasValue) which = argv[++i];
        else if (a == "--registrations" && hasValue) registrations = argv[++i];
        else if (a == "--isa" && hasValue && (std::strcmp (argv[i + 1], "sse2") == 0 || std::strcmp (argv[i + 1], "avx2") == 0
                                              || std::strcmp (argv[i + 1], "avx512") == 0))
            isa = argv[++i];
        else if (a == "--check") check = true;
        else if (a == "--starts" && hasValue) starts = std::max (1, std::atoi (argv[++i]));
        else if (a == "--timeout" && hasValue) startTimeout = std::clamp (std::atof (argv[++i]), 1.0, 3600.0);
        else if (a == "--ours-set" && hasValue && std::strchr (argv[i + 1], '=') != nullptr)
        {
            const std::string kv = argv[++i];
            const auto eq = kv.find ('=');
            oursOverrides.emplace_back (kv.substr (0, eq), (float) std::atof (kv.c_str() + eq + 1));
        }
        else { usage(); return a == "--help" || a == "-h" ? 0 : 2; }
    }
    if (check)
    {
        seconds = 2.0;
        warmup = 0.5;
        runs = 1;
    }
    if (! (sampleRate >= 8000.0 && sampleRate <= 384000.0) || blockSize < 1 || blockSize > 8192)
    {
        usage();
        return 2;
    }
    seconds = std::clamp (seconds, 0.1, 3600.0);
    warmup = std::clamp (warmup, 0.0, 600.0);

    // Our organ reads this once, when its first voice engine is made: before loading it.
    if (! isa.empty())
        setenv ("ORGAN_MIX_INSTRUCTIONS", isa.c_str(), 1);

    // One pair of instances per registration, so the default ones are never touched.
    std::vector<Registration> chosen;
    if (registrations.find ('D') != std::string::npos)
        chosen.push_back (Registration::defaults);
    if (registrations.find ('F') != std::string::npos)
        chosen.push_back (Registration::everyDrawbar);
    if (chosen.empty())
    {
        usage();
        return 2;
    }

    Host host;
    if (starts > 0)
        return runStarts (host, starts, startTimeout);
    std::vector<std::unique_ptr<Plugin>> oursBy, referenceBy;
    for (size_t r = 0; r < chosen.size(); ++r)
    {
        auto reference = host.load (referenceUri, "setBfree");
        if (reference == nullptr)
        {
            std::printf ("SKIP: the reference organ %s is not installed (Debian package setbfree) or not on LV2_PATH\n", referenceUri);
            return exitSkip;
        }
        auto ours = host.load (oursUri, "ours");
        if (ours == nullptr)
        {
            std::printf ("FAIL: could not load %s; put the folder holding 'Maltrey Vodivu Organ.lv2' on LV2_PATH (absolute)\n", oursUri);
            return 1;
        }
        if (ours->audioOut.empty() || reference->audioOut.empty() || ours->atomInPort == UINT32_MAX || reference->atomInPort == UINT32_MAX)
        {
            std::printf ("FAIL: a plug-in lacks audio outputs or a MIDI input\n");
            return 1;
        }
        if (! setOursToChannelsMode (*ours))
        {
            std::printf ("FAIL: could not switch our organ to channels mode through its saved state\n");
            return 1;
        }
        if (! waitUntilSounding (host, *ours, 60.0))
        {
            const char* folder = std::getenv ("ORGAN_DEFAULT_SAMPLES");
            std::printf ("FAIL: our organ stayed silent for 60 s - are its samples in %s?\n",
                         folder != nullptr ? folder : "/opt/VELDRA/Maltrey Vodivu Organ/Samples");
            return 1;
        }
        oursBy.push_back (std::move (ours));
        referenceBy.push_back (std::move (reference));
    }

    std::vector<int> upperB;
    for (int k = 36; k <= 96; ++k)
        upperB.push_back (k);
    const std::vector<Workload> all {
        { "A (10+4)", { 60, 62, 64, 65, 67, 69, 71, 72, 74, 76 }, { 48, 52, 55, 59 } },
        { "B (61+4)", upperB, { 48, 52, 55, 59 } },
    };

    std::printf ("%d Hz, block %d, %.1f s measured after %.1f s warm-up, %d interleaved run(s), our instruction set: %s\n",
                 (int) sampleRate, blockSize, seconds, warmup, runs, isa.empty() ? "the widest this CPU runs" : isa.c_str());
    std::printf ("%-13s %-9s %-9s %3s  %14s  %15s  %9s  %9s\n", "registration", "workload", "plug-in", "run", "thread ms/s",
                 "process ms/s", "rms L", "rms R");

    bool allSounding = true;
    std::vector<Row> table;
    for (size_t wi = 0; wi < all.size(); ++wi)
    {
        if (which.find ((char) ('A' + wi)) == std::string::npos)
            continue;
        const auto& w = all[wi];
        for (size_t ri = 0; ri < chosen.size(); ++ri)
        {
            std::vector<double> oursCpu, refCpu, ratios, tailRatios;
            std::vector<double> blocksCpu[2], blocksWall[2];
            for (int r = 0; r < runs; ++r)
            {
                double runTail[2] = {};
                for (int side = 0; side < 2; ++side)
                {
                    auto& p = side == 0 ? *oursBy[ri] : *referenceBy[ri];
                    const auto res = measure (host, p, side == 0, chosen[ri], w, warmup, seconds);
                    (side == 0 ? oursCpu : refCpu).push_back (res.threadCpuPerSecond);
                    runTail[side] = summarise (res.blockCpu).p999;
                    blocksCpu[side].insert (blocksCpu[side].end(), res.blockCpu.begin(), res.blockCpu.end());
                    blocksWall[side].insert (blocksWall[side].end(), res.blockWall.begin(), res.blockWall.end());
                    const bool sounding = res.rmsLeft > 1e-4 || res.rmsRight > 1e-4;
                    allSounding = allSounding && sounding;
                    std::printf ("%-13s %-9s %-9s %3d  %14.2f  %15.2f  %9.5f  %9.5f%s\n", nameOf (chosen[ri]), w.name,
                                 p.label.c_str(), r + 1, res.threadCpuPerSecond * 1000.0, res.processCpuPerSecond * 1000.0,
                                 res.rmsLeft, res.rmsRight, sounding ? "" : "  SILENT");
                    std::fflush (stdout);
                }
                ratios.push_back (refCpu.back() > 0 ? oursCpu.back() / refCpu.back() : 0.0);
                tailRatios.push_back (runTail[1] > 0 ? runTail[0] / runTail[1] : 0.0);
            }
            Row row;
            row.registration = nameOf (chosen[ri]);
            row.workload = w.name;
            row.ours = median (oursCpu);
            row.reference = median (refCpu);
            row.lowestRatio = *std::min_element (ratios.begin(), ratios.end());
            row.highestRatio = *std::max_element (ratios.begin(), ratios.end());
            row.lowestTailRatio = *std::min_element (tailRatios.begin(), tailRatios.end());
            row.highestTailRatio = *std::max_element (tailRatios.begin(), tailRatios.end());
            const size_t measuredBlocks = blocksCpu[0].size();
            row.oursCpu = summarise (std::move (blocksCpu[0]));
            row.floor = constantWorkTimes (row.oursCpu.median, measuredBlocks);
            row.referenceCpu = summarise (std::move (blocksCpu[1]));
            row.oursWall = summarise (std::move (blocksWall[0]));
            row.referenceWall = summarise (std::move (blocksWall[1]));
            table.push_back (row);
        }
    }

    // One table: CPU per second of audio (medians of the runs) and the time of single blocks
    // (pooled over the runs; CPU time of run() and, beside it, wall time), ours against the
    // reference, and ours over the reference's for the mean and for p99.9 (pooled, and the range of the
    // runs' own ratios: a run is the two organs measured back to back).
    const double period = blockSize / sampleRate;
    std::printf ("\n%d Hz, block %d (period %.3f ms); block times in ms, CPU time of run() [wall time]\n", (int) sampleRate,
                 blockSize, period * 1000.0);
    std::printf ("%-13s %-9s %-9s %8s  %7s %7s %7s %7s  %15s  %s\n", "registration", "workload", "plug-in", "ms/s", "median",
                 "p99", "p99.9", "max", "[wall p99.9 max]", "ours/setBfree: mean (per run), p99.9 (per run)");
    std::printf ("(under ours, \"constant\": the same count of blocks of fixed arithmetic as long as our median block, "
                 "timed alike: the machine's own tail)\n");
    for (const auto& row : table)
        for (int side = 0; side < 2; ++side)
        {
            const auto& cpu = side == 0 ? row.oursCpu : row.referenceCpu;
            const auto& wall = side == 0 ? row.oursWall : row.referenceWall;
            std::printf ("%-13s %-9s %-9s %8.2f  %7.4f %7.4f %7.4f %7.4f  [%6.4f %6.4f]", side == 0 ? row.registration.c_str() : "",
                         side == 0 ? row.workload.c_str() : "", side == 0 ? "ours" : "setBfree",
                         (side == 0 ? row.ours : row.reference) * 1000.0, cpu.median * 1000.0, cpu.p99 * 1000.0,
                         cpu.p999 * 1000.0, cpu.largest * 1000.0, wall.p999 * 1000.0, wall.largest * 1000.0);
            if (side == 0)
                std::printf ("  %.2f (%.2f-%.2f), %.2f (%.2f-%.2f)", row.reference > 0 ? row.ours / row.reference : 0.0,
                             row.lowestRatio, row.highestRatio,
                             row.referenceCpu.p999 > 0 ? row.oursCpu.p999 / row.referenceCpu.p999 : 0.0, row.lowestTailRatio,
                             row.highestTailRatio);
            std::printf ("\n");
        }
    for (const auto& row : table)
        std::printf ("%-13s %-9s %-9s %8s  %7.4f %7.4f %7.4f %7.4f\n", row.registration.c_str(), row.workload.c_str(), "constant",
                     "", row.floor.median * 1000.0, row.floor.p99 * 1000.0, row.floor.p999 * 1000.0, row.floor.largest * 1000.0);
    std::printf ("largest block against a quarter of the period (%.3f ms): ours %.4f ms\n", period * 250.0,
                 [&table] { double m = 0; for (const auto& r : table) m = std::max (m, r.oursCpu.largest); return m; }() * 1000.0);

    for (size_t ri = 0; ri < chosen.size(); ++ri)
    {
        std::printf ("worker calls (%s): ours %zu, setBfree %zu\n", nameOf (chosen[ri]), oursBy[ri]->workCalls,
                     referenceBy[ri]->workCalls);
        for (auto* p : { oursBy[ri].get(), referenceBy[ri].get() })
        {
            lilv_instance_deactivate (p->instance);
            lilv_instance_free (p->instance);
        }
    }

    if (! allSounding)
    {
        std::printf ("FAIL: a run was silent\n");
        return 1;
    }
    if (check)
        std::printf ("PASS: both organs load and sound\n");
    return 0;
}
