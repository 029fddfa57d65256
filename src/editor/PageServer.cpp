#include "PageServer.h"

#include "engine/BoundedParse.h"

#include <OrganPageData.h>

#include <juce_events/juce_events.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/random.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace
{
// A page replaced by a newer connection must not reconnect, or two pages would
// keep stealing the socket from each other.
constexpr std::uint16_t replacedCloseCode = 4001;
// Size limits handed to the HTTP parser for each request; a request over either limit fails to
// read, and its connection is shut down.
constexpr std::uint64_t maxRequestBodyBytes = 16 * 1024;
constexpr std::uint32_t maxRequestHeaderBytes = 16 * 1024;
// Largest single WebSocket message read from the page, passed to read_message_max; a bigger
// message ends the read with an error, which drops the page.
constexpr std::size_t maxSocketMessageBytes = 1024 * 1024;
// Random bytes in the token; hex-encoded, the token is 64 characters.
constexpr std::size_t tokenBytes = 32;
// Deadline for each HTTP request to arrive before the stream closes; it is cleared once the
// connection becomes a WebSocket.
constexpr auto httpReadTimeout = std::chrono::seconds (30);
// Plain HTTP connections held at once. The page needs a handful; beyond this the oldest
// connection that has not shown the token makes room, so idle connections from another
// process can neither exhaust the descriptors nor keep the page out.
constexpr std::size_t maxHttpConnections = 32;
// After a failed accept (no descriptors left) the server waits before trying again,
// longer each time, instead of spinning on an error that will not go away by itself.
constexpr auto firstAcceptRetry = std::chrono::milliseconds (10);
// The delay doubles on each failure: 10, 20, 40 and so on up to 640, then it is capped at 1000 ms.
constexpr auto longestAcceptRetry = std::chrono::milliseconds (1000);
// Engine events waiting for a page that does not read. A page this far behind is
// disconnected; its script reconnects and gets a fresh "init".
constexpr std::size_t maxOutboxBytes = 4 * 1024 * 1024;
// The only path that may be upgraded to the page's WebSocket.
constexpr const char* bridgePath = "/bridge";

// Fills size bytes from getrandom, retrying on EINTR and continuing after short reads; any other
// failure, or a zero return, falls back to /dev/urandom, and the result is true only when all
// bytes are filled.
bool fillRandom (unsigned char* out, std::size_t size)
{
    std::size_t got = 0;

    while (got < size)
    {
        const auto n = ::getrandom (out + got, size - got, 0);

        if (n > 0)
            got += (std::size_t) n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }

    if (got == size)
        return true;

    // Kernels without getrandom still have the device.
    const int fd = ::open ("/dev/urandom", O_RDONLY | O_CLOEXEC);

    // With no device either, the caller gets no token, and start then refuses to serve.
    if (fd < 0)
        return false;

    // Starts over, so the device supplies every byte rather than topping up a partial getrandom
    // result.
    got = 0;

    while (got < size)
    {
        const auto n = ::read (fd, out + got, size - got);

        if (n > 0)
            got += (std::size_t) n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }

    ::close (fd);
    return got == size;
}

// Encodes the random bytes as lowercase hex, high nibble first, so 32 bytes become 64 characters;
// for example, byte 0x3c becomes "3c". There is no token when randomness cannot be had.
std::optional<std::string> makeToken()
{
    unsigned char bytes[tokenBytes];

    if (! fillRandom (bytes, sizeof (bytes)))
        return std::nullopt;

    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve (tokenBytes * 2);

    for (auto b : bytes)
    {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }

    return hex;
}

struct RequestTarget
{
    std::string path;
    std::string token;
    bool hasToken = false;
};

// Splits at the first '?' into the path and the first token= value of the query, taken as written
// without percent-decoding; other parameters are ignored. For example,
// "/index.html?a=1&token=ab&token=cd" gives path "/index.html" and token "ab".
RequestTarget splitTarget (std::string_view target)
{
    RequestTarget result;
    const auto question = target.find ('?');
    result.path = std::string (target.substr (0, question));

    if (question == std::string_view::npos)
        return result;

    auto query = target.substr (question + 1);

    while (! query.empty())
    {
        const auto amp = query.find ('&');
        const auto pair = query.substr (0, amp);

        // Only the first token pair counts, and the prefix test is exact and case-sensitive.
        if (pair.substr (0, 6) == "token=" && ! result.hasToken)
        {
            result.token = std::string (pair.substr (6));
            result.hasToken = true;
        }

        if (amp == std::string_view::npos)
            break;

        query = query.substr (amp + 1);
    }

    return result;
}
} // namespace

//==============================================================================
struct PageServer::Impl : std::enable_shared_from_this<PageServer::Impl>
{
    class HttpSession;
    class SocketSession;

    // Declared first so that it is destroyed last: sockets must go before it.
    asio::io_context ioc { 1 };
    // Keeps run() from returning while no handler is pending; stop resets it so the loop can end.
    asio::executor_work_guard<asio::io_context::executor_type> work { ioc.get_executor() };
    tcp::acceptor acceptor { ioc };

    PageProvider provider;
    EventHandler handler;
    std::function<void()> closedHandler;
    std::string token;
    // Host header value expected on every request, built in start from the bound port, together
    // with the page origin below.
    std::string ownHost;
    std::string ownOrigin;
    int boundPort = 0;
    // Read by PageServer's accessors; set only after the acceptor is listening.
    bool running = false;

    // The current page's socket: adopt replaces it and dropped clears it.
    std::shared_ptr<SocketSession> page; // server thread only
    // Weak references, so a session that has ended frees itself; admit prunes expired entries
    // before counting.
    std::list<std::weak_ptr<HttpSession>> httpSessions; // server thread only, oldest first
    asio::steady_timer acceptRetry { ioc };
    std::chrono::milliseconds acceptRetryDelay = firstAcceptRetry;
    // Read on the message thread through isPageConnected, written on the server thread and by
    // stop.
    std::atomic<bool> connected { false };
    // Cleared first thing in stop; drainInbound checks it before each event, so a handler that
    // destroys the server ends the loop.
    std::atomic<bool> alive { true };

    // A page event, or (closed set) the end of the page's socket, kept in arrival order.
    struct Inbound
    {
        juce::String id;
        juce::var payload;
        bool closed = false;
    };

    // Guards inbound and drainScheduled, which the server thread fills and the message thread
    // empties.
    std::mutex inboundLock;
    std::deque<Inbound> inbound;
    // True while a drain is queued on the message thread, so a burst of messages schedules one
    // callAsync rather than one per message.
    bool drainScheduled = false;

    std::thread thread;

    bool start (int port);
    void stop();
    void accept();
    void acceptPending();
    void admit (int fd);
    bool dropOldestHttpSession (bool unauthenticatedOnly);

    bool tokenMatches (const RequestTarget& target) const
    {
        // The comparison takes the same time for any token of the right length; a request without
        // a token pair never matches.
        return target.hasToken && constantTimeEquals (target.token, token);
    }

    template <class Request>
    bool hostMatches (const Request& request) const
    {
        // An exact string match, so "localhost:port" or a missing Host header is refused.
        return request[http::field::host] == ownHost;
    }

    void adopt (std::shared_ptr<SocketSession> session);
    void dropped (SocketSession* session);
    void receive (std::string text);
    void deliver (Inbound item);
    void drainInbound();
};

//==============================================================================
class PageServer::Impl::SocketSession : public std::enable_shared_from_this<SocketSession>
{
public:
    SocketSession (Impl& owner, tcp::socket socket)
        : server (owner), ws (std::move (socket))
    {
    }

    // Completes the handshake using the already-read upgrade request. Only a successful handshake
    // makes this session the page and starts reading; after a failed one, the session is freed
    // when its handler returns.
    void run (http::request<http::string_body> request)
    {
        // Beast's suggested timeouts for the server role; an expired timeout ends the read with an
        // error, which drops the page.
        ws.set_option (websocket::stream_base::timeout::suggested (beast::role_type::server));
        ws.read_message_max (maxSocketMessageBytes);
        ws.async_accept (request, [self = shared_from_this()] (beast::error_code ec)
        {
            if (! ec)
            {
                self->server.adopt (self);
                self->read();
            }
        });
    }

    // Starts a write only when the queue was empty, since one write may be in flight; the write's
    // handler sends the rest in order. A message that would push the queue past maxOutboxBytes
    // drops the page instead; for example, with 100 bytes short of 4 MiB already waiting, a
    // 200-byte message disconnects it.
    void send (std::string text)
    {
        if (closing)
            return;

        if (outboxBytes + text.size() > maxOutboxBytes)
        {
            // Keep ourselves alive: dropped() releases the server's reference.
            const auto self = shared_from_this();
            server.dropped (this);
            closeNow();
            return;
        }

        outboxBytes += text.size();
        outbox.push_back (std::move (text));

        if (outbox.size() == 1)
            write();
    }

    // Used by adopt when a newer page connects: once closing, send ignores messages and read stops
    // forwarding, then a close frame carries the replaced code.
    void closeAsReplaced()
    {
        if (closing)
            return;

        // An unfinished write still points into the outbox; it is emptied when that write ends.
        closing = true;
        websocket::close_reason reason ("replaced");
        reason.code = replacedCloseCode;
        ws.async_close (reason,
                        [self = shared_from_this()] (beast::error_code) {});
    }

    // Closes without a close frame; pending reads then fail, and their handler's call to dropped
    // does nothing once this session is no longer the page.
    void closeNow()
    {
        closing = true;
        beast::error_code ignored;
        beast::get_lowest_layer (ws).socket().shutdown (tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer (ws).socket().close (ignored);
    }

private:
    // Reads one whole message at a time. Text goes to the server and binary is discarded, and the
    // loop re-arms itself until an error, which also covers a close from either side.
    void read()
    {
        ws.async_read (buffer, [self = shared_from_this()] (beast::error_code ec, std::size_t)
        {
            if (ec)
            {
                self->server.dropped (self.get());
                return;
            }

            if (self->ws.got_text() && ! self->closing)
                self->server.receive (beast::buffers_to_string (self->buffer.data()));

            // Empties the buffer so the next message is not appended to this one.
            self->buffer.consume (self->buffer.size());
            self->read();
        });
    }

    // The front string stays in the outbox until its write completes, because the write's buffer
    // points into it.
    void write()
    {
        ws.text (true);
        ws.async_write (asio::buffer (outbox.front()), [self = shared_from_this()] (beast::error_code ec, std::size_t)
        {
            if (ec)
            {
                // A failed write discards everything queued and ends the loop; a later send finds
                // the queue empty and starts writing again.
                self->outbox.clear();
                self->outboxBytes = 0;
                return;
            }

            self->outboxBytes -= self->outbox.front().size();
            self->outbox.pop_front();

            // Once closing, whatever remains is discarded rather than written after the close
            // frame.
            if (self->closing)
            {
                self->outbox.clear();
                self->outboxBytes = 0;
            }
            else if (! self->outbox.empty())
                self->write();
        });
    }

    Impl& server;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<std::string> outbox;
    std::size_t outboxBytes = 0;
    bool closing = false;
};

//==============================================================================
class PageServer::Impl::HttpSession : public std::enable_shared_from_this<HttpSession>
{
public:
    HttpSession (Impl& owner, tcp::socket socket)
        : server (owner), stream (std::move (socket))
    {
    }

    // Each request gets a fresh parser, because a beast parser handles one message, along with the
    // size limits and a new deadline; any read error or timeout shuts the connection.
    void read()
    {
        parser.emplace();
        parser->body_limit (maxRequestBodyBytes);
        parser->header_limit (maxRequestHeaderBytes);
        stream.expires_after (httpReadTimeout);

        http::async_read (stream, buffer, *parser, [self = shared_from_this()] (beast::error_code ec, std::size_t)
        {
            if (ec)
            {
                self->shutdown();
                return;
            }

            self->handle (self->parser->release());
        });
    }

private:
    using Response = http::response<http::string_body>;

    // Host and token are checked before anything else, so without both, not even a path's
    // existence is revealed. An upgrade must also come from the page's own origin and ask for the
    // bridge path. Other requests must be GET or HEAD and are answered from the provider.
    void handle (http::request<http::string_body> request)
    {
        const auto target = splitTarget (std::string_view (request.target().data(), request.target().size()));

        if (! server.hostMatches (request) || ! server.tokenMatches (target))
            return reply (makeText (request, http::status::forbidden, "Forbidden"));

        // Marks the connection as the page's own, so admit drops it only after every connection
        // without the token.
        authenticated = true;

        if (websocket::is_upgrade (request))
        {
            if (request[http::field::origin] != server.ownOrigin)
                return reply (makeText (request, http::status::forbidden, "Forbidden"));

            if (target.path != bridgePath)
                return reply (makeText (request, http::status::not_found, "Not Found"));

            // Clears the HTTP read deadline before the socket is handed over.
            stream.expires_never();
            // No further read is started here, so this session is freed once its handler returns,
            // while the SocketSession keeps itself alive through its own pending handlers.
            std::make_shared<SocketSession> (server, stream.release_socket())->run (std::move (request));
            return;
        }

        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return reply (makeText (request, http::status::method_not_allowed, "Method Not Allowed"));

        std::optional<PageResource> resource;

        // A throwing provider counts as a missing resource, so the exception never reaches the
        // server thread's run loop.
        try
        {
            if (server.provider)
                resource = server.provider (target.path);
        }
        catch (...)
        {
            resource.reset();
        }

        if (! resource)
            return reply (makeText (request, http::status::not_found, "Not Found"));

        // Only MIME types starting with text/html get the bridge script inserted; everything else
        // is sent unchanged.
        auto body = resource->mimeType.rfind ("text/html", 0) == 0 ? injectBridgeScript (resource->data)
                                                                    : std::move (resource->data);
        reply (makeResponse (request, http::status::ok, resource->mimeType, std::move (body)));
    }

    // Every reply gets the same headers. For HEAD the body is dropped, but Content-Length still
    // gives its size, and keep-alive follows the request.
    static Response makeResponse (const http::request<http::string_body>& request, http::status status,
                                  const std::string& mimeType, std::string body)
    {
        Response response { status, request.version() };
        response.set (http::field::server, "organ");
        response.set (http::field::content_type, mimeType);
        response.set (http::field::cache_control, "no-store");
        // The token sits in the address; keep it out of any Referer.
        response.set ("Referrer-Policy", "no-referrer");
        response.set ("X-Content-Type-Options", "nosniff");
        response.keep_alive (request.keep_alive());
        const auto length = body.size();
        response.body() = request.method() == http::verb::head ? std::string() : std::move (body);
        response.content_length (length);
        return response;
    }

    // Every text answer is a refusal: the connection closes after it, so a client without
    // the token cannot hold it open by asking again and again.
    static Response makeText (const http::request<http::string_body>& request, http::status status, const char* text)
    {
        auto response = makeResponse (request, status, "text/plain; charset=utf-8", text);
        response.keep_alive (false);
        return response;
    }

    // The response lives in a shared_ptr captured by the handler, because async_write needs it
    // until completion. Afterwards a keep-alive connection reads its next request, and any other
    // connection is shut down.
    void reply (Response response)
    {
        auto shared = std::make_shared<Response> (std::move (response));
        http::async_write (stream, *shared, [self = shared_from_this(), shared] (beast::error_code ec, std::size_t)
        {
            if (ec || ! shared->keep_alive())
                self->shutdown();
            else
                self->read();
        });
    }

public:
    // Also used to evict a connection; its pending read then fails, and the session ends.
    void shutdown()
    {
        beast::error_code ignored;
        stream.socket().shutdown (tcp::socket::shutdown_both, ignored);
        stream.close();
    }

    // Whether a request on this connection has shown the token.
    bool authenticated = false;

private:
    Impl& server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
};

//==============================================================================
bool PageServer::Impl::start (int port)
{
    auto madeToken = makeToken();

    // Without an unguessable token any local process could drive the organ.
    if (! madeToken)
        return false;

    token = std::move (*madeToken);

    beast::error_code ec;
    // The port is clamped to 0..65535, and 0 lets the system choose.
    const tcp::endpoint endpoint { asio::ip::make_address_v4 ("127.0.0.1"), (unsigned short) juce::jlimit (0, 65535, port) };
    // Close-on-exec from the start, so no child process started meanwhile inherits it.
    const int listening = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0)
        return false;
    // On failure the acceptor has not taken the descriptor, so it is closed here.
    acceptor.assign (endpoint.protocol(), listening, ec);
    if (ec)
        ::close (listening);
    // Each step runs only if the previous one succeeded; non-blocking is needed because
    // acceptPending calls accept4 until it would block.
    if (! ec) acceptor.set_option (asio::socket_base::reuse_address (true), ec);
    if (! ec) acceptor.bind (endpoint, ec);
    if (! ec) acceptor.listen (asio::socket_base::max_listen_connections, ec);
    if (! ec) acceptor.non_blocking (true, ec);

    if (ec)
    {
        acceptor.close (ec);
        return false;
    }

    // With port 0 this is the port the system picked, which the Host and Origin checks and
    // pageAddress then use.
    boundPort = acceptor.local_endpoint (ec).port();
    ownHost = "127.0.0.1:" + std::to_string (boundPort);
    ownOrigin = "http://" + ownHost;
    running = true;

    accept();

    // Every handler runs on this one thread, so the sessions, page and httpSessions need no locks;
    // stop touches them only after joining.
    thread = std::thread ([this]
    {
        // A throwing handler must not take the process down; keep serving.
        for (;;)
        {
            try
            {
                // run returns only once stopped; an exception leaves it, and the loop calls run
                // again to continue with the remaining handlers.
                ioc.run();
                return;
            }
            catch (...)
            {
            }
        }
    });

    return true;
}

void PageServer::Impl::stop()
{
    alive = false;

    if (thread.joinable())
    {
        // Releasing the guard and stopping the context make run return for good; handlers still
        // pending do not run.
        work.reset();
        ioc.stop();
        thread.join();
    }

    // The thread is gone; everything below is ours alone.
    beast::error_code ignored;
    acceptor.close (ignored);
    acceptRetry.cancel();

    if (page != nullptr)
        page->closeNow();

    page.reset();
    connected = false;
}

// Waits for readiness instead of accepting through asio, so acceptPending can call accept4 itself;
// the wait is re-armed only when accept4 would block.
void PageServer::Impl::accept()
{
    acceptor.async_wait (tcp::acceptor::wait_read, [this] (beast::error_code ec)
    {
        if (ec == asio::error::operation_aborted || ! acceptor.is_open())
            return;

        acceptPending();
    });
}

void PageServer::Impl::acceptPending()
{
    // accept4 rather than the library's accept: only it makes the socket close-on-exec
    // atomically, and it reports why it failed.
    for (;;)
    {
        const int fd = ::accept4 (acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);

        if (fd >= 0)
        {
            acceptRetryDelay = firstAcceptRetry;
            admit (fd);
            continue;
        }

        // An interrupted call, or a client that gave up before being accepted: try the next
        // connection.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;

        // Nothing more is queued, so wait for the next connection.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return accept();

        // Out of descriptors or memory: free one if a stranger holds it, then wait rather
        // than spin, since the listening socket stays readable until the accept succeeds.
        dropOldestHttpSession (true);
        acceptRetry.expires_after (acceptRetryDelay);
        acceptRetryDelay = std::min (acceptRetryDelay * 2, longestAcceptRetry);
        acceptRetry.async_wait ([this] (beast::error_code waitError)
        {
            if (waitError != asio::error::operation_aborted && acceptor.is_open())
                acceptPending();
        });
        return;
    }
}

// Wraps the accepted descriptor and starts a session. When the table is full, one connection is
// evicted first, so the count stays at maxHttpConnections or below.
void PageServer::Impl::admit (int fd)
{
    tcp::socket socket (ioc);
    beast::error_code ec;
    socket.assign (tcp::v4(), fd, ec);

    if (ec)
    {
        ::close (fd);
        return;
    }

    httpSessions.remove_if ([] (const auto& weak) { return weak.expired(); });

    // Make room by the oldest stranger first; a page's own connections go only when every
    // one held has shown the token.
    if (httpSessions.size() >= maxHttpConnections && ! dropOldestHttpSession (true))
        dropOldestHttpSession (false);

    auto session = std::make_shared<HttpSession> (*this, std::move (socket));
    httpSessions.push_back (session);
    session->read();
}

// Removes and shuts the oldest live session, or, when asked, the oldest one without the token;
// returns false when none qualifies. The evicted session's pending read then fails and releases
// it.
bool PageServer::Impl::dropOldestHttpSession (bool unauthenticatedOnly)
{
    for (auto it = httpSessions.begin(); it != httpSessions.end(); ++it)
    {
        auto session = it->lock();

        if (session == nullptr || (unauthenticatedOnly && session->authenticated))
            continue;

        httpSessions.erase (it);
        session->shutdown();
        return true;
    }

    return false;
}

// A newer page always wins, and the old page is told it was replaced.
void PageServer::Impl::adopt (std::shared_ptr<SocketSession> session)
{
    if (page != nullptr)
        page->closeAsReplaced();

    page = std::move (session);
    connected = true;
}

// Ignores sessions that are no longer the page, so a replaced page never reports the new one as
// closed. Otherwise the close reaches the message thread through the same queue as events, after
// any already waiting.
void PageServer::Impl::dropped (SocketSession* session)
{
    if (page.get() == session)
    {
        page.reset();
        connected = false;
        deliver ({ {}, {}, true });
    }
}

// Accepts only a JSON object with a string id; data may be absent, which gives a void var. For
// example, {"id":"ui","data":{"t":"ready"}} yields "ui" and that object.
std::optional<std::pair<juce::String, juce::var>> PageServer::parsePageMessage (const std::string& text)
{
    // Bounded first: the framework's parser recurses once per nesting level.
    const auto parsed = parseBoundedJson (juce::String::fromUTF8 (text.data(), (int) text.size()));

    if (! parsed.isObject() || ! parsed["id"].isString())
        return std::nullopt;

    return std::make_pair (parsed["id"].toString(), parsed["data"]);
}

void PageServer::Impl::receive (std::string text)
{
    auto message = parsePageMessage (text);

    // Text that is not a valid envelope is dropped without notice.
    if (! message)
        return;

    deliver ({ std::move (message->first), std::move (message->second), false });
}

void PageServer::Impl::deliver (Inbound item)
{
    bool schedule = false;

    {
        const std::lock_guard<std::mutex> lock (inboundLock);
        inbound.push_back (std::move (item));
        schedule = ! drainScheduled;
        drainScheduled = true;
    }

    // A drain is already queued and will pick this item up, since it takes the whole queue under
    // the same lock.
    if (! schedule)
        return;

    // A weak reference: a server destroyed before the message thread gets here
    // simply drops what was still waiting.
    std::weak_ptr<Impl> weak = weak_from_this();

    // If the message loop rejects the call, nothing would ever drain, so the queue is discarded
    // and the flag reset, letting a later item try again.
    if (! juce::MessageManager::callAsync ([weak] { if (auto self = weak.lock()) self->drainInbound(); }))
    {
        const std::lock_guard<std::mutex> lock (inboundLock);
        inbound.clear();
        drainScheduled = false;
    }
}

// Takes the whole queue in one swap and resets the flag before handling, so items arriving
// meanwhile schedule a new drain; handlers run outside the lock.
void PageServer::Impl::drainInbound()
{
    std::deque<Inbound> events;

    {
        const std::lock_guard<std::mutex> lock (inboundLock);
        events.swap (inbound);
        drainScheduled = false;
    }

    for (auto& event : events)
    {
        // A handler may destroy the server (and its owner) while we loop.
        if (! alive)
            return;

        if (event.closed)
        {
            if (closedHandler)
                closedHandler();
        }
        else if (handler)
        {
            handler (event.id, event.payload);
        }
    }
}

//==============================================================================
PageServer::PageServer (PageProvider provider, EventHandler onPageEvent, int port)
    : impl (std::make_shared<Impl>())
{
    // Set before start, since once the thread runs, messages may arrive.
    impl->provider = std::move (provider);
    impl->handler = std::move (onPageEvent);

    if (! impl->start (port))
        impl->running = false;
}

PageServer::~PageServer()
{
    impl->stop();
}

bool PageServer::isRunning() const { return impl->running; }
// Returns 0 when the server did not start.
int PageServer::port() const { return impl->running ? impl->boundPort : 0; }
bool PageServer::isPageConnected() const { return impl->connected; }
void PageServer::setPageClosedHandler (std::function<void()> onPageClosed) { impl->closedHandler = std::move (onPageClosed); }

juce::String PageServer::pageAddress() const
{
    if (! impl->running)
        return {};

    return juce::String ("http://") + impl->ownHost + "/index.html?token=" + impl->token;
}

// Called on the message thread: builds the one-line {id, data} JSON there and posts it to the
// server thread, which gives it to whichever page is current at that moment, or drops it when
// there is none. Nothing is built while no page is connected.
void PageServer::emitEvent (const juce::String& id, const juce::var& payload)
{
    if (! impl->running || ! impl->connected)
        return;

    auto envelope = std::make_unique<juce::DynamicObject>();
    envelope->setProperty ("id", id);
    envelope->setProperty ("data", payload);
    auto text = juce::JSON::toString (juce::var (envelope.release()), true).toStdString();

    asio::post (impl->ioc, [server = impl.get(), text = std::move (text)]() mutable
    {
        if (server->page != nullptr)
            server->page->send (std::move (text));
    });
}

// ORs together the XOR of every byte pair, so the loop always runs the full length; only a length
// difference returns early.
bool PageServer::constantTimeEquals (const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;

    unsigned char difference = 0;

    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= (unsigned char) (a[i] ^ b[i]);

    return difference == 0;
}

// Inserts the script right after the first <head ...> tag, matching "head" in any case only when
// '>', whitespace or '/' follows, so "<header>" is skipped; without such a tag the script goes
// before everything. For example, "<HTML><Head lang=en>x" becomes "<HTML><Head
// lang=en><script>…</script>x".
std::string PageServer::injectBridgeScript (const std::string& html)
{
    const auto script = "<script>" + bridgeScript() + "</script>";

    // Find "<head" as a whole tag name, in any letter case.
    for (std::size_t pos = 0; pos + 5 <= html.size(); ++pos)
    {
        if (html[pos] != '<')
            continue;

        const auto name = juce::String (html.substr (pos + 1, 4)).toLowerCase();
        const char after = pos + 5 < html.size() ? html[pos + 5] : '\0';

        if (name == "head" && (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '/'))
        {
            const auto close = html.find ('>', pos);

            // A "<head" with no closing '>' stops the search, and the script is prepended instead.
            if (close == std::string::npos)
                break;

            return html.substr (0, close + 1) + script + html.substr (close + 1);
        }
    }

    return script + html;
}

std::string PageServer::bridgeScript()
{
    // Built into the binary from its own script file, as the page is.
    return std::string (OrganPage::bridge_js, (size_t) OrganPage::bridge_jsSize);
}
