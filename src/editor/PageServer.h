#pragma once

// Serves the organ page and carries its bridge events over one WebSocket, on a
// loopback-only HTTP server running on its own thread. Created, used and
// destroyed on the message thread; page events arrive on the message thread too.
// Every request must carry this instance's random token, a Host header naming
// our own address and, for the socket, our own Origin; anything else gets 403.

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

struct PageResource
{
    std::string data;
    std::string mimeType;
};

class PageServer
{
public:
    // [server thread] Answers a request path (query already cut off); must be
    // thread-safe. Returning nothing makes the request a 404.
    using PageProvider = std::function<std::optional<PageResource> (const std::string& path)>;

    // [message thread] One event from the page: its id and its object.
    using EventHandler = std::function<void (const juce::String& id, const juce::var& payload)>;

    // [message thread] Binds 127.0.0.1:port (0 picks a free port) and starts serving.
    // When binding fails the server stays stopped and isRunning() says so.
    PageServer (PageProvider provider, EventHandler onPageEvent, int port = 0);

    // [message thread] Closes the page connection and joins the server thread.
    ~PageServer();

    bool isRunning() const;
    int port() const;

    // The address a web view opens, token included. Empty when not running.
    juce::String pageAddress() const;

    // [message thread] Sends one event to the connected page, after every event
    // emitted before it. Dropped, not queued, while no page is connected.
    void emitEvent (const juce::String& id, const juce::var& payload);

    // Engine events always travel under the id "engine".
    void emitEngineEvent (const juce::var& payload) { emitEvent ("engine", payload); }

    // [any thread] True while a page's bridge socket is open.
    bool isPageConnected() const;

    // [message thread] Called when the connected page's socket ends (closed, reloaded, its
    // process gone), in order with the page's events; not when a newer page replaces it.
    void setPageClosedHandler (std::function<void()> onPageClosed);

    // The small script that gives the page window.__JUCE__.backend (src/editor/bridge.js,
    // built in); the page tests run the same file against a stand-in socket.
    static std::string bridgeScript();

    // Puts the bridge script right after the page's <head> tag (or first, when
    // the page has none).
    static std::string injectBridgeScript (const std::string& html);

    // [any thread] One message from the page's socket: its event id and object. Nothing
    // for text that is no such object, or that nests deeper or is wider than any event.
    static std::optional<std::pair<juce::String, juce::var>> parsePageMessage (const std::string& text);

    // Equal length and content, in time that does not depend on where they differ.
    static bool constantTimeEquals (const std::string& a, const std::string& b);

    PageServer (const PageServer&) = delete;
    PageServer& operator= (const PageServer&) = delete;

private:
    struct Impl;
    std::shared_ptr<Impl> impl;
};
