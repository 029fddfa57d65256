// The LV2 plug-in's entry point: the framework's LV2 wrapper with one control input port
// per parameter beside its own ports, and the host's log handed to the organ.
// The wrapper describes parameters only as patch properties, which hosts such as Ardour
// show as controls that never learn the organ's values: at 0 before anything is set, and
// after a session is reopened. A control port is what every LV2 host shows, automates and
// saves with the session. Built into the LV2 plug-in only; every function runs on the
// thread the host calls it from, run() on the audio thread.
//
// The wrapper's entry point is compiled under another name (see CMakeLists.txt); the
// descriptor below forwards every call to it with the same instance handle, so the
// wrapper's state interface and its editor (which reaches the instance directly) work as
// they always did. What belongs to the ports lives in a side table found by that handle.
#include "plugin/OrganProcessor.h"

#undef lv2_descriptor
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

extern "C" const LV2_Descriptor* frameworkLv2Descriptor (uint32_t index);

namespace
{
// The wrapper's own ports: two audio outputs, the control input and notify output
// sequences, latency, free-wheeling and enabled. Ours follow, in parameter order; the
// bundle's metadata script writes the same numbers and checks the wrapper's.
constexpr uint32_t frameworkPortCount = ORGAN_LV2_FRAMEWORK_PORTS;
constexpr uint32_t notifyOutputPort = 3;

struct Instance
{
    OrganProcessor* organ = nullptr;
    std::array<const float*, numParameters> ports {};
    // The port values the organ last took; NaN until the first run, which takes every port
    // that differs from the organ's value (the session's values on a reopened session).
    // A port the host leaves alone never overrides what MIDI or the editor set since.
    std::array<float, numParameters> taken {};
    LV2_Atom_Sequence* notify = nullptr;
    LV2_URID patchSet = 0, atomObject = 0, atomBlank = 0;
};

// The instances alive in this process, by the wrapper's handle. A fixed table of atomic
// slots: run() finds its own without a lock while others are created and destroyed.
constexpr int maxInstances = 512;
std::array<std::atomic<LV2_Handle>, maxInstances> handles {};
std::array<Instance*, maxInstances> instances {};

Instance* find (LV2_Handle handle)
{
    for (int i = 0; i < maxInstances; ++i)
        if (handles[(size_t) i].load (std::memory_order_acquire) == handle)
            return instances[(size_t) i];
    return nullptr;
}

bool remember (LV2_Handle handle, Instance* instance)
{
    for (int i = 0; i < maxInstances; ++i)
    {
        LV2_Handle empty = nullptr;
        auto& slot = handles[(size_t) i];
        if (slot.load() == nullptr && slot.compare_exchange_strong (empty, reinterpret_cast<LV2_Handle> (1)))
        {
            instances[(size_t) i] = instance;
            slot.store (handle, std::memory_order_release);
            return true;
        }
    }
    return false;
}

Instance* forget (LV2_Handle handle)
{
    for (int i = 0; i < maxInstances; ++i)
        if (handles[(size_t) i].load() == handle)
        {
            auto* instance = instances[(size_t) i];
            instances[(size_t) i] = nullptr;
            handles[(size_t) i].store (nullptr, std::memory_order_release);
            return instance;
        }
    return nullptr;
}

const void* featureData (const LV2_Feature* const* features, const char* uri)
{
    for (auto* f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, uri) == 0)
            return (*f)->data;
    return nullptr;
}

const LV2_Descriptor& framework() { return *frameworkLv2Descriptor (0); }

// The wrapper tells the host of every parameter change as a patch:Set on its notify
// port. The host sees the parameters as ports instead and would only warn about
// properties it was never told of: those messages are taken out, the rest (MIDI out,
// state changes) kept in order.
void dropParameterMessages (LV2_Atom_Sequence* sequence, const Instance& in)
{
    if (sequence == nullptr || sequence->atom.type == 0 || sequence->atom.size <= sizeof (LV2_Atom_Sequence_Body))
        return;
    auto* body = reinterpret_cast<uint8_t*> (&sequence->body);
    const uint32_t end = sequence->atom.size;
    uint32_t read = sizeof (LV2_Atom_Sequence_Body), write = read;
    while (read + sizeof (LV2_Atom_Event) <= end)
    {
        auto* event = reinterpret_cast<LV2_Atom_Event*> (body + read);
        const uint32_t size = ((uint32_t) sizeof (LV2_Atom_Event) + event->body.size + 7u) & ~7u; // events are 64-bit aligned
        if (read + size > end)
            break;
        const bool isObject = event->body.type == in.atomObject || event->body.type == in.atomBlank;
        const bool isParameterSet = isObject && reinterpret_cast<const LV2_Atom_Object*> (&event->body)->body.otype == in.patchSet;
        if (! isParameterSet)
        {
            if (write != read)
                std::memmove (body + write, body + read, size);
            write += size;
        }
        read += size;
    }
    sequence->atom.size = write;
}

LV2_Handle instantiate (const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* features)
{
    auto* instance = new Instance();
    instance->taken.fill (std::numeric_limits<float>::quiet_NaN());

    // The wrapper makes the processor on this thread, inside its own instantiate.
    OrganProcessor::forgetConstructedOnThisThread();
    auto handle = framework().instantiate (&framework(), rate, bundle, features);
    instance->organ = OrganProcessor::constructedOnThisThread();
    if (handle == nullptr || instance->organ == nullptr || ! remember (handle, instance))
    {
        delete instance;
        return handle;
    }

    if (auto* map = static_cast<const LV2_URID_Map*> (featureData (features, LV2_URID__map)))
    {
        instance->patchSet = map->map (map->handle, LV2_PATCH__Set);
        instance->atomObject = map->map (map->handle, LV2_ATOM__Object);
        instance->atomBlank = map->map (map->handle, LV2_ATOM__Blank);

        if (auto* log = static_cast<const LV2_Log_Log*> (featureData (features, LV2_LOG__log)))
        {
            const auto warning = map->map (map->handle, LV2_LOG__Warning);
            instance->organ->setHostLog ([log, warning] (const juce::String& text)
            {
                log->printf (log->handle, warning, "Maltrey Vodivu Organ: %s\n", text.toRawUTF8());
            });
        }
    }
    return handle;
}

void connectPort (LV2_Handle handle, uint32_t port, void* data)
{
    auto* instance = find (handle);
    if (port >= frameworkPortCount)
    {
        if (instance != nullptr && port - frameworkPortCount < (uint32_t) numParameters)
            instance->ports[port - frameworkPortCount] = static_cast<const float*> (data);
        return;
    }
    if (instance != nullptr && port == notifyOutputPort)
        instance->notify = static_cast<LV2_Atom_Sequence*> (data);
    framework().connect_port (handle, port, data);
}

void run (LV2_Handle handle, uint32_t frames)
{
    auto* instance = find (handle);
    if (instance != nullptr)
    {
        // Before the wrapper's run: the block plays with the values the host has set now.
        for (int k = 0; k < numParameters; ++k)
        {
            const float* port = instance->ports[(size_t) k];
            if (port == nullptr)
                continue;
            const float value = *port;
            auto& taken = instance->taken[(size_t) k];
            if (value == taken || ! std::isfinite (value))
                continue;
            taken = value;
            instance->organ->setParameterFromHostPort (k, value);
        }
    }
    framework().run (handle, frames);
    if (instance != nullptr)
        dropParameterMessages (instance->notify, *instance);
}

void cleanup (LV2_Handle handle)
{
    auto* instance = forget (handle);
    framework().cleanup (handle);
    delete instance;
}

void activate (LV2_Handle handle) { framework().activate (handle); }
void deactivate (LV2_Handle handle) { framework().deactivate (handle); }
const void* extensionData (const char* uri) { return framework().extension_data (uri); }
} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    if (index != 0 || frameworkLv2Descriptor (0) == nullptr)
        return nullptr;
    static const LV2_Descriptor descriptor { frameworkLv2Descriptor (0)->URI, instantiate, connectPort, activate,
                                             run, deactivate, cleanup, extensionData };
    return &descriptor;
}
