// A stand-in for the page's side of the bridge: plain HTTP requests and one
// WebSocket made with Beast's client side against the real PageServer. A reader
// thread collects incoming messages; waiting pumps the JUCE message loop of the
// test thread, which is where the server delivers page events.
#pragma once

#include "editor/PageServer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <juce_events/juce_events.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pagetest
{
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Runs the message loop until done() holds or the time is up; returns done().
inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 5000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return done();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }

    return true;
}

inline std::string tokenOf (const juce::String& pageAddress)
{
    return pageAddress.fromFirstOccurrenceOf ("token=", false, false).toStdString();
}

inline std::string ownHost (int port) { return "127.0.0.1:" + std::to_string (port); }
inline std::string ownOrigin (int port) { return "http://" + ownHost (port); }

struct HttpResult
{
    int status = 0;
    std::string contentType;
    std::string body;
};

inline HttpResult httpGet (int port, const std::string& target, const std::string& host)
{
    boost::asio::io_context ioc;
    beast::tcp_stream stream (ioc);
    stream.expires_after (std::chrono::seconds (5));
    stream.connect (tcp::endpoint (boost::asio::ip::make_address_v4 ("127.0.0.1"), (unsigned short) port));

    http::request<http::empty_body> request { http::verb::get, target, 11 };
    request.set (http::field::host, host);
    http::write (stream, request);

    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read (stream, buffer, response);

    beast::error_code ignored;
    stream.socket().shutdown (tcp::socket::shutdown_both, ignored);
    return { (int) response.result_int(), std::string (response[http::field::content_type]), response.body() };
}

// The status a server gives a WebSocket upgrade request (101 when it accepts).
inline int upgradeStatus (int port, const std::string& target, const std::string& host, const std::string& origin)
{
    boost::asio::io_context ioc;
    beast::tcp_stream stream (ioc);
    stream.expires_after (std::chrono::seconds (5));
    stream.connect (tcp::endpoint (boost::asio::ip::make_address_v4 ("127.0.0.1"), (unsigned short) port));

    http::request<http::empty_body> request { http::verb::get, target, 11 };
    request.set (http::field::host, host);
    request.set (http::field::upgrade, "websocket");
    request.set (http::field::connection, "Upgrade");
    request.set (http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set (http::field::sec_websocket_version, "13");

    if (! origin.empty())
        request.set (http::field::origin, origin);

    http::write (stream, request);

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip (true);
    http::read_header (stream, buffer, parser);

    beast::error_code ignored;
    stream.socket().shutdown (tcp::socket::shutdown_both, ignored);
    return (int) parser.get().result_int();
}

class SocketClient
{
public:
    struct Headers
    {
        std::string host, origin, target;
    };

    static Headers properHeaders (const PageServer& server)
    {
        return { ownHost (server.port()), ownOrigin (server.port()),
                 "/bridge?token=" + tokenOf (server.pageAddress()) };
    }

    // Opens the socket; true when the server accepted it.
    bool connect (int port, const Headers& headers)
    {
        ws.next_layer().connect (tcp::endpoint (boost::asio::ip::make_address_v4 ("127.0.0.1"), (unsigned short) port));
        ws.set_option (websocket::stream_base::decorator ([origin = headers.origin] (websocket::request_type& request)
        {
            if (! origin.empty())
                request.set (http::field::origin, origin);
        }));

        beast::error_code ec;
        ws.handshake (headers.host, headers.target, ec);

        if (ec)
            return false;

        // From here on the socket belongs to the io thread alone.
        read();
        worker = std::thread ([this] { ioc.run(); });
        return true;
    }

    ~SocketClient()
    {
        close();
    }

    void close()
    {
        if (worker.joinable())
        {
            boost::asio::post (ioc, [this]
            {
                beast::error_code ignored;
                ws.next_layer().shutdown (tcp::socket::shutdown_both, ignored);
                ws.next_layer().close (ignored);
            });
            worker.join();
        }
    }

    // Sends one page event the way the injected script does, after all earlier ones.
    void send (const std::string& id, const std::string& json)
    {
        boost::asio::post (ioc, [this, text = "{\"id\":\"" + id + "\",\"data\":" + json + "}"]
        {
            outbox.push_back (text);

            if (outbox.size() == 1)
                write();
        });
    }

    void sendUi (const std::string& json) { send ("ui", json); }

    // Waits (pumping the message loop) for the next message; nothing after the timeout.
    std::optional<juce::var> next (int timeoutMs = 5000)
    {
        pumpUntil ([this] { const std::lock_guard<std::mutex> lock (readLock); return ! received.empty() || ended; },
                   timeoutMs);
        const std::lock_guard<std::mutex> lock (readLock);

        if (received.empty())
            return std::nullopt;

        auto text = std::move (received.front());
        received.pop_front();
        return juce::JSON::parse (juce::String::fromUTF8 (text.data(), (int) text.size()));
    }

    // Waits for the socket to end; returns the close code the server gave (0 for none).
    std::optional<int> waitForEnd (int timeoutMs = 5000)
    {
        pumpUntil ([this] { const std::lock_guard<std::mutex> lock (readLock); return ended; }, timeoutMs);
        const std::lock_guard<std::mutex> lock (readLock);
        return ended ? std::optional<int> (endCode) : std::nullopt;
    }

private:
    void read()
    {
        ws.async_read (buffer, [this] (beast::error_code ec, std::size_t)
        {
            const std::lock_guard<std::mutex> lock (readLock);

            if (ec)
            {
                ended = true;
                endCode = ws.reason().code;
                return;
            }

            received.push_back (beast::buffers_to_string (buffer.data()));
            buffer.consume (buffer.size());
            read();
        });
    }

    void write()
    {
        ws.text (true);
        ws.async_write (boost::asio::buffer (outbox.front()), [this] (beast::error_code ec, std::size_t)
        {
            if (ec)
                return;

            outbox.pop_front();

            if (! outbox.empty())
                write();
        });
    }

    boost::asio::io_context ioc;
    websocket::stream<tcp::socket> ws { ioc };
    beast::flat_buffer buffer;
    std::deque<std::string> outbox;
    std::thread worker;
    std::mutex readLock;
    std::deque<std::string> received;
    bool ended = false;
    int endCode = 0;
};
} // namespace pagetest
