#pragma once

// The engine's side of the page protocol: handles the page's "ui" events and,
// every 33 ms, sends the page what changed ("p", "notes", "midi", "midiIn",
// "lib", "progress", "status"). Owns the PageServer that carries both ways.
// Everything here runs on the message thread; the processor outlives it.

#include "editor/PageServer.h"
#include "engine/MessageThreadTicker.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class OrganProcessor;

namespace juce { class RangedAudioParameter; }

// [server thread] The organ page for a request path ("/" or "/index.html", the
// query already cut off); nothing for any other path.
std::optional<PageResource> servePageResource (const std::string& path);

class PageBridge : public MessageThreadTicker
{
public:
    // Requests only a window can answer. The editor implements them; a bridge
    // without a window (tests, the headless tool) simply has no host.
    struct Host
    {
        virtual ~Host() = default;
        virtual void pageHeightReported (int /*heightCssPixels*/) {}
        virtual void zoomRequested (float /*zoom*/) {}
        virtual void fitRequested() {}
        virtual void chooseFolderRequested() {}
        virtual void audioSettingsRequested() {}
    };

    static constexpr int timerIntervalMs = 33;

    // The page keeps its settings in local storage, which a browser files under the page's
    // origin, port included. The editor and organ-headless both serve it on the first free
    // port of a short fixed range, so a restarted organ normally comes back at the same
    // address with the page's settings; only when all of them are taken does any port do.
    static constexpr int preferredPort = 47219;
    static constexpr int preferredPortCount = 10;

    // [message] A bridge on the first free port of firstPort ... firstPort + portCount - 1,
    // or on any free port when none of them is; its server is stopped only when even that fails.
    static std::unique_ptr<PageBridge> startOnPreferredPort (OrganProcessor& processor, Host* host = nullptr,
                                                             PageServer::PageProvider provider = servePageResource,
                                                             int firstPort = preferredPort,
                                                             int portCount = preferredPortCount);

    // [message] Starts the page server on 127.0.0.1:port (0 = any free port) and the pump.
    PageBridge (OrganProcessor& processor, Host* host = nullptr, int port = 0,
                PageServer::PageProvider provider = servePageResource);

    // [message] Stops the pump and the server; clears the processor's learn flag,
    // since no page is left to receive learned messages.
    ~PageBridge() override;

    // [message] The address (token included) a web view opens to show the page.
    juce::String pageAddress() const;

    void setHost (Host* newHost) { host = newHost; }

    // [message] One page event: an object with a string field "t".
    void handleUiEvent (const juce::var& event);

    // [message] Sends "init": every parameter, the stored page configuration,
    // the library status and whether we run as the standalone application.
    void sendInit();

    // [message] The pump; public so tests can run a tick without waiting.
    void timerCallback() override;

    bool isPageReady() const { return pageReady; }
    PageServer& getServer() { return *server; }

    // The plain value the page sees for a parameter: the normalised value,
    // clamped, converted and snapped to the parameter's range.
    static double plainValueOf (const juce::RangedAudioParameter& parameter);

private:
    void emit (const juce::var& event);
    void sendLibraryStatus();

    // The tick's steps, in the order the page hears them; each sends only what changed.
    void sendLibraryIfReplaced();
    void sendChangedParameters();
    void sendSoundingKeys();
    void sendMidiActivity();
    void sendLearnedMessages();
    void sendLoadProgress();
    void sendStatusTexts();

    // One handler per page event type, looked up by handleUiEvent.
    void onReady (const juce::var& event);
    void onSize (const juce::var& event);
    void onParams (const juce::var& event);
    void onConfig (const juce::var& event);
    void onPreset (const juce::var& event);
    void onNote (const juce::var& event);
    void onPanic (const juce::var& event);
    void onLearn (const juce::var& event);
    void onChooseFolder (const juce::var& event);
    void onLoadFolder (const juce::var& event);
    void onDefaultFolder (const juce::var& event);
    void onAudioSettings (const juce::var& event);
    void onZoom (const juce::var& event);
    void onFit (const juce::var& event);

    OrganProcessor& processor;
    Host* host = nullptr;

    std::vector<juce::RangedAudioParameter*> parameters;
    std::vector<float> sentValues;
    int32_t lastLibraryGeneration = -1;
    int32_t lastMidiActivity = 0;
    int32_t lastProgressDone = -1;
    bool lastProgressConverting = false;
    uint64_t lastKeyMaskLow = 0, lastKeyMaskHigh = 0;
    bool pageReady = false;
    bool loadingSeen = false;

    // Last, so it stops (and stops calling us) before anything above goes.
    std::unique_ptr<PageServer> server;

    JUCE_DECLARE_NON_COPYABLE (PageBridge)
};
