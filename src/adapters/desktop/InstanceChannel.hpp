#pragma once

// The running instance's mailbox for URLs handed to a second `nimbra <url>`
// (the browser opens "nimbra://auth/callback?…" through the desktop's
// x-scheme-handler/nimbra entry): a Unix socket in
// $XDG_RUNTIME_DIR/nimbra/ (directory mode 0700). Each connection carries one
// URL of at most 16 KiB and comes from a process of the same user (checked
// with SO_PEERCRED); anything else is dropped, with a log line. The other way round, a URL is
// only written to a socket of this user's, in a directory of this user's
// closed to everyone else, whose listener runs as this user (SO_PEERCRED).
// The channel's sockets are close-on-exec: programs this process starts
// never hold them.
//
//     auto channel = InstanceChannel::listen(executor, [](std::string url) { browser->deliver(url); });
//     ...
//     // in a second process, before anything else:
//     if (InstanceChannel::forwardToRunningInstance(url)) return 0;
//
// Thread-safety: `listen` and `forwardToRunningInstance` may be called from
// any thread; the receiver runs on the executor given to `listen`, one URL at
// a time. `stop` may be called from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

namespace nimbra {

class InstanceChannel {
public:
    static constexpr std::size_t maximumMessageBytes = 16 * 1024;

    using Receiver = std::function<void(std::string url)>;

    struct Options {
        // The socket; default: $XDG_RUNTIME_DIR/nimbra/instance.socket.
        std::optional<std::filesystem::path> socketPath{};
#if defined(NIMBRA_TESTING_SEAMS)
        // The peer uid accepted; default: this process's. Tests set another to
        // see a foreign peer refused.
        std::optional<uid_t> acceptedUidForTesting{};
#endif
    };

    // The default socket path, or nullopt without XDG_RUNTIME_DIR.
    static std::optional<std::filesystem::path> defaultSocketPath();

    // Starts listening. Returns nullptr when another instance of this user's
    // already listens on the socket, the directory cannot be made private,
    // or there is no runtime directory. Anything else at the path is
    // replaced.
    static std::shared_ptr<InstanceChannel> listen(const boost::asio::any_io_executor& executor, Receiver receiver,
                                                   Options options);
    static std::shared_ptr<InstanceChannel> listen(const boost::asio::any_io_executor& executor, Receiver receiver);

    // What became of a message handed to a running instance.
    enum class Handoff {
        delivered,  // written whole to the running instance
        refused,    // an instance runs, but the message was not passed on (empty, too long, a failed write)
        noInstance, // nobody of this user's listens: this process may be the instance
    };

    // A message the channel carries: not empty, at most the limit.
    static bool carries(std::string_view message) noexcept {
        return !message.empty() && message.size() <= maximumMessageBytes;
    }

    // Hands `message` to the instance listening at `socketPath` (default
    // path when absent). Whether an instance runs is settled before the
    // message is looked at, so a message the channel does not carry is
    // refused, never taken as a sign that no instance runs. A directory, a
    // socket file or a listening process that is not this user's (or a
    // directory open to others) counts as no instance.
    static Handoff handToRunningInstance(std::string_view message,
                                         std::optional<std::filesystem::path> socketPath = std::nullopt);
    // True when `handToRunningInstance` delivered the URL.
    static bool forwardToRunningInstance(std::string_view url,
                                         std::optional<std::filesystem::path> socketPath = std::nullopt);

    virtual ~InstanceChannel() = default;
    // Stops accepting and removes the socket file.
    virtual void stop() = 0;
    virtual const std::filesystem::path& socketPath() const = 0;
};

} // namespace nimbra
