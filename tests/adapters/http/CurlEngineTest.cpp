// The curl engine against the loopback HTTPS server: many transfers on one
// strand, redirects reported and never followed, limits, streamed chunks
// handed over as they arrive, writes that are never sent twice, cancellation
// from another thread at every stage, and curl's own time limits.

#include "adapters/http/CurlEngine.hpp"
#include "adapters/http/CurlExchange.hpp"
#include "adapters/http/CurlGlobal.hpp"
#include "support/DeadProxyEnvironment.hpp"
#include "support/LoopbackHttpsServer.hpp"
#include "support/TestCertificateAuthority.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::curlenginetest {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using http::CurlEngine;
using http::CurlOutcome;
using http::CurlOutcomeKind;
using http::CurlRequest;
using http::CurlStreamConsumer;
using testing::ChunkStream;
using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestCertificateAuthority;

// An executor with two threads, so that the engine's strand, not a single
// thread, is what keeps its callbacks apart.
class Executor {
public:
    Executor() {
        for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
    }
    ~Executor() {
        work_.reset();
        for (auto& thread : threads_) thread.join();
    }

    asio::any_io_executor get() { return io_.get_executor(); }

    template <class T>
    std::future<T> start(asio::awaitable<T> operation) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(io_, std::move(operation), [promise](std::exception_ptr failure, T value) {
            if (failure) {
                promise->set_exception(failure);
            } else {
                promise->set_value(std::move(value));
            }
        });
        return future;
    }

    template <class T>
    T run(asio::awaitable<T> operation) {
        auto future = start(std::move(operation));
        if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the exchange never ended");
        return future.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread threads_[2];
};

// Chunks a consumer received, with a way to wait for the next.
class Received {
public:
    bool add(std::string_view chunk) {
        {
            std::lock_guard lock(mutex_);
            chunks_.emplace_back(chunk);
        }
        changed_.notify_all();
        return true;
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return chunks_.size() >= count; });
    }
    std::vector<std::string> chunks() const {
        std::lock_guard lock(mutex_);
        return chunks_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> chunks_; // guarded by mutex_
};

class CurlEngineTest : public ::testing::Test {
protected:
    // A streamed reply notices a closed connection only when it writes: keep
    // writing until the server counts it closed. A connection still open
    // would take every one of these small writes.
    bool streamSeesConnectionClosed(ChunkStream& stream, std::uint64_t closedBefore) {
        for (int i = 0; i < 200; ++i) {
            stream.write("data: still here\n\n");
            if (server_.waitFor([&](const auto& a) { return a.connectionsClosed > closedBefore; }, 20ms)) return true;
        }
        return false;
    }

    CurlRequest request(const std::string& path, std::optional<std::chrono::milliseconds> timeLimit = 10s) {
        CurlRequest request;
        request.url = server_.url(path);
        request.testingSeam =
            http::CurlTestingSeam{TestCertificateAuthority::shared().certificateFile().string(), timeLimit, std::nullopt};
        return request;
    }

    std::shared_ptr<CurlEngine> engine(http::CurlEngineOptions options = {}) {
        return CurlEngine::make(executor_.get(), options);
    }

    http::CurlGlobal curl_;
    LoopbackHttpsServer server_;
    Executor executor_;
};

// MARK: - Plain exchanges

TEST_F(CurlEngineTest, ManyConcurrentExchangesOnOneStrandEachGetTheirOwnReply) {
    server_.setHandler([](const RecordedRequest& r) { return Reply::text(200, "reply to " + r.target).after(5ms); });
    auto shared = engine({.connectionsKept = 4});
    constexpr int count = 24;
    std::vector<std::future<CurlOutcome>> outcomes;
    for (int i = 0; i < count; ++i) {
        outcomes.push_back(executor_.start(http::performExchange(shared, request("/item/" + std::to_string(i)), {})));
    }
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(outcomes[i].wait_for(20s), std::future_status::ready);
        const CurlOutcome outcome = outcomes[i].get();
        EXPECT_EQ(outcome.kind, CurlOutcomeKind::reply) << outcome.errorText;
        EXPECT_EQ(outcome.head.status, 200);
        EXPECT_EQ(outcome.body, "reply to /item/" + std::to_string(i));
    }
    EXPECT_EQ(server_.requests().size(), static_cast<std::size_t>(count));
}

// A proposed redirect is an outcome of its own and is never followed; any
// other status, a 3xx that proposes nothing included, is a reply.
TEST_F(CurlEngineTest, OnlyAProposedRedirectIsReportedAsRedirect) {
    struct Case {
        const char* name;
        Reply reply;
        CurlOutcomeKind kind;
        long status;
        std::string body;
        std::string location;
    };
    std::vector<Case> cases;
    cases.push_back({"302 with Location", Reply::text(302, "moved").withHeader("Location", "/elsewhere"),
                     CurlOutcomeKind::redirect, 302, "", "/elsewhere"});
    cases.push_back({"307 with Location", Reply::empty(307).withHeader("location", "https://other.test/x"),
                     CurlOutcomeKind::redirect, 307, "", "https://other.test/x"});
    cases.push_back({"304 without Location", Reply::empty(304), CurlOutcomeKind::reply, 304, "", ""});
    cases.push_back({"300 without Location", Reply::text(300, "choices"), CurlOutcomeKind::reply, 300, "choices", ""});
    cases.push_back({"500 with a body", Reply::text(500, "broken"), CurlOutcomeKind::reply, 500, "broken", ""});
    auto shared = engine();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_.requests().size();
        server_.queueReplies({c.reply});
        const CurlOutcome outcome = executor_.run(http::performExchange(shared, request("/start"), {}));
        EXPECT_EQ(outcome.kind, c.kind) << outcome.errorText;
        EXPECT_EQ(outcome.head.status, c.status);
        EXPECT_EQ(outcome.body, c.body);
        EXPECT_EQ(outcome.location, c.location);
        EXPECT_EQ(server_.requests().size(), before + 1); // nothing followed
    }
}

TEST_F(CurlEngineTest, RepliesBeyondTheBodyLimitAreRefused) {
    struct Case {
        const char* name;
        Reply reply;
        CurlOutcomeKind kind;
    };
    const std::string exact(64, 'x');
    std::vector<Case> cases{
        {"declared at the limit", Reply::text(200, exact), CurlOutcomeKind::reply},
        {"declared one over", Reply::text(200, exact + "y"), CurlOutcomeKind::tooLarge},
        {"chunked at the limit", Reply::chunked(200, {{exact.substr(0, 32)}, {exact.substr(32)}}), CurlOutcomeKind::reply},
        {"chunked one over", Reply::chunked(200, {{exact}, {"y"}}), CurlOutcomeKind::tooLarge},
    };
    auto shared = engine();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.queueReplies({c.reply});
        CurlRequest limited = request("/big");
        limited.maximumBodyBytes = 64;
        const CurlOutcome outcome = executor_.run(http::performExchange(shared, limited, {}));
        EXPECT_EQ(outcome.kind, c.kind) << outcome.errorText;
        if (c.kind == CurlOutcomeKind::reply) {
            EXPECT_EQ(outcome.body, exact);
        }
    }
}

TEST_F(CurlEngineTest, RequestHeadersAndBodyAreSentAsGiven) {
    server_.setHandler([](const RecordedRequest&) { return Reply::json(201, "{}"); });
    CurlRequest post = request("/items");
    post.method = "POST";
    post.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
    post.body = R"({"a":1})";
    const CurlOutcome outcome = executor_.run(http::performExchange(engine(), post, {}));
    ASSERT_EQ(outcome.kind, CurlOutcomeKind::reply) << outcome.errorText;
    EXPECT_EQ(outcome.head.status, 201);
    EXPECT_EQ(outcome.head.header("content-type"), "application/json");
    const auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].body, R"({"a":1})");
    EXPECT_EQ(recorded[0].header("X-Empty"), "");
    EXPECT_EQ(recorded[0].header("Expect"), std::nullopt);
    EXPECT_EQ(recorded[0].header("Accept"), std::nullopt);

    // A POST that declares no type goes without one: no form type of
    // curl's own, with a body or without.
    for (const std::optional<std::string>& body : {std::optional<std::string>{}, std::optional<std::string>{"x"}}) {
        CurlRequest untyped = request("/items/cancel");
        untyped.method = "POST";
        untyped.headers = {{"Accept", "application/json"}};
        untyped.body = body;
        ASSERT_EQ(executor_.run(http::performExchange(engine(), untyped, {})).kind, CurlOutcomeKind::reply);
        const auto sent = server_.requests().back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
        EXPECT_EQ(sent.body, body.value_or(""));
    }
}

// The engine keeps a kept connection's socket registered between
// transfers and lets go of it only when curl closes it. Connections the
// server closes while idle (their sockets turn readable with nobody
// waiting), numbers reused by the next socket at once, and large bodies that
// make curl wait for writing must all leave the next exchange unharmed.
TEST_F(CurlEngineTest, KeptSocketsSurviveIdleClosesReusedNumbersAndLargeBodies) {
    server_.setHandler([](const RecordedRequest& r) {
        Reply reply = Reply::text(200, r.method + " " + std::to_string(r.body.size()));
        // Every third reply closes its connection once written.
        if (r.target == "/close") return std::move(reply).then(Reply::Ending::close);
        return reply;
    });
    auto shared = engine({.connectionsKept = 1});
    const std::string large(1 << 20, 'x');
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        CurlRequest next = request(round % 3 == 2 ? "/close" : "/keep");
        if (round % 4 == 1) {
            next.method = "PUT";
            next.body = large;
        }
        const CurlOutcome outcome = executor_.run(http::performExchange(shared, next, {}));
        ASSERT_EQ(outcome.kind, CurlOutcomeKind::reply) << outcome.errorText;
        EXPECT_EQ(outcome.body, (next.body ? "PUT " : "GET ") + std::to_string(next.body ? large.size() : 0));
        if (round % 3 == 2) {
            // Closed while idle: the next round must notice, not hang.
            ASSERT_TRUE(server_.waitFor([&](const auto& a) { return a.connectionsClosed >= a.connectionsAccepted; }, 5s));
        }
    }
    EXPECT_EQ(server_.connectionsAccepted(), 4u); // rounds 0, 3, 6 and 9 open one
}

// A header that would forge further lines is refused before anything is
// sent, and the refused request leaves no handle behind (LeakSanitizer).
TEST_F(CurlEngineTest, AHeaderThatWouldForgeLinesIsRefusedBeforeSending) {
    server_.setHandler([](const RecordedRequest&) { return Reply::text(200, "ok"); });
    auto shared = engine();
    CurlRequest forged = request("/");
    forged.headers = {{"X-Note", "a\r\nX-Injected: 1"}};
    EXPECT_THROW(executor_.run(http::performExchange(shared, forged, {})), std::invalid_argument);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(executor_.run(http::performExchange(shared, request("/"), {})).kind, CurlOutcomeKind::reply);
}

// CURLOPT_CONNECT_TO lets a test send a request for one host and port to the
// loopback server, while the URL and its Host header stay as written.
TEST_F(CurlEngineTest, ConnectToMapsARequestedAddressToTheLoopbackServer) {
    server_.setHandler([](const RecordedRequest&) { return Reply::text(200, "mapped"); });
    CurlRequest mapped = request("/");
    mapped.url = "https://localhost:9/mapped";
    mapped.connectTo = {"localhost:9:127.0.0.1:" + std::to_string(server_.port())};
    const CurlOutcome outcome = executor_.run(http::performExchange(engine(), mapped, {}));
    ASSERT_EQ(outcome.kind, CurlOutcomeKind::reply) << outcome.errorText;
    EXPECT_EQ(outcome.body, "mapped");
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].header("Host"), "localhost:9");
}

// The session's proxy is never asked for a loopback server: one nobody
// answers at (or another user's, which the local stack closes at accept)
// would cut the app off from its own local services. Every client of the app
// builds on these exchanges or sets the same option. A hosted name still
// goes through the proxy.
TEST_F(CurlEngineTest, ALoopbackServerIsReachedWithoutTheSessionsProxy) {
    const testing::DeadProxyEnvironment proxy;
    server_.setHandler([](const RecordedRequest&) { return Reply::text(200, "direct"); });
    const std::string port = std::to_string(server_.port());
    for (const std::string& url : {server_.url("/direct"), "https://127.0.0.1:" + port + "/direct"}) {
        CurlRequest direct = request("/");
        direct.url = url;
        const CurlOutcome outcome = executor_.run(http::performExchange(engine(), direct, {}));
        ASSERT_EQ(outcome.kind, CurlOutcomeKind::reply) << url << ": " << outcome.errorText;
        EXPECT_EQ(outcome.body, "direct");
    }
    CurlRequest hosted = request("/");
    hosted.url = "https://idp.nimbra.test:" + port + "/hosted";
    hosted.connectTo = {"idp.nimbra.test:" + port + ":127.0.0.1:" + port};
    const CurlOutcome outcome = executor_.run(http::performExchange(engine(), hosted, {}));
    EXPECT_EQ(outcome.kind, CurlOutcomeKind::failed);
    EXPECT_EQ(outcome.error, CURLE_COULDNT_CONNECT) << outcome.errorText;
    EXPECT_EQ(server_.requests().size(), 2u);
}

// A write whose reply is lost on a reused connection is not sent again by
// curl on a new connection: it fails, and the server saw it exactly once.
TEST_F(CurlEngineTest, AWriteIsNeverResentWhenAReusedConnectionLosesTheReply) {
    auto shared = engine({.connectionsKept = 1, .connectionsPerHost = 1});
    server_.queueReplies({Reply::text(200, "first"), Reply::closeWithoutReply(), Reply::text(200, "resent")});
    const CurlOutcome first = executor_.run(http::performExchange(shared, request("/read"), {}));
    ASSERT_EQ(first.kind, CurlOutcomeKind::reply) << first.errorText;

    CurlRequest write = request("/write");
    write.method = "POST";
    write.body = "apply once";
    const CurlOutcome second = executor_.run(http::performExchange(shared, write, {}));
    EXPECT_EQ(second.kind, CurlOutcomeKind::failed);
    EXPECT_EQ(second.error, CURLE_SEND_FAIL_REWIND) << second.errorText;
    const auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].body, "apply once");
    EXPECT_EQ(recorded[1].connectionId, recorded[0].connectionId); // it did ride the reused connection
}

// MARK: - Streaming

// Each chunk reaches the consumer while the server holds the next one back,
// so none waits for the body to end; the head comes first.
TEST_F(CurlEngineTest, AStreamedReplyReachesTheConsumerChunkByChunkInOrder) {
    auto stream = std::make_shared<ChunkStream>();
    server_.setHandler([stream](const RecordedRequest&) {
        return Reply::streamed(200, stream).withHeader("Content-Type", "text/event-stream");
    });
    Received received;
    std::atomic<long> headStatus{0};
    CurlStreamConsumer consumer{
        .onHead = [&](const http::CurlHead& head) {
            headStatus = head.status;
            return received.chunks().empty();
        },
        .onChunk = [&](std::string_view chunk) { return received.add(chunk); },
    };
    auto done = executor_.start(http::performStreamingExchange(engine(), request("/events"), consumer, {}));
    const std::vector<std::string> events{"data: one\n\n", "data: two\n\n", "data: three\n\n"};
    for (std::size_t i = 0; i < events.size(); ++i) {
        stream->write(events[i]);
        ASSERT_TRUE(received.waitForCount(i + 1)) << "chunk " << i << " was held back";
    }
    stream->finish();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const CurlOutcome outcome = done.get();
    EXPECT_EQ(outcome.kind, CurlOutcomeKind::reply) << outcome.errorText;
    EXPECT_EQ(headStatus.load(), 200);
    EXPECT_EQ(received.chunks(), events);
    EXPECT_TRUE(outcome.body.empty());
}

TEST_F(CurlEngineTest, AConsumerThatStopsEndsTheStream) {
    auto stream = std::make_shared<ChunkStream>();
    server_.setHandler([stream](const RecordedRequest&) { return Reply::streamed(200, stream); });
    CurlStreamConsumer consumer{.onChunk = [](std::string_view) { return false; }};
    auto done = executor_.start(http::performStreamingExchange(engine(), request("/events"), consumer, {}));
    stream->write("data: enough\n\n");
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get().kind, CurlOutcomeKind::stopped);
    EXPECT_TRUE(streamSeesConnectionClosed(*stream, 0));
}

// MARK: - Cancellation and limits

// A server that accepts TCP connections and never answers, not even the TLS
// handshake; it notices when the client closes.
class SilentListener {
public:
    SilentListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), socket_(io_) {
        thread_ = std::thread([this] {
            boost::system::error_code error;
            acceptor_.accept(socket_, error);
            if (error) return;
            accepted_ = true;
            char byte = 0;
            // The client's hello arrives, then nothing until it closes.
            while (!error) socket_.read_some(asio::buffer(&byte, 1), error);
            closed_ = true;
        });
    }
    ~SilentListener() {
        // Wakes a blocked accept or read, whichever the thread is in.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (accepted_) ::shutdown(socket_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    bool accepted() const { return accepted_; }
    bool waitUntilClosed() const {
        for (int i = 0; i < 1000 && !closed_; ++i) std::this_thread::sleep_for(10ms);
        return closed_;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::socket socket_;
    std::thread thread_;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> closed_{false};
};

// Cancelling from a thread of its own at each stage: the outcome is
// `cancelled` until the reply is complete, and a connection in use is closed
// by the time the call returns. The sanitizers catch any callback left behind.
TEST_F(CurlEngineTest, CancellationFromAnotherThreadAtEachStageLeavesNothingBehind) {
    auto shared = engine({.connectionsKept = 1});
    {
        SCOPED_TRACE("before the transfer starts");
        CancellationToken token;
        token.cancel();
        EXPECT_EQ(executor_.run(http::performExchange(shared, request("/"), token)).kind, CurlOutcomeKind::cancelled);
        EXPECT_EQ(server_.connectionsAccepted(), 0u);
    }
    {
        SCOPED_TRACE("during the TLS handshake");
        SilentListener listener;
        CurlRequest silent = request("/");
        silent.url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/";
        CancellationToken token;
        auto done = executor_.start(http::performExchange(shared, silent, token));
        for (int i = 0; i < 500 && !listener.accepted(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(listener.accepted());
        std::thread([token] { token.cancel(); }).join();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(done.get().kind, CurlOutcomeKind::cancelled);
        EXPECT_TRUE(listener.waitUntilClosed());
    }
    {
        SCOPED_TRACE("mid-body");
        auto stream = std::make_shared<ChunkStream>();
        server_.queueReplies({Reply::streamed(200, stream)});
        Received received;
        CurlStreamConsumer consumer{.onChunk = [&](std::string_view chunk) { return received.add(chunk); }};
        CancellationToken token;
        auto done = executor_.start(http::performStreamingExchange(shared, request("/events"), consumer, token));
        stream->write("data: first\n\n");
        ASSERT_TRUE(received.waitForCount(1));
        std::thread([token] { token.cancel(); }).join();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(done.get().kind, CurlOutcomeKind::cancelled);
        EXPECT_TRUE(streamSeesConnectionClosed(*stream, 0));
        EXPECT_EQ(received.chunks().size(), 1u);
    }
    {
        SCOPED_TRACE("after completion");
        server_.queueReplies({Reply::text(200, "done")});
        CancellationToken token;
        const CurlOutcome outcome = executor_.run(http::performExchange(shared, request("/"), token));
        std::thread([token] { token.cancel(); }).join();
        EXPECT_EQ(outcome.kind, CurlOutcomeKind::reply);
        EXPECT_EQ(outcome.body, "done");
    }
}

// An await cancelled the Asio way (here the loser of `a || b`) takes the
// transfer out too, and returns only once it is out: the server sees the
// connection closed.
TEST_F(CurlEngineTest, AsioCancellationOfTheAwaitTakesTheTransferOut) {
    server_.setHandler([](const RecordedRequest&) { return Reply::stallUntilStop(); });
    auto shared = engine();
    auto race = [](std::shared_ptr<CurlEngine> engine, CurlRequest stalled) -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        auto exchange = http::performExchange(std::move(engine), std::move(stalled), CancellationToken());
        auto ring = timer.async_wait(asio::use_awaitable);
        auto winner = co_await (std::move(exchange) || std::move(ring));
        co_return winner.index();
    };
    EXPECT_EQ(executor_.run(race(shared, request("/"))), 1u);
    EXPECT_TRUE(server_.waitFor([](const auto& activity) { return activity.connectionsClosed == 1; }));
}

TEST_F(CurlEngineTest, AStalledServerHitsCurlsOwnLimits) {
    server_.setHandler([](const RecordedRequest&) { return Reply::stallUntilStop(); });
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> timeLimit;
        std::optional<std::chrono::seconds> stallLimit;
    };
    const std::vector<Case> cases{{"whole-exchange limit", 300ms, std::nullopt}, {"stall limit", 20s, 1s}};
    auto shared = engine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CurlRequest stalled = request("/", c.timeLimit);
        stalled.stallLimit = c.stallLimit;
        const auto started = std::chrono::steady_clock::now();
        const CurlOutcome outcome = executor_.run(http::performExchange(shared, stalled, {}));
        EXPECT_EQ(outcome.kind, CurlOutcomeKind::failed);
        EXPECT_EQ(outcome.error, CURLE_OPERATION_TIMEDOUT) << outcome.errorText;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

// Stopping the engine ends what runs on it; later exchanges fail at once.
TEST_F(CurlEngineTest, AStoppedEngineEndsItsTransfersAndRefusesNewOnes) {
    server_.setHandler([](const RecordedRequest&) { return Reply::stallUntilStop(); });
    auto shared = engine();
    auto running = executor_.start(http::performExchange(shared, request("/"), {}));
    ASSERT_TRUE(server_.waitForRequests(1));
    shared->stop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.get().kind, CurlOutcomeKind::failed);
    EXPECT_TRUE(server_.waitFor([](const auto& activity) { return activity.connectionsClosed == 1; }));
    const CurlOutcome later = executor_.run(http::performExchange(shared, request("/"), {}));
    EXPECT_EQ(later.kind, CurlOutcomeKind::failed);
}

} // namespace
} // namespace nimbra::curlenginetest
