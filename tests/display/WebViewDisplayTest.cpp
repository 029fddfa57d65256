// The web view on a real X display (Xvfb in CI): the helper starts, embeds into the editor's
// window and draws the page there; the organ page connects to the engine; closing the editor
// leaves no process behind. Optionally measures the idle CPU of the web view while the editor
// sits in a top-level window, as in the standalone.
//
//   webview_display_test            embedding and lifecycle checks
//   webview_display_test --idle N   also measure N seconds of the web view's idle CPU; fails above 2 %

#include "editor/OrganEditor.h"
#include "editor/PageBackground.h"
#include "editor/WebViewHost.h"
#include "plugin/OrganProcessor.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <X11/Xlib.h>

namespace
{
int failures = 0;

// JUCE installs its tolerant X error handler only inside a JUCE application, and a plug-in
// host brings its own. Without a window manager (bare Xvfb) some window-manager atoms are
// missing and JUCE's property calls fail harmlessly; do what those handlers do and carry on.
int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}

void check (bool condition, const char* what)
{
    std::printf ("%s: %s\n", condition ? "ok  " : "FAIL", what);
    std::fflush (stdout);

    if (! condition)
        ++failures;
}

// Runs the message loop until the condition holds or the time is up.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    }

    return true;
}

// A screenshot of the whole screen, the way a user would see it: the embedded window is
// drawn by another process, so only the X server's picture shows it.
juce::Image screenshot()
{
    const auto file = juce::File::createTempFile (".png");
    juce::ChildProcess import;

    if (! import.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() })
        || ! import.waitForProcessToFinish (20000))
        return {};

    auto image = juce::ImageFileFormat::loadFrom (file);
    file.deleteFile();
    return image;
}

struct AreaStats
{
    double fractionNear = 0.0; // share of pixels within tolerance of the expected colour
    double meanLuma = 0.0;
    double lumaSpread = 0.0; // standard deviation of the luma
    int distinctColours = 0; // coarse (4 bits per channel)
};

AreaStats measure (const juce::Image& image, juce::Rectangle<int> area, juce::Colour expected)
{
    AreaStats stats;
    area = area.getIntersection (image.getBounds());

    if (area.isEmpty())
        return stats;

    double sum = 0.0, sumSquares = 0.0;
    int near = 0, count = 0;
    std::vector<bool> seen (4096, false);
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);

    for (int y = area.getY(); y < area.getBottom(); y += 2)
    {
        for (int x = area.getX(); x < area.getRight(); x += 2)
        {
            const auto c = pixels.getPixelColour (x, y);
            const double luma = 0.299 * c.getRed() + 0.587 * c.getGreen() + 0.114 * c.getBlue();
            sum += luma;
            sumSquares += luma * luma;
            ++count;

            if (std::abs (c.getRed() - expected.getRed()) < 12 && std::abs (c.getGreen() - expected.getGreen()) < 12
                && std::abs (c.getBlue() - expected.getBlue()) < 12)
                ++near;

            seen[(size_t) ((c.getRed() >> 4) << 8 | (c.getGreen() >> 4) << 4 | (c.getBlue() >> 4))] = true;
        }
    }

    stats.fractionNear = (double) near / count;
    stats.meanLuma = sum / count;
    stats.lumaSpread = std::sqrt (std::max (0.0, sumSquares / count - stats.meanLuma * stats.meanLuma));
    stats.distinctColours = (int) std::count (seen.begin(), seen.end(), true);
    return stats;
}

// The helper and the WebKit processes it started.
std::vector<pid_t> processTree (pid_t root)
{
    std::vector<pid_t> tree { root };

    for (size_t i = 0; i < tree.size(); ++i)
    {
        const auto children = juce::File ("/proc/" + juce::String (tree[i]) + "/task/" + juce::String (tree[i]) + "/children")
                                  .loadFileAsString();

        for (const auto& token : juce::StringArray::fromTokens (children, " ", ""))
            if (token.getIntValue() > 0)
                tree.push_back ((pid_t) token.getIntValue());
    }

    return tree;
}

bool isAlive (pid_t pid)
{
    // A zombie still answers kill(); only a process that is gone and reaped counts as gone.
    const auto status = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    return status.isNotEmpty() && status.fromLastOccurrenceOf (")", false, false).trim()[0] != 'Z';
}

bool allGone (const std::vector<pid_t>& pids)
{
    return std::none_of (pids.begin(), pids.end(), isAlive);
}

// Context switches of every thread of the given processes: how often they woke, which on a
// quiet view is steadier than their CPU time.
long long contextSwitches (const std::vector<pid_t>& pids)
{
    long long total = 0;

    for (auto pid : pids)
        for (const auto& task : juce::File ("/proc/" + juce::String (pid) + "/task").findChildFiles (juce::File::findDirectories, false))
            for (const auto& line : juce::StringArray::fromLines (task.getChildFile ("status").loadFileAsString()))
                if (line.contains ("ctxt_switches:"))
                    total += line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

    return total;
}

long long switchesOver (const std::vector<pid_t>& pids, int milliseconds)
{
    const auto before = contextSwitches (pids);
    pumpUntil ([] { return false; }, milliseconds);
    return contextSwitches (pids) - before;
}

// A process's command line or environment (/proc/PID/cmdline or environ), one entry a line.
juce::String procEntries (pid_t pid, const char* which)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/" + which, std::ios::binary);
    std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    std::replace (text.begin(), text.end(), '\0', '\n');
    return juce::String (text);
}

// The page address carries the page server's token; a process's command line is open to every
// local user. Checks that no process of the web view shows the secret in its command line or
// environment, and that the command line was really read (the helper's own options are there).
void checkSecretStaysPrivate (pid_t helper, const juce::String& secret, const char* what)
{
    check (secret.length() >= 16, "the secret to look for is known");
    check (procEntries (helper, "cmdline").contains ("--embed="), "the helper's command line can be read");
    bool hidden = true;

    for (auto pid : processTree (helper))
    {
        for (const auto* file : { "cmdline", "environ" })
        {
            if (procEntries (pid, file).contains (secret))
            {
                std::printf ("      found in /proc/%d/%s\n", (int) pid, file);
                hidden = false;
            }
        }
    }

    check (hidden, what);
}

// CPU time (user + system) of a process in clock ticks; 0 once it is gone.
long long cpuTicks (pid_t pid)
{
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");

    // After the command name: state is field 3, utime 14 and stime 15 (1-based).
    if (fields.size() < 13)
        return 0;

    return fields[11].getLargeIntValue() + fields[12].getLargeIntValue();
}

// Where the helper's rotor window lies on screen: the viewable window below `window` with the
// rotor window's proportions (338 x 62 panel pixels at the page's scale). Empty when none is.
juce::Rectangle<int> findRotorWindow (Display* display, ::Window window)
{
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int numChildren = 0;

    if (XQueryTree (display, window, &root, &parent, &children, &numChildren) == 0)
        return {};

    juce::Rectangle<int> found;

    for (unsigned int i = 0; i < numChildren && found.isEmpty(); ++i)
    {
        XWindowAttributes attributes;

        if (XGetWindowAttributes (display, children[i], &attributes) != 0 && attributes.map_state == IsViewable
            && attributes.width >= 150 && std::abs ((double) attributes.width / attributes.height - 338.0 / 62.0) < 0.25)
        {
            int x = 0, y = 0;
            ::Window unused = 0;
            XTranslateCoordinates (display, children[i], root, 0, 0, &x, &y, &unused);
            found = { x, y, attributes.width, attributes.height };
        }
        else
        {
            found = findRotorWindow (display, children[i]);
        }
    }

    if (children != nullptr)
        XFree (children);

    return found;
}

// The share of pixels in the area that differ by more than a little between two pictures.
double changedShare (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    area = area.getIntersection (a.getBounds()).getIntersection (b.getBounds());

    if (area.isEmpty())
        return 0.0;

    const juce::Image::BitmapData pa (a, juce::Image::BitmapData::readOnly), pb (b, juce::Image::BitmapData::readOnly);
    int changed = 0;

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto ca = pa.getPixelColour (x, y), cb = pb.getPixelColour (x, y);
            changed += std::abs (ca.getRed() - cb.getRed()) + std::abs (ca.getGreen() - cb.getGreen()) + std::abs (ca.getBlue() - cb.getBlue()) > 48;
        }

    return (double) changed / area.getWidth() / area.getHeight();
}

//==============================================================================
void embedsAPlainPage()
{
    // A page of one known colour: if the helper really draws inside our window, the window's
    // area on screen turns that colour.
    const auto green = juce::Colour (40, 160, 90);
    const juce::String page = "data:text/html,<html><body style='margin:0;background:rgb(40,160,90)'></body></html>";

    auto view = std::make_unique<WebViewHost> (page);
    view->setBounds (100, 80, 640, 480);
    view->addToDesktop (0);
    view->setVisible (true);

    check (view->isHelperRunning(), "the helper starts");
    const auto helper = view->getHelperPid();

    // Without a Malloc setting of our own, the helper gets the system allocator.
    if (std::getenv ("Malloc") == nullptr)
    {
        juce::MemoryBlock environment;
        juce::File ("/proc/" + juce::String (helper) + "/environ").loadFileAsData (environment);
        environment.append ("", 1);
        const auto* entries = (const char*) environment.getData();
        bool systemAllocator = false;

        for (size_t i = 0; i + 1 < environment.getSize(); i += std::strlen (entries + i) + 1)
            systemAllocator = systemAllocator || std::strcmp (entries + i, "Malloc=1") == 0;

        check (systemAllocator, "the helper runs with the system allocator");
    }

    AreaStats stats;
    const bool drawn = pumpUntil ([&]
                                  {
                                      stats = measure (screenshot(), view->getScreenBounds().reduced (4), green);
                                      return stats.fractionNear > 0.95;
                                  },
                                  30000);
    std::printf ("      %.1f %% of the embedded area shows the page colour\n", stats.fractionNear * 100.0);
    check (drawn, "the page's colour fills the embedded area");
    checkSecretStaysPrivate (helper, page.fromFirstOccurrenceOf ("body", true, false),
                             "the page address is in no web view process's command line or environment");

    // Resizing the editor must resize the embedded page with it.
    view->setBounds (100, 80, 900, 600);
    const bool followed = pumpUntil ([&]
                                     {
                                         stats = measure (screenshot(), view->getScreenBounds().reduced (4), green);
                                         return stats.fractionNear > 0.95;
                                     },
                                     15000);
    check (followed, "the page follows a resize");

    // Close while the embedded window's answers to a burst of resizes have been read but
    // not yet fully handled (one dispatch round reads them and queues their follow-ups),
    // which must not crash anything.
    pumpUntil ([] { return false; }, 300);

    for (int i = 0; i < 10; ++i)
        view->setBounds (100, 80, 700 + 10 * i, 500 + 10 * i);

    juce::Thread::sleep (300);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (0);

    const auto tree = processTree (helper);
    view.reset();
    check (pumpUntil ([&] { return allGone (tree); }, 8000), "closing the view ends the helper and its WebKit processes");
}

// The bridge's pump ticks from the message loop itself. It must tick at its period, on the
// message thread, stop when told to (also from inside its own tick), and a ticker destroyed
// by another callback of the same loop round must not be called afterwards.
void pumpTicksOnTheMessageThread()
{
    struct CountingTicker : MessageThreadTicker
    {
        std::function<void()> onTick;
        int* ticks = nullptr;
        bool offThread = false;

        ~CountingTicker() override { stopTimer(); }

        void timerCallback() override
        {
            offThread = offThread || ! juce::MessageManager::existsAndIsCurrentThread();
            ++*ticks;

            if (onTick)
                onTick();
        }
    };

    int ticks = 0;
    CountingTicker ticker;
    ticker.ticks = &ticks;
    ticker.startTimer (PageBridge::timerIntervalMs);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    pumpUntil ([] { return false; }, 1000);
    const auto expected = (juce::Time::getMillisecondCounterHiRes() - start) / PageBridge::timerIntervalMs;
    std::printf ("      %d ticks in a second of 33 ms periods (%.1f due)\n", ticks, expected);
    check (ticks >= (int) (expected * 0.75) && ticks <= (int) expected + 1, "the pump ticks every 33 ms");
    check (! ticker.offThread, "the pump ticks on the message thread");

    ticker.stopTimer();
    const auto stoppedAt = ticks;
    pumpUntil ([] { return false; }, 200);
    check (ticks == stoppedAt && ! ticker.isTimerRunning(), "a stopped pump stays quiet");

    ticker.onTick = [&ticker] { ticker.stopTimer(); };
    ticker.startTimer (10);
    pumpUntil ([] { return false; }, 200);
    check (ticks == stoppedAt + 1, "a pump stopped from its own tick ticks no more");

    // Both come due while the loop is not looking, so one loop round finds both ready.
    int firstTicks = 0, victimTicks = 0;
    auto first = std::make_unique<CountingTicker>();
    auto victim = std::make_unique<CountingTicker>();
    first->ticks = &firstTicks;
    victim->ticks = &victimTicks;
    first->onTick = [&victim] { victim.reset(); };
    first->startTimer (20);
    victim->startTimer (20);
    juce::Thread::sleep (60);
    pumpUntil ([&] { return firstTicks > 0; }, 1000);
    pumpUntil ([] { return false; }, 100);
    check (firstTicks > 0 && victim == nullptr && victimTicks == 0,
           "a pump destroyed by another callback in the same loop round is not called");

    // Frames at the editor's window pace take the ticks: the period holds on average and the
    // pump's own clock adds none; when the frames stop, the own clock carries on.
    {
        int paced = 0, fromFrames = 0, frames = 0;
        bool inFrame = false;
        CountingTicker pump, frameSource;
        pump.ticks = &paced;
        pump.onTick = [&] { fromFrames += inFrame ? 1 : 0; };
        frameSource.ticks = &frames;
        frameSource.onTick = [&]
        {
            inFrame = true;
            pump.tickFromFrame();
            inFrame = false;
        };

        pump.startTimer (PageBridge::timerIntervalMs);
        frameSource.startTimer ((int) (1000.0 / windowFrameRateHz));
        const auto begin = juce::Time::getMillisecondCounterHiRes();
        pumpUntil ([] { return false; }, 1500);
        const auto due = (juce::Time::getMillisecondCounterHiRes() - begin) / PageBridge::timerIntervalMs;
        std::printf ("      %d ticks on %d frames in 1.5 s (%.1f due), %d of them from the pump's own clock\n",
                     paced, frames, due, paced - fromFrames);
        check (paced >= (int) (due * 0.85) && paced <= (int) due + 1, "frames keep the pump's period");
        // A loop stalled for over a period finds both ready at once, and the own clock may go
        // first; a couple of those on a loaded machine are not the fault this looks for.
        check (paced - fromFrames <= 2, "while frames come, the pump's own clock stays quiet");

        frameSource.stopTimer();
        const auto beforeStop = paced;
        pumpUntil ([] { return false; }, 600);
        check (paced - beforeStop >= 10, "when the frames stop, the pump's own clock carries on");

        pump.stopTimer();
        const auto stoppedAt = paced;
        pump.tickFromFrame();
        check (paced == stoppedAt, "a stopped pump takes no tick from a frame");
    }
}

void organEditorShowsThePage (int idleSeconds)
{
    // Shown the way the standalone shows it: inside a top-level document window, which is
    // where the web view's idle cost used to double.
    OrganProcessor processor;
    auto editor = std::make_unique<OrganEditor> (processor);
    juce::DocumentWindow window ("Maltrey Vodivu Organ", juce::Colours::black, juce::DocumentWindow::allButtons);
    window.setUsingNativeTitleBar (false);
    window.setContentNonOwned (editor.get(), true);
    window.setTopLeftPosition (0, 0);
    window.setVisible (true);

    check (editor->getWebView().isHelperRunning(), "the editor starts its web view");

    // Xvfb reports no refresh rate, which would leave the window's repaint timer at the
    // framework's 100 Hz fallback; the editor paces it at its own lower rate.
    const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    check (primary != nullptr && primary->verticalFrequencyHz.value_or (0.0) == windowFrameRateHz,
           "the editor paces a display without a refresh rate at its window frame rate");
    check (pumpUntil ([&] { return editor->getBridge().isPageReady(); }, 60000),
           "the organ page loads in the web view and says it is ready");

    // The page got its address, token and all, so the helper knows it; nobody else may.
    checkSecretStaysPrivate (editor->getWebView().getHelperPid(),
                             editor->getBridge().pageAddress().fromFirstOccurrenceOf ("token=", false, false),
                             "the page's token is in no web view process's command line or environment");

    // The organ panel is a drawn picture, not a flat fill: many colours, real contrast,
    // and not just the editor's own background.
    AreaStats stats;
    const bool drawn = pumpUntil ([&]
                                  {
                                      stats = measure (screenshot(), editor->getScreenBounds().reduced (4), juce::Colour (0xFF000000u | (juce::uint32) pageBackgroundRgb));
                                      return stats.distinctColours > 40 && stats.lumaSpread > 10.0 && stats.fractionNear < 0.9;
                                  },
                                  20000);
    std::printf ("      editor %d x %d: %d colours, luma %.1f +- %.1f, %.1f %% background\n",
                 editor->getWidth(), editor->getHeight(), stats.distinctColours, stats.meanLuma,
                 stats.lumaSpread, stats.fractionNear * 100.0);
    check (drawn, "the organ page is drawn in the editor");

    if (const auto* shot = std::getenv ("ORGAN_WEBVIEW_SCREENSHOT"))
        juce::PNGImageFormat().writeImageToStream (screenshot(), *juce::File (shot).createOutputStream());

    // The rotary switch as the engine sets it; the page follows within a pump tick.
    auto& rotary = *processor.getValueTreeState().getParameter ("rotary");
    const auto setRotary = [&rotary] (float index) { rotary.setValueNotifyingHost (rotary.convertTo0to1 (index)); };

    if (idleSeconds > 0)
    {
        // Idle is the rotary at Stop, where the horn still creeps round, a frame every two
        // seconds. Let the page settle first, then count the CPU time of the helper and WebKit's
        // processes over the interval. This process is left out: its message loop is pumped
        // by runDispatchLoopUntil, which naps 1 ms at a time, unlike a real host's loop.
        setRotary (1.0f);
        pumpUntil ([] { return false; }, 3000);
        const auto tree = processTree (editor->getWebView().getHelperPid());

        // This machine shares its host: now and then every thread on it runs at twice its usual
        // cost for a while. Polling shows in every window, the host's bad moments do not, so
        // the best of up to three windows is what is judged.
        double best = 1.0e9;

        for (int attempt = 0; attempt < 3 && best >= 2.0; ++attempt)
        {
            std::vector<long long> startTicks;
            for (auto pid : tree)
                startTicks.push_back (cpuTicks (pid));

            const auto start = juce::Time::getMillisecondCounterHiRes();
            pumpUntil ([] { return false; }, idleSeconds * 1000);
            const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

            double percent = 0.0;
            for (size_t i = 0; i < tree.size(); ++i)
            {
                const auto share = 100.0 * (double) (cpuTicks (tree[i]) - startTicks[i]) / (double) sysconf (_SC_CLK_TCK) / seconds;
                const auto name = juce::File ("/proc/" + juce::String (tree[i]) + "/comm").loadFileAsString().trim();
                std::printf ("      %-16s %.2f %%\n", name.toRawUTF8(), share);
                percent += share;
            }

            std::printf ("      idle CPU over %.1f s of the %d web view processes: %.2f %% of one core\n",
                         seconds, (int) tree.size(), percent);
            best = std::min (best, percent);
        }

        check (best < 2.0, "an idle web view stays under 2 % of one core");
    }

    {
        // The horn turns in the helper's own rotor window, also once the window has moved and
        // grown with the page's scale (its shape then follows it): at Slow, pictures a quarter
        // second apart differ within the window, which shows the glow behind the horn.
        setRotary (0.0f);
        Display* display = XOpenDisplay (nullptr);
        const auto editorWindow = (::Window) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle();
        juce::Rectangle<int> rotor;
        pumpUntil ([&] { return ! (rotor = findRotorWindow (display, editorWindow)).isEmpty(); }, 10000);
        const auto before = rotor;
        editor->setSize (editor->getWidth() + 160, editor->getHeight() + 120);
        const bool moved = pumpUntil ([&] { rotor = findRotorWindow (display, editorWindow); return ! rotor.isEmpty() && rotor.getWidth() > before.getWidth(); }, 10000);
        std::printf ("      rotor window %d x %d at %d, %d, then %d x %d at %d, %d\n", before.getWidth(), before.getHeight(), before.getX(),
                     before.getY(), rotor.getWidth(), rotor.getHeight(), rotor.getX(), rotor.getY());
        check (moved, "the rotor window grows with the page");
        pumpUntil ([] { return false; }, 500);

        // Its middle, clear of the rounded corners.
        const auto inside = rotor.reduced (rotor.getHeight() / 4);
        std::vector<juce::Image> shots;

        for (int i = 0; i < 3; ++i)
        {
            shots.push_back (screenshot());
            pumpUntil ([] { return false; }, 250);
        }

        const auto changed = std::min (changedShare (shots[0], shots[1], inside), changedShare (shots[1], shots[2], inside));
        const auto stats = measure (shots[0], inside, juce::Colours::black);
        std::printf ("      rotor window: %.1f %% of it changed a quarter second on, %.0f %% black, luma %.1f\n", changed * 100.0,
                     stats.fractionNear * 100.0, stats.meanLuma);
        check (changed > 0.01 && stats.fractionNear < 0.9, "the horn turns in the rotor window");
        XCloseDisplay (display);
    }

    {
        // A window the user cannot see (minimised, hidden) must not keep WebKit painting the
        // rotor: the view goes quiet while the window is unmapped and draws again once it is back.
        // At Slow the horn is drawn about twenty times a second while shown.
        setRotary (0.0f);
        pumpUntil ([] { return false; }, 1000);
        const auto tree = processTree (editor->getWebView().getHelperPid());
        const auto shown = switchesOver (tree, 3000);
        window.setVisible (false);
        pumpUntil ([] { return false; }, 1500);
        const auto hidden = switchesOver (tree, 3000);
        std::printf ("      web view wake-ups in 3 s: %lld with the window shown, %lld hidden\n", shown, hidden);
        check (shown > 60 && hidden * 4 < shown, "the web view goes quiet while its window is hidden");

        window.setVisible (true);
        const auto area = editor->getScreenBounds().reduced (4);
        const bool moving = pumpUntil ([&]
                                       {
                                           const auto first = screenshot();
                                           pumpUntil ([] { return false; }, 700);
                                           const auto second = screenshot();
                                           const auto a = measure (first, area, juce::Colour (0xFF000000u | (juce::uint32) pageBackgroundRgb));
                                           const auto b = measure (second, area, juce::Colour (0xFF000000u | (juce::uint32) pageBackgroundRgb));
                                           return a.distinctColours > 40 && ! first.isNull() && ! second.isNull()
                                               && (a.meanLuma != b.meanLuma || a.lumaSpread != b.lumaSpread);
                                       },
                                       20000);
        check (moving, "the page is drawn and animates again once the window is shown");
    }

    const auto tree = processTree (editor->getWebView().getHelperPid());
    processor.page.learnActive = true;
    window.clearContentComponent();
    editor.reset();
    check (! processor.page.learnActive.load(), "closing the editor clears the learn flag");
    check (pumpUntil ([&] { return allGone (tree); }, 8000), "closing the editor leaves no web view process");
}
} // namespace

int main (int argc, char** argv)
{
    int idleSeconds = 0;

    for (int i = 1; i + 1 < argc; ++i)
        if (juce::String (argv[i]) == "--idle")
            idleSeconds = juce::jmax (1, juce::String (argv[i + 1]).getIntValue());

    if (std::getenv ("DISPLAY") == nullptr)
    {
        std::printf ("FAIL: no X display; run under xvfb-run\n");
        return 1;
    }

    XSetErrorHandler (ignoreXError);

    {
        juce::ScopedJuceInitialiser_GUI gui;
        check (WebViewHost::findHelper().existsAsFile(), "the helper program is found");

        pumpTicksOnTheMessageThread();
        embedsAPlainPage();
        organEditorShowsThePage (idleSeconds);
    }

    std::printf ("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
