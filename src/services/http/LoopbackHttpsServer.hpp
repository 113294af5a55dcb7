#pragma once

#include "services/http/CertificateAuthority.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::services {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request exactly as the server read it.
struct RecordedRequest {
    std::uint64_t connectionId = 0;       // 1 for the first connection the server accepted
    std::size_t sequenceOnConnection = 0; // 1 for the first request on that connection
    std::string method;
    std::string target;                   // path and query, as sent
    HttpHeaders headers;                  // in arrival order, names as sent
    std::string body;
    // The user owning the client's socket, for a server that identifies its
    // peers (see LoopbackListenerOptions); none when it does not or could not tell.
    std::optional<std::uint32_t> peerUser;

    // The first value of a header; names compare case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// One piece of a chunked body, written `delayBefore` after the previous one.
struct Chunk {
    std::string data;
    std::chrono::milliseconds delayBefore{0};
};

// Chunks a test writes while the reply is already on the wire (SSE-like
// streams the test drives step by step). Each `write` becomes one chunk.
//
//     auto stream = std::make_shared<ChunkStream>();
//     server.setHandler([&](const RecordedRequest&) { return Reply::streamed(200, stream); });
//     ... stream->write("data: 1\n\n"); ... stream->finish();
//
// Thread-safety: every member may be called from any thread. One stream
// serves one reply.
class ChunkStream {
public:
    ChunkStream() = default;
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    // Queues one chunk; ignored after `finish` or `cut`. An empty string is
    // skipped: a zero-length chunk would end the body.
    void write(std::string data);
    // Ends the body with the final zero-length chunk.
    void finish();
    // Ends the body without the final chunk: the connection then closes as the
    // reply's ending says (`close` when it would have been kept alive).
    void cut();

    // How many chunks have been fully written to the connection so far.
    std::size_t chunksWritten() const;
    // The bytes written here that have not yet gone out to the connection: a
    // writer that must not outrun its reader waits while they are many.
    std::size_t bufferedBytes() const;
    // Whether the reply ended before its body did: the client went away (or
    // took nothing for too long) or the server stopped. Nothing written from
    // then on goes anywhere, and nothing is kept.
    bool abandoned() const;
    // Called, from the server's thread and without the stream's lock, each
    // time buffered bytes go out and when the stream is abandoned. Set it
    // before the first `write`; it must not block.
    void setReaderListener(std::function<void()> listener);

private:
    friend struct ChunkStreamAccess; // the server's side, in the .cpp

    enum class End { none, finish, cut };
    mutable std::mutex mutex_;
    std::deque<std::string> pending_;  // guarded by mutex_
    End end_ = End::none;              // guarded by mutex_
    std::size_t written_ = 0;          // guarded by mutex_
    std::size_t buffered_ = 0;         // guarded by mutex_; bytes written and not yet out
    bool abandoned_ = false;           // guarded by mutex_
    bool attached_ = false;            // guarded by mutex_; a stream serves one reply only
    std::function<void()> wake_;       // guarded by mutex_; set while a reply is attached
    std::function<void()> listener_;   // guarded by mutex_
};

// What the server does with one request. Build it with a factory, adjust it
// with the `&&` modifiers or the public fields:
//
//     Reply::json(201, R"({"id":1})")
//     Reply::chunked(200, {{"data: a\n\n"}, {"data: b\n\n", 20ms}}).withHeader("Content-Type", "text/event-stream")
//     Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort")   // lying Content-Length, then close
//     Reply::cutMidBody(200, body, 10)   // honest header, 10 body bytes, close
//     Reply::closeWithoutReply()  /  Reply::stallUntilStop()  /  Reply::text(200, "late").after(50ms)
struct Reply {
    enum class Payload {
        response, // status line, headers, a Content-Length body (maybe cut short)
        chunks,   // status line, headers, chunked body from `chunks` then `stream`
        raw,      // `body` written byte for byte, nothing added
        nothing,  // nothing written
    };
    // What happens to the connection once the payload is written.
    enum class Ending {
        keepAliveIfAsked, // read the next request if the client asked to keep alive and the body is complete
        close,            // TLS close_notify, then TCP close
        abort,            // TCP reset: no close_notify, no FIN
        stall,            // write nothing more until the client closes or the server stops
    };

    std::chrono::milliseconds delay{0}; // before anything is written
    Payload payload = Payload::response;
    int status = 200;
    HttpHeaders headers;                 // Content-Length / Transfer-Encoding are added by the server
    std::string body;                    // response: the body; raw: the bytes
    std::optional<std::size_t> cutAfter; // response: send only this many body bytes
    std::vector<Chunk> chunks;           // chunks: written in order
    std::shared_ptr<ChunkStream> stream; // chunks: then these, as the test writes them
    bool finalChunk = true;              // chunks: end with the zero-length chunk
    Ending ending = Ending::keepAliveIfAsked;

    static Reply empty(int status);
    static Reply text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
    static Reply json(int status, std::string body);
    static Reply chunked(int status, std::vector<Chunk> chunks);
    static Reply streamed(int status, std::shared_ptr<ChunkStream> stream);
    // `bytes` are the whole reply: status line, headers and body, as sent.
    static Reply raw(std::string bytes);
    // The header promises all of `body`; only `bytesBeforeCut` of it are sent
    // before the connection closes.
    static Reply cutMidBody(int status, std::string body, std::size_t bytesBeforeCut);
    static Reply closeWithoutReply();
    static Reply stallUntilStop();

    Reply withHeader(std::string name, std::string value) &&;
    Reply after(std::chrono::milliseconds delayBeforeReply) &&;
    Reply then(Ending connectionEnding) &&;
    // Chunked replies only: leave out the final zero-length chunk.
    Reply withoutFinalChunk() &&;
};

// How one listener guards itself against clients that hold on to it.
struct LoopbackListenerOptions {
    // Connections served at once. At the cap, a new connection takes the
    // place of the one that has waited longest on its client (for its
    // handshake, its request, or to take its reply); when every one is busy
    // on the server's side (a reply held back or streaming), new ones wait
    // in the kernel's queue until one ends.
    std::size_t maximumConnections = 256;
    // A client must finish its TLS handshake within this, and send each whole
    // request (the first, or the next on a kept-alive connection) within
    // `idleTimeLimit`, and take each write of its reply (a whole response,
    // or one chunk of a streamed one) within `writeTimeLimit`; otherwise the
    // connection is closed.
    std::chrono::milliseconds handshakeTimeLimit{std::chrono::seconds(10)};
    std::chrono::milliseconds idleTimeLimit{std::chrono::seconds(60)};
    std::chrono::milliseconds writeTimeLimit{std::chrono::seconds(15)};
    // Each request carries the user owning the client's socket (`peerUser`).
    bool identifiesPeers = false;
    // Set: the server acts for this user only. Every connection is looked up
    // as it is accepted, and one whose client socket another user owns (or
    // whose owner cannot be told) is closed at once, unanswered, before it
    // counts against `maximumConnections`. The log says so, counted per uid,
    // under `serviceName` (RefusedPeersLog).
    std::optional<std::uint32_t> onlyUser{};
    std::string serviceName = "loopback";
    // A connection whose request was answered 401 or 403 is closed after the
    // answer instead of being kept alive for the next request.
    bool closesAfterRefusal = false;
};

// An HTTPS/1.1 server on 127.0.0.1 with an ephemeral port, presenting the
// test CA's "localhost" certificate. Every request is recorded, then answered
// with the next queued reply or, when none is queued, the handler's reply
// (404 when there is no handler).
//
//     LoopbackHttpsServer server;
//     server.setHandler([](const RecordedRequest& r) { return Reply::json(200, "{}"); });
//     curl_easy_setopt(h, CURLOPT_URL, server.url("/v1/items").c_str());
//     ... server.requests()[0].body ...
//
// A handler that throws is answered 500 with the exception's text (a test's
// own mistake, shown to it); once `setFailureLog` names a log, as a service's
// server does, the text goes there and the client gets "internal error".
//
// The server runs on its own thread from construction until `stop()` or
// destruction. Errors while accepting (out of descriptors, say) pause the
// listener briefly; it serves again once they pass. Stopping closes every connection (also stalled ones) and
// joins the thread.
//
// Thread-safety: every member may be called from any thread. The handler runs
// on the server's thread, one request at a time; it must not block (use
// `Reply::after`, chunk delays or a ChunkStream to hold a reply back) and must
// not call `stop`.
class LoopbackHttpsServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    // Counters and requests at one moment, taken together.
    struct Activity {
        std::vector<RecordedRequest> requests;
        std::uint64_t connectionsAccepted = 0;
        std::uint64_t connectionsClosed = 0;
        // Another user's, closed as they were accepted (`onlyUser`); not
        // counted as accepted or closed.
        std::uint64_t connectionsRefused = 0;
    };

    explicit LoopbackHttpsServer(const CertificateAuthority& authority = CertificateAuthority::shared());
    // Listens on `port` of 127.0.0.1 instead of a free port (0 still picks
    // one), for a standalone server that a client is pointed at by hand.
    // Throws boost::system::system_error when the port cannot be bound.
    LoopbackHttpsServer(const CertificateAuthority& authority, std::uint16_t port);
    LoopbackHttpsServer(const CertificateAuthority& authority, std::uint16_t port, LoopbackListenerOptions options);
    ~LoopbackHttpsServer();

    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    std::uint16_t port() const;
    // "https://localhost:<port>" + path. The certificate also names 127.0.0.1.
    std::string url(std::string_view path = "/") const;

    void setHandler(Handler handler);
    // Where a handler's failure is reported, one line each (see above).
    void setFailureLog(std::function<void(const std::string&)> log);
    // Off: requests are answered but not kept (counters still count), for a
    // server that runs for long. On by default.
    void keepRequests(bool keep);
    // Replies used, in order, by the next requests before the handler is asked.
    void queueReplies(std::vector<Reply> replies);

    std::vector<RecordedRequest> requests() const;
    std::uint64_t connectionsAccepted() const;
    Activity activity() const;

    // Blocks until `condition` holds for the activity (checked after every
    // change) or `timeout` passes; returns whether it held.
    bool waitFor(const std::function<bool(const Activity&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Closes the listener and every connection, then joins the thread.
    // Idempotent; the recorded activity stays readable.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace nimbra::services
