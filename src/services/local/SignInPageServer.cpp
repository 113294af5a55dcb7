#include "services/local/SignInPageServer.hpp"
#include "services/http/LoopbackPeer.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
            // At the cap, the kernel's queue holds the next browsers until a
            // connection ends (each lasts at most the read time limit).
            while (open >= maximumConnections && acceptor.is_open()) {
                acceptTimer.expires_at(std::chrono::steady_clock::time_point::max());
                co_await acceptTimer.async_wait(noThrow);
            }
            auto [error, socket] = co_await acceptor.async_accept(noThrow);
            if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (error == asio::error::connection_aborted) continue;
            if (error) {
                acceptTimer.expires_after(pageAcceptPause);
                co_await acceptTimer.async_wait(noThrow);
                continue;
            }
            // Each connection on its own: a browser's idle preconnection
            // must not hold back the request that follows it.
            beast::tcp_stream stream(std::move(socket));
            ++open;
            asio::co_spawn(io, serve(std::move(stream)), asio::detached);
        }
    }

    asio::awaitable<void> serve(beast::tcp_stream stream) {
        struct Counted {
            Impl& impl;
            ~Counted() {
                --impl.open;
                // Frames dropped at teardown end after the timer is gone.
                if (!impl.closing) impl.acceptTimer.cancel();
            }
        } const counted{*this};
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(16 * 1024);
        stream.expires_after(readTimeLimit);
        auto [readError, bytes] = co_await http::async_read(stream, buffer, parser, noThrow);
        if (readError) co_return;
        // Asked once the request came: the browser waits for its answer, so
        // its socket is surely there, and connections that never ask
        // anything (a flood) cost no look-up in the kernel's tables.
        std::optional<std::uint32_t> peer;
        if (onlyUser) peer = loopbackPeerOwner(stream.socket().native_handle());
        const auto& request = parser.get();
        const std::string target(request.target());
        const std::string path = target.substr(0, target.find('?'));
        http::response<http::string_body> response;
        if (onlyUser && peer != onlyUser) {
            response = page(http::status::forbidden, LoopbackPeerPolicy::refusalText(peer, *onlyUser));
        } else if (request.method() != http::verb::get || path != "/oauth2/authorize") {
            response = page(http::status::not_found, "Nimbra local services: nothing here.\n");
        } else if (const std::string location = authorize(target); location.starts_with("nimbra:")) {
            response = signedInPage(location);
        } else {
            response = page(http::status::bad_request, "This sign-in request is not valid. Start again from Nimbra.\n");
        }
        // A browser that left early is no concern of ours.
        (void)co_await http::async_write(stream, response, noThrow);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    Authorize authorize;
    const std::optional<std::uint32_t> onlyUser;
    std::size_t open = 0;  // connections being served; server thread only
    bool closing = false;  // server thread, then the destructor after the join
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
        impl->closing = true;
        impl->acceptor.close(ignored);
        impl->acceptTimer.cancel();
        impl->io.stop();
    });
    impl_->thread.join();
}

std::uint16_t SignInPageServer::port() const {
    return impl_->port;
}

std::string SignInPageServer::authorizeURL() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/oauth2/authorize";
}

} // namespace nimbra::services
