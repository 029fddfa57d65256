#pragma once

// The processor's editor: the web view showing the organ page, sized from the page's
// reported height and the zoom factor the processor keeps. The page bridge carries the
// events both ways; this class answers the requests only a window can (size, zoom, fit,
// folder chooser, audio settings). Created and destroyed on the message thread, possibly
// many times in one processor's life.

#include "editor/PageBridge.h"
#include "editor/WebViewHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>
#include <string>

class OrganProcessor;

// The sizing rules as plain arithmetic, so they can be checked without a window or a display.
constexpr float minZoom = 0.4f;
constexpr float maxZoom = 1.6f;
constexpr int minPageHeight = 301;
constexpr int maxPageHeight = 2999;

struct EditorSize
{
    int width = 0;
    int height = 0;

    bool operator== (const EditorSize& other) const { return width == other.width && height == other.height; }
};

struct EditorSizeLimits
{
    double aspectRatio = 0.0;
    int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
};

// The zoom clamped to what the organ can be drawn at.
float clampZoom (float zoom);

// The editor's size at a zoom (clamped first), rounded half away from zero.
EditorSize zoomedSize (int baseWidth, int baseHeight, float zoom);

// The largest zoom (clamped) that fits the page into a display's user area, leaving room for
// a title bar and a small margin.
float fitZoom (int userAreaWidth, int userAreaHeight, int baseWidth, int baseHeight);

EditorSizeLimits sizeLimits (int baseWidth, int baseHeight);

// A reported page height is taken only within bounds and when it really changed, so a page
// that settles by a pixel or two does not make the window jitter.
bool acceptsPageHeight (int reportedHeight, int currentHeight);

// A window paces its repaints with a timer at its display's refresh rate, and every tick wakes
// the framework's timer thread and then the message thread, whether anything is to be drawn or
// not: at 60 Hz most of what an idle editor costs. What the framework draws here is the
// background behind the web view (which draws itself, at the display's own rate, in its own
// process) and the standalone window's title bar, for which 30 frames a second are plenty. So
// windows are paced at 30 Hz at most, and at 30 Hz where the display reports no rate (virtual
// and remote X servers: Xvfb, VNC) rather than the framework's 100 Hz fallback. A display
// slower than that keeps its own rate.
constexpr double windowFrameRateHz = 30.0;
void paceWindowFrames (juce::Array<juce::Displays::Display>& displays);

class OrganEditor : public juce::AudioProcessorEditor,
                    private PageBridge::Host
{
public:
    // [message]
    explicit OrganEditor (OrganProcessor&);
    ~OrganEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // [message] Clamps the zoom, stores it in the processor and sizes the editor from it.
    void applyZoom (float zoom);

    // [message] Sizes the editor to the main display and records zoom 0, so the next
    // editor fits again.
    void fitToScreen();

    // [message] The resize limits and aspect ratio follow the page's size.
    void updateSizeLimits();

    // [message] Lets the user pick the sample folder; the choice loads in the background.
    void chooseSampleFolder();

    // [server thread] The page for "/" and "/index.html" (any query ignored); nothing else.
    static std::optional<PageResource> servePage (const std::string& path);

    int getBaseWidth() const { return baseWidth; }
    int getBaseHeight() const { return baseHeight; }
    PageBridge& getBridge() { return bridge; }
    WebViewHost& getWebView() { return browser; }

private:
    void pageHeightReported (int heightCssPixels) override;
    void zoomRequested (float zoom) override;
    void fitRequested() override;
    void chooseFolderRequested() override;
    void audioSettingsRequested() override;

    static std::unique_ptr<PageBridge> startBridge (OrganProcessor&, PageBridge::Host*);

    OrganProcessor& processor;
    std::unique_ptr<PageBridge> bridgeHolder;
    PageBridge& bridge;
    WebViewHost browser;
    std::unique_ptr<juce::FileChooser> folderChooser;
    // While the editor is on screen its window's frames wake the message thread anyway; the
    // processor's housekeeping and the bridge's pump tick on them instead of waking it again.
    // Their periods are no shorter than a frame's, so each frame takes at most one tick.
    juce::VBlankAttachment frameClock { this, [this] { onFrame(); } };
    void onFrame();
    const int baseWidth = 1000;
    int baseHeight = 1010;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrganEditor)
};
