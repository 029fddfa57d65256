// The editor's sizing rules, checked as plain arithmetic: no window, no display.
// Expected sizes are worked out by hand from the design size 1000 x 1010.

#include "editor/OrganEditor.h"
#include "editor/PageBackground.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace
{
// The editor's design size; every expected size below is this size times a zoom.
constexpr int designWidth = 1000;
constexpr int designHeight = 1010;
} // namespace

// Zoom is kept within 0.4 to 1.6, with negative, NaN and infinite input all read as 0.4; a size
// rounds half away from zero, e.g. 1010 * 1.25 = 1262.5 gives 1263.
TEST (OrganEditorSizing, ZoomIsClampedAndSizesRoundHalfAway)
{
    struct Case
    {
        const char* name;
        float zoom;
        float storedZoom;
        EditorSize size;
    };

    const Case cases[] = {
        { "saved 1.25: 1262.5 rounds up", 1.25f, 1.25f, { 1250, 1263 } },
        { "design size", 1.0f, 1.0f, { 1000, 1010 } },
        { "2 is stored and drawn as 1.6", 2.0f, 1.6f, { 1600, 1616 } },
        { "0.1 is stored and drawn as 0.4", 0.1f, 0.4f, { 400, 404 } },
        { "negative reads as the smallest", -3.0f, 0.4f, { 400, 404 } },
        { "NaN reads as the smallest", std::numeric_limits<float>::quiet_NaN(), 0.4f, { 400, 404 } },
        { "infinity reads as the smallest", std::numeric_limits<float>::infinity(), 0.4f, { 400, 404 } },
        { "0.75: 757.5 rounds up", 0.75f, 0.75f, { 750, 758 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_FLOAT_EQ (clampZoom (c.zoom), c.storedZoom);
        // Given the unclamped zoom on purpose: zoomedSize must clamp by itself, e.g. zoom 2 still
        // gives 1600 x 1616.
        const auto size = zoomedSize (designWidth, designHeight, c.zoom);
        EXPECT_EQ (size.width, c.size.width);
        EXPECT_EQ (size.height, c.size.height);
    }
}

// The fit zoom is the smaller of (areaHeight - 70) * 0.96 / designHeight and areaWidth * 0.96 /
// designWidth, then clamped to 0.4 to 1.6.
TEST (OrganEditorSizing, FitUsesTheSmallerOfHeightAndWidthRoom)
{
    struct Case
    {
        const char* name;
        int areaWidth, areaHeight;
        float scale;
        EditorSize size;
    };

    const Case cases[] = {
        // (1040 - 70) * 0.96 / 1010 = 0.92198 < 1920 * 0.96 / 1000 = 1.8432
        { "full HD, height decides", 1920, 1040, 0.92198f, { 922, 931 } },
        // (2000 - 70) * 0.96 / 1010 = 1.8345 > 800 * 0.96 / 1000 = 0.768
        { "narrow portrait, width decides", 800, 2000, 0.768f, { 768, 776 } },
        // (3000 - 70) * 0.96 / 1010 = 2.785, clamped
        { "huge display stops at 1.6", 4000, 3000, 1.6f, { 1600, 1616 } },
        // (400 - 70) * 0.96 / 1010 = 0.3137, clamped
        { "tiny display stops at 0.4", 640, 400, 0.4f, { 400, 404 } },
        { "user area smaller than a title bar", 640, 50, 0.4f, { 400, 404 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto s = fitZoom (c.areaWidth, c.areaHeight, designWidth, designHeight);
        // Tolerance 1e-4 because the expected scales are written to only four or five digits.
        EXPECT_NEAR (s, c.scale, 1.0e-4f);
        // Sizes come from the fitted scale, e.g. 0.92198 * 1010 = 931.2 gives 931 and 0.768 * 1010
        // = 775.68 gives 776.
        EXPECT_EQ (zoomedSize (designWidth, designHeight, s), c.size);
    }
}

// Width limits stay at 0.4 and 1.6 times the design width, while height limits and the aspect
// ratio follow the page height passed in, e.g. 1010 gives 404 to 1616.
TEST (OrganEditorSizing, LimitsFollowThePageHeight)
{
    const auto design = sizeLimits (designWidth, designHeight);
    EXPECT_DOUBLE_EQ (design.aspectRatio, 1000.0 / 1010.0);
    EXPECT_EQ (design.minWidth, 400);
    EXPECT_EQ (design.maxWidth, 1600);
    EXPECT_EQ (design.minHeight, 404);
    EXPECT_EQ (design.maxHeight, 1616);

    // A page of 966: 386.4 and 1545.6 truncate to 386 and 1545.
    const auto reported = sizeLimits (designWidth, 966);
    EXPECT_DOUBLE_EQ (reported.aspectRatio, 1000.0 / 966.0);
    EXPECT_EQ (reported.minHeight, 386);
    EXPECT_EQ (reported.maxHeight, 1545);
    EXPECT_EQ (reported.minWidth, 400);
    EXPECT_EQ (reported.maxWidth, 1600);

    // Nothing negative or undefined comes out of a degenerate size.
    const auto empty = sizeLimits (designWidth, 0);
    EXPECT_EQ (empty.aspectRatio, 0.0);
    EXPECT_GE (empty.maxHeight, empty.minHeight);
    EXPECT_EQ (empty.minHeight, 0);
}

// A height is taken only when 300 < reported < 3000 and it differs from the current one by at
// least 3, e.g. 969 against 966.
TEST (OrganEditorSizing, PageHeightIsTakenOnlyInRangeAndWhenItReallyChanged)
{
    struct Case
    {
        const char* name;
        int reported, current;
        bool taken;
    };

    const Case cases[] = {
        { "966 against the initial 1010", 966, 1010, true },
        { "968 after 966: only 2 away", 968, 966, false },
        { "964 after 966: only 2 away", 964, 966, false },
        { "969 after 966: 3 away", 969, 966, true },
        { "963 after 966: 3 away", 963, 966, true },
        { "300 is below the range", 300, 1010, false },
        { "301 is the lowest taken", 301, 1010, true },
        { "2999 is the highest taken", 2999, 1010, true },
        { "3000 is above the range", 3000, 1010, false },
        { "the same height", 1010, 1010, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (acceptsPageHeight (c.reported, c.current), c.taken);
    }
}

// Each display's rate becomes the smaller of its own rate and 30, and a missing, zero, NaN or
// sub-hertz rate reads as 30.
TEST (OrganEditorDisplays, WindowsArePacedAtThirtyHertzAtMost)
{
    struct Case
    {
        const char* name;
        std::optional<double> reported;
        double used;
    };

    const Case cases[] = {
        { "none reported", std::nullopt, 30.0 },
        { "zero", 0.0, 30.0 },
        { "a mode without timings (0 / 0)", std::numeric_limits<double>::quiet_NaN(), 30.0 },
        { "below one hertz", 0.5, 30.0 },
        { "an ordinary monitor", 59.94, 30.0 },
        { "a fast monitor", 144.0, 30.0 },
        { "a display slower than the pace keeps its rate", 24.0, 24.0 },
        { "exactly the pace", 30.0, 30.0 },
    };

    // All cases go into one array for a single call, so display i is checked against cases[i].
    juce::Array<juce::Displays::Display> displays;

    for (const auto& c : cases)
    {
        juce::Displays::Display d;
        d.verticalFrequencyHz = c.reported;
        displays.add (d);
    }

    paceWindowFrames (displays);

    for (int i = 0; i < displays.size(); ++i)
    {
        SCOPED_TRACE (cases[i].name);
        // Even a display that reported no rate must come out with one.
        ASSERT_TRUE (displays[i].verticalFrequencyHz.has_value());
        EXPECT_DOUBLE_EQ (*displays[i].verticalFrequencyHz, cases[i].used);
    }
}

// Only "", "/" and "/index.html" are served, each with any query string; a longer or different
// path gets nothing.
TEST (OrganEditorPage, ServesThePageOnlyAtItsOwnPaths)
{
    struct Case
    {
        const char* path;
        bool served;
    };

    const Case cases[] = {
        { "/index.html?v=2", true },
        { "/", true },
        { "", true },
        { "/index.html", true },
        { "/?token=abc", true },
        { "/favicon.ico", false },
        { "/index.htm", false },
        { "/index.html/x", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto page = OrganEditor::servePage (c.path);
        ASSERT_EQ (page.has_value(), c.served);

        if (page)
        {
            EXPECT_EQ (page->mimeType, "text/html; charset=utf-8");
            // Only checks that the body holds an html tag, not the whole page.
            EXPECT_NE (page->data.find ("<html"), std::string::npos);
        }
    }
}

// The editor, its web view frame and the WebKit helper fill the window with the page's
// background colour before the page draws; a page restyled to another colour would flash.
TEST (PageBackground, IsTheColourOfThePagesOwnBody)
{
    const auto page = servePageResource ("/");
    ASSERT_TRUE (page.has_value());
    const juce::String html (page->data.c_str());
    // The colour is read from the page's own text, so it stays matched to the editor's fill colour
    // whatever the page says.
    const auto at = html.indexOf ("body{background:#");
    ASSERT_GE (at, 0) << "the page's body rule names no background colour";
    // 17 is the length of "body{background:#", so the substring is the six hex digits right after
    // it.
    const auto hex = html.substring (at + 17, at + 23);
    EXPECT_EQ (hex.getHexValue32(), (int) pageBackgroundRgb) << hex;
}
