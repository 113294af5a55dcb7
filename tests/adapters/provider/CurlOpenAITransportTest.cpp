// The streaming transport on libcurl against the loopback HTTPS server: what
// goes on the wire, every head passed on as it came, redirects refused,
// limits and stalls, the reader's and the caller's cancellations (leaving no
// callback behind), the two-request limit, the remote cancel after
// retirement, and the keep-warm connection as the server sees it.

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/provider/OpenAIHTTPTransport.hpp"
#include "adapters/provider/OpenAITestingHTTPConnection.hpp"
#include "support/DeadProxyEnvironment.hpp"
#include "support/LoopbackHttpsServer.hpp"
#include "support/TestCertificateAuthority.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ProviderTransportTestSupport.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/Locked.hpp"

namespace nimbra::curlopenaitransporttest {
namespace {

using namespace std::chrono_literals;
using providertest::Attempt;
using providertest::IoThread;
using providertest::spawn;
using testing::ChunkStream;
using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestCertificateAuthority;
using Role = AssistantProviderWorkRole;
using Code = AssistantFailureCode;

// A stream read to its end.
struct Received {
    // Events stay in arrival order, and those that came before a failure are kept, because `read`
    // stores each one before it asks for the next.
    std::vector<OpenAIHTTPEvent> events;
    // Empty means the stream ended normally; otherwise it holds the code of the failure that ended
    // it.
    std::optional<Code> end;

    // Joins the data of the events that carry bytes and skips the rest, such as the head. Tests
    // can then compare whole bodies without depending on how the transport split them into chunks.
    std::string body() const {
        std::string joined;
        for (const auto& event : events) {
            if (auto bytes = event.asBytes()) joined += bytes->data;
        }
        return joined;
    }
};

// Shared ground for the tests: one loopback server, one io thread, one work gate, and helpers that
// drive the transport's coroutines from the blocking test thread. `open` starts a request, `read`
// drains it, `cancel` and `completed` end it, and `release` hands its place back to the gate.
// Failures come back as codes, so a test can compare them directly.
class CurlOpenAITransportTest : public ::testing::Test {
protected:
    // Runs once for each test suite, not for each test. The parameterised suite further down
    // inherits it and so gets a `CurlGlobal` of its own after the previous suite has deleted its
    // one.
    static void SetUpTestSuite() { curl_ = new http::CurlGlobal; }
    static void TearDownTestSuite() {
        delete curl_;
        curl_ = nullptr;
    }

    ~CurlOpenAITransportTest() override {
        // The transports end their work on the io thread before it stops.
        transports_.clear();
        // Dropping the transports may leave work queued on the io thread. The pause lets it run
        // while `metrics_` and `barriers_`, which the transports' callbacks reach through `this`,
        // still exist.
        std::this_thread::sleep_for(20ms);
    }

    URL providerURL() const { return *URL::parse(server_.url("/v1/responses")); }
    URL managedURL() const { return *URL::parse(server_.url("/v1/assistant/requests")); }

    // Builds a transport on the shared gate and io executor. Without a destination it accepts the
    // provider URL; `reuse` turns on the keep-warm connection. The fixture keeps a reference to
    // each one, so a test's local pointer going out of scope does not end the transport; the
    // destructor does.
    std::shared_ptr<CurlOpenAITransport> makeTransport(std::optional<AssistantHTTPDestination> destination = {},
                                                       bool reuse = false) {
        CurlOpenAITransportConfiguration configuration;
        // The loopback server speaks HTTPS under the test authority, which a system certificate
        // store would not know, so the transport is given that authority's certificate file.
        configuration.testingSeam = http::CurlTestingSeam{TestCertificateAuthority::shared().certificateFile().string(), {}, {}};
        OpenAIHTTPRetirementHooks hooks;
        // Counts the runs of the retirement barrier. The cancellation test compares the count
        // before and after a pause to catch late callbacks.
        hooks.barrierBody = [this] { ++barriers_; };
        auto transport = CurlOpenAITransport::make(
            io_.executor(), gate_, destination.value_or(AssistantHTTPDestination::openAIForTesting(providerURL())),
            configuration, hooks, reuse, [this](const OpenAIHTTPMetrics& metrics) {
                metrics_.withLock([&](auto& all) { all.push_back(metrics); });
            });
        transports_.push_back(transport);
        return transport;
    }

    // A small valid request. Ten seconds is far longer than a loopback exchange needs, so tests
    // that expect a timeout pass a shorter value. Managed tests add their request id header to the
    // result themselves.
    AssistantHTTPRequest request(const URL& url, std::string token = "sk-one", double timeout = 10) const {
        AssistantHTTPRequest made;
        made.url = url;
        made.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
        made.body = R"({"model":"m","stream":true})";
        made.timeoutInterval = timeout;
        return made;
    }

    // Borrows the attempt's producer scope and leaves it unfinished, as a live caller would. The
    // scope goes into `producers_` so that `release` can find and finish it later.
    OpenAIHTTPEventStream open(const std::shared_ptr<CurlOpenAITransport>& transport, const Attempt& attempt,
                               AssistantHTTPRequest made) {
        auto producer = attempt.borrow(Role::producer);
        producers_.push_back(producer);
        return openWith(transport, std::move(made), attempt.identity, producer);
    }

    // AsyncStream has no empty state: the coroutine hands it over in an optional.
    OpenAIHTTPEventStream openWith(const std::shared_ptr<CurlOpenAITransport>& transport, AssistantHTTPRequest made,
                                   AssistantRequestIdentity identity,
                                   std::shared_ptr<AssistantProviderWorkScope> scope) {
        // The lambda has a name because a coroutine lambda reads its captures from the closure
        // object, which must outlive the coroutine. `run` blocks until the coroutine is done, so a
        // local variable lives long enough.
        auto opening = [transport, made = std::move(made), identity,
                        scope]() -> boost::asio::awaitable<std::optional<OpenAIHTTPEventStream>> {
            co_return co_await transport->stream(made, identity, scope);
        };
        // A refusal to open leaves `run` as an exception, so the optional is only unwrapped when
        // there is a stream in it. `openFailure` depends on this.
        return std::move(*providertest::run(io_.io(), opening()));
    }

    // For requests expected to be refused on opening: returns the failure's code, or nothing if
    // the stream opened after all. The producer scope is not recorded in `producers_`, so it has
    // to be finished here.
    std::optional<Code> openFailure(const std::shared_ptr<CurlOpenAITransport>& transport, const Attempt& attempt,
                                    AssistantHTTPRequest made) {
        auto producer = attempt.borrow(Role::producer);
        const auto failure = providertest::failureOf(
            [&] { (void)openWith(transport, std::move(made), attempt.identity, producer); });
        // Gives the producer role back, so the same attempt can borrow it for another try, as the
        // tests that reuse an attempt after a refusal do.
        producer->finish();
        return failure;
    }

    // Drains the stream on the io thread while the test thread waits. A failure raised by `next`
    // becomes `end` rather than an exception, and the events read before it remain in the result.
    Received read(OpenAIHTTPEventStream& stream) {
        Received received;
        received.end = providertest::failureOf([&] {
            auto reading = [&]() -> boost::asio::awaitable<void> {
                while (auto event = co_await stream.next()) received.events.push_back(std::move(*event));
            };
            // Waiting here is what makes the captures by reference valid: the coroutine, the
            // stream and `received` are all in use until `get` returns. It also rethrows a failure
            // of the coroutine for `failureOf` to turn into a code.
            spawn(io_.io(), reading()).get();
        });
        return received;
    }

    // The gate admits two requests at once: an attempt the test is done with
    // gives its reservation back.
    void release(const Attempt& attempt) {
        // `producers_` holds the scopes of all attempts opened in the test, so only those
        // belonging to this attempt are finished; another attempt may still be streaming.
        for (const auto& producer : producers_) {
            if (producer->attempt() == attempt.scope()) producer->finish();
        }
        // The attempt is closed only after its exchange has retired, so the exchange does not lose
        // its reservation while still at work.
        waitUntilRetired(attempt);
        attempt.close();
    }

    // Cancels under a cleanup worker scope borrowed for just this call, and blocks until the
    // transport's `cancel` has returned. It must not be called from the io thread, which has to be
    // free to run the coroutine.
    void cancel(const std::shared_ptr<CurlOpenAITransport>& transport, const Attempt& attempt) {
        auto worker = attempt.borrow(Role::cleanupWorker);
        providertest::run(io_.io(), transport->cancel(attempt.identity, worker));
        worker->finish();
    }

    // Tells the transport that the caller has seen the reply's end. For a managed request this
    // settles the matter: a later `cancel` sends nothing to the server.
    void completed(const std::shared_ptr<CurlOpenAITransport>& transport, const Attempt& attempt) {
        providertest::run(io_.io(), transport->completed(attempt.identity));
    }

    // Waits until the attempt's exchange scope is back with the gate: its
    // exchange has retired.
    static void waitUntilRetired(const Attempt& attempt) {
        // With at least a millisecond of sleep after each failed try, this waits for five seconds
        // or more before it gives up.
        for (int tries = 0; tries < 5'000; ++tries) {
            try {
                // The borrow doubles as a probe: it throws while the exchange scope is still out
                // and succeeds once it is back. The scope is finished at once so that the probe
                // does not hold what it is testing for.
                attempt.borrow(Role::exchange)->finish();
                std::this_thread::sleep_for(5ms); // the retirement signal follows the scope's return
                return;
            } catch (...) {
                std::this_thread::sleep_for(1ms);
            }
        }
        // `FAIL` leaves only this function, so the calling test is marked failed but carries on
        // with its next statement.
        FAIL() << "the exchange never retired";
    }

    // Builds numbered server-sent events, each closed by a blank line. `sse(2)` gives `data:
    // {"n":0}` and `data: {"n":1}`, 15 bytes each with their two newlines.
    static std::string sse(int events) {
        std::string text;
        for (int i = 0; i < events; ++i) text += "data: {\"n\":" + std::to_string(i) + "}\n\n";
        return text;
    }

    // Declared before the io thread and therefore destroyed after it, so the server outlives any
    // client work still running there.
    LoopbackHttpsServer server_;
    IoThread io_;
    // Transports and attempts share this one gate, so all requests of a test count against the
    // same limit. That is why loops must release each attempt before they start the next.
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    std::atomic<int> barriers_{0};
    // Appended to by the transport's metrics callback while the test thread takes snapshots, hence
    // the lock.
    Locked<std::vector<OpenAIHTTPMetrics>> metrics_;
    // Producer scopes from `open` that stand for callers still holding their requests. Entries are
    // never removed, only finished.
    std::vector<std::shared_ptr<AssistantProviderWorkScope>> producers_;

private:
    static http::CurlGlobal* curl_;
    std::vector<std::shared_ptr<CurlOpenAITransport>> transports_;
};

http::CurlGlobal* CurlOpenAITransportTest::curl_ = nullptr;

// ---- What goes out -------------------------------------------------------------

TEST_F(CurlOpenAITransportTest, SendsTheBuiltRequestAsItStands) {
    server_.setHandler([](const RecordedRequest&) {
        return Reply::text(200, sse(2), "text/event-stream");
    });
    auto transport = makeTransport();
    auto attempt = providertest::makeAttempt(gate_);
    auto made = request(providerURL());
    made.body = std::string(1'500'000, 'b'); // well past libcurl's "Expect: 100-continue" threshold
    auto stream = open(transport, attempt, made);
    const auto received = read(stream);
    EXPECT_EQ(received.end, std::nullopt);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/responses");
    EXPECT_EQ(sent.body, *made.body);
    // The caller's headers in the caller's order; of libcurl's own only Host
    // and Content-Length.
    std::vector<std::string> names;
    for (const auto& [name, value] : sent.headers) names.push_back(name);
    // The whole list is compared, not just searched, so a header that libcurl adds by itself, such
    // as `Accept` or `Expect`, fails the test, as does a change of order.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "Content-Type", "Content-Length"}));
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-one");
    // The timing came once, from a fresh TLS connection.
    const auto timings = metrics_.snapshot();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].transactionCount, 1u);
    EXPECT_EQ(timings[0].reusedConnectionCount, 0u);
    EXPECT_EQ(timings[0].tlsSampleCount, 1u);
    // Only the presence of the value is checked, since the time itself differs from run to run.
    EXPECT_TRUE(timings[0].firstByteMicroseconds);
}

// A loopback service (the local stack's assistant) is reached directly
// whatever proxy the session names.
TEST_F(CurlOpenAITransportTest, ALoopbackServiceIsReachedWithoutTheSessionsProxy) {
    // Stays in scope from before the transport is made until the test ends, so the proxy setting
    // covers both the set-up and the request.
    const testing::DeadProxyEnvironment proxy;
    server_.setHandler([](const RecordedRequest&) { return Reply::text(200, sse(2), "text/event-stream"); });
    auto transport = makeTransport();
    auto attempt = providertest::makeAttempt(gate_);
    auto stream = open(transport, attempt, request(providerURL()));
    const auto received = read(stream);
    EXPECT_EQ(received.end, std::nullopt);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(CurlOpenAITransportTest, ARefusedRequestNeverReachesTheNetwork) {
    auto transport = makeTransport();
    auto attempt = providertest::makeAttempt(gate_);
    // Same server and port as the destination but another path, which shows that matching the host
    // is not enough.
    auto elsewhere = request(*URL::parse(server_.url("/v1/other")));
    EXPECT_EQ(openFailure(transport, attempt, elsewhere), Code::invalidContext);
    auto tooLong = request(providerURL(), "sk-one", 181);
    EXPECT_EQ(openFailure(transport, attempt, tooLong), Code::invalidContext);
    // Counts connections rather than requests: the refusal has to come before a connection is even
    // opened.
    EXPECT_EQ(server_.connectionsAccepted(), 0u);
}

TEST_F(CurlOpenAITransportTest, OnlyTheAttemptsProducerOfTheSameOwnerStreams) {
    auto transport = makeTransport();
    auto attempt = providertest::makeAttempt(gate_);
    auto other = providertest::makeAttempt(gate_);
    // True only for the `invalidPurpose` error. A stream that opens, or a work error with another
    // code, gives false; an exception of another type escapes and fails the test.
    const auto purpose = [&](std::shared_ptr<AssistantProviderWorkScope> scope, AssistantRequestIdentity identity) {
        try {
            (void)openWith(transport, request(providerURL()), identity, scope);
        } catch (const AssistantWorkError& error) {
            return error.code() == AssistantWorkError::Code::invalidPurpose;
        }
        return false;
    };
    // Right identity, wrong role: the scope belongs to this attempt but was borrowed as its
    // deadline.
    auto deadline = attempt.borrow(Role::deadline);
    EXPECT_TRUE(purpose(deadline, attempt.identity));
    auto producer = attempt.borrow(Role::producer);
    // Right role, wrong identity: a real producer scope is offered for a request of the other
    // attempt.
    EXPECT_TRUE(purpose(producer, other.identity));
    EXPECT_EQ(server_.connectionsAccepted(), 0u);
}

// ---- What comes back --------------------------------------------------------------

struct StatusCase {
    int status;
    std::string contentType;
    std::string body;
};

// Runs the body below once for each row of the table, with the same fixture helpers as the other
// tests.
class CurlOpenAITransportStatus : public CurlOpenAITransportTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CurlOpenAITransportStatus, EveryHeadIsPassedOnWithItsBodyUninterpreted) {
    const auto row = GetParam();
    server_.setHandler([row](const RecordedRequest&) {
        return Reply::text(row.status, row.body, row.contentType).withHeader("Retry-After", "7");
    });
    auto transport = makeTransport();
    auto attempt = providertest::makeAttempt(gate_);
    auto stream = open(transport, attempt, request(providerURL()));
    const auto received = read(stream);
    // An error status is still a normal end for the transport. A 500 arrives as a head and a body,
    // and judging it is left to the reader.
    EXPECT_EQ(received.end, std::nullopt);
    // Guards the index below. For the 304 row, whose body is empty, the head alone is enough to
    // satisfy it.
    ASSERT_FALSE(received.events.empty());
    EXPECT_EQ(received.events[0], OpenAIHTTPEvent::headers(row.status, row.contentType));
    EXPECT_EQ(received.body(), row.body);
}

// The 200 with a JSON body shows that the content type is not checked here. The 304 row shows that
// a status in the 300 range is passed on as it came, unlike the redirects in the next test.
INSTANTIATE_TEST_SUITE_P(
    Table, CurlOpenAITransportStatus,
    ::testing::Values(StatusCase{200, "text/event-stream", "data: [DONE]\n\n"},
                      StatusCase{200, "application/json", R"({"not":"a stream"})"},
                      StatusCase{401, "application/json", R"({"error":{"code":"invalid_api_key"}})"},
                      StatusCase{403, "application/json", R"({"error":"forbidden"})"},
                      StatusCase{408, "application/json", "{}"},
                      StatusCase{429, "application/json", R"({"error":{"code":"rate_limit_exceeded"}})"},
                      StatusCase{500, "application/json", R"({"error":"server"})"},
                      StatusCase{503, "text/html", "<html>busy</html>"},
                      StatusCase{304, "text/plain", ""}));

TEST_F(CurlOpenAITransportTest, ARedirectIsRefusedAndNeverFollowed) {
    for (const int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        // The target is the very URL the transport accepts, so the refusal cannot be put down to a
        // foreign destination. Following it would also show up as a second request in the count
        // below.
        server_.queueReplies({Reply::text(status, "moved").withHeader("Location", server_.url("/v1/responses"))});
        auto transport = makeTransport();
        auto attempt = providertest::makeAttempt(gate_);
        // The server keeps its record across the loop, so each round measures from its own
        // starting count.
        const auto before = server_.requests().size();
        auto stream = open(transport, attempt, request(providerURL()));
        const auto received = read(stream);
        EXPECT_EQ(received.end, Code::invalidResponse);
        // Not even the head of a redirect reaches the reader; the stream ends with the failure
        // alone.
        EXPECT_TRUE(received.events.empty());
        EXPECT_EQ(server_.requests().size(), before + 1);
        release(attempt);
    }
}

TEST_F(CurlOpenAITransportTest, ChunksArriveInOrderAsTheServerWritesThem) {
    // Shared by the server's handler and the writer thread, so it lives until both have let go of
    // it.
    auto chunks = std::make_shared<ChunkStream>();
    server_.setHandler([chunks](const RecordedRequest&) {
        return Reply::streamed(200, chunks).withHeader("Content-Type", "text/event-stream");
    });
    auto transport = makeTransport();
    auto attempt = providertest::makeAttempt(gate_);
    auto stream = open(transport, attempt, request(providerURL()));
    std::string expected;
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i) {
            const std::string piece = "data: " + std::to_string(i) + "\n\n";
            expected += piece;
            chunks->write(piece);
            // Spreads the forty writes out in time, so that reading and writing overlap and the
            // body does not arrive in one go.
            std::this_thread::sleep_for(1ms);
        }
        // Ends the body. Without it the reader would wait until the request times out.
        chunks->finish();
    });
    const auto received = read(stream);
    // Must come before `expected` is read: the writer thread appends to that string without a
    // lock.
    writer.join();
    EXPECT_EQ(received.end, std::nullopt);
    EXPECT_EQ(received.body(), expected);
}

// Each row pairs one way for a reply to break off with the code the reader should see. The
// connection failures get ten seconds and the stalls one, so a `network` row cannot pass by
// running into its timeout, and the stalls do not hold up the test.
TEST_F(CurlOpenAITransportTest, EndingsOfTheReplyMapToTheirCodes) {
    struct Row {
        const char* name;
        Reply reply;
        double timeout;
        std::optional<Code> end;
    };
    std::vector<Row> rows;
    rows.push_back({"cut mid-body", Reply::cutMidBody(200, sse(10), 20), 10, Code::network});
    rows.push_back({"reset", Reply::chunked(200, {{sse(1)}}).withoutFinalChunk().then(Reply::Ending::abort), 10,
                    Code::network});
    rows.push_back({"closed without reply", Reply::closeWithoutReply(), 10, Code::network});
    rows.push_back({"stall after the head", Reply::chunked(200, {{sse(1)}}).withoutFinalChunk().then(Reply::Ending::stall),
                    1, Code::timeout});
    rows.push_back({"no head at all", Reply::stallUntilStop(), 1, Code::timeout});
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.queueReplies({row.reply});
        auto transport = makeTransport();
        auto attempt = providertest::makeAttempt(gate_);
        // Opening succeeds even for the rows where no head ever arrives: `stream` does not wait
        // for the reply, and the failure comes out when the stream is read.
        auto stream = open(transport, attempt, request(providerURL(), "sk-one", row.timeout));
        EXPECT_EQ(read(stream).end, row.end);
        release(attempt);
    }
}

// ---- Cancelling -------------------------------------------------------------------------

// Whatever stage the request has reached, `cancel` returns only after the
// exchange has retired: no callback of it runs afterwards.
TEST_F(CurlOpenAITransportTest, ACancelAtEveryStageLeavesNoCallbackBehind) {
    enum class Stage { beforeTheHead, midBody, afterTheEnd };
    for (const Stage stage : {Stage::beforeTheHead, Stage::midBody, Stage::afterTheEnd}) {
        SCOPED_TRACE(static_cast<int>(stage));
        auto chunks = std::make_shared<ChunkStream>();
        if (stage == Stage::beforeTheHead) {
            server_.queueReplies({Reply::stallUntilStop()});
        } else if (stage == Stage::midBody) {
            server_.queueReplies({Reply::streamed(200, chunks)});
        } else {
            server_.queueReplies({Reply::text(200, sse(3), "text/event-stream")});
        }
        auto transport = makeTransport();
        auto attempt = providertest::makeAttempt(gate_);
        const auto sentBefore = server_.requests().size();
        auto stream = open(transport, attempt, request(providerURL()));
        // Raised on the io thread and polled from the test thread, so it is atomic.
        auto events = std::make_shared<std::atomic<int>>(0);
        // Named: the coroutine reads its captures for as long as it runs.
        auto readAll = [&stream, events]() -> boost::asio::awaitable<void> {
            while (co_await stream.next()) ++*events;
        };
        auto reading = spawn(io_.io(), readAll());
        if (stage == Stage::midBody) {
            // The loop below waits for two events, the head and this first piece, so the cancel is
            // sure to fall in the middle of the body.
            chunks->write(sse(1));
            while (events->load() < 2) std::this_thread::sleep_for(1ms);
        } else if (stage == Stage::afterTheEnd) {
            // Waits without taking the result, because the future is read once, further down, for
            // every stage.
            reading.wait();
        } else {
            // The request has reached the server, which will not answer, so the cancel falls
            // before the head.
            ASSERT_TRUE(server_.waitForRequests(sentBefore + 1));
        }
        // From another thread than the io thread.
        std::thread canceller([&] { cancel(transport, attempt); });
        canceller.join();
        // Both counts are taken as soon as `cancel` has returned. Anything the exchange still did
        // afterwards would raise one of them before the second look below.
        const int barriers = barriers_.load();
        const auto timings = metrics_.snapshot().size();
        const auto end = providertest::failureOf([&] { reading.get(); });
        // A stream that was already read to its end keeps its normal end; cancelling it later does
        // not turn it into a failure.
        EXPECT_EQ(end, stage == Stage::afterTheEnd ? std::nullopt : std::optional<Code>(Code::cancelled));
        chunks->write(sse(1)); // nobody is listening any more
        // Gives a stray callback time to show itself before the counts are compared again.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(barriers_.load(), barriers);
        EXPECT_EQ(metrics_.snapshot().size(), timings);
        // The gate got every scope back but the producer the test holds.
        EXPECT_NO_THROW(attempt.scope()->borrow(Role::exchange)->finish());
        release(attempt);
    }
}

TEST_F(CurlOpenAITransportTest, AReaderWhoLeavesEndsTheRequest) {
    auto chunks = std::make_shared<ChunkStream>();
    server_.queueReplies({Reply::streamed(200, chunks)});
    auto transport = makeTransport();
    auto first = providertest::makeAttempt(gate_);
    {
        auto stream = open(transport, first, request(providerURL()));
        chunks->write(sse(1));
        // Makes sure that the stream is dropped while its request is under way, not before it has
        // been sent.
        server_.waitForRequests(1);
    } // dropped unread
    // The exchange retires on its own: its scope goes back to the gate.
    waitUntilRetired(first);
    // The server finds the connection gone when it writes next.
    chunks->write(sse(1));
    // One write is not enough: the first to a closed peer can still succeed locally, and the error
    // appears only on a later one.
    chunks->write(sse(1));
    EXPECT_TRUE(server_.waitFor([](const auto& activity) { return activity.connectionsClosed >= 1; }));
    // A new request of another attempt runs as usual.
    release(first);
    server_.setHandler([](const RecordedRequest&) { return Reply::text(200, sse(1), "text/event-stream"); });
    auto second = providertest::makeAttempt(gate_);
    auto again = open(transport, second, request(providerURL()));
    EXPECT_EQ(read(again).end, std::nullopt);
}

// A second stream for an identity still registered is refused, not queued.
// (A third request at once is refused too: see the managed destination's
// slots below; the work gate itself admits no third live request.)
TEST_F(CurlOpenAITransportTest, OneRequestForEachIdentity) {
    server_.setHandler([](const RecordedRequest&) { return Reply::stallUntilStop(); });
    auto transport = makeTransport();
    auto one = providertest::makeAttempt(gate_);
    auto a = open(transport, one, request(providerURL()));
    // Frees the producer role so that the second try can borrow it and reach the transport. The
    // exchange is still running, so the identity stays registered.
    producers_.back()->finish();
    EXPECT_EQ(openFailure(transport, one, request(providerURL())), Code::rateLimited);
    // The server never answers, so without this the read below would end with `timeout` after ten
    // seconds instead of `cancelled`.
    cancel(transport, one);
    EXPECT_EQ(read(a).end, Code::cancelled);
}

// ---- The remote cancel ----------------------------------------------------------------

TEST_F(CurlOpenAITransportTest, TheRemoteCancelGoesOutAfterRetirementOnlyWhenDue) {
    // The same UUID in two spellings. The request carries the lower-case one and the cancel path
    // is expected to hold the upper-case one, so the id is normalised on its way and not copied.
    const std::string lowerID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const std::string upperID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    // Three kinds of request share this handler: a remote cancel is acknowledged, a body of
    // `finish` gets a complete reply, and the rest hang until they are cancelled.
    server_.setHandler([](const RecordedRequest& sent) {
        if (sent.target.ends_with("/cancel")) return Reply::json(200, R"({"cancelled":true})");
        if (sent.body == "finish") return Reply::text(200, sse(1), "text/event-stream");
        return Reply::stallUntilStop();
    });
    auto transport = makeTransport(AssistantHTTPDestination::managed(managedURL()));
    const auto managed = [&](std::optional<std::string> id, std::string body = "stall") {
        auto made = request(managedURL(), "account-token");
        if (id) made.headers.push_back({"X-Nimbra-Request-ID", *id});
        made.body = std::move(body);
        return made;
    };
    // The server records streams and cancels together, so the cancels are picked out by their
    // path.
    const auto cancels = [&] {
        std::vector<RecordedRequest> found;
        for (const auto& sent : server_.requests()) {
            if (sent.target.ends_with("/cancel")) found.push_back(sent);
        }
        return found;
    };

    // Due: a managed request with an id, cancelled before its end.
    auto due = providertest::makeAttempt(gate_);
    auto stream = open(transport, due, managed(lowerID));
    // The cancel is due only for a request that was sent, so the test waits until the server has
    // it.
    server_.waitForRequests(1);
    cancel(transport, due);
    EXPECT_EQ(read(stream).end, Code::cancelled);
    release(due);
    auto sent = cancels();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/v1/assistant/requests/" + upperID + "/cancel");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer account-token");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    EXPECT_EQ(sent[0].body, "");
    // On a connection of its own, opened after the stream's was gone.
    EXPECT_NE(sent[0].connectionId, server_.requests()[0].connectionId);

    // Not due: no id, an id that is no UUID, or the reply's end already seen.
    for (const auto& id : {std::optional<std::string>{}, std::optional<std::string>{"not-a-uuid"}}) {
        auto attempt = providertest::makeAttempt(gate_);
        auto opened = open(transport, attempt, managed(id));
        cancel(transport, attempt);
        EXPECT_EQ(read(opened).end, Code::cancelled);
        release(attempt);
    }
    auto finished = providertest::makeAttempt(gate_);
    // Uses the valid id from the first case again, so the one thing that keeps the cancel from
    // going out is that the reply's end was seen.
    auto finishedStream = open(transport, finished, managed(lowerID, "finish"));
    EXPECT_EQ(read(finishedStream).end, std::nullopt);
    // Has to come before `cancel`: this call settles the request, and the `cancel` after it then
    // finds nothing left to tell the server.
    completed(transport, finished);
    cancel(transport, finished);
    // Still one, namely the cancel from the first part of the test.
    EXPECT_EQ(cancels().size(), 1u);
}

TEST_F(CurlOpenAITransportTest, AFailedManagedRequestKeepsItsSlotUntilItsCancel) {
    server_.setHandler([](const RecordedRequest& sent) {
        if (sent.target.ends_with("/cancel")) return Reply::json(200, "{}");
        return Reply::closeWithoutReply();
    });
    auto transport = makeTransport(AssistantHTTPDestination::managed(managedURL()));
    auto made = request(managedURL(), "account-token");
    made.headers.push_back({"X-Nimbra-Request-ID", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"});
    auto one = providertest::makeAttempt(gate_);
    auto two = providertest::makeAttempt(gate_);
    auto a = open(transport, one, made);
    auto b = open(transport, two, made);
    EXPECT_EQ(read(a).end, Code::network);
    EXPECT_EQ(read(b).end, Code::network);
    // With both exchanges retired, the refusal below cannot come from requests that are still
    // running.
    waitUntilRetired(one);
    waitUntilRetired(two);
    // Both retired, but each still owes the server its cancel: a third
    // request (its attempt admitted once the first one's is given back) has
    // no slot.
    release(one);
    auto three = providertest::makeAttempt(gate_);
    EXPECT_EQ(openFailure(transport, three, made), Code::rateLimited);
    // One settled cancel is enough to make room. The first request was released at the gate but
    // never cancelled at the transport, and it goes on holding its slot.
    cancel(transport, two);
    auto c = open(transport, three, made);
    // The server closes every request that is no cancel, so `network` shows that this one got past
    // the slot check and onto the wire.
    EXPECT_EQ(read(c).end, Code::network);
}

// ---- The keep-warm connection -----------------------------------------------------------

TEST_F(CurlOpenAITransportTest, KeepWarmRequestsOfOneScopeReuseOneConnection) {
    // A GET is the keep-alive and gets an empty reply; the POSTs are the real requests.
    server_.setHandler([](const RecordedRequest& sent) {
        if (sent.method == "GET") return Reply::empty(204);
        return Reply::text(200, sse(2), "text/event-stream");
    });
    auto transport = makeTransport(AssistantHTTPDestination::managed(managedURL()), true);
    ASSERT_TRUE(transport->reusesTestingConnections());
    const auto owner = AssistantOwner::meeting(SessionID{UUID::random()});
    // One request and then one keep-alive; the connection id of both.
    const auto runOne = [&](AssistantOwner who, std::string token, double timeout) {
        auto attempt = providertest::makeAttempt(gate_, who);
        auto stream = open(transport, attempt, request(managedURL(), token, timeout));
        EXPECT_EQ(read(stream).end, std::nullopt);
        completed(transport, attempt);
        // Counted once the reply has been read, so the next request to arrive is the keep-alive.
        const auto sent = server_.requests().size();
        const auto posted = server_.requests().back();
        EXPECT_EQ(posted.method, "POST");
        // The connection has to be idle first: while an exchange is using it,
        // `keepTestingConnectionWarm` answers false, as the busy test below shows.
        waitUntilRetired(attempt);
        EXPECT_TRUE(providertest::run(io_.io(), transport->keepTestingConnectionWarm(managedURL())));
        EXPECT_TRUE(server_.waitForRequests(sent + 1));
        const auto keepAlive = server_.requests().back();
        EXPECT_EQ(keepAlive.method, "GET");
        EXPECT_EQ(keepAlive.target, "/v1/assistant/requests");
        EXPECT_EQ(keepAlive.connectionId, posted.connectionId);
        release(attempt);
        return posted.connectionId;
    };
    const auto first = runOne(owner, "token-a", 10);
    EXPECT_EQ(runOne(owner, "token-a", 10), first);
    // Another token, owner or time-out: the old connection closes first.
    std::uint64_t previous = first;
    // Compared with the run before it, the first row changes the token, the second the owner, and
    // the third both owner and time-out. Each must lead to a new connection.
    const std::tuple<AssistantOwner, std::string, double> others[] = {
        {owner, "token-b", 10}, {AssistantOwner::meeting(SessionID{UUID::random()}), "token-b", 10}, {owner, "token-b", 20}};
    for (const auto& [who, token, timeout] : others) {
        const auto next = runOne(who, token, timeout);
        EXPECT_NE(next, previous);
        // Uses the connection id as a running count: if the previous connection had id 2, at least
        // two must have closed by now, that one and its predecessor.
        EXPECT_TRUE(server_.waitFor([&](const auto& activity) { return activity.connectionsClosed >= previous; }));
        previous = next;
    }
    // After shutdown nothing is admitted and nothing kept warm.
    providertest::run(io_.io(), transport->shutdownTestingConnections());
    providertest::run(io_.io(), transport->shutdownTestingConnections()); // a second one returns too
    EXPECT_FALSE(providertest::run(io_.io(), transport->keepTestingConnectionWarm(managedURL())));
    auto late = providertest::makeAttempt(gate_, owner);
    // The code is `cancelled` and not `rateLimited`: the earlier attempts were all released, so it
    // is the shutdown that turns this request away.
    EXPECT_EQ(openFailure(transport, late, request(managedURL(), "token-b")), Code::cancelled);
}

// A quit may end before a connection's session has reported itself invalid
// (its engine's queue is dropped at exit): whoever drops the last reference
// must still free the connection and its session, which holds a curl engine.
TEST_F(CurlOpenAITransportTest, AKeepWarmConnectionNobodyHoldsIsFreedWithItsSession) {
    // A weak reference watches the connection without keeping it alive.
    std::weak_ptr<OpenAITestingHTTPConnection> connection;
    {
        const AssistantHTTPRequest sent = request(managedURL(), "token-a", 10);
        auto made = OpenAITestingHTTPConnection::make(
            OpenAITestingHTTPConnection::Scope(sent, AssistantOwner::meeting(SessionID{UUID::random()})),
            OpenAIHTTPSessionConfiguration{}, curlOpenAIHTTPSessionFactory(io_.executor()));
        ASSERT_TRUE(made->isIdle());
        connection = made;
    }
    // Checked right after the last owner is gone, with no wait: the connection must be freed by
    // that release itself and not by some later callback.
    EXPECT_TRUE(connection.expired()) << "the connection's own session keeps it alive";
}

TEST_F(CurlOpenAITransportTest, ABusyKeepWarmConnectionSendsTheNextRequestOnItsOwn) {
    auto chunks = std::make_shared<ChunkStream>();
    // The first request takes this queued reply, which stays open until `finish`; the second falls
    // through to the handler and is answered at once.
    server_.queueReplies({Reply::streamed(200, chunks)});
    server_.setHandler([](const RecordedRequest&) { return Reply::text(200, sse(1), "text/event-stream"); });
    auto transport = makeTransport(AssistantHTTPDestination::managed(managedURL()), true);
    const auto owner = AssistantOwner::meeting(SessionID{UUID::random()});
    auto one = providertest::makeAttempt(gate_, owner);
    auto two = providertest::makeAttempt(gate_, owner, true);
    auto a = open(transport, one, request(managedURL()));
    // Sees to it that the first request has claimed the queued reply and the warm connection
    // before the second one starts.
    server_.waitForRequests(1);
    EXPECT_FALSE(providertest::run(io_.io(), transport->keepTestingConnectionWarm(managedURL())));
    auto b = open(transport, two, request(managedURL()));
    // The second stream ends while the first is still open, so it was not made to wait for the
    // warm connection.
    EXPECT_EQ(read(b).end, std::nullopt);
    chunks->finish();
    EXPECT_EQ(read(a).end, std::nullopt);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connectionId, requests[1].connectionId);
}

TEST_F(CurlOpenAITransportTest, KeepWarmIsOffForThePlainTransport) {
    auto transport = makeTransport();
    EXPECT_FALSE(transport->reusesTestingConnections());
    EXPECT_FALSE(providertest::run(io_.io(), transport->keepTestingConnectionWarm(providerURL())));
    // Unlike on a transport that reuses connections, where requests after a shutdown end as
    // `cancelled`, this leaves the plain transport working, as the stream below shows.
    providertest::run(io_.io(), transport->shutdownTestingConnections()); // nothing to do
    server_.setHandler([](const RecordedRequest&) { return Reply::text(200, sse(1), "text/event-stream"); });
    auto attempt = providertest::makeAttempt(gate_);
    auto stream = open(transport, attempt, request(providerURL()));
    EXPECT_EQ(read(stream).end, std::nullopt);
}

} // namespace
} // namespace nimbra::curlopenaitransporttest
