#include "services/local/SignInPageServer.hpp"
#include "services/http/LoopbackPeer.hpp"
#include "services/http/RefusedPeersLog.hpp"
#include "services/local/SignInPagePolicy.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <map>
#include <thread>
#include <utility>

namespace nimbra::services {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);
constexpr auto readTimeLimit = std::chrono::seconds(10);
// A browser that does not take the page within this loses the connection.
constexpr auto writeTimeLimit = std::chrono::seconds(10);
// Another user's connections given the page that says why, at once; past
// these, theirs are closed unanswered. Apart from the owner's: however many
// another user opens, the owner's sign-in finds room.
constexpr std::size_t refusedConnections = 16;
// How long a refused connection may go on sending its request after the
// page: closed with its request unread, the connection would be reset, and
// the browser might show that instead of the page.
constexpr auto refusalLingerLimit = std::chrono::seconds(1);
// How long the page's listener rests after an accept fails (out of
// descriptors, say): retrying at once would only spin.
constexpr auto pageAcceptPause = std::chrono::milliseconds(50);

http::response<http::string_body> page(http::status status, std::string text) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(false);
    response.body() = std::move(text);
    response.prepare_payload();
    return response;
}

std::string htmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The end of a sign-in: the browser goes on to the app's callback (the
// nimbra:// handler hands it to the running app) and the tab keeps a page
// that says it may be closed, where a bare redirect left it blank. The link
// is for a browser that asks before it opens another program, or will not
// open one without a click.
http::response<http::string_body> signedInPage(const std::string& callback) {
    const std::string target = htmlEscaped(callback);
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    response.keep_alive(false);
    response.body() =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">\n"
        "<meta name=\"viewport\" content=\"width=device-width\">\n<title>Signed in to Nimbra</title>\n"
        "<style>body{font-family:sans-serif;max-width:32em;margin:4em auto;padding:0 1em;line-height:1.5}</style>\n"
        "</head>\n<body>\n<h1>Signed in</h1>\n"
        "<p>Nimbra finishes signing you in to the local account. You can close this tab.</p>\n"
        "<p>If Nimbra did not open, <a href=\"" + target + "\">open Nimbra</a>.</p>\n</body>\n</html>\n";
    response.prepare_payload();
    return response;
}

} // namespace

struct SignInPageServer::Impl {
    Impl(std::uint16_t requestedPort, Authorize authorizeFunction, std::optional<std::uint32_t> onlyUserID)
        : authorize(std::move(authorizeFunction)), onlyUser(onlyUserID) {
        const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), requestedPort);
        acceptor.open(loopback.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(loopback);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(noThrow);
            if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (error == asio::error::connection_aborted) continue;
            if (error) {
                acceptTimer.expires_after(pageAcceptPause);
                co_await acceptTimer.async_wait(noThrow);
                continue;
            }
            // 1. Whose it is, before it counts against the owner's room.
            if (onlyUser) {
                const auto peer = loopbackPeerOwner(socket.native_handle());
                if (peer != onlyUser) {
                    refusals.refused(peer);
                    if (refusing < refusedConnections) {
                        ++refusing;
                        asio::co_spawn(io, refuse(beast::tcp_stream(std::move(socket)), peer), asio::detached);
                    } else {
                        finished.fetch_add(1, std::memory_order_relaxed);
                    }
                    continue; // a socket left here closes as it goes
                }
            }
            // 2. Room: at the cap, the connection that has waited longest on
            // its browser (every one here waits on its browser) makes way.
            while (served.size() >= maximumConnections) evictLongestWaiting();
            // Each connection on its own: a browser's idle preconnection
            // must not hold back the request that follows it.
            asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket)), nextConnection++), asio::detached);
        }
    }

    void evictLongestWaiting() {
        auto longest = served.begin(); // connections are numbered as they come
        if (longest == served.end()) return;
        longest->second->close();
        served.erase(longest);
    }

    // Another user's connection: the page that says why, without waiting for
    // the request (whatever it asks, the answer is the same), then close.
    asio::awaitable<void> refuse(beast::tcp_stream stream, std::optional<std::uint32_t> peer) {
        struct Counted {
            Impl& impl;
            ~Counted() {
                --impl.refusing;
                impl.finished.fetch_add(1, std::memory_order_relaxed);
            }
        } const counted{*this};
        stream.expires_after(writeTimeLimit);
        auto response = page(http::status::forbidden, LoopbackPeerPolicy::refusalText(peer, *onlyUser));
        auto [writeError, written] = co_await http::async_write(stream, response, noThrow);
        if (writeError) co_return;
        // Then its request, briefly, read as any other is (and thrown away).
        stream.expires_after(refusalLingerLimit);
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(16 * 1024);
        (void)co_await http::async_read(stream, buffer, parser, noThrow);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> serve(beast::tcp_stream stream, std::uint64_t number) {
        served.emplace(number, &stream);
        struct Counted {
            Impl& impl;
            std::uint64_t number;
            ~Counted() {
                impl.served.erase(number);
                impl.finished.fetch_add(1, std::memory_order_relaxed);
            }
        } const counted{*this, number};
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(16 * 1024);
        stream.expires_after(readTimeLimit);
        auto [readError, bytes] = co_await http::async_read(stream, buffer, parser, noThrow);
        if (readError) co_return;
        const auto& request = parser.get();
        const std::string target(request.target());
        const std::string path = target.substr(0, target.find('?'));
        http::response<http::string_body> response;
        if (request.method() != http::verb::get || path != "/oauth2/authorize") {
            response = page(http::status::not_found, "Nimbra local services: nothing here.\n");
        } else if (!SignInPagePolicy::issuesCode(request[http::field::host], request["Sec-Fetch-Site"], port)) {
            // Before a code is issued: another site's request must not push
            // out the owner's pending sign-in.
            response = page(http::status::forbidden, std::string(SignInPagePolicy::refusalText));
        } else if (const std::string location = authorize(target); location.starts_with("nimbra:")) {
            response = signedInPage(location);
        } else {
            response = page(http::status::bad_request, "This sign-in request is not valid. Start again from Nimbra.\n");
        }
        // A browser that left early, or does not take the page, is no
        // concern of ours.
        stream.expires_after(writeTimeLimit);
        (void)co_await http::async_write(stream, response, noThrow);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    Authorize authorize;
    const std::optional<std::uint32_t> onlyUser;
    // The owner's connections being served, by number (the oldest first);
    // server thread only. Declared before the io_context: frames dropped
    // at teardown still leave this map.
    std::map<std::uint64_t, beast::tcp_stream*> served;
    std::uint64_t nextConnection = 1; // server thread only
    std::size_t refusing = 0;         // another user's connections being answered; server thread only
    std::atomic<std::uint64_t> finished{0}; // connections answered or closed, in all
    RefusedPeersLog refusals{"sign-in-page"}; // server thread only
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptTimer{io}; // the accept loop's rests
    std::uint16_t port = 0;
    std::thread thread;
};

SignInPageServer::SignInPageServer(std::uint16_t port, Authorize authorize, std::optional<std::uint32_t> onlyUser)
    : impl_(std::make_unique<Impl>(port, std::move(authorize), onlyUser)) {
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SignInPageServer::~SignInPageServer() {
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->acceptTimer.cancel();
        impl->io.stop();
    });
    impl_->thread.join();
}

std::uint16_t SignInPageServer::port() const {
    return impl_->port;
}

#if defined(NIMBRA_TESTING_SEAMS)
std::uint64_t SignInPageServer::connectionsFinishedForTesting() const {
    return impl_->finished.load(std::memory_order_relaxed);
}
#endif

std::string SignInPageServer::authorizeURL() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/oauth2/authorize";
}

} // namespace nimbra::services
