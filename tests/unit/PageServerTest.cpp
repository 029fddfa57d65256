// The page server on its own: what it serves, whom it refuses, and that events
// cross in order both ways over the real socket.
#include "PageTestClient.h"

#include <gtest/gtest.h>

#include <vector>

using namespace pagetest;

namespace
{
const std::string testPage = "<!DOCTYPE html><html><HEAD lang=\"en\"><title>t</title></HEAD><body>organ</body></html>";

std::optional<PageResource> serveTestPage (const std::string& path)
{
    if (path == "/" || path == "/index.html")
        return PageResource { testPage, "text/html; charset=utf-8" };

    return std::nullopt;
}

struct Received
{
    std::vector<std::pair<juce::String, juce::var>> events;
};

struct PageServerTest : ::testing::Test
{
    Received received;
    PageServer server { serveTestPage, [this] (const juce::String& id, const juce::var& payload)
                        { received.events.emplace_back (id, payload); } };

    int port() const { return server.port(); }
    std::string token() const { return tokenOf (server.pageAddress()); }
};
} // namespace

TEST_F (PageServerTest, AddressIsLoopbackWithALongRandomToken)
{
    ASSERT_TRUE (server.isRunning());
    EXPECT_GT (port(), 0);
    EXPECT_TRUE (server.pageAddress().startsWith ("http://127.0.0.1:" + juce::String (port()) + "/index.html?token="));

    // 128 bits at least, as hex, and a different one for every server.
    EXPECT_GE (token().size(), 32u);
    EXPECT_TRUE (juce::String (token()).containsOnly ("0123456789abcdef"));

    PageServer other { serveTestPage, nullptr };
    EXPECT_NE (tokenOf (other.pageAddress()), token());
    EXPECT_NE (other.port(), port());
}

TEST_F (PageServerTest, ServesThePageWithTheBridgeScriptRightAfterHead)
{
    for (const auto* path : { "/index.html", "/" })
    {
        SCOPED_TRACE (path);
        const auto result = httpGet (port(), std::string (path) + "?v=2&token=" + token(), ownHost (port()));
        EXPECT_EQ (result.status, 200);
        EXPECT_EQ (result.contentType, "text/html; charset=utf-8");
        EXPECT_EQ (result.body.rfind ("<!DOCTYPE html><html><HEAD lang=\"en\"><script>", 0), 0u) << result.body.substr (0, 80);
        EXPECT_NE (result.body.find ("window.__JUCE__"), std::string::npos);
        EXPECT_NE (result.body.find ("</script><title>t</title></HEAD><body>organ</body>"), std::string::npos);
    }

    EXPECT_EQ (httpGet (port(), "/favicon.ico?token=" + token(), ownHost (port())).status, 404);
}

TEST (PageServerInjection, PagesWithoutHeadGetTheScriptFirst)
{
    EXPECT_EQ (PageServer::injectBridgeScript ("<p>x</p>").rfind ("<script>", 0), 0u);
    // "<header>" is not "<head>".
    const auto html = PageServer::injectBridgeScript ("<header>h</header><head>x");
    EXPECT_EQ (html.rfind ("<header>h</header><head><script>", 0), 0u);
}

TEST_F (PageServerTest, RefusesRequestsWithoutTheTokenOrFromAnotherHost)
{
    const auto host = ownHost (port());
    const auto good = token();
    auto wrong = good;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';

    const struct
    {
        const char* what;
        std::string target, host;
        int status;
    } cases[] = {
        { "proper request", "/index.html?token=" + good, host, 200 },
        { "no token", "/index.html", host, 403 },
        { "empty token", "/index.html?token=", host, 403 },
        { "wrong token", "/index.html?token=" + wrong, host, 403 },
        { "token cut short", "/index.html?token=" + good.substr (0, good.size() - 1), host, 403 },
        { "token for an unknown path", "/secret?token=" + wrong, host, 403 },
        { "localhost by name", "/index.html?token=" + good, "localhost:" + std::to_string (port()), 403 },
        { "another port", "/index.html?token=" + good, "127.0.0.1:1", 403 },
        { "a foreign site (DNS rebinding)", "/index.html?token=" + good, "evil.example:" + std::to_string (port()), 403 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = httpGet (port(), c.target, c.host);
        EXPECT_EQ (result.status, c.status);

        if (c.status == 403)
        {
            EXPECT_EQ (result.body.find ("organ"), std::string::npos);
        }
    }
}

TEST_F (PageServerTest, RefusesSocketsWithoutTokenOrOwnOriginOrHost)
{
    const auto proper = SocketClient::properHeaders (server);
    auto wrongToken = proper;
    wrongToken.target = "/bridge?token=" + std::string (token().size(), '0');

    const struct
    {
        const char* what;
        SocketClient::Headers headers;
        int status;
    } cases[] = {
        { "no token", { proper.host, proper.origin, "/bridge" }, 403 },
        { "wrong token", wrongToken, 403 },
        { "foreign origin", { proper.host, "http://evil.example", proper.target }, 403 },
        { "origin on another port", { proper.host, "http://127.0.0.1:1", proper.target }, 403 },
        { "no origin", { proper.host, "", proper.target }, 403 },
        { "foreign host", { "evil.example:" + std::to_string (port()), proper.origin, proper.target }, 403 },
        { "proper", proper, 101 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (upgradeStatus (port(), c.headers.target, c.headers.host, c.headers.origin), c.status);

        SocketClient client;
        EXPECT_EQ (client.connect (port(), c.headers), c.status == 101);

        for (int i = 0; i < 500 && server.isPageConnected() != (c.status == 101); ++i)
            juce::Thread::sleep (2);

        EXPECT_EQ (server.isPageConnected(), c.status == 101);
        client.close();
        EXPECT_TRUE (pumpUntil ([this] { return ! server.isPageConnected(); }));
    }
}

TEST_F (PageServerTest, PageEventsArriveOnTheMessageThreadInOrder)
{
    SocketClient client;
    ASSERT_TRUE (client.connect (port(), SocketClient::properHeaders (server)));

    constexpr int count = 200;

    for (int i = 0; i < count; ++i)
        client.sendUi ("{\"t\":\"n\",\"i\":" + std::to_string (i) + "}");

    client.send ("other", "[1,2]");
    client.send ("ui", "not json at all");

    ASSERT_TRUE (pumpUntil ([this] { return received.events.size() >= count + 1; }));

    for (int i = 0; i < count; ++i)
    {
        EXPECT_EQ (received.events[(size_t) i].first, "ui");
        EXPECT_EQ ((int) received.events[(size_t) i].second["i"], i);
    }

    EXPECT_EQ (received.events[count].first, "other");
    EXPECT_TRUE (received.events[count].second.isArray());
}

TEST_F (PageServerTest, EngineEventsReachTheConnectedPageInOrderAndAreNotKeptForLater)
{
    auto eventWith = [] (int i)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("t", "p");
        object->setProperty ("i", i);
        return juce::var (object);
    };

    // Nobody listens yet: these must vanish, not wait for the page.
    server.emitEngineEvent (eventWith (-1));
    server.emitEngineEvent (eventWith (-2));

    SocketClient client;
    ASSERT_TRUE (client.connect (port(), SocketClient::properHeaders (server)));
    ASSERT_TRUE (pumpUntil ([this] { return server.isPageConnected(); }));

    for (int i = 0; i < 100; ++i)
        server.emitEngineEvent (eventWith (i));

    for (int i = 0; i < 100; ++i)
    {
        auto message = client.next();
        ASSERT_TRUE (message.has_value());
        EXPECT_EQ ((*message)["id"].toString(), "engine");
        EXPECT_EQ ((int) (*message)["data"]["i"], i);
    }
}

TEST_F (PageServerTest, ANewPageConnectionReplacesTheOldOne)
{
    SocketClient first, second;
    ASSERT_TRUE (first.connect (port(), SocketClient::properHeaders (server)));
    ASSERT_TRUE (second.connect (port(), SocketClient::properHeaders (server)));

    // The old page is told it was replaced, so its script does not reconnect.
    const auto code = first.waitForEnd();
    ASSERT_TRUE (code.has_value());
    EXPECT_EQ (*code, 4001);

    auto* object = new juce::DynamicObject();
    object->setProperty ("t", "midi");
    server.emitEngineEvent (juce::var (object));

    auto message = second.next();
    ASSERT_TRUE (message.has_value());
    EXPECT_EQ ((*message)["data"]["t"].toString(), "midi");
}

TEST (PageServerLifetime, StopsPromptlyWithAPageConnectedAndDropsLateEvents)
{
    int delivered = 0;
    auto server = std::make_unique<PageServer> (serveTestPage, [&delivered] (const juce::String&, const juce::var&) { ++delivered; });
    SocketClient client;
    ASSERT_TRUE (client.connect (server->port(), SocketClient::properHeaders (*server)));

    // Sent but not yet delivered when the server goes: the message thread must
    // find nothing to call afterwards.
    for (int i = 0; i < 500 && ! server->isPageConnected(); ++i)
        juce::Thread::sleep (2);

    client.sendUi ("{\"t\":\"panic\"}");
    juce::Thread::sleep (50);

    const auto started = juce::Time::getMillisecondCounterHiRes();
    server.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 2000.0);

    pumpUntil ([] { return false; }, 100);
    EXPECT_EQ (delivered, 0);
    EXPECT_TRUE (client.waitForEnd().has_value());
}

TEST (PageServerTokens, ComparisonNeedsEqualLengthAndContent)
{
    EXPECT_TRUE (PageServer::constantTimeEquals ("abc", "abc"));
    EXPECT_FALSE (PageServer::constantTimeEquals ("abc", "abd"));
    EXPECT_FALSE (PageServer::constantTimeEquals ("abc", "ab"));
    EXPECT_FALSE (PageServer::constantTimeEquals ("", "a"));
}

TEST (PageServerPorts, ABusyPortLeavesTheServerStopped)
{
    PageServer first { serveTestPage, nullptr };
    PageServer second { serveTestPage, nullptr, first.port() };
    EXPECT_FALSE (second.isRunning());
    EXPECT_EQ (second.port(), 0);
    EXPECT_TRUE (second.pageAddress().isEmpty());
}
