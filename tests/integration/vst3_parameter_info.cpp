// Loads the built VST3 plug-in the way a host does (module entry, factory, component and edit
// controller, connected to each other) and checks what its edit controller tells the host
// about the parameters: the rotary switch is a list of its three choices, the two switches
// are on/off, continuous controls have no steps, and nothing else is a list. Then it plays a
// note and saves the state as a headless host does: with no sample folder anywhere the organ
// sounds (its built-in set), and nothing of it connects to the X display DISPLAY names.
// usage: vst3_parameter_info PLUGIN.so
#include "FakeDisplay.h"

#include <pluginterfaces/base/funknown.cpp>
#include <pluginterfaces/base/coreiids.cpp>
#include <public.sdk/source/common/memorystream.cpp>
#include <public.sdk/source/vst/vstinitiids.cpp>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <dlfcn.h>

using namespace Steinberg;

namespace
{
// Counts failed checks across the whole run; main returns 1 when it is non-zero, and it also stops
// the run early once the display or entry-point checks have failed.
int failures = 0;

void check (bool condition, const std::string& what)
{
    std::printf ("%s: %s\n", condition ? "ok  " : "FAIL", what.c_str());
    if (! condition)
        ++failures;
}

// Turns a zero-terminated VST string of 16-bit units into UTF-8, one to three bytes per unit by
// its size. For example, 0xE9 becomes 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
std::string toUtf8 (const Vst::TChar* text)
{
    std::string result;
    for (; *text != 0; ++text)
    {
        const auto c = (unsigned) *text;
        if (c < 0x80)
            result += (char) c;
        else if (c < 0x800)
            result += { (char) (0xC0 | (c >> 6)), (char) (0x80 | (c & 0x3F)) };
        else
            result += { (char) (0xE0 | (c >> 12)), (char) (0x80 | ((c >> 6) & 0x3F)), (char) (0x80 | (c & 0x3F)) };
    }
    return result;
}

// The least a host offers a plug-in: a name, and no objects of its own.
struct Host : public Vst::IHostApplication
{
    // Copies the text one char per unit, widened to TChar. The loop runs to i == strlen, so the
    // terminating zero is copied too.
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        const char* text = "organ vst3 test host";
        for (size_t i = 0; i <= std::strlen (text); ++i)
            name[i] = (Vst::TChar) text[i];
        return kResultOk;
    }

    // Creates no objects for the plug-in. It clears obj so a caller never reads a stale pointer.
    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kNotImplemented;
    }

    // Answers only FUnknown and IHostApplication, each with this object itself.
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, FUnknown::iid) || FUnknownPrivate::iidEqual (iid, Vst::IHostApplication::iid))
        {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }

    // Counts are not kept: the host lives on main's stack until main returns, so a release from
    // the plug-in must never free it.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

// Returns the interface with the reference queryInterface added, so every caller releases it (see
// 411, 457, 549). A null object or a refused interface gives nullptr.
template <typename Interface>
Interface* query (FUnknown* object)
{
    void* result = nullptr;
    if (object != nullptr && object->queryInterface (Interface::iid, &result) == kResultOk)
        return static_cast<Interface*> (result);
    return nullptr;
}

// The events of one block: a host's list, holding what the test puts in it.
struct Events : public Vst::IEventList
{
    // What the plug-in reads on the next process call. The note-on is put in once and cleared
    // after the first block, so the note stays held because no note-off ever follows.
    std::vector<Vst::Event> events;
    int32 PLUGIN_API getEventCount() override { return (int32) events.size(); }
    tresult PLUGIN_API getEvent (int32 index, Vst::Event& e) override
    {
        if (index < 0 || index >= (int32) events.size())
            return kResultFalse;
        e = events[(size_t) index];
        return kResultOk;
    }
    tresult PLUGIN_API addEvent (Vst::Event& e) override
    {
        events.push_back (e);
        return kResultOk;
    }
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, FUnknown::iid) || FUnknownPrivate::iidEqual (iid, Vst::IEventList::iid))
        {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

// Plays a held note block by block, paced in real time, until the organ sounds or 3 s pass;
// the seconds it took, or a negative number.
double secondsUntilANoteSounds (Vst::IComponent* component)
{
    // Obtained through query, so it carries a reference that is released at 411 on every path.
    auto* processor = query<Vst::IAudioProcessor> (component);
    if (processor == nullptr)
        return -1.0;
    // 256 samples at 48 kHz is about 5.33 ms of audio per block.
    constexpr int32 block = 256;
    constexpr double rate = 48000.0;
    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, block, rate };
    double seconds = -1.0;
    // The steps run in order: processing setup, then output bus 0 switched on, then activation. If
    // any of them fails, nothing is played and the result stays -1.
    if (processor->setupProcessing (setup) == kResultOk && component->activateBus (Vst::kAudio, Vst::kOutput, 0, true) == kResultOk
        && component->setActive (true) == kResultOk)
    {
        processor->setProcessing (true);
        std::vector<float> left (block), right (block);
        float* channels[2] = { left.data(), right.data() };
        // One output bus with two channels pointing into left and right, which the peak scan below
        // reads after each block.
        Vst::AudioBusBuffers out {};
        out.numChannels = 2;
        out.channelBuffers32 = channels;
        Events events;
        Vst::Event on {};
        on.type = Vst::Event::kNoteOnEvent;
        on.noteOn.pitch = 60;
        on.noteOn.velocity = 0.8f;
        on.noteOn.noteId = -1;
        events.events.push_back (on);
        Vst::ProcessData data {};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = block;
        data.numOutputs = 1;
        data.outputs = &out;
        data.inputEvents = &events;

        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        // Allows 3 * 48000 / 256 = 562.5, truncated to 562 blocks (about 2.997 s). The loop ends
        // early once seconds is set.
        for (int b = 0; b < (int) (3.0 * rate / block) && seconds < 0.0; ++b)
        {
            processor->process (data);
            events.events.clear();
            float peak = 0.0f;
            for (int i = 0; i < block; ++i)
                peak = std::max ({ peak, std::fabs (left[(size_t) i]), std::fabs (right[(size_t) i]) });
            // A peak above 0.01 in either channel counts as sound. The time recorded is wall-clock
            // time since the first block, not samples played.
            if (peak > 0.01f)
                seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
            // Advances an absolute deadline by (int)(1e6 * 256 / 48000) = 5333 µs. Sleeping until
            // that deadline keeps blocks at audio pace even when process calls take time, so the
            // measured seconds track real time.
            next += std::chrono::microseconds ((int) (1.0e6 * block / rate));
            std::this_thread::sleep_until (next);
        }
        // Undoes the start in reverse order: processing off, then deactivation.
        processor->setProcessing (false);
        component->setActive (false);
    }
    processor->release();
    return seconds;
}

// One parameter's expected host view. A stepCount of 0 means continuous, 1 means on/off, and N
// means N+1 named choices.
struct Expected
{
    const char* title;
    int32 stepCount;
    bool isList;
    std::vector<std::string> stepTexts; // the text of each step, when they are named
};
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::printf ("usage: vst3_parameter_info PLUGIN.so\n");
        return 2;
    }

    // The fake display must be open before DISPLAY points at it. The variable is set before the
    // module is loaded, so any X connection made while loading, playing or saving lands there and
    // is counted in knocks.
    FakeDisplay display;
    check (display.open(), "a display that counts connections stands at DISPLAY");
    setenv ("DISPLAY", (":" + std::to_string (display.number)).c_str(), 1);

    // RTLD_NOW resolves every symbol at load, so unresolved symbols fail here with dlerror text
    // rather than later mid-test.
    void* module = dlopen (argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        std::printf ("FAIL: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }

    using EntryFn = bool (*) (void*);
    using FactoryFn = IPluginFactory* (*) ();
    auto moduleEntry = (EntryFn) dlsym (module, "ModuleEntry");
    auto moduleExit = (bool (*)()) dlsym (module, "ModuleExit");
    auto getFactory = (FactoryFn) dlsym (module, "GetPluginFactory");
    check (moduleEntry != nullptr && moduleExit != nullptr && getFactory != nullptr, "the module exports the VST3 entry points");
    // Stops if the entry-point check or the display check failed. ModuleEntry must succeed before
    // the factory is used.
    if (failures > 0 || ! moduleEntry (module))
        return 1;

    Host host;
    IPluginFactory* factory = getFactory();
    // Gives the factory the host when it supports IPluginFactory3, then drops the reference query
    // added.
    if (auto* factory3 = query<IPluginFactory3> (factory))
    {
        factory3->setHostContext (&host);
        factory3->release();
    }

    Vst::IComponent* component = nullptr;
    // Takes the first class whose category is an audio effect. The loop also stops once a
    // component has been created.
    for (int32 i = 0; factory != nullptr && i < factory->countClasses() && component == nullptr; ++i)
    {
        PClassInfo info;
        if (factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
            factory->createInstance (info.cid, Vst::IComponent::iid, (void**) &component);
    }
    // initialize is only called when creation succeeded, since && stops at a null component.
    check (component != nullptr && component->initialize (&host) == kResultOk, "the audio component is created");
    if (component == nullptr)
        return 1;

    TUID controllerId;
    Vst::IEditController* controller = nullptr;
    // The controller's class id comes from the component, so both are created from the same
    // factory.
    if (component->getControllerClassId (controllerId) == kResultOk)
        factory->createInstance (controllerId, Vst::IEditController::iid, (void**) &controller);
    check (controller != nullptr && controller->initialize (&host) == kResultOk, "the edit controller is created");
    if (controller == nullptr)
        return 1;

    // Connected as hosts connect them; this is when the controller learns the parameters.
    auto* componentPoint = query<Vst::IConnectionPoint> (component);
    auto* controllerPoint = query<Vst::IConnectionPoint> (controller);
    check (componentPoint != nullptr && controllerPoint != nullptr, "component and controller can be connected");
    if (componentPoint != nullptr && controllerPoint != nullptr)
    {
        // Connected in both directions, each point holding the other, before any parameter is
        // read.
        componentPoint->connect (controllerPoint);
        controllerPoint->connect (componentPoint);
    }

    // Keyed by UTF-8 title, so of two parameters with the same title only the last is kept. lists
    // still counts every parameter the controller reports.
    std::map<std::string, Vst::ParameterInfo> byTitle;
    int lists = 0;
    for (int32 i = 0; i < controller->getParameterCount(); ++i)
    {
        Vst::ParameterInfo info {};
        if (controller->getParameterInfo (i, info) == kResultOk)
        {
            byTitle[toUtf8 (info.title)] = info;
            lists += (info.flags & Vst::ParameterInfo::kIsList) != 0 ? 1 : 0;
        }
    }
    std::printf ("      %d parameters, %d of them lists\n", (int) byTitle.size(), lists);

    // The rotary has 2 steps, so it has three choices. The remaining rows cover the two switches
    // and two continuous controls.
    const Expected table[] = {
        { "Roruradir", 2, true, { "Slow", "Stop", "Fast" } },
        { "Vibrato", 1, false, {} },
        { "Key Click", 1, false, {} },
        { "Master Vol", 0, false, {} },
        { "Tuning A3", 0, false, {} },
    };

    for (const auto& row : table)
    {
        const auto found = byTitle.find (row.title);
        if (found == byTitle.end())
        {
            check (false, std::string (row.title) + " is offered to the host");
            continue;
        }

        const auto& info = found->second;
        check (info.stepCount == row.stepCount,
               std::string (row.title) + " has " + std::to_string (row.stepCount) + " steps (has " + std::to_string (info.stepCount) + ")");
        check (((info.flags & Vst::ParameterInfo::kIsList) != 0) == row.isList,
               std::string (row.title) + (row.isList ? " is a list" : " is not a list"));
        check ((info.flags & Vst::ParameterInfo::kCanAutomate) != 0, std::string (row.title) + " can be automated");

        for (size_t k = 0; k < row.stepTexts.size(); ++k)
        {
            Vst::String128 text {};
            // Maps step k to the normalized value k / stepCount: for the rotary, 0, 0.5 and 1.0
            // should read Slow, Stop and Fast. Only rows with texts reach this line, so stepCount
            // is non-zero here.
            const auto value = (Vst::ParamValue) k / (Vst::ParamValue) info.stepCount;
            const auto ok = controller->getParamStringByValue (info.id, value, text) == kResultOk;
            check (ok && toUtf8 (text) == row.stepTexts[k],
                   std::string (row.title) + " step " + std::to_string (k) + " reads \"" + row.stepTexts[k] + "\" (reads \"" + toUtf8 (text) + "\")");
        }
    }

    // lists covers every reported parameter, not only the table rows.
    check (lists == 1, "no parameter but the rotary choice is a list");

    const double soundAfter = secondsUntilANoteSounds (component);
    // A negative result (setup failure or silence for 3 s) fails this check just as a slow start
    // does.
    check (soundAfter >= 0.0 && soundAfter < 1.0, "a note sounds " + std::to_string (soundAfter) + " s after it is played (under 1 s)");
    MemoryStream state;
    check (component->getState (&state) == kResultOk && state.getSize() > 0, "the component saves its state");
    // Read after load, play and save, so any connection made in any of them shows here.
    check (display.knocks == 0, "loading, playing and saving opened no connection to the display ("
                                    + std::to_string (display.knocks.load()) + ")");

    // Disconnected before terminate, then the references query added are released.
    if (componentPoint != nullptr && controllerPoint != nullptr)
    {
        componentPoint->disconnect (controllerPoint);
        controllerPoint->disconnect (componentPoint);
        componentPoint->release();
        controllerPoint->release();
    }
    // Controller and component are terminated and released, and the factory too, before
    // ModuleExit, which comes last.
    controller->terminate();
    controller->release();
    component->terminate();
    component->release();
    factory->release();
    moduleExit();

    std::printf ("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
