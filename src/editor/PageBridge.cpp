#include "editor/PageBridge.h"

#include "plugin/OrganProcessor.h"

#include <OrganPageData.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace
{
constexpr const char* pageMimeType = "text/html; charset=utf-8";
constexpr float sentValueTolerance = 1.0e-5f;

// Bad numbers from the page read as 0, like a missing field.
double numberOf (const juce::var& value)
{
    const auto d = static_cast<double> (value);
    return std::isfinite (d) ? d : 0.0;
}

int clampedInt (const juce::var& value, int lowest, int highest)
{
    return (int) juce::jlimit ((double) lowest, (double) highest, numberOf (value));
}

// The shortest decimal that reads back as the same float, so the page sees 0.45
// rather than 0.44999998807907104.
double shortestDouble (float value)
{
    char text[32];
    const auto result = std::to_chars (text, text + sizeof (text) - 1, value);

    if (result.ec != std::errc())
        return (double) value;

    *result.ptr = '\0';
    return std::strtod (text, nullptr);
}

// Why a folder typed on the page cannot be loaded, or nothing when it can: only a full path
// to an existing directory is taken, as the folder dialog would only ever return one.
std::optional<juce::String> typedFolderProblem (const juce::String& path)
{
    if (path.isEmpty())
        return juce::String ("Type the full path of the sample folder, starting with /.");

    if (! path.startsWithChar ('/'))
        return "Not a full path: " + path + " (it must start with /).";

    const juce::File folder (path);

    if (! folder.exists())
        return "No such folder: " + path;

    if (! folder.isDirectory())
        return "Not a folder: " + path;

    return std::nullopt;
}

juce::var makeEvent (const char* name)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("t", name);
    return juce::var (object);
}
} // namespace

std::optional<PageResource> servePageResource (const std::string& path)
{
    const auto cut = path.substr (0, path.find ('?'));

    if (! (cut.empty() || cut == "/" || cut == "/index.html"))
        return std::nullopt;

    return PageResource { std::string (OrganPage::index_html, (size_t) OrganPage::index_htmlSize), pageMimeType };
}

//==============================================================================
PageBridge::PageBridge (OrganProcessor& p, Host* h, int port, PageServer::PageProvider provider)
    : processor (p), host (h)
{
    parameters = processor.getAllParameters();

    sentValues.assign (parameters.size(), -1.0f);

    server = std::make_unique<PageServer> (std::move (provider),
                                           [this] (const juce::String& id, const juce::var& payload)
                                           {
                                               if (id == "ui")
                                                   handleUiEvent (payload);
                                           },
                                           port);

    // A page that goes away in the middle of a learn (reloaded, its web process gone, the
    // tab closed) can never finish it; left set, the flag would keep every controller and
    // learned SysEx from the organ.
    server->setPageClosedHandler ([this] { processor.page.learnActive = false; });

    startTimer (timerIntervalMs);
}

std::unique_ptr<PageBridge> PageBridge::startOnPreferredPort (OrganProcessor& processor, Host* host,
                                                             PageServer::PageProvider provider, int firstPort,
                                                             int portCount)
{
    std::unique_ptr<PageBridge> bridge;

    for (int i = 0; i < portCount; ++i)
    {
        bridge = std::make_unique<PageBridge> (processor, host, firstPort + i, provider);

        if (bridge->getServer().isRunning())
            return bridge;
    }

    return std::make_unique<PageBridge> (processor, host, 0, std::move (provider));
}

PageBridge::~PageBridge()
{
    stopTimer();
    server.reset();
    processor.page.learnActive = false;
}

juce::String PageBridge::pageAddress() const
{
    return server->pageAddress();
}

double PageBridge::plainValueOf (const juce::RangedAudioParameter& parameter)
{
    const auto normalised = juce::jlimit (0.0f, 1.0f, parameter.getValue());
    const auto& range = parameter.getNormalisableRange();
    return shortestDouble (range.snapToLegalValue (range.convertFrom0to1 (normalised)));
}

void PageBridge::emit (const juce::var& event)
{
    server->emitEngineEvent (event);
}

//==============================================================================
void PageBridge::handleUiEvent (const juce::var& event)
{
    if (! event.isObject())
        return;

    using Handler = void (PageBridge::*) (const juce::var&);
    static constexpr struct { const char* type; Handler handler; } handlers[] = {
        { "ready", &PageBridge::onReady },
        { "size", &PageBridge::onSize },
        { "params", &PageBridge::onParams },
        { "cfg", &PageBridge::onConfig },
        { "preset", &PageBridge::onPreset },
        { "note", &PageBridge::onNote },
        { "panic", &PageBridge::onPanic },
        { "learn", &PageBridge::onLearn },
        { "chooseFolder", &PageBridge::onChooseFolder },
        { "loadFolder", &PageBridge::onLoadFolder },
        { "defaultFolder", &PageBridge::onDefaultFolder },
        { "audioSettings", &PageBridge::onAudioSettings },
        { "zoom", &PageBridge::onZoom },
        { "fit", &PageBridge::onFit },
    };

    // An unknown type is ignored: a newer page may send what this organ does not know.
    const auto type = event["t"].toString();

    for (const auto& entry : handlers)
    {
        if (type == entry.type)
        {
            (this->*entry.handler) (event);
            return;
        }
    }
}

void PageBridge::onReady (const juce::var&)
{
    // A page starts out not learning; whatever an earlier page left set ends here.
    processor.page.learnActive = false;
    pageReady = true;
    lastLibraryGeneration = processor.page.libraryGeneration.load();
    sendInit();
}

void PageBridge::onSize (const juce::var& event)
{
    if (host != nullptr)
        host->pageHeightReported (clampedInt (event["h"], -1, 1 << 20));
}

void PageBridge::onParams (const juce::var& event)
{
    auto* values = event["v"].getDynamicObject();

    if (values == nullptr)
        return;

    for (const auto& property : values->getProperties())
    {
        const auto id = property.name.toString();
        const auto parameter = findParameter (id);

        if (! parameter)
            continue;

        const auto index = (size_t) indexOf (*parameter);
        processor.setParameterFromPage (id, (float) numberOf (property.value));
        // Whatever the page sent is what it shows: never echo it back.
        sentValues[index] = parameters[index]->getValue();
    }
}

void PageBridge::onConfig (const juce::var& event)
{
    processor.applyConfigJson (event["json"].toString());
}

void PageBridge::onPreset (const juce::var& event)
{
    const auto index = numberOf (event["i"]);

    if (index > -1.0 && index < 10.0)
        processor.page.pendingPresetOut = (int32_t) index;
}

void PageBridge::onNote (const juce::var& event)
{
    const auto key = clampedInt (event["n"], 0, 127);
    const bool on = (bool) event["on"];
    auto message = on ? juce::MidiMessage::noteOn (1, key, (juce::uint8) 100)
                      : juce::MidiMessage::noteOff (1, key, (juce::uint8) 0);
    message.setTimeStamp (juce::Time::getMillisecondCounterHiRes() * 0.001);
    processor.getKeyboardQueue().push (message);
}

void PageBridge::onPanic (const juce::var&)
{
    processor.page.panicRequest = true;
}

void PageBridge::onLearn (const juce::var& event)
{
    processor.page.learnActive = (bool) event["on"];
}

void PageBridge::onChooseFolder (const juce::var&)
{
    if (host != nullptr)
        host->chooseFolderRequested();
}

void PageBridge::onLoadFolder (const juce::var& event)
{
    // Where there is no folder dialog (organ-headless), the page sends a typed path.
    const auto path = event["path"].toString();

    if (const auto problem = typedFolderProblem (path))
        processor.page.postStatus (*problem);
    else
        processor.loadFolder (juce::File (path).getFullPathName());
}

void PageBridge::onDefaultFolder (const juce::var&)
{
    processor.loadFolder ({});
}

void PageBridge::onAudioSettings (const juce::var&)
{
    // The device dialog belongs to the standalone wrapper; a plug-in host has its own.
    if (host != nullptr && juce::JUCEApplicationBase::isStandaloneApp())
        host->audioSettingsRequested();
}

void PageBridge::onZoom (const juce::var& event)
{
    if (host != nullptr)
        host->zoomRequested ((float) numberOf (event["z"]));
}

void PageBridge::onFit (const juce::var&)
{
    if (host != nullptr)
        host->fitRequested();
}

void PageBridge::sendInit()
{
    auto event = makeEvent ("init");
    auto* params = new juce::DynamicObject();

    for (size_t i = 0; i < parameters.size(); ++i)
    {
        params->setProperty (parameters[i]->getParameterID(), plainValueOf (*parameters[i]));
        sentValues[i] = parameters[i]->getValue();
    }

    auto* object = event.getDynamicObject();
    object->setProperty ("params", juce::var (params));
    object->setProperty ("cfg", processor.getConfigText());
    object->setProperty ("lib", processor.makeLibraryStatus());
    object->setProperty ("standalone", (bool) juce::JUCEApplicationBase::isStandaloneApp());
    // Only a window can open the folder dialog; without one the page offers a path field.
    object->setProperty ("folderDialog", host != nullptr);
    emit (event);
}

void PageBridge::sendLibraryStatus()
{
    auto event = makeEvent ("lib");
    event.getDynamicObject()->setProperty ("lib", processor.makeLibraryStatus());
    emit (event);
}

void PageBridge::timerCallback()
{
    // While the socket is down nothing could arrive; leaving the change detection
    // untouched lets a reconnecting page catch up on the next tick.
    if (! pageReady || ! server->isPageConnected())
        return;

    sendLibraryIfReplaced();
    sendChangedParameters();
    sendSoundingKeys();
    sendMidiActivity();
    sendLearnedMessages();
    sendLoadProgress();
    sendStatusTexts();
}

void PageBridge::sendLibraryIfReplaced()
{
    const auto generation = processor.page.libraryGeneration.load();

    if (generation == lastLibraryGeneration)
        return;

    lastLibraryGeneration = generation;
    sendLibraryStatus();
}

// Every parameter that moved since the page last saw it, in one "p" event.
void PageBridge::sendChangedParameters()
{
    juce::DynamicObject::Ptr changed;

    for (size_t i = 0; i < parameters.size(); ++i)
    {
        const auto value = parameters[i]->getValue();

        if (std::abs (value - sentValues[i]) <= sentValueTolerance)
            continue;

        sentValues[i] = value;

        if (changed == nullptr)
            changed = new juce::DynamicObject();

        changed->setProperty (parameters[i]->getParameterID(), plainValueOf (*parameters[i]));
    }

    if (changed == nullptr)
        return;

    auto event = makeEvent ("p");
    event.getDynamicObject()->setProperty ("v", juce::var (changed.get()));
    emit (event);
}

// The whole list of sounding keys whenever it changed, an empty one included.
void PageBridge::sendSoundingKeys()
{
    const auto maskLow = processor.page.keyMaskLow.load();
    const auto maskHigh = processor.page.keyMaskHigh.load();

    if (maskLow == lastKeyMaskLow && maskHigh == lastKeyMaskHigh)
        return;

    lastKeyMaskLow = maskLow;
    lastKeyMaskHigh = maskHigh;

    juce::Array<juce::var> keys;

    for (int key = 0; key < 128; ++key)
    {
        const auto mask = key < 64 ? maskLow : maskHigh;

        if ((mask >> (key & 63)) & 1u)
            keys.add (key);
    }

    auto event = makeEvent ("notes");
    event.getDynamicObject()->setProperty ("on", keys);
    emit (event);
}

// One "midi" blink per tick that saw any MIDI input, however much.
void PageBridge::sendMidiActivity()
{
    const auto activity = processor.page.midiActivity.load();

    if (activity == lastMidiActivity)
        return;

    lastMidiActivity = activity;
    emit (makeEvent ("midi"));
}

// Every message the audio thread queued for MIDI learn, oldest first, each as its bytes.
void PageBridge::sendLearnedMessages()
{
    juce::MemoryBlock learned;

    while (processor.takeLearnMessage (learned))
    {
        juce::Array<juce::var> bytes;

        for (size_t i = 0; i < learned.getSize(); ++i)
            bytes.add ((int) (juce::uint8) learned[i]);

        auto event = makeEvent ("midiIn");
        event.getDynamicObject()->setProperty ("b", bytes);
        emit (event);
    }
}

void PageBridge::sendLoadProgress()
{
    // This organ's own folder: another organ of the host may be loading a different one.
    const auto progress = processor.getLibraryCache().progressOf (processor.getSampleFolder());

    if (progress.loading)
    {
        const auto done = progress.done;
        const bool converting = progress.converting;

        if (done != lastProgressDone || converting != lastProgressConverting)
        {
            lastProgressDone = done;
            lastProgressConverting = converting;
            auto event = makeEvent ("progress");
            event.getDynamicObject()->setProperty ("done", (int) done);
            event.getDynamicObject()->setProperty ("total", (int) progress.total);
            // After the files are read, their recordings are converted to the session's rate.
            if (converting)
                event.getDynamicObject()->setProperty ("stage", "convert");
            emit (event);
        }

        loadingSeen = true;
    }
    else if (loadingSeen)
    {
        // A reload of the same folder may end without a new generation; the page
        // still has to leave its progress text.
        loadingSeen = false;
        lastProgressDone = -1;
        lastProgressConverting = false;
        sendLibraryStatus();
    }
}

void PageBridge::sendStatusTexts()
{
    while (auto text = processor.page.takeOldestStatus())
    {
        auto event = makeEvent ("status");
        event.getDynamicObject()->setProperty ("msg", *text);
        emit (event);
    }
}
