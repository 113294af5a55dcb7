// The workspace transport on libcurl against the loopback HTTPS server: what
// it sends, what it refuses to send, how each way a reply can go wrong is
// reported, cancellation that tears the transfer down before returning, and
// the reusable connections as the server observes them.

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/workspace/CloudWorkspaceHTTPTransport.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "foundation/Locked.hpp"
#include "support/DeadProxyEnvironment.hpp"
#include "support/LoopbackHttpsServer.hpp"
#include "support/TestCertificateAuthority.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::cloudworkspacehttptransporttest {
namespace {

using namespace std::chrono_literals;
using Code = CloudWorkspaceError::Code;
using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestCertificateAuthority;

constexpr std::size_t limit = CloudWorkspaceHTTPLimits::maximumBodyBytes;

// What a call ended with: a reply, a store error or a cancellation.
struct Outcome {
    std::optional<CloudWorkspaceHTTPResponse> response;
    std::optional<Code> error;
    bool cancelled = false;
};

Outcome outcomeOf(std::future<CloudWorkspaceHTTPResponse>& future) {
    Outcome outcome;
    try {
        outcome.response = future.get();
    } catch (const CloudWorkspaceError& error) {
        outcome.error = error.code();
    } catch (const CancellationError&) {
        outcome.cancelled = true;
    }
    return outcome;
}

std::string describe(const Outcome& outcome) {
    if (outcome.response) return "status " + std::to_string(outcome.response->status);
    if (outcome.error) return std::string(caseName(*outcome.error));
    return outcome.cancelled ? "cancelled" : "nothing";
}

// Hook calls in order, to show what had happened by the time `send` returned.
class HookLog {
public:
    CloudWorkspaceHTTPHooks hooks() {
        auto add = [this](const char* name) {
            return [this, name] { events_.withLock([&](auto& events) { events.push_back(name); }); };
        };
        return CloudWorkspaceHTTPHooks{add("taskCompleted"), add("sessionInvalidated"), add("barrierBody"),
                                       add("sessionCreated"), add("resetEntered"),      add("beforeNativeStart")};
    }
    std::vector<std::string> events() const { return events_.snapshot(); }
    std::size_t count(const std::string& name) const {
        auto all = events();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
    }

private:
    Locked<std::vector<std::string>> events_;
};

class WorkspaceTransport : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_ = new http::CurlGlobal; }
    static void TearDownTestSuite() {
        delete curl_;
        curl_ = nullptr;
    }

    WorkspaceTransport() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~WorkspaceTransport() override {
        transports_.clear();
        work_.reset();
        thread_.join();
    }

    URL endpoint() const { return *URL::parse(server_.url("/v1/workspace")); }

    static CloudWorkspaceTransportConfiguration configuration(std::chrono::milliseconds timeLimit = 10s) {
        CloudWorkspaceTransportConfiguration configuration;
        configuration.testingSeam =
            http::CurlTestingSeam{TestCertificateAuthority::shared().certificateFile().string(), timeLimit, {}};
        return configuration;
    }

    std::shared_ptr<CurlCloudWorkspaceTransport> makeTransport(bool reuse = false,
                                                               std::chrono::milliseconds timeLimit = 10s) {
        auto transport =
            CurlCloudWorkspaceTransport::make(io_.get_executor(), endpoint(), configuration(timeLimit), log_.hooks(), reuse);
        transports_.push_back(transport);
        return transport;
    }

    CloudWorkspaceHTTPRequest request(std::string token = "token-1", std::string body = R"({"action":"get"})") const {
        return CloudWorkspaceHTTPRequest{
            .url = endpoint(),
            .body = std::move(body),
            .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
        };
    }

    std::future<CloudWorkspaceHTTPResponse> start(const std::shared_ptr<CurlCloudWorkspaceTransport>& transport,
                                                  CloudWorkspaceHTTPRequest request,
                                                  CancellationToken cancellation = {}) {
        auto promise = std::make_shared<std::promise<CloudWorkspaceHTTPResponse>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(io_, transport->send(std::move(request), cancellation),
                              [promise](std::exception_ptr failure, CloudWorkspaceHTTPResponse response) {
                                  if (failure) {
                                      promise->set_exception(failure);
                                  } else {
                                      promise->set_value(std::move(response));
                                  }
                              });
        return future;
    }

    Outcome send(const std::shared_ptr<CurlCloudWorkspaceTransport>& transport, CloudWorkspaceHTTPRequest request,
                 CancellationToken cancellation = {}) {
        auto future = start(transport, std::move(request), std::move(cancellation));
        return outcomeOf(future);
    }

    void reset(const std::shared_ptr<CurlCloudWorkspaceTransport>& transport) {
        std::promise<void> done;
        boost::asio::co_spawn(io_, transport->resetTestingConnections(), [&](std::exception_ptr) { done.set_value(); });
        done.get_future().get();
    }

    LoopbackHttpsServer server_;
    HookLog log_;

    boost::asio::io_context io_;

private:
    static http::CurlGlobal* curl_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    std::vector<std::shared_ptr<CurlCloudWorkspaceTransport>> transports_;
};

http::CurlGlobal* WorkspaceTransport::curl_ = nullptr;

// MARK: - What goes out

// The request arrives exactly as built: one POST to the endpoint with the
// body and the caller's headers, nothing of libcurl's own that would change
// the exchange (no 100-continue pause, no cookies), and no connection kept.
TEST_F(WorkspaceTransport, SendsExactlyTheBuiltRequestOnAConnectionOfItsOwn) {
    server_.setHandler([](const RecordedRequest&) { return Reply::json(200, R"({"ok":true})"); });
    auto transport = makeTransport();
    const std::string big(2'000'000, 'x'); // past libcurl's threshold for "Expect: 100-continue"

    for (const std::string& body : {std::string(R"({"action":"get"})"), R"({"data":")" + big + R"("})"}) {
        const Outcome outcome = send(transport, request("token-1", body));
        ASSERT_TRUE(outcome.response) << describe(outcome);
        EXPECT_EQ(outcome.response->status, 200);
        EXPECT_EQ(outcome.response->body, R"({"ok":true})");
    }

    const auto activity = server_.activity();
    ASSERT_EQ(activity.requests.size(), 2u);
    const RecordedRequest& sent = activity.requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/workspace");
    EXPECT_EQ(sent.body, R"({"action":"get"})");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer token-1");
    for (const RecordedRequest& each : activity.requests) {
        EXPECT_FALSE(each.header("Expect")) << "a 100-continue pause";
        EXPECT_FALSE(each.header("Cookie"));
    }
    EXPECT_EQ(activity.requests[1].body.size(), big.size() + 11);
    // libcurl's own measurements come along: a fresh TLS connection each time.
    const Outcome timed = send(transport, request());
    ASSERT_TRUE(timed.response);
    EXPECT_GT(timed.response->timing.tlsHandshake.count(), 0);
    EXPECT_GE(timed.response->timing.total, timed.response->timing.firstByte);
    // Each one-shot exchange opened its own connection and closed it.
    EXPECT_EQ(activity.requests[0].connectionId + 1, activity.requests[1].connectionId);
    EXPECT_TRUE(server_.waitFor([](const auto& a) { return a.connectionsClosed == 3; }));
}

// The local stack's workspace is reached directly whatever proxy the
// session names: through one, saving and loading failed.
TEST_F(WorkspaceTransport, ALoopbackEndpointIsReachedWithoutTheSessionsProxy) {
    const testing::DeadProxyEnvironment proxy;
    server_.setHandler([](const RecordedRequest&) { return Reply::json(200, R"({"ok":true})"); });
    auto transport = makeTransport();
    const Outcome outcome = send(transport, request());
    ASSERT_TRUE(outcome.response) << describe(outcome);
    EXPECT_EQ(outcome.response->status, 200);
    EXPECT_EQ(server_.requests().size(), 1u);
}

// Every status is a reply, not a failure: mapping it is the client's job.
TEST_F(WorkspaceTransport, ReturnsRepliesOfAnyStatus) {
    auto transport = makeTransport();
    for (int status : {200, 204, 400, 404, 409, 429, 500, 503}) {
        const std::string body = status == 204 ? "" : R"({"version":1,"status":)" + std::to_string(status) + "}";
        server_.queueReplies({status == 204 ? Reply::empty(204) : Reply::json(status, body)});
        const Outcome outcome = send(transport, request());
        ASSERT_TRUE(outcome.response) << status << ": " << describe(outcome);
        EXPECT_EQ(outcome.response->status, status);
        EXPECT_EQ(outcome.response->body, body);
    }
}

// Anything but the workspace call is refused before the network is touched.
TEST_F(WorkspaceTransport, RefusesRequestsThatAreNotTheWorkspaceCallBeforeSending) {
    auto transport = makeTransport();
    server_.setHandler([](const RecordedRequest&) { return Reply::json(200, "{}"); });
    auto with = [&](auto change) {
        CloudWorkspaceHTTPRequest r = request();
        change(r);
        return r;
    };
    auto headers = [](std::size_t count) {
        std::vector<CloudWorkspaceHTTPHeader> list;
        for (std::size_t i = 0; i < count; ++i) list.push_back({"X-Field-" + std::to_string(i), "v"});
        return list;
    };
    struct Case {
        const char* name;
        CloudWorkspaceHTTPRequest request;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"trailing slash", with([&](auto& r) { r.url = *URL::parse(server_.url("/v1/workspace/")); }), false},
        {"other path", with([&](auto& r) { r.url = *URL::parse(server_.url("/v1/other")); }), false},
        {"GET", with([](auto& r) { r.method = "GET"; }), false},
        {"lower-case post", with([](auto& r) { r.method = "post"; }), false},
        {"no body", with([](auto& r) { r.body.reset(); }), false},
        {"body over the limit", with([](auto& r) { r.body = std::string(limit + 1, ' '); }), false},
        {"60 s time-out", with([](auto& r) { r.timeout = 60s; }), false},
        {"29.999 s time-out", with([](auto& r) { r.timeout = 29'999ms; }), false},
        {"8 headers", with([&](auto& r) { r.headers = headers(8); }), true},
        {"9 headers", with([&](auto& r) { r.headers = headers(9); }), false},
        {"value of 8192 bytes", with([](auto& r) { r.headers = {{"X-Long", std::string(8192, 'v')}}; }), true},
        {"value of 8193 bytes", with([](auto& r) { r.headers = {{"X-Long", std::string(8193, 'v')}}; }), false},
        {"8192 bytes counted in UTF-8",
         with([](auto& r) { r.headers = {{"X-Long", std::string(8190, 'v') + "\xC3\xA9"}}; }), true},
        {"name of 128 bytes", with([](auto& r) { r.headers = {{std::string(128, 'n'), "v"}}; }), true},
        {"name of 129 bytes", with([](auto& r) { r.headers = {{std::string(129, 'n'), "v"}}; }), false},
        {"CR LF in a value", with([](auto& r) { r.headers = {{"X-A", "v\r\nX-Injected: 1"}}; }), false},
        {"LF in a value", with([](auto& r) { r.headers = {{"X-A", "v\nX-Injected: 1"}}; }), false},
        {"colon in a name", with([](auto& r) { r.headers = {{"X-A: b", "v"}}; }), false},
        {"empty name", with([](auto& r) { r.headers = {{"", "v"}}; }), false},
    };
    std::size_t expectedRequests = 0;
    for (const Case& c : cases) {
        const Outcome outcome = send(transport, c.request);
        if (c.sent) {
            ++expectedRequests;
            EXPECT_TRUE(outcome.response) << c.name << ": " << describe(outcome);
        } else {
            EXPECT_EQ(outcome.error, Code::invalid) << c.name << ": " << describe(outcome);
        }
        EXPECT_EQ(server_.requests().size(), expectedRequests) << c.name;
    }
}

// A plain-http endpoint never carries a request, and cannot switch the
// reusable mode on.
TEST_F(WorkspaceTransport, RefusesAnEndpointThatIsNotHttps) {
    const URL plain = *URL::parse("http://localhost:" + std::to_string(server_.port()) + "/v1/workspace");
    auto transport = CurlCloudWorkspaceTransport::make(io_.get_executor(), plain, configuration(), {}, true);
    EXPECT_FALSE(transport->reusesTestingConnections());
    CloudWorkspaceHTTPRequest r = request();
    r.url = plain;
    const Outcome outcome = send(transport, r);
    EXPECT_EQ(outcome.error, Code::invalid) << describe(outcome);
    EXPECT_EQ(server_.connectionsAccepted(), 0u);
}

// MARK: - Replies that go wrong

TEST_F(WorkspaceTransport, ReportsEachBrokenReply) {
    auto transport = makeTransport();
    struct Case {
        const char* name;
        Reply reply;
        std::optional<Code> error; // none: a 200 reply of `bodySize` bytes
        std::size_t bodySize = 0;
    };
    const std::string location = server_.url("/elsewhere");
    std::vector<Case> cases;
    cases.push_back({"302 redirect", Reply::empty(302).withHeader("Location", location), Code::invalid});
    cases.push_back({"307 redirect", Reply::empty(307).withHeader("Location", location), Code::invalid});
    cases.push_back({"declared one byte over the limit",
                     Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n{}")
                         .then(Reply::Ending::close),
                     Code::invalid});
    cases.push_back({"unknown length, exactly the limit", Reply::chunked(200, {{std::string(limit, 'a')}}),
                     std::nullopt, limit});
    cases.push_back({"unknown length, one byte over",
                     Reply::chunked(200, {{std::string(limit, 'a')}, {std::string(1, 'a')}}), Code::invalid});
    cases.push_back({"lying Content-Length",
                     Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort").then(Reply::Ending::close),
                     Code::unavailable});
    cases.push_back({"closed mid-body", Reply::cutMidBody(200, std::string(1000, 'b'), 10), Code::unavailable});
    cases.push_back({"closed without a reply", Reply::closeWithoutReply(), Code::unavailable});
    cases.push_back({"reset without a reply", Reply::closeWithoutReply().then(Reply::Ending::abort), Code::unavailable});
    cases.push_back({"not HTTP", Reply::raw("SSH-2.0-OpenSSH\r\n").then(Reply::Ending::close), Code::unavailable});

    for (auto& c : cases) {
        server_.queueReplies({std::move(c.reply)});
        const Outcome outcome = send(transport, request());
        if (c.error) {
            EXPECT_EQ(outcome.error, c.error) << c.name << ": " << describe(outcome);
        } else {
            ASSERT_TRUE(outcome.response) << c.name << ": " << describe(outcome);
            EXPECT_EQ(outcome.response->body.size(), c.bodySize) << c.name;
        }
    }
    // The redirects' targets were never asked for.
    for (const RecordedRequest& sent : server_.requests()) EXPECT_EQ(sent.target, "/v1/workspace");
    EXPECT_EQ(server_.requests().size(), cases.size());
}

// Only a proposed redirect is refused: a 3xx that proposes none (no
// Location) is a reply like any other, for the client to map by its table.
TEST_F(WorkspaceTransport, AThreeHundredReplyWithoutALocationIsReturned) {
    auto transport = makeTransport();
    struct Case {
        const char* name;
        Reply reply;
        int status;
        std::string body;
    };
    std::vector<Case> cases{
        {"304 not modified", Reply::empty(304), 304, ""},
        {"300 without Location", Reply::json(300, R"({"version":1})"), 300, R"({"version":1})"},
        {"399 without Location", Reply::text(399, "odd"), 399, "odd"},
    };
    for (auto& c : cases) {
        server_.queueReplies({std::move(c.reply)});
        const Outcome outcome = send(transport, request());
        ASSERT_TRUE(outcome.response) << c.name << ": " << describe(outcome);
        EXPECT_EQ(outcome.response->status, c.status) << c.name;
        EXPECT_EQ(outcome.response->body, c.body) << c.name;
    }
}

// The time limit is the product's 30 s; the testing seam alone shortens it.
TEST_F(WorkspaceTransport, AStalledServerMeetsTheTimeLimit) {
    server_.queueReplies({Reply::stallUntilStop()});
    auto transport = makeTransport(false, 300ms);
    const Outcome outcome = send(transport, request());
    EXPECT_EQ(outcome.error, Code::unavailable) << describe(outcome);
}

// MARK: - Cancellation

// Cancelling while the server stalls ends the call at once as an unknown
// outcome, and only after the transfer and its connection are gone.
TEST_F(WorkspaceTransport, CancellationTearsTheTransferDownBeforeReturning) {
    server_.queueReplies({Reply::stallUntilStop()});
    auto transport = makeTransport(); // a 10 s limit: only cancellation ends this early
    CancellationToken cancellation;
    auto future = start(transport, request(), cancellation);
    ASSERT_TRUE(server_.waitForRequests(1));
    cancellation.cancel();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto eventsAtReturn = log_.events();
    const Outcome outcome = outcomeOf(future);

    EXPECT_EQ(outcome.error, Code::outcomeUnknown) << describe(outcome);
    const std::vector<std::string> expected = {"sessionCreated", "taskCompleted", "sessionInvalidated", "barrierBody"};
    EXPECT_EQ(eventsAtReturn, expected);
    EXPECT_TRUE(server_.waitFor([](const auto& a) { return a.connectionsClosed == 1; }));
}

// A reply that arrives in full is still not an outcome the caller can trust
// once it cancelled mid-body.
TEST_F(WorkspaceTransport, CancellationMidBodyIsAnUnknownOutcome) {
    auto stream = std::make_shared<testing::ChunkStream>();
    server_.setHandler([&](const RecordedRequest&) { return Reply::streamed(200, stream); });
    auto transport = makeTransport();
    CancellationToken cancellation;
    auto future = start(transport, request(), cancellation);
    stream->write(R"({"version":1,)");
    // The stream's progress is not server activity that waitFor sees; poll it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (stream->chunksWritten() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(stream->chunksWritten(), 1u);
    cancellation.cancel();
    const Outcome outcome = outcomeOf(future);
    EXPECT_EQ(outcome.error, Code::outcomeUnknown) << describe(outcome);
    stream->finish();
}

// A cancellation that comes after a failure was recorded, but before the
// result is decided, still wins: the caller cannot know what the server did.
TEST_F(WorkspaceTransport, CancellationReplacesAFailureNotYetDecided) {
    server_.queueReplies({Reply::cutMidBody(200, std::string(1000, 'b'), 10)}); // on its own: unavailable
    CancellationToken cancellation;
    CloudWorkspaceHTTPHooks hooks;
    hooks.taskCompleted = [cancellation] { cancellation.cancel(); }; // the failure is recorded by now
    auto transport = CurlCloudWorkspaceTransport::make(io_.get_executor(), endpoint(), configuration(), hooks);
    const Outcome outcome = send(transport, request(), cancellation);
    EXPECT_EQ(outcome.error, Code::outcomeUnknown) << describe(outcome);
}

// Once the result is decided, a cancellation no longer turns it into an
// unknown outcome: the caller learns it cancelled, and the reply is dropped.
TEST_F(WorkspaceTransport, CancellationAfterTheResultIsDecidedIsACancellation) {
    server_.setHandler([](const RecordedRequest&) { return Reply::json(200, "{}"); });
    CancellationToken cancellation;
    CloudWorkspaceHTTPHooks hooks;
    hooks.barrierBody = [cancellation] { cancellation.cancel(); }; // runs after the result is sealed
    auto transport = CurlCloudWorkspaceTransport::make(io_.get_executor(), endpoint(), configuration(), hooks);
    const Outcome outcome = send(transport, request(), cancellation);
    EXPECT_TRUE(outcome.cancelled) << describe(outcome);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(WorkspaceTransport, ACallCancelledBeforeItStartsSendsNothing) {
    auto transport = makeTransport();
    CancellationToken cancellation;
    cancellation.cancel();
    const Outcome outcome = send(transport, request(), cancellation);
    EXPECT_TRUE(outcome.cancelled) << describe(outcome);
    EXPECT_EQ(server_.connectionsAccepted(), 0u);
    EXPECT_TRUE(log_.events().empty());
}

// MARK: - Reusable connections

// Consecutive requests with one token ride one connection; a new token gets
// a new one, evicting an idle connection first; a non-2xx reply ends the
// connection that carried it.
TEST_F(WorkspaceTransport, ReusableConnectionsFollowTheTokenAndEndOnAFailure) {
    server_.setHandler([](const RecordedRequest& r) {
        return Reply::json(r.body == "conflict" ? 409 : 200, R"({"version":1})");
    });
    auto transport = makeTransport(true);
    ASSERT_TRUE(transport->reusesTestingConnections());
    struct Step {
        const char* token;
        const char* body;
        int status;
        std::uint64_t connection; // as the server numbers them
        std::size_t sequence;     // on that connection
    };
    const std::vector<Step> steps = {
        {"a", "get", 200, 1, 1},
        {"a", "get", 200, 1, 2},
        {"b", "get", 200, 2, 1}, // the idle connection of "a" made room
        {"a", "get", 200, 3, 1},
        {"a", "conflict", 409, 3, 2},
        {"a", "get", 200, 4, 1}, // the 409 closed connection 3
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::size_t eventsBefore = log_.events().size();
        const Outcome outcome = send(transport, request(steps[i].token, steps[i].body));
        ASSERT_TRUE(outcome.response) << i << ": " << describe(outcome);
        EXPECT_EQ(outcome.response->status, steps[i].status) << i;
        // A 2xx reply returns with its connection still open; any other
        // returns only once its connection is gone.
        const auto events = log_.events();
        const std::vector<std::string> tail(events.end() - 3, events.end());
        const bool closedBeforeReturn = tail == std::vector<std::string>{"taskCompleted", "sessionInvalidated", "barrierBody"};
        EXPECT_EQ(closedBeforeReturn, steps[i].status != 200) << "step " << i;
        EXPECT_GT(events.size(), eventsBefore);
        const auto sent = server_.requests().at(i);
        EXPECT_EQ(sent.connectionId, steps[i].connection) << "step " << i;
        EXPECT_EQ(sent.sequenceOnConnection, steps[i].sequence) << "step " << i;
    }
    // Never more than two connections open at once.
    EXPECT_TRUE(server_.waitFor([](const auto& a) { return a.connectionsAccepted - a.connectionsClosed <= 2; }));
}

// A kept connection reuses its curl handle with the options that stay the
// same; each request still goes out exactly as built: reads (handed over
// whole) and writes (read once through a callback) in turns on the same
// handle, bodies of different sizes, a header field that changes while the
// credential stays.
TEST_F(WorkspaceTransport, AKeptConnectionSendsEachRequestAsBuilt) {
    server_.setHandler([](const RecordedRequest&) { return Reply::json(200, R"({"version":1})"); });
    auto transport = makeTransport(true);
    struct Step {
        bool replayable;
        std::string body;
        std::string contentType;
    };
    const std::vector<Step> steps = {
        {true, R"({"action":"get","id":"a"})", "application/json"},
        {false, R"({"action":"put","data":")" + std::string(70'000, 'p') + R"("})", "application/json"},
        {true, R"({"action":"list"})", "application/json"},
        {true, "{}", "application/json; charset=utf-8"},
        {false, R"({"action":"delete"})", "application/json; charset=utf-8"},
        {false, R"({"action":"put","data":"short"})", "application/json"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        CloudWorkspaceHTTPRequest built{
            .url = endpoint(),
            .body = steps[i].body,
            .headers = {{"Content-Type", steps[i].contentType}, {"Authorization", "Bearer token-1"}},
            .replayable = steps[i].replayable,
        };
        const Outcome outcome = send(transport, std::move(built));
        ASSERT_TRUE(outcome.response) << i << ": " << describe(outcome);
        EXPECT_EQ(outcome.response->status, 200) << i;
        EXPECT_EQ(outcome.response->body, R"({"version":1})") << i;
    }
    const auto sent = server_.requests();
    ASSERT_EQ(sent.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(sent[i].method, "POST") << i;
        EXPECT_EQ(sent[i].target, "/v1/workspace") << i;
        EXPECT_EQ(sent[i].body, steps[i].body) << i;
        EXPECT_EQ(sent[i].header("Content-Length"), std::to_string(steps[i].body.size())) << i;
        EXPECT_EQ(sent[i].header("Content-Type"), steps[i].contentType) << i;
        EXPECT_EQ(sent[i].header("Authorization"), "Bearer token-1") << i;
        EXPECT_FALSE(sent[i].header("Expect")) << i;
        EXPECT_EQ(sent[i].connectionId, 1u) << i;
        EXPECT_EQ(sent[i].sequenceOnConnection, i + 1) << i;
    }
}

// Four calls fill the mode (two connections, then two one-shot transfers);
// a fifth is refused at once. A reset cancels the calls in flight, which end
// as unknown outcomes, and closes every connection.
TEST_F(WorkspaceTransport, TheReusableModeAdmitsFourCallsAndAResetDrainsThem) {
    server_.setHandler([](const RecordedRequest&) { return Reply::stallUntilStop(); });
    auto transport = makeTransport(true);
    std::vector<std::future<CloudWorkspaceHTTPResponse>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(start(transport, request()));
        ASSERT_TRUE(server_.waitForRequests(static_cast<std::size_t>(i + 1)));
    }
    EXPECT_EQ(server_.connectionsAccepted(), 4u);
    const Outcome fifth = send(transport, request());
    EXPECT_EQ(fifth.error, Code::busy) << describe(fifth);
    EXPECT_EQ(server_.requests().size(), 4u);

    reset(transport);
    EXPECT_EQ(log_.count("resetEntered"), 1u);
    // Every call of the mode was cancelled by the reset, those on one-shot
    // transfers included, and their transfers were retired before the reset
    // returned (the calls themselves return moments later, on their own
    // executor).
    EXPECT_EQ(log_.count("barrierBody"), 4u);
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
        const Outcome outcome = outcomeOf(call);
        EXPECT_EQ(outcome.error, Code::outcomeUnknown) << describe(outcome);
    }
    EXPECT_TRUE(server_.waitFor([](const auto& a) { return a.connectionsClosed == 4; }));
    // A call after the reset is admitted again.
    server_.setHandler([](const RecordedRequest&) { return Reply::json(200, "{}"); });
    EXPECT_TRUE(send(transport, request()).response);
}

// While a reset drains the connections, a new call is refused without
// sending anything. The reset is held open by holding the barrier of the
// call it cancels.
TEST_F(WorkspaceTransport, ACallDuringAResetIsBusyAndSendsNothing) {
    server_.setHandler([](const RecordedRequest&) { return Reply::stallUntilStop(); });
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> resetEntered;
    CloudWorkspaceHTTPHooks hooks;
    hooks.barrierBody = [opened] { opened.wait_for(10s); };
    hooks.resetEntered = [&resetEntered] { resetEntered.set_value(); };
    auto transport = CurlCloudWorkspaceTransport::make(io_.get_executor(), endpoint(), configuration(), hooks, true);

    auto inFlight = start(transport, request());
    ASSERT_TRUE(server_.waitForRequests(1));
    std::promise<void> resetDone;
    boost::asio::co_spawn(io_, transport->resetTestingConnections(), [&](std::exception_ptr) { resetDone.set_value(); });
    resetEntered.get_future().wait();

    const Outcome during = send(transport, request());
    EXPECT_EQ(during.error, Code::busy) << describe(during);
    EXPECT_EQ(server_.requests().size(), 1u);

    gate.set_value();
    resetDone.get_future().wait();
    const Outcome cancelled = outcomeOf(inFlight);
    EXPECT_EQ(cancelled.error, Code::outcomeUnknown) << describe(cancelled);
}

// After a reset the next call opens a fresh connection.
TEST_F(WorkspaceTransport, AResetClosesIdleConnections) {
    server_.setHandler([](const RecordedRequest&) { return Reply::json(200, "{}"); });
    auto transport = makeTransport(true);
    ASSERT_TRUE(send(transport, request()).response);
    reset(transport);
    EXPECT_TRUE(server_.waitFor([](const auto& a) { return a.connectionsClosed == 1; }));
    ASSERT_TRUE(send(transport, request()).response);
    EXPECT_EQ(server_.requests().at(1).connectionId, 2u);
    reset(transport); // a reset with nothing in flight and one idle connection
    reset(transport); // and one with nothing at all
    EXPECT_EQ(log_.count("resetEntered"), 3u);
}

// Off, a reset does nothing at all.
TEST_F(WorkspaceTransport, AResetWithTheModeOffDoesNothing) {
    auto transport = makeTransport(false);
    reset(transport);
    EXPECT_TRUE(log_.events().empty());
}

} // namespace
} // namespace nimbra::cloudworkspacehttptransporttest
