#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::services {

// The sign-in page of the local stack: plain HTTP on 127.0.0.1, so the
// user's own browser opens it without any certificate. "GET
// /oauth2/authorize?…" is answered with a page that sends the browser on to
// the callback `authorize` gives for the path and query (the app's nimbra://
// address, by a refresh and a link) and tells the user the tab may be
// closed, or 400 when it gives none; a request another site started, or
// that names another host (SignInPagePolicy), gets 403 and never reaches
// `authorize`;
// anything else is 404. Requests are read with small limits and a time
// limit, answers written with a time limit, each connection closed after
// its answer; at most `maximumConnections` are served at once, and at the
// cap a new connection takes the place of the oldest.
//
// Any local user can reach 127.0.0.1, so with `onlyUser` set every
// connection is looked up as it is accepted, before it counts against the
// cap: one whose client socket another user owns (or whose owner cannot be
// told) is answered 403 at once, with a plain page that says why, and
// closed, and `authorize` is never asked for it. Another user's connections
// have a small room of their own; past it they are closed unanswered.
//
// Thread-safety: `authorize` runs on the server's own thread. Construction
// starts serving; destruction stops and joins.
class SignInPageServer {
public:
    using Authorize = std::function<std::string(std::string_view target)>;

    static constexpr std::size_t maximumConnections = 64;

    // Throws boost::system::system_error when the port cannot be bound.
    SignInPageServer(std::uint16_t port, Authorize authorize, std::optional<std::uint32_t> onlyUser = std::nullopt);
    ~SignInPageServer();

    SignInPageServer(const SignInPageServer&) = delete;
    SignInPageServer& operator=(const SignInPageServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>/oauth2/authorize"
    std::string authorizeURL() const;

#if defined(NIMBRA_TESTING_SEAMS)
    // The connections the page is done with, in all: answered, refused or
    // closed unanswered.
    std::uint64_t connectionsFinishedForTesting() const;
#endif

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace nimbra::services
