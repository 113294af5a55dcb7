#include "adapters/desktop/InstanceChannel.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/log/Log.hpp"

namespace nimbra {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

constexpr log::Logger channelLog("com.tolvane.Nimbra", "InstanceChannel");

// A directory only this user can enter, made when missing.
bool privateDirectory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
    if ((info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

// The directory is this user's own (not a link) and closed to everyone else.
bool isPrivateDirectory(const std::filesystem::path& dir) {
    struct stat info {};
    return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 0077) == 0;
}

// The path names a socket of this user's (not a link to one).
bool isOwnSocket(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
}

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return false;
    text.copy(address.sun_path, text.size());
    return true;
}

// A plain blocking connect to a listener of this user's in a private
// directory; -1 when nobody listens there, or when the directory, the socket
// file or the process listening belongs to someone else. Whatever sits at the
// path is checked before anything is written to it or concluded from it.
int connectToOwnListener(const std::filesystem::path& path, uid_t expectedUid) {
    sockaddr_un address{};
    if (!fillAddress(path, address)) return -1;
    if (!isPrivateDirectory(path.parent_path()) || !isOwnSocket(path)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != expectedUid) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class LocalInstanceChannel final : public InstanceChannel, public std::enable_shared_from_this<LocalInstanceChannel> {
public:
    LocalInstanceChannel(const asio::any_io_executor& executor, Receiver receiver, std::filesystem::path path,
                         uid_t acceptedUid)
        : strand_(asio::make_strand(executor)), acceptor_(strand_), receiver_(std::move(receiver)),
          path_(std::move(path)), acceptedUid_(acceptedUid) {}

    // The listening socket is made close-on-exec from its creation: a
    // program this process starts (the browser through xdg-open) must not
    // keep it, or after a crash of this instance the next one would find the
    // socket answering with nobody reading.
    bool open() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        boost::system::error_code error;
        acceptor_.assign(Local(), fd, error);
        if (error) {
            ::close(fd);
            return false;
        }
        acceptor_.bind(Local::endpoint(path_.string()), error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        return !error;
    }

    void start() {
        asio::co_spawn(strand_, acceptLoop(shared_from_this()), asio::detached);
    }

    void stop() override {
        std::call_once(stopped_, [this] {
            asio::post(strand_, [self = shared_from_this()] {
                boost::system::error_code ignored;
                self->acceptor_.close(ignored);
            });
            std::filesystem::remove(path_);
        });
    }

    const std::filesystem::path& socketPath() const override { return path_; }

private:
    // Holds the channel alive while it accepts. Asio's accept leaves the new
    // socket inheritable, so connections are taken with accept4 and
    // close-on-exec once the listener is readable.
    static asio::awaitable<void> acceptLoop(std::shared_ptr<LocalInstanceChannel> self) {
        for (;;) {
            boost::system::error_code error;
            co_await self->acceptor_.async_wait(Local::acceptor::wait_read,
                                                asio::redirect_error(asio::use_awaitable, error));
            if (error == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
            if (error) continue;
            for (;;) {
                const int fd = ::accept4(self->acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break; // EAGAIN: nothing more queued; anything else: try at the next wake-up
                Local::socket peer(self->strand_);
                peer.assign(Local(), fd, error);
                if (error) {
                    ::close(fd);
                    continue;
                }
                asio::co_spawn(self->strand_, readOne(self, std::move(peer)), asio::detached);
            }
        }
    }

    // One URL per connection, from this user only, read within a few seconds.
    static asio::awaitable<void> readOne(std::shared_ptr<LocalInstanceChannel> self, Local::socket peer) {
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != self->acceptedUid_) {
            channelLog.error("instance_message_refused", {{"reason", "foreign_peer"}});
            co_return;
        }
        asio::steady_timer limit(self->strand_, std::chrono::seconds(5));
        limit.async_wait([&peer](boost::system::error_code error) {
            if (!error) {
                boost::system::error_code ignored;
                peer.close(ignored);
            }
        });
        std::string message;
        boost::system::error_code error;
        auto buffer = asio::dynamic_buffer(message, maximumMessageBytes + 1);
        co_await asio::async_read(peer, buffer, asio::redirect_error(asio::use_awaitable, error));
        limit.cancel();
        // A whole message ends with the peer's end of stream; more than the
        // limit is refused whole.
        if (error != asio::error::eof || message.size() > maximumMessageBytes) {
            channelLog.error("instance_message_refused",
                             {{"reason", message.size() > maximumMessageBytes ? "too_long" : "unfinished"}});
            co_return;
        }
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        if (message.empty()) {
            channelLog.notice("instance_message_refused", {{"reason", "empty"}});
            co_return;
        }
        self->receiver_(std::move(message));
    }

    asio::strand<asio::any_io_executor> strand_;
    Local::acceptor acceptor_; // strand only
    Receiver receiver_;
    std::filesystem::path path_;
    uid_t acceptedUid_;
    std::once_flag stopped_;
};

} // namespace

std::optional<std::filesystem::path> InstanceChannel::defaultSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime == '\0') return std::nullopt;
    return std::filesystem::path(runtime) / "nimbra" / "instance.socket";
}

std::shared_ptr<InstanceChannel> InstanceChannel::listen(const boost::asio::any_io_executor& executor,
                                                         Receiver receiver, Options options) {
    std::optional<std::filesystem::path> path = options.socketPath ? options.socketPath : defaultSocketPath();
    if (!path || !privateDirectory(path->parent_path())) return nullptr;
#if defined(NIMBRA_TESTING_SEAMS)
    const uid_t acceptedUid = options.acceptedUidForTesting.value_or(::getuid());
#else
    const uid_t acceptedUid = ::getuid();
#endif
    // Only a socket of this user's, answered by a process of this user's, is
    // another instance. Anything else at the path (a socket file nobody
    // answers on, left over from a crash, or one that is not ours) is
    // replaced.
    if (const int fd = connectToOwnListener(*path, ::getuid()); fd >= 0) {
        ::close(fd);
        return nullptr;
    }
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    auto channel = std::make_shared<LocalInstanceChannel>(executor, std::move(receiver), *path, acceptedUid);
    if (!channel->open()) return nullptr;
    channel->start();
    return channel;
}

std::shared_ptr<InstanceChannel> InstanceChannel::listen(const boost::asio::any_io_executor& executor,
                                                         Receiver receiver) {
    return listen(executor, std::move(receiver), Options{});
}

InstanceChannel::Handoff InstanceChannel::handToRunningInstance(std::string_view message,
                                                               std::optional<std::filesystem::path> socketPath) {
    const std::optional<std::filesystem::path> path = socketPath ? socketPath : defaultSocketPath();
    if (!path) return Handoff::noInstance;
    const int fd = connectToOwnListener(*path, ::getuid());
    if (fd < 0) return Handoff::noInstance;
    if (!carries(message)) {
        // Closing without a byte: the running instance reads an empty
        // message and drops it.
        ::close(fd);
        channelLog.error("instance_message_refused", {{"reason", message.empty() ? "empty" : "too_long"},
                                                      {"bytes", message.size()}});
        return Handoff::refused;
    }
    std::size_t written = 0;
    while (written < message.size()) {
        const ssize_t n = ::send(fd, message.data() + written, message.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    if (written != message.size()) {
        channelLog.error("instance_message_refused", {{"reason", "write_failed"}, {"bytes", message.size()}});
        return Handoff::refused;
    }
    return Handoff::delivered;
}

bool InstanceChannel::forwardToRunningInstance(std::string_view url, std::optional<std::filesystem::path> socketPath) {
    return handToRunningInstance(url, std::move(socketPath)) == Handoff::delivered;
}

} // namespace nimbra
