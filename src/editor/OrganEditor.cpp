#include "editor/OrganEditor.h"
#include "editor/PageBackground.h"

#include "plugin/OrganProcessor.h"

// The wrapper's header expects the device and player classes to be declared already.
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <algorithm>
#include <cmath>

namespace
{
// Room for the window's title bar, and a margin around the whole window.
constexpr int titleBarAllowance = 70;
constexpr float screenMargin = 0.96f;

// Before any display is known the organ opens at 80 % of its design size.
constexpr int fallbackWidth = 800;
constexpr int fallbackHeight = 808;

const juce::Colour pageBackground { 0xFF000000u | (juce::uint32) pageBackgroundRgb };

int roundHalfAway (double value)
{
    return (int) std::lround (value);
}
} // namespace

//==============================================================================
float clampZoom (float zoom)
{
    if (! std::isfinite (zoom))
        return minZoom;

    return std::clamp (zoom, minZoom, maxZoom);
}

EditorSize zoomedSize (int baseWidth, int baseHeight, float zoom)
{
    const double z = clampZoom (zoom);
    return { roundHalfAway (baseWidth * z), roundHalfAway (baseHeight * z) };
}

float fitZoom (int userAreaWidth, int userAreaHeight, int baseWidth, int baseHeight)
{
    const float s = std::min ((float) (userAreaHeight - titleBarAllowance) * screenMargin / (float) baseHeight,
                              (float) userAreaWidth * screenMargin / (float) baseWidth);
    return clampZoom (s);
}

EditorSizeLimits sizeLimits (int baseWidth, int baseHeight)
{
    EditorSizeLimits limits;
    limits.aspectRatio = baseHeight > 0 ? std::max (0.0, (double) baseWidth / (double) baseHeight) : 0.0;
    limits.minWidth = std::max (0, (int) (baseWidth * (double) minZoom));
    limits.minHeight = std::max (0, (int) (baseHeight * (double) minZoom));
    limits.maxWidth = std::max (limits.minWidth, (int) (baseWidth * (double) maxZoom));
    limits.maxHeight = std::max (limits.minHeight, (int) (baseHeight * (double) maxZoom));
    return limits;
}

bool acceptsPageHeight (int reportedHeight, int currentHeight)
{
    return reportedHeight >= minPageHeight && reportedHeight <= maxPageHeight
        && std::abs (reportedHeight - currentHeight) > 2;
}

void paceWindowFrames (juce::Array<juce::Displays::Display>& displays)
{
    // A mode without timings gives 0 / 0: NaN fails this test as well as 0 does.
    for (auto& display : displays)
    {
        const auto reported = display.verticalFrequencyHz.value_or (0.0);
        display.verticalFrequencyHz = reported >= 1.0 ? std::min (reported, windowFrameRateHz) : windowFrameRateHz;
    }
}

//==============================================================================
std::unique_ptr<PageBridge> OrganEditor::startBridge (OrganProcessor& processor, PageBridge::Host* host)
{
    return PageBridge::startOnPreferredPort (processor, host, servePage);
}

OrganEditor::OrganEditor (OrganProcessor& p)
    : juce::AudioProcessorEditor (p),
      processor (p),
      bridgeHolder (startBridge (p, this)),
      bridge (*bridgeHolder),
      browser (bridge.pageAddress())
{
    // The desktop's list is ours to amend (it is only handed out as const); the window's peer
    // reads the rate whenever its bounds change, which the sizing below brings about.
    auto& displays = const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays());
    paceWindowFrames (displays.displays);

    addAndMakeVisible (browser);
    setResizable (true, true);
    updateSizeLimits();

    if (processor.page.zoom > 0.0f)
    {
        applyZoom (processor.page.zoom);
    }
    else
    {
        setSize (fallbackWidth, fallbackHeight);
        fitToScreen();
    }
}

OrganEditor::~OrganEditor()
{
    // No page will answer once we are gone: stop the pump. The bridge goes with us, and
    // closing it stops diverting controllers and SysEx to a learn that can never finish.
    bridge.stopTimer();
    bridge.setHost (nullptr);
    folderChooser.reset();
}

void OrganEditor::onFrame()
{
    processor.tickFromFrame();
    bridge.tickFromFrame();
}

void OrganEditor::paint (juce::Graphics& g)
{
    g.fillAll (pageBackground);
}

void OrganEditor::resized()
{
    browser.setBounds (getLocalBounds());
}

void OrganEditor::applyZoom (float zoom)
{
    const auto z = clampZoom (zoom);
    processor.page.zoom = z;

    const auto size = zoomedSize (baseWidth, baseHeight, z);
    setSize (size.width, size.height);
}

void OrganEditor::fitToScreen()
{
    const juce::Displays::Display* mainDisplay = nullptr;

    for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
    {
        if (display.isMain)
        {
            mainDisplay = &display;
            break;
        }
    }

    if (mainDisplay != nullptr)
    {
        const auto area = mainDisplay->userArea;
        const auto size = zoomedSize (baseWidth, baseHeight, fitZoom (area.getWidth(), area.getHeight(), baseWidth, baseHeight));
        setSize (size.width, size.height);
    }

    processor.page.zoom = 0.0f;
}

void OrganEditor::updateSizeLimits()
{
    const auto limits = sizeLimits (baseWidth, baseHeight);

    if (auto* constrainer = getConstrainer())
    {
        constrainer->setFixedAspectRatio (limits.aspectRatio);
        constrainer->setSizeLimits (limits.minWidth, limits.minHeight, limits.maxWidth, limits.maxHeight);
    }
}

void OrganEditor::chooseSampleFolder()
{
    const auto current = processor.getSampleFolder();
    const auto start = current.isNotEmpty() && juce::File (current).exists()
                           ? juce::File (current)
                           : juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    // Replacing the pointer destroys an earlier chooser still open, which cancels it.
    folderChooser = std::make_unique<juce::FileChooser> ("Choose the organ sample folder", start, juce::String());

    juce::Component::SafePointer<OrganEditor> safeThis (this);
    folderChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                                [safeThis] (const juce::FileChooser& chooser)
                                {
                                    // The editor may have closed while the chooser was open.
                                    if (safeThis == nullptr)
                                        return;

                                    const auto chosen = chooser.getResult();

                                    if (chosen != juce::File() && chosen.isDirectory())
                                        safeThis->processor.loadFolder (chosen.getFullPathName());
                                });
}

std::optional<PageResource> OrganEditor::servePage (const std::string& path)
{
    return servePageResource (path);
}

void OrganEditor::pageHeightReported (int heightCssPixels)
{
    if (! acceptsPageHeight (heightCssPixels, baseHeight))
        return;

    baseHeight = heightCssPixels;
    updateSizeLimits();

    if (processor.page.zoom > 0.0f)
        applyZoom (processor.page.zoom);
    else
        fitToScreen();
}

void OrganEditor::zoomRequested (float zoom)
{
    applyZoom (zoom);
}

void OrganEditor::fitRequested()
{
    fitToScreen();
}

void OrganEditor::chooseFolderRequested()
{
    chooseSampleFolder();
}

void OrganEditor::audioSettingsRequested()
{
    // Only the standalone application owns the audio devices; inside a host this is ignored.
    if (! juce::JUCEApplicationBase::isStandaloneApp())
        return;

    if (auto* holder = juce::StandalonePluginHolder::getInstance())
        holder->showAudioSettingsDialog();
}
