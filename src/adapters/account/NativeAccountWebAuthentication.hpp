#pragma once

// The browser step of sign-in on a Linux desktop: opens the authorize URL in
// the user's browser with `xdg-open` (spawned directly, no shell) and waits
// for the browser to hand the callback ("nimbra://auth/callback?…") back
// through the desktop's URL handler, which forwards it to this instance over
// the instance channel (`deliver`).
//
//     auto browser = NativeAccountWebAuthentication::make(executor);
//     channel = InstanceChannel::listen(executor, [browser](std::string url) { browser->deliver(url); });
//     std::string callback = co_await browser->authenticate(authorize, callbackURL, token);
//
// One session at a time (another is `busy`). A session ends exactly once, with
// the first of: a URL of the callback's scheme from the channel (returned
// unchanged), `cancel()`, the caller's cancellation, or ten minutes
// (`cancelled`: a closed browser tab sends no signal on Linux). `xdg-open`
// that cannot be started or exits with a non-zero status is
// `browserUnavailable`. URLs nobody waits for are dropped, unlogged.
//
// Thread-safety: every member may be called from any thread; the state is
// guarded by one mutex, and waiters are resumed after it is released.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "application/account/AccountServicePorts.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

class NativeAccountWebAuthentication final : public AccountWebAuthenticating,
                                             public std::enable_shared_from_this<NativeAccountWebAuthentication> {
public:
    static constexpr std::chrono::minutes timeLimit{10};

    // Opens `url` in the browser; calls `exited` (any thread) with the
    // launcher's exit status once it ends. False when it cannot be started.
    using Launcher = std::function<bool(const std::string& url, std::function<void(int status)> exited)>;
    // Completes when the session's time is up (cancelled by Asio when the
    // session ends first).
    using TimeLimit = std::function<boost::asio::awaitable<void>()>;

    struct Options {
        Launcher launcher{};   // default: xdg-open
        TimeLimit timeLimit{}; // default: ten minutes on a steady timer
    };

    static std::shared_ptr<NativeAccountWebAuthentication> make();
    static std::shared_ptr<NativeAccountWebAuthentication> make(Options options);

    boost::asio::awaitable<std::string> authenticate(URL url, URL callbackURL, CancellationToken cancellation) override;
    void cancel() override;

    // A URL from the instance channel: ends the running session when its
    // text begins with the expected callback's scheme and ":"; dropped
    // otherwise. It is not parsed here: the callback check judges it whole.
    void deliver(const std::string& url);

    // `xdg-open url` by posix_spawnp, waited for on a thread of its own.
    static bool openWithXdgOpen(const std::string& url, std::function<void(int status)> exited);

    explicit NativeAccountWebAuthentication(Options options);

private:
    struct Active {
        UUID id;
        std::string scheme;
        OneShot<std::string> completion;
        bool finished = false;
    };

    // Ends session `id` with a URL or a failure, once; later calls do nothing.
    void finish(const UUID& id, std::optional<std::string> url, std::exception_ptr failure);

    Options options_;
    mutable std::mutex mutex_;
    std::optional<Active> active_; // guarded by mutex_
};

} // namespace nimbra
