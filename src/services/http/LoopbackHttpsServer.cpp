#include "services/http/LoopbackHttpsServer.hpp"
#include "services/http/LoopbackPeer.hpp"
#include "services/http/RefusedPeersLog.hpp"
#include "services/http/internal/ChunkStreamAccess.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <array>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace nimbra::services {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::uint64_t bodyLimit = 64 * 1024 * 1024;
constexpr std::uint32_t headerLimit = 64 * 1024;
// How long the listener rests after an accept fails. Out of descriptors or
// memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) passes once connections end;
// retrying at once would only spin.
constexpr auto acceptPause = std::chrono::milliseconds(50);
// How long a graceful close waits for the client's own close_notify.
constexpr auto closeNotifyTimeLimit = std::chrono::seconds(1);
// How often a streaming reply's client that sent bytes while it waits is
// looked at for its going.
constexpr auto peerPollInterval = std::chrono::milliseconds(200);
// How long `stop` lets the connections wind down before it drops them.
constexpr auto stopTimeLimit = std::chrono::seconds(10);

using TlsStream = ssl::stream<beast::tcp_stream>;

// One accepted connection. Server thread only.
struct Connection {
    Connection(std::uint64_t connectionId, tcp::socket socket, ssl::context& tls)
        : id(connectionId), stream(std::move(socket), tls), timer(stream.get_executor()) {}

    tcp::socket& socket() { return beast::get_lowest_layer(stream).socket(); }

    const std::uint64_t id;
    std::optional<std::uint32_t> peerUser; // when the server identifies peers, from the accept on
    // Since when the connection waits on its client (its handshake, its
    // request, a write it does not take); none while the server's side is
    // busy with it. The longest waiting one makes way at the cap.
    std::optional<Clock::time_point> waitingSince;
    TlsStream stream;
    asio::steady_timer timer; // reply delays and stream waits; `stop` cancels it
    beast::flat_buffer buffer;
    // While a stream waits for its writer, the socket is watched for the
    // client's going: set when it became readable.
    bool peerStirred = false;
    bool watchingPeer = false;
};

// Whether the client closed its side or the connection broke, even with
// bytes (its close_notify, say) still unread before the end.
bool peerHungUp(tcp::socket& socket) {
    pollfd entry{socket.native_handle(), static_cast<short>(POLLIN | POLLRDHUP), 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string copy(beast::string_view text) {
    return std::string(text.data(), text.size());
}

RecordedRequest recordOf(const http::request<http::string_body>& request, const Connection& connection,
                         std::size_t sequence) {
    RecordedRequest recorded;
    recorded.connectionId = connection.id;
    recorded.peerUser = connection.peerUser;
    recorded.sequenceOnConnection = sequence;
    recorded.method = copy(request.method_string());
    recorded.target = copy(request.target());
    for (const auto& field : request) recorded.headers.emplace_back(copy(field.name_string()), copy(field.value()));
    recorded.body = request.body();
    return recorded;
}

// Every reply is rendered to bytes first and goes out through one kind of
// write: Beast still does the framing, and the many composed write
// operations it would otherwise instantiate over TLS stay out of this file.
template <class Printable>
std::string render(const Printable& message) {
    std::ostringstream out;
    out << message;
    return std::move(out).str();
}

template <class Body>
void describe(http::response<Body>& message, const Reply& reply, unsigned version, bool keepAlive) {
    message.version(version);
    message.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) message.insert(name, value);
    message.keep_alive(keepAlive);
}

std::string chunkFrame(std::string_view data) {
    return beast::buffers_to_string(http::make_chunk(asio::buffer(data)));
}

// Whether the reply, as scripted, gives the client a whole message it can
// follow with another request on the same connection.
bool endsInCompleteMessage(const Reply& reply) {
    switch (reply.payload) {
    case Reply::Payload::response: return !reply.cutAfter || *reply.cutAfter >= reply.body.size();
    case Reply::Payload::chunks: return reply.finalChunk;
    case Reply::Payload::raw: return true; // the bytes are the test's business
    case Reply::Payload::nothing: return false;
    }
    return false;
}

} // namespace

struct LoopbackHttpsServer::Impl {
    Impl(const CertificateAuthority& authority, std::uint16_t requestedPort, LoopbackListenerOptions listenerOptions);
    ~Impl() { stopping = true; }

    asio::awaitable<void> acceptLoop();
    bool evictLongestWaiting();
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    Reply recordAndChoose(RecordedRequest recorded);
    asio::awaitable<bool> send(const std::shared_ptr<Connection>& connection, const Reply& reply, unsigned version,
                               bool keepAlive);
    asio::awaitable<bool> sendResponse(Connection& c, const Reply& reply, unsigned version, bool keepAlive);
    asio::awaitable<bool> sendChunks(const std::shared_ptr<Connection>& connection, const Reply& reply,
                                     unsigned version, bool keepAlive);
    asio::awaitable<bool> pump(const std::shared_ptr<Connection>& connection, ChunkStream& stream);
    asio::awaitable<bool> sleep(Connection& c, std::chrono::milliseconds duration);
    asio::awaitable<bool> write(Connection& c, std::string bytes);
    asio::awaitable<void> closeGracefully(Connection& c);
    asio::awaitable<void> stallUntilClosed(Connection& c);
    void abort(Connection& c);
    void closeEverything();
    void connectionEnded(std::uint64_t id);

    // Guarded by mutex; `changed` is notified after every change to activity.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Handler handler;
    std::function<void(const std::string&)> failureLog;
    std::deque<Reply> queued;
    Activity activity;
    bool keepsRequests = true;
    bool stopRequested = false;

    const LoopbackListenerOptions options;

    // Server thread only.
    std::map<std::uint64_t, std::weak_ptr<Connection>> live;
    std::uint64_t nextConnectionId = 1;
    bool stopping = false;
    bool waitingForRoom = false; // the accept loop holds a connection until one makes way
    RefusedPeersLog refusals{options.serviceName};

    // Declared after the state above: if `stop` ever has to drop unfinished
    // coroutines, their frames are destroyed with the io_context and still
    // reach `live` and `mutex` on the way out.
    ssl::context tls{ssl::context::tls_server};
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    // The accept loop's rests: a pause after an error, a wait for room at
    // the cap. A connection that ends, and `stop`, cut it short.
    asio::steady_timer acceptTimer{io};
    std::uint16_t port = 0;
    std::promise<void> ranOut;
    std::thread thread;
};

LoopbackHttpsServer::Impl::Impl(const CertificateAuthority& authority, std::uint16_t requestedPort,
                                LoopbackListenerOptions listenerOptions)
    : options(listenerOptions) {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls.use_certificate_chain(asio::buffer(authority.serverCertificatePem()));
    tls.use_private_key(asio::buffer(authority.serverPrivateKeyPem()), ssl::context::pem);

    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), requestedPort);
    acceptor.open(loopback.protocol());
    // A server restarted on the same port must bind at once, although the
    // connections its predecessor closed still linger in TIME_WAIT; the
    // accepted sockets inherit the option, which is what lets them be reused.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(loopback);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
}

// Marks a connection as waiting on its client for one step. Given the
// accept loop's wait for room, it is the client's turn to speak (a
// handshake, a request): the connection may make way for the one the loop
// holds, so the loop looks again.
class WaitingOnClient {
public:
    explicit WaitingOnClient(Connection& connection) : connection_(connection), previous_(connection.waitingSince) {
        if (!connection_.waitingSince) connection_.waitingSince = Clock::now();
    }
    WaitingOnClient(Connection& connection, bool acceptLoopWaits, asio::steady_timer& acceptTimer)
        : WaitingOnClient(connection) {
        if (acceptLoopWaits) acceptTimer.cancel();
    }
    ~WaitingOnClient() { connection_.waitingSince = previous_; }
    WaitingOnClient(const WaitingOnClient&) = delete;
    WaitingOnClient& operator=(const WaitingOnClient&) = delete;

private:
    Connection& connection_;
    const std::optional<Clock::time_point> previous_;
};

asio::awaitable<void> LoopbackHttpsServer::Impl::acceptLoop() {
    for (;;) {
        // 1. The next client. No error ends the listener: only `stop` does.
        auto [error, socket] = co_await acceptor.async_accept(noThrow);
        if (stopping) co_return;
        if (error == asio::error::connection_aborted) continue; // the client gave up before we got to it
        if (error) {
            acceptTimer.expires_after(acceptPause);
            co_await acceptTimer.async_wait(noThrow);
            continue;
        }

        // 2. Whose it is, before it counts against the cap: another user's
        // connections, however many, never take the owner's room.
        std::optional<std::uint32_t> peer;
        if (options.identifiesPeers || options.onlyUser) peer = loopbackPeerOwner(socket.native_handle());
        if (options.onlyUser && peer != options.onlyUser) {
            socket.close(error);
            refusals.refused(peer);
            {
                std::lock_guard lock(mutex);
                ++activity.connectionsRefused;
            }
            changed.notify_all();
            continue;
        }

        // 3. Room for it: at the cap, the connection that has waited longest
        // on its client makes way. When none waits (every one is busy on our
        // side), this one waits for the first to end or to wait, and the
        // kernel's queue holds the clients after it.
        while (live.size() >= options.maximumConnections && !stopping && !evictLongestWaiting()) {
            waitingForRoom = true;
            acceptTimer.expires_at(Clock::time_point::max());
            co_await acceptTimer.async_wait(noThrow);
            waitingForRoom = false;
        }
        if (stopping) co_return;

        // Small chunks must leave at once, not wait for the client's delayed ACK.
        socket.set_option(tcp::no_delay(true), error);
        auto connection = std::make_shared<Connection>(nextConnectionId++, std::move(socket), tls);
        connection->peerUser = peer;
        live.emplace(connection->id, connection);
        {
            std::lock_guard lock(mutex);
            ++activity.connectionsAccepted;
        }
        changed.notify_all();
        asio::co_spawn(io, serve(std::move(connection)), asio::detached);
    }
}

// Closes the connection that has waited longest on its client; false when
// none waits. It leaves `live` at once: its coroutine ends later.
bool LoopbackHttpsServer::Impl::evictLongestWaiting() {
    std::shared_ptr<Connection> longest;
    for (const auto& [id, weak] : live) {
        const auto connection = weak.lock();
        if (!connection || !connection->waitingSince) continue;
        if (!longest || *connection->waitingSince < *longest->waitingSince) longest = connection;
    }
    if (!longest) return false;
    live.erase(longest->id);
    longest->timer.cancel();
    beast::get_lowest_layer(longest->stream).close();
    return true;
}

asio::awaitable<void> LoopbackHttpsServer::Impl::serve(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    // Counts the connection as closed however the coroutine ends.
    struct Ended {
        Impl& impl;
        Connection& connection;
        ~Ended() {
            beast::get_lowest_layer(connection.stream).close();
            impl.connectionEnded(connection.id);
        }
    } const ended{*this, c};

    // 1. Handshake, bounded in time: a client that connects and then says
    // nothing must not hold a connection open for ever.
    {
        const WaitingOnClient waiting(c, waitingForRoom, acceptTimer);
        beast::get_lowest_layer(c.stream).expires_after(options.handshakeTimeLimit);
        auto [handshakeError] = co_await c.stream.async_handshake(ssl::stream_base::server, noThrow);
        if (handshakeError || stopping) co_return;
        beast::get_lowest_layer(c.stream).expires_never();
    }

    for (std::size_t sequence = 1;; ++sequence) {
        // 2. The request head. A client that sent "Expect: 100-continue" gets
        // its go-ahead at once instead of waiting out its own timer. The
        // whole request must come within the idle limit: a kept-alive
        // connection nobody uses goes, and gives back its descriptor.
        std::optional<http::request<http::string_body>> received;
        {
            const WaitingOnClient waiting(c, waitingForRoom, acceptTimer);
            const auto deadline = Clock::now() + options.idleTimeLimit;
            beast::get_lowest_layer(c.stream).expires_at(deadline);
            http::request_parser<http::string_body> parser;
            parser.header_limit(headerLimit);
            parser.body_limit(bodyLimit);
            auto [headError, headBytes] = co_await http::async_read_header(c.stream, c.buffer, parser, noThrow);
            if (headError || stopping) co_return;
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                if (!co_await write(c, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
                beast::get_lowest_layer(c.stream).expires_at(deadline); // the write had its own limit
            }

            // 3. The body.
            auto [bodyError, bodyBytes] = co_await http::async_read(c.stream, c.buffer, parser, noThrow);
            if (bodyError || stopping) co_return;
            beast::get_lowest_layer(c.stream).expires_never(); // a reply may stream for long
            received.emplace(parser.release());
        }
        const http::request<http::string_body>& request = *received;

        // 4. Record it before answering, so a test that sees the reply also sees the request.
        const Reply reply = recordAndChoose(recordOf(request, c, sequence));
        // A refused client has no business keeping the connection: asking
        // again and again without a token must not hold it.
        const bool refused = options.closesAfterRefusal && (reply.status == 401 || reply.status == 403) &&
                             (reply.payload == Reply::Payload::response || reply.payload == Reply::Payload::chunks);
        const bool keepAlive = request.keep_alive() && !refused &&
                               reply.ending == Reply::Ending::keepAliveIfAsked && endsInCompleteMessage(reply);

        // 5. The reply, then what the script says about the connection.
        const bool complete = co_await send(connection, reply, request.version(), keepAlive);
        if (stopping) co_return;
        if (keepAlive && complete) continue;
        switch (reply.ending) {
        case Reply::Ending::abort: abort(c); co_return;
        case Reply::Ending::stall: co_await stallUntilClosed(c); co_return;
        case Reply::Ending::keepAliveIfAsked:
        case Reply::Ending::close: co_await closeGracefully(c); co_return;
        }
        co_return;
    }
}

Reply LoopbackHttpsServer::Impl::recordAndChoose(RecordedRequest recorded) {
    Handler chosenHandler;
    std::function<void(const std::string&)> log;
    std::optional<Reply> queuedReply;
    {
        std::lock_guard lock(mutex);
        if (keepsRequests) activity.requests.push_back(recorded);
        if (!queued.empty()) {
            queuedReply = std::move(queued.front());
            queued.pop_front();
        } else {
            chosenHandler = handler;
            log = failureLog;
        }
    }
    changed.notify_all();

    if (queuedReply) return std::move(*queuedReply);
    if (!chosenHandler) return Reply::text(404, "no handler for " + recorded.method + " " + recorded.target);
    try {
        return chosenHandler(recorded);
    } catch (const std::exception& error) {
        // A test's own server shows the test's mistake where the test looks.
        if (!log) return Reply::text(500, std::string("test handler threw: ") + error.what());
        // A service's failure stays in its log; the client learns only that it failed.
        log(recorded.method + " " + recorded.target.substr(0, recorded.target.find('?')) + " failed: " + error.what());
        return Reply::text(500, "internal error\n");
    }
}

// Returns whether the client got a whole message.
asio::awaitable<bool> LoopbackHttpsServer::Impl::send(const std::shared_ptr<Connection>& connection,
                                                      const Reply& reply, unsigned version, bool keepAlive) {
    Connection& c = *connection;
    if (reply.delay.count() > 0 && !co_await sleep(c, reply.delay)) {
        if (reply.stream) ChunkStreamAccess::abandon(*reply.stream);
        co_return false;
    }
    switch (reply.payload) {
    case Reply::Payload::nothing: co_return false;
    case Reply::Payload::raw: co_return co_await write(c, reply.body);
    case Reply::Payload::response: co_return co_await sendResponse(c, reply, version, keepAlive);
    case Reply::Payload::chunks: {
        // A stream whose body never got out whole tells its writer so,
        // however the reply ended.
        struct AbandonUnlessEnded {
            ChunkStream* stream;
            ~AbandonUnlessEnded() {
                if (stream) ChunkStreamAccess::abandon(*stream);
            }
        } const abandon{reply.stream.get()};
        co_return co_await sendChunks(connection, reply, version, keepAlive);
    }
    }
    co_return false;
}

asio::awaitable<bool> LoopbackHttpsServer::Impl::sendResponse(Connection& c, const Reply& reply, unsigned version,
                                                              bool keepAlive) {
    if (!reply.cutAfter || *reply.cutAfter >= reply.body.size()) {
        http::response<http::string_body> response;
        describe(response, reply, version, keepAlive);
        response.body() = reply.body;
        response.prepare_payload();
        co_return co_await write(c, render(response));
    }

    // A head that promises the whole body, then only part of it. Whether the
    // part went out or not, the message is incomplete.
    http::response<http::empty_body> head;
    describe(head, reply, version, keepAlive);
    head.content_length(reply.body.size());
    co_await write(c, render(head.base()) + reply.body.substr(0, *reply.cutAfter));
    co_return false;
}

asio::awaitable<bool> LoopbackHttpsServer::Impl::sendChunks(const std::shared_ptr<Connection>& connection,
                                                            const Reply& reply, unsigned version, bool keepAlive) {
    Connection& c = *connection;
    http::response<http::empty_body> head;
    describe(head, reply, version, keepAlive);
    head.chunked(true);
    if (!co_await write(c, render(head.base()))) co_return false;

    // Each chunk goes out in a write of its own, so the client can see it
    // arrive before the next one exists.
    for (const Chunk& chunk : reply.chunks) {
        if (chunk.delayBefore.count() > 0 && !co_await sleep(c, chunk.delayBefore)) co_return false;
        if (chunk.data.empty()) continue; // an empty chunk would end the body
        if (!co_await write(c, chunkFrame(chunk.data))) co_return false;
    }
    if (reply.stream && !co_await pump(connection, *reply.stream)) co_return false;
    if (!reply.finalChunk) co_return false;

    co_return co_await write(c, beast::buffers_to_string(http::make_chunk_last()));
}

// Writes what the test writes to `stream` until it finishes (true) or is cut,
// the client goes or the server stops (false).
asio::awaitable<bool> LoopbackHttpsServer::Impl::pump(const std::shared_ptr<Connection>& connection,
                                                      ChunkStream& stream) {
    Connection& c = *connection;
    // The wake-up runs on the test's thread: it only posts, and holds the
    // connection weakly so a late wake-up after the reply is harmless.
    const std::weak_ptr<Connection> weak = connection;
    const bool attached = ChunkStreamAccess::attach(stream, [executor = io.get_executor(), weak] {
        asio::post(executor, [weak] {
            if (const auto target = weak.lock()) target->timer.cancel();
        });
    });
    if (!attached) co_return false;
    struct Detach {
        Connection& connection;
        ChunkStream& stream;
        ~Detach() {
            ChunkStreamAccess::detach(stream);
            if (connection.watchingPeer) {
                boost::system::error_code ignored;
                connection.socket().cancel(ignored);
                connection.watchingPeer = false;
            }
            connection.peerStirred = false;
        }
    } const detach{c, stream};

    // A client that goes while its stream waits for the writer is noticed
    // only by watching its socket (nothing is written that could fail): its
    // writer learns at once that nobody reads, instead of holding its work
    // open until it ends. Once bytes came (a TLS close_notify just ahead of
    // the end, or a next request sent early) the socket stays readable, so
    // from then on it is looked at now and then instead.
    bool pollPeer = false;
    for (;;) {
        auto taken = ChunkStreamAccess::take(stream);
        for (const std::string& data : taken.chunks) {
            if (!co_await write(c, chunkFrame(data))) co_return false;
            ChunkStreamAccess::markWritten(stream, data.size());
        }
        if (taken.finished) co_return true;
        if (taken.cut || stopping) co_return false;
        // Wake-ups that came while the writes were in flight found no wait to
        // cancel: look again before waiting.
        if (!taken.chunks.empty()) continue;
        if (!pollPeer && !c.watchingPeer) {
            c.watchingPeer = true;
            c.socket().async_wait(tcp::socket::wait_read, [weak](const boost::system::error_code& error) {
                const auto target = weak.lock();
                if (!target || error) return; // cancelled when the stream ended
                target->watchingPeer = false;
                target->peerStirred = true;
                target->timer.cancel();
            });
        }
        // Nothing was pending at `take`, and the wait is armed before this
        // coroutine yields. Everything runs on the one server thread, so a
        // wake-up posted after `take` is handled only once the wait is armed.
        c.timer.expires_at(pollPeer ? Clock::now() + peerPollInterval : Clock::time_point::max());
        co_await c.timer.async_wait(noThrow); // cancelled by a wake-up, the client's stir or by stop
        if (stopping) co_return false;
        if (c.peerStirred || pollPeer) {
            c.peerStirred = false;
            if (peerHungUp(c.socket())) co_return false;
            pollPeer = true;
        }
    }
}

// Returns false when the server stopped during the wait.
asio::awaitable<bool> LoopbackHttpsServer::Impl::sleep(Connection& c, std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    // A stale wake-up from an earlier stream may cancel the timer: wait again.
    while (!stopping) {
        c.timer.expires_at(deadline);
        co_await c.timer.async_wait(noThrow);
        if (Clock::now() >= deadline) co_return !stopping;
    }
    co_return false;
}

// Returns false when the bytes did not all go out or the server is stopping.
// Takes the bytes by value: the coroutine frame owns them while they go out.
// A client that does not take what is written gets `writeTimeLimit` to,
// then loses the connection: one that never reads must not hold it.
asio::awaitable<bool> LoopbackHttpsServer::Impl::write(Connection& c, std::string bytes) {
    const WaitingOnClient waiting(c);
    beast::get_lowest_layer(c.stream).expires_after(options.writeTimeLimit);
    auto [error, written] = co_await asio::async_write(c.stream, asio::buffer(bytes), noThrow);
    if (!error) beast::get_lowest_layer(c.stream).expires_never();
    co_return !error && !stopping;
}

asio::awaitable<void> LoopbackHttpsServer::Impl::closeGracefully(Connection& c) {
    const WaitingOnClient waiting(c, waitingForRoom, acceptTimer);
    beast::get_lowest_layer(c.stream).expires_after(closeNotifyTimeLimit);
    co_await c.stream.async_shutdown(noThrow); // the client may just drop the connection instead
    beast::get_lowest_layer(c.stream).close();
}

// Reads and drops whatever the client sends until it closes or `stop` does.
asio::awaitable<void> LoopbackHttpsServer::Impl::stallUntilClosed(Connection& c) {
    std::array<char, 1024> sink;
    for (;;) {
        auto [error, read] = co_await c.stream.async_read_some(asio::buffer(sink), noThrow);
        if (error || stopping) co_return;
    }
}

void LoopbackHttpsServer::Impl::abort(Connection& c) {
    // A zero linger time makes close() send RST instead of FIN.
    boost::system::error_code ignored;
    c.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    beast::get_lowest_layer(c.stream).close();
}

void LoopbackHttpsServer::Impl::closeEverything() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    acceptTimer.cancel();
    for (const auto& [id, weak] : live) {
        if (const auto connection = weak.lock()) {
            connection->timer.cancel();
            beast::get_lowest_layer(connection->stream).close();
        }
    }
}

void LoopbackHttpsServer::Impl::connectionEnded(std::uint64_t id) {
    live.erase(id);
    // Room for the next client. Not while the server is torn down: the timer
    // may be gone before the frames of dropped coroutines.
    if (!stopping) acceptTimer.cancel();
    {
        std::lock_guard lock(mutex);
        ++activity.connectionsClosed;
    }
    changed.notify_all();
}

// MARK: - LoopbackHttpsServer

LoopbackHttpsServer::LoopbackHttpsServer(const CertificateAuthority& authority)
    : LoopbackHttpsServer(authority, 0) {}

LoopbackHttpsServer::LoopbackHttpsServer(const CertificateAuthority& authority, std::uint16_t port)
    : LoopbackHttpsServer(authority, port, LoopbackListenerOptions{}) {}

LoopbackHttpsServer::LoopbackHttpsServer(const CertificateAuthority& authority, std::uint16_t port,
                                         LoopbackListenerOptions options)
    : impl_(std::make_unique<Impl>(authority, port, options)) {
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] {
        try {
            impl->io.run();
        } catch (...) {
            // A handler escaped; the connections it served are gone, and the
            // test sees that as failed requests.
        }
        impl->ranOut.set_value();
    });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    stop();
}

void LoopbackHttpsServer::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopRequested) return;
        impl_->stopRequested = true;
    }
    asio::post(impl_->io, [impl = impl_.get()] { impl->closeEverything(); });
    // Closed sockets and cancelled timers let every coroutine finish, and then
    // run() returns. Should one hang anyway, drop it rather than the test.
    if (impl_->ranOut.get_future().wait_for(stopTimeLimit) == std::future_status::timeout) impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t LoopbackHttpsServer::port() const {
    return impl_->port;
}

std::string LoopbackHttpsServer::url(std::string_view path) const {
    std::string result = "https://localhost:" + std::to_string(impl_->port);
    if (path.empty() || path.front() != '/') result += '/';
    result += path;
    return result;
}

void LoopbackHttpsServer::keepRequests(bool keep) {
    std::lock_guard lock(impl_->mutex);
    impl_->keepsRequests = keep;
}

void LoopbackHttpsServer::setHandler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void LoopbackHttpsServer::setFailureLog(std::function<void(const std::string&)> log) {
    std::lock_guard lock(impl_->mutex);
    impl_->failureLog = std::move(log);
}

void LoopbackHttpsServer::queueReplies(std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mutex);
    for (Reply& reply : replies) impl_->queued.push_back(std::move(reply));
}

std::vector<RecordedRequest> LoopbackHttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->activity.requests;
}

std::uint64_t LoopbackHttpsServer::connectionsAccepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->activity.connectionsAccepted;
}

LoopbackHttpsServer::Activity LoopbackHttpsServer::activity() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->activity;
}

bool LoopbackHttpsServer::waitFor(const std::function<bool(const Activity&)>& condition,
                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return condition(impl_->activity); });
}

bool LoopbackHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([count](const Activity& a) { return a.requests.size() >= count; }, timeout);
}

} // namespace nimbra::services
