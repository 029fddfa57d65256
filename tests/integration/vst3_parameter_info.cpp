// Loads the built VST3 plug-in the way a host does (module entry, factory, component and edit
// controller, connected to each other) and checks what its edit controller tells the host
// about the parameters: the rotary switch is a list of its three choices, the two switches
// are on/off, continuous controls have no steps, and nothing else is a list.
// usage: vst3_parameter_info PLUGIN.so
#include <pluginterfaces/base/funknown.cpp>
#include <pluginterfaces/base/coreiids.cpp>
#include <public.sdk/source/vst/vstinitiids.cpp>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dlfcn.h>

using namespace Steinberg;

namespace
{
int failures = 0;

void check (bool condition, const std::string& what)
{
    std::printf ("%s: %s\n", condition ? "ok  " : "FAIL", what.c_str());
    if (! condition)
        ++failures;
}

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
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        const char* text = "organ vst3 test host";
        for (size_t i = 0; i <= std::strlen (text); ++i)
            name[i] = (Vst::TChar) text[i];
        return kResultOk;
    }

    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kNotImplemented;
    }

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

    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

template <typename Interface>
Interface* query (FUnknown* object)
{
    void* result = nullptr;
    if (object != nullptr && object->queryInterface (Interface::iid, &result) == kResultOk)
        return static_cast<Interface*> (result);
    return nullptr;
}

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
    if (failures > 0 || ! moduleEntry (module))
        return 1;

    Host host;
    IPluginFactory* factory = getFactory();
    if (auto* factory3 = query<IPluginFactory3> (factory))
    {
        factory3->setHostContext (&host);
        factory3->release();
    }

    Vst::IComponent* component = nullptr;
    for (int32 i = 0; factory != nullptr && i < factory->countClasses() && component == nullptr; ++i)
    {
        PClassInfo info;
        if (factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
            factory->createInstance (info.cid, Vst::IComponent::iid, (void**) &component);
    }
    check (component != nullptr && component->initialize (&host) == kResultOk, "the audio component is created");
    if (component == nullptr)
        return 1;

    TUID controllerId;
    Vst::IEditController* controller = nullptr;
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
        componentPoint->connect (controllerPoint);
        controllerPoint->connect (componentPoint);
    }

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
            const auto value = (Vst::ParamValue) k / (Vst::ParamValue) info.stepCount;
            const auto ok = controller->getParamStringByValue (info.id, value, text) == kResultOk;
            check (ok && toUtf8 (text) == row.stepTexts[k],
                   std::string (row.title) + " step " + std::to_string (k) + " reads \"" + row.stepTexts[k] + "\" (reads \"" + toUtf8 (text) + "\")");
        }
    }

    check (lists == 1, "no parameter but the rotary choice is a list");

    if (componentPoint != nullptr && controllerPoint != nullptr)
    {
        componentPoint->disconnect (controllerPoint);
        controllerPoint->disconnect (componentPoint);
        componentPoint->release();
        controllerPoint->release();
    }
    controller->terminate();
    controller->release();
    component->terminate();
    component->release();
    factory->release();
    moduleExit();

    std::printf ("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
