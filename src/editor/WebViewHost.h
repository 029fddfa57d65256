#pragma once

// The editor's web view: a component whose X11 window hosts the organ-webview helper
// (WebKitGTK in its own process, embedded by XEmbed). The helper is started with exec when
// the component is built and ended when it goes, so a closed editor leaves no process.
// Everything here runs on the message thread.

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

#include <sys/types.h>

class WebViewHost : public juce::Component
{
public:
    // [message] Starts the helper showing pageAddress; an empty address shows nothing.
    explicit WebViewHost (const juce::String& pageAddress);

    // [message] Ends the helper; the wait for its exit happens off the message thread.
    ~WebViewHost() override;

    void resized() override;
    void paint (juce::Graphics&) override;

    // [message] True while the helper process has been started and not yet been told to end.
    bool isHelperRunning() const { return helperPid > 0; }
    pid_t getHelperPid() const { return helperPid; }

    // [any] Where the helper is: next to the running binary or the plug-in's shared library
    // (the build copies it there), otherwise where the build made it. A missing helper gives
    // a file that does not exist.
    static juce::File findHelper();

    // The helper's web profile, which keeps the page's local storage between runs: in the
    // user's data folder ($XDG_DATA_HOME, else ~/.local/share).
    static juce::File profileFolder();

    // [any] The same, made if missing and closed to other users (mode 0700).
    static juce::File prepareProfileFolder();

private:
    void startHelper (const juce::String& pageAddress);
    void stopHelper();

    // Held by pointer: a closed view hands it over to be deleted later (see retireSocket).
    std::unique_ptr<juce::XEmbedComponent> socket = std::make_unique<juce::XEmbedComponent> (true, false);
    pid_t helperPid = -1;
    int helperStdin = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebViewHost)
};
