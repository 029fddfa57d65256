// The page server on its own: what it serves, whom it refuses, and that events
// cross in order both ways over the real socket.
#include "PageTestClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace
{
// A plain loopback connection made with the C library, close-on-exec, nothing sent.
int rawConnect (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (fd >= 0 && ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

double processCpuSeconds()
{
    rusage usage {};
    ::getrusage (RUSAGE_SELF, &usage);
    return (double) usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6
         + (double) usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

// Our own process's listening socket on port, found by its address.
int listeningSocketOf (int port)
{
    for (int fd = 0; fd < 4096; ++fd)
    {
        sockaddr_in local {};
        socklen_t length = sizeof (local);
        int listening = 0;
        socklen_t flagLength = sizeof (listening);
        if (::getsockname (fd, reinterpret_cast<sockaddr*> (&local), &length) == 0 && local.sin_family == AF_INET
            && ntohs (local.sin_port) == port && ::getsockopt (fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0
            && listening != 0)
            return fd;
    }
    return -1;
}

// Connections the kernel holds for a listening socket until it accepts them.
unsigned waitingConnections (int listeningSocket)
{
    tcp_info info {};
    socklen_t length = sizeof (info);
    return ::getsockopt (listeningSocket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_unacked : ~0u;
}

int openDescriptors()
{
    int count = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*", juce::File::findFilesAndDirectories))
        count += entry.getFile().getFileName().containsOnly ("0123456789") ? 1 : 0;
    return count;
}
} // namespace

// Any refusal ends the connection: a client without the token must not keep one open by
// asking again every few seconds. A proper request keeps its connection for the next one.
TEST_F (PageServerTest, RefusalsCloseTheConnection)
{
    const auto host = ownHost (port());
    const struct { const char* what; http::verb method; std::string target, host; int status; bool staysOpen; } cases[] = {
        { "proper request", http::verb::get, "/index.html?token=" + token(), host, 200, true },
        { "no token", http::verb::get, "/index.html", host, 403, false },
        { "foreign host", http::verb::get, "/index.html?token=" + token(), "evil.example", 403, false },
        { "unknown path", http::verb::get, "/nothing?token=" + token(), host, 404, false },
        { "POST", http::verb::post, "/index.html?token=" + token(), host, 405, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        boost::asio::io_context ioc;
        beast::tcp_stream stream (ioc);
        stream.connect (tcp::endpoint (boost::asio::ip::make_address_v4 ("127.0.0.1"), (unsigned short) port()));

        // Two requests back to back on one connection, as a keep-alive client sends them.
        for (int i = 0; i < 2; ++i)
        {
            http::request<http::string_body> request { c.method, c.target, 11 };
            request.set (http::field::host, c.host);
            request.prepare_payload();
            beast::error_code ec;
            http::write (stream, request, ec);
            if (i == 1 && ec)
                break;
            ASSERT_FALSE (ec);

            beast::flat_buffer buffer;
            http::response<http::string_body> response;
            stream.expires_after (std::chrono::seconds (3));
            http::read (stream, buffer, response, ec);
            if (i == 0)
            {
                ASSERT_FALSE (ec) << ec.message();
                EXPECT_EQ ((int) response.result_int(), c.status);
                EXPECT_EQ (response.keep_alive(), c.staysOpen);
            }
            else if (c.staysOpen)
            {
                EXPECT_FALSE (ec) << ec.message();
            }
            else
            {
                // Closed by the server, not left hanging until our own timeout.
                EXPECT_TRUE (ec == http::error::end_of_stream || ec == boost::asio::error::connection_reset
                             || ec == boost::asio::error::eof) << ec.message();
            }
        }
    }
}

// A page that stops reading must not make the server queue without end (each "ready"
// queued the whole configuration again): once far behind, it is disconnected.
TEST_F (PageServerTest, APageThatNeverReadsIsDisconnectedOnceFarBehind)
{
    boost::asio::io_context ioc;
    websocket::stream<tcp::socket> ws { ioc };
    ws.next_layer().connect (tcp::endpoint (boost::asio::ip::make_address_v4 ("127.0.0.1"), (unsigned short) port()));
    const auto headers = SocketClient::properHeaders (server);
    ws.set_option (websocket::stream_base::decorator ([origin = headers.origin] (websocket::request_type& request)
                                                       { request.set (http::field::origin, origin); }));
    ws.handshake (headers.host, headers.target);
    ASSERT_TRUE (pumpUntil ([this] { return server.isPageConnected(); }));

    // 64 KiB events until the page is gone, at most 64 MiB of them; it never reads one.
    auto* object = new juce::DynamicObject();
    object->setProperty ("t", "init");
    object->setProperty ("cfg", juce::String::repeatedString ("x", 64 * 1024));
    const juce::var event (object);
    int sent = 0;
    for (; sent < 1024 && server.isPageConnected(); ++sent)
    {
        server.emitEngineEvent (event);
        pumpUntil ([] { return false; }, 1);
    }
    EXPECT_TRUE (pumpUntil ([this] { return ! server.isPageConnected(); }, 10000));
    EXPECT_LT (sent, 1024);
}

// Idle connections from another process beyond what the descriptors allow: the server
// neither spins on failing accepts nor keeps the page out.
TEST (PageServerConnections, IdleStrangersNeitherSpinTheServerNorKeepThePageOut)
{
    PageServer server { serveTestPage, nullptr };
    ASSERT_TRUE (server.isRunning());

    rlimit original {};
    ASSERT_EQ (::getrlimit (RLIMIT_NOFILE, &original), 0);
    // Room for our 100 idle connections, a few spare for the page's request, and 20 more:
    // fewer than the server would need to accept them all.
    std::vector<int> spare;
    for (int i = 0; i < 6; ++i)
        spare.push_back (::open ("/dev/null", O_RDONLY | O_CLOEXEC));
    rlimit lowered = original;
    lowered.rlim_cur = (rlim_t) openDescriptors() + 100 + 20;
    ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &lowered), 0);

    // The server accepts while we connect, so both share what the limit allows: however
    // many we get, the descriptors run out.
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i)
        if (const int fd = rawConnect (server.port()); fd >= 0)
            idle.push_back (fd);
    EXPECT_GE (idle.size(), 80u);

    // The server works through them (the kernel's queue of connections waiting to be
    // accepted empties), then rests.
    const int listening = listeningSocketOf (server.port());
    ASSERT_GE (listening, 0);
    const auto drainEnd = juce::Time::getMillisecondCounterHiRes() + 10000.0;
    while (waitingConnections (listening) > 0 && juce::Time::getMillisecondCounterHiRes() < drainEnd)
        juce::Thread::sleep (5);
    EXPECT_EQ (waitingConnections (listening), 0u);
    const auto cpuBefore = processCpuSeconds();
    const auto wallBefore = juce::Time::getMillisecondCounterHiRes();
    juce::Thread::sleep (1000);
    const auto cpuShare = (processCpuSeconds() - cpuBefore) / ((juce::Time::getMillisecondCounterHiRes() - wallBefore) * 0.001);
    EXPECT_LT (cpuShare, 0.3);

    for (const int fd : spare)
        ::close (fd);
    int status = 0;
    try
    {
        status = httpGet (server.port(), "/index.html?token=" + tokenOf (server.pageAddress()), ownHost (server.port())).status;
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "the page got no answer: " << e.what();
    }
    EXPECT_EQ (status, 200);

    for (const int fd : idle)
        ::close (fd);
    ::setrlimit (RLIMIT_NOFILE, &original);
}

// No socket of the server may pass to a child process: the listening socket and every
// accepted connection are close-on-exec.
TEST_F (PageServerTest, EverySocketIsCloseOnExec)
{
    const int client = rawConnect (port());
    ASSERT_GE (client, 0);
    SocketClient page;
    ASSERT_TRUE (page.connect (port(), SocketClient::properHeaders (server)));
    ASSERT_TRUE (pumpUntil ([this] { return server.isPageConnected(); }));

    int serverSockets = 0;
    for (int fd = 0; fd < 4096; ++fd)
    {
        sockaddr_in local {};
        socklen_t length = sizeof (local);
        if (::getsockname (fd, reinterpret_cast<sockaddr*> (&local), &length) != 0 || local.sin_family != AF_INET
            || ntohs (local.sin_port) != port())
            continue;
        ++serverSockets;
        SCOPED_TRACE (fd);
        EXPECT_NE (::fcntl (fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    // The listening socket, the idle connection and the page's socket.
    EXPECT_GE (serverSockets, 3);
    ::close (client);
}

// An event nested far deeper than any real one is dropped before the recursive parser
// sees it; the server carries on with the next event.
TEST_F (PageServerTest, DeeplyNestedPageEventsAreDroppedAndTheServerCarriesOn)
{
    SocketClient client;
    ASSERT_TRUE (client.connect (port(), SocketClient::properHeaders (server)));
    client.sendUi (std::string (75000, '[') + std::string (75000, ']'));
    client.sendUi ("{\"t\":\"v\",\"v\":" + std::string (65, '[') + std::string (65, ']') + "}");
    client.sendUi ("{\"t\":\"after\"}");
    ASSERT_TRUE (pumpUntil ([this] { return ! received.events.empty(); }));
    EXPECT_EQ (received.events.size(), 1u);
    EXPECT_EQ (received.events[0].second["t"].toString(), "after");
}
