/*
 * Drives the provider over real HTTP connections and checks both ends: what the stream's consumer
 * is given and what the servers recorded. A test scripts a server's replies, opens a stream,
 * drains it into a Reading and then looks at the recorded exchanges. The provider's coroutines run
 * on the fixture's io thread while the test thread blocks for their results. A flight and its
 * connection can outlast the stream that used them, so tests wait for them where the next request
 * or a count depends on it. Servers, account, work gate and io thread are new for each test.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

// The provider with its real transports against the two loopback assistant
// servers: every status of the reply head for both paths, the content type,
// a whole reply and each way a reply can end, the consumer's and the
// caller's cancels (with the managed service's remote cancel), the flight
// limits, the kept connection, and the rollout headers of background,
// admitted and recap requests.

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/provider/NimbraKeyringCredentialStore.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "support/FakeAccountAuthenticating.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/provider/AssistantStreamServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "ProviderRequestTestSupport.hpp"
#include "ProviderTransportTestSupport.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "foundation/Locked.hpp"

namespace nimbra::providerstreamtest {
namespace {

using namespace std::chrono_literals;
using Code = AssistantFailureCode;
using Kind = AssistantProviderKind;
using testing::AssistantExchange;
using testing::AssistantReplyScript;
using testing::FakeAccountAuthenticating;
using testing::ManagedAssistantServer;
using testing::ResponsesServer;
using testing::TestCertificateAuthority;
namespace Events = testing::AssistantEvents;
using Ending = AssistantReplyScript::Ending;

const std::string tokenA = "token.account-a_1";
const std::string tokenB = "token.account-b_1";
const std::string personalKey(providertest::testKey);

// The personal key in memory: the keyring itself is tested elsewhere. Every
// access runs its check first, as the real backend does.
class MemoryKeyring final : public OpenAIKeyringBackend {
public:
    explicit MemoryKeyring(std::optional<std::string> key) : key_(std::move(key)) {}

    boost::asio::awaitable<AssistantCredentialStatus> status(OpenAICredentialAccess access) override {
        access.validate();
        co_return key_.withLock([](const auto& key) { return key.has_value(); })
            ? AssistantCredentialStatus::available
            : AssistantCredentialStatus::notConfigured;
    }
    boost::asio::awaitable<std::optional<AssistantPersonalKey>> readOpenAIKey(OpenAICredentialAccess access) override {
        access.validate();
        // Copies the key under the lock and hands out the copy, so moving it into the result
        // leaves the stored key in place for the next read. With no key stored the answer is an
        // empty optional and not a failure.
        auto key = key_.withLock([](const auto& stored) { return stored; });
        if (!key) co_return std::nullopt;
        co_return AssistantPersonalKey(std::move(*key));
    }
    boost::asio::awaitable<void> saveOpenAIKey(AssistantPersonalKey key, OpenAICredentialAccess access) override {
        access.validate();
        key_.withLock([&](auto& stored) { stored = key.reveal(); });
        co_return;
    }
    boost::asio::awaitable<void> removeOpenAIKey(OpenAICredentialAccess access) override {
        access.validate();
        key_.withLock([](auto& stored) { stored.reset(); });
        co_return;
    }

private:
    // Reached only through withLock, and no method suspends while it holds the lock, so a waiting
    // coroutine can never keep another one out.
    Locked<std::optional<std::string>> key_;
};

// A stream read to its end.
struct Reading {
    std::vector<AssistantProviderEvent> events;
    std::optional<Code> end; // none: the normal end

    std::string text() const {
        std::string joined;
        for (const auto& event : events) {
            if (const auto* delta = std::get_if<AssistantProviderEvent::Delta>(&event.value)) joined += delta->text;
        }
        return joined;
    }
    std::size_t deltas() const {
        std::size_t count = 0;
        for (const auto& event : events) count += std::holds_alternative<AssistantProviderEvent::Delta>(event.value);
        return count;
    }
    // Started first, then deltas, numbered 0, 1, 2… without a gap.
    bool startsInOrder() const {
        // An empty reading counts as out of order, and testing for that first keeps events[0]
        // valid. Only the first event's type is looked at, while the sequence numbers are checked
        // for all. Tests that need everything between to be deltas compare the number of events
        // with deltas() as well.
        if (events.empty() || !std::holds_alternative<AssistantProviderEvent::Started>(events[0].value)) return false;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].sequence() != static_cast<std::int64_t>(i)) return false;
        }
        return true;
    }
    bool endsCompleted() const {
        return !events.empty() && std::holds_alternative<AssistantProviderEvent::Completed>(events.back().value);
    }
};

// A meeting request of its own: a fresh meeting and request id.
AssistantContextSnapshot meetingRequest(std::string question = "What are the next steps?") {
    // The snapshot is a template whose ids are replaced. A provider refuses a second stream for a
    // request that is still in flight, so two contexts that shared an id could run into that limit
    // and not into what the test is after.
    AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
    context.requestID = RequestID{UUID::random()};
    std::get<AssistantMeetingContext>(context.scope.value).sessionID = SessionID{UUID::random()};
    context.question.text = std::move(question);
    return context;
}

// The time-out is in seconds. Tests of a stalled reply pass 1 to see it run out, and tests of a
// cancel pass 60 so that it cannot be what ended the stream.
AssistantModelConfiguration modelOf(Kind kind, double timeout = 30) {
    return kind == Kind::openAI ? providertest::providerModel("gpt-6.1-sol", 2048, timeout)
                                : providertest::managedModel("managed-default", 900, timeout);
}

const char* nameOf(Kind kind) { return kind == Kind::openAI ? "personal key" : "managed service"; }

// A stalled reply: the head and the first events of a valid reply, then nothing.
AssistantReplyScript stalledAfter(std::size_t events) {
    // The count is of the server's events, not the consumer's. With 6, the server sends four
    // opening events and two deltas, and the consumer gets three: Started and the two deltas. That
    // is why tests on such a reply read exactly 3 and then know that nothing is left in the
    // buffer.
    AssistantReplyScript script;
    script.ending = Ending::stall;
    script.eventsBeforeEnding = events;
    return script;
}

// Holds one server for each path, a fake account, the work gate and the io thread. Tests get their
// providers from personalProvider() and managedProvider(), which also enter them in providers_, so
// the destructor can check that no flight of any of them is left.
class OpenAIAssistantProviderStreamTest : public ::testing::Test {
protected:
    // curl's process-wide set-up is held once for the whole suite: it must exist before the first
    // transport and outlast the last one, so it cannot belong to a single test's fixture.
    static void SetUpTestSuite() { curl_ = new http::CurlGlobal; }
    static void TearDownTestSuite() {
        delete curl_;
        curl_ = nullptr;
    }

    ~OpenAIAssistantProviderStreamTest() override {
        // Every flight ended; the transports finish their work on the io thread.
        for (const auto& provider : providers_) {
            EXPECT_TRUE(waitForFlights(provider, 0)) << "a flight outlived its test";
        }
        // Lets go of the providers while io_ is still running. io_ is a member and goes only after
        // this body, so work the transports hand to it can still run during the pause.
        providers_.clear();
        std::this_thread::sleep_for(20ms);
    }

    OpenAIAssistantProviderEnvironment environment() const {
        OpenAIAssistantProviderEnvironment environment;
        // The servers' certificates come from the test authority, which no system store knows, so
        // the transport has to be given that authority's file.
        environment.transport.testingSeam =
            http::CurlTestingSeam{TestCertificateAuthority::shared().certificateFile().string(), {}, {}};
        environment.responsesURLForTesting = *URL::parse(responses_.responsesURL());
        environment.managedBaseURLForTesting = *URL::parse(managed_.managedBaseURL());
        return environment;
    }

    // The personal-key path over an in-memory key.
    std::shared_ptr<OpenAIAssistantProvider> personalProvider() {
        auto keyring = std::make_shared<MemoryKeyring>(personalKey);
        auto store = std::make_shared<NimbraKeyringCredentialStore>(gate_, keyring, keyring);
        auto provider = OpenAIAssistantProvider::make(io_.executor(), store, gate_, std::nullopt, nullptr, environment());
        providers_.push_back(provider);
        return provider;
    }

    // The managed path, as the application makes it. A rollout profile runs
    // only on the newest interactive profile.
    std::shared_ptr<OpenAIAssistantProvider> managedProvider(
        std::optional<ManagedNativeOptimizationProfile> profile = std::nullopt, bool reuse = false) {
        OpenAIAssistantProvider::TestingHooks hooks;
        hooks.managedConfiguration = providertest::serviceConfiguration(
            profile ? std::optional(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2) : std::nullopt, profile);
        hooks.account = account_;
        hooks.workGate = gate_;
        // Only asks for kept connections. Whether they are kept depends on the profile too: with
        // no profile, reusesManagedConnections() stays false even when this is true.
        hooks.reusesTestingConnections = reuse;
        auto provider = OpenAIAssistantProvider::make(io_.executor(), std::move(hooks), environment());
        providers_.push_back(provider);
        return provider;
    }

    std::shared_ptr<OpenAIAssistantProvider> providerOf(Kind kind) {
        return kind == Kind::openAI ? personalProvider() : managedProvider();
    }
    testing::AssistantStreamServer& serverOf(Kind kind) {
        if (kind == Kind::openAI) return responses_;
        return managed_;
    }

    enum class Entry { plain, background };

    AssistantProviderEventStream open(const std::shared_ptr<OpenAIAssistantProvider>& provider,
                                      AssistantContextSnapshot context, AssistantModelConfiguration configuration,
                                      Entry entry = Entry::plain) {
        // The coroutine reads its captures from the lambda object and not from its own frame, so
        // the lambda has to live until the coroutine is done. It does: it is a named local, and
        // run() blocks until the stream is open or has failed.
        auto opening = [provider, context = std::move(context), configuration = std::move(configuration),
                        entry]() -> boost::asio::awaitable<std::optional<AssistantProviderEventStream>> {
            if (entry == Entry::background) {
                co_return co_await provider->backgroundStream(context, configuration, CancellationToken{});
            }
            co_return co_await provider->stream(context, configuration, CancellationToken{});
        };
        return std::move(*providertest::run(io_.io(), opening()));
    }

    std::optional<Code> openFailure(const std::shared_ptr<OpenAIAssistantProvider>& provider,
                                    AssistantContextSnapshot context, AssistantModelConfiguration configuration) {
        return providertest::failureOf([&] { (void)open(provider, std::move(context), std::move(configuration)); });
    }

    // Reads up to `limit` events, or to the end.
    Reading read(AssistantProviderEventStream& stream, std::size_t limit = SIZE_MAX) {
        // The end stays empty both for a normal end and when the limit is reached first, so a test
        // that passes a limit checks the number of events and not the end.
        Reading reading;
        auto reader = [&]() -> boost::asio::awaitable<void> {
            // The limit is tested before the next event is asked for. Were it the other way round,
            // reading 3 events of a reply that stalls after its third would wait for a fourth that
            // does not come.
            while (reading.events.size() < limit) {
                auto event = co_await stream.next();
                if (!event) co_return;
                reading.events.push_back(std::move(*event));
            }
        };
        auto done = providertest::spawn(io_.io(), reader());
        // The reader uses the reading and the stream by reference, so this function may not return
        // while it runs. After 30 seconds the stream is cancelled, which lets the reader finish
        // and keeps done.get() below from blocking for good.
        if (done.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the stream neither ended nor delivered";
            stream.cancel();
        }
        reading.end = providertest::failureOf([&] { done.get(); });
        return reading;
    }

    Reading openAndRead(const std::shared_ptr<OpenAIAssistantProvider>& provider, AssistantContextSnapshot context,
                        AssistantModelConfiguration configuration) {
        auto stream = open(provider, std::move(context), std::move(configuration));
        return read(stream);
    }

    std::size_t flights(const std::shared_ptr<OpenAIAssistantProvider>& provider) {
        return providertest::run(io_.io(), provider->flightCount());
    }
    // Polls up to 2,000 times with 5 ms between, so at least ten seconds pass before it gives up.
    // The count must match exactly, which also lets a test wait for one of two flights to go.
    bool waitForFlights(const std::shared_ptr<OpenAIAssistantProvider>& provider, std::size_t count) {
        for (int tries = 0; tries < 2'000; ++tries) {
            if (flights(provider) == count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    static std::vector<AssistantExchange> exchangesOf(const testing::AssistantStreamServer& server,
                                                      AssistantExchange::Kind kind) {
        std::vector<AssistantExchange> found;
        for (auto& exchange : server.exchanges()) {
            if (exchange.kind == kind) found.push_back(std::move(exchange));
        }
        return found;
    }
    // Collects the streaming requests of either server, so a test that loops over both paths needs
    // no case of its own. The search for the kind a server does not receive simply adds nothing,
    // and cancels and keep-alives are left out.
    static std::vector<AssistantExchange> streamsOf(const testing::AssistantStreamServer& server) {
        auto found = exchangesOf(server, AssistantExchange::Kind::responses);
        for (auto& exchange : exchangesOf(server, AssistantExchange::Kind::managedRequest)) {
            found.push_back(std::move(exchange));
        }
        return found;
    }

    // A stream operation admitted the way the coordinator admits one, with
    // the marks it may carry.
    struct Admitted {
        // Holds the ownership under which the stream runs. The test closes it itself, once the
        // flight is gone.
        providertest::Attempt attempt;
        AssistantProviderEventStream events;
    };
    // Goes through executeAssistantProvider() and not through stream(), because the operation is
    // what carries the recap and the admission document. The order follows from what each step
    // needs: a permit from the gate, ownership made from the permit, an operation made from the
    // attempt's scope, and then the stream from the reply.
    Admitted admit(const std::shared_ptr<OpenAIAssistantProvider>& provider, const AssistantContextSnapshot& context,
                   const AssistantModelConfiguration& configuration, TestingMeetingRecap recap,
                   TestingParallelAdmission admission) {
        const AssistantRequestIdentity identity = context.identity();
        auto permit = gate_->prepareAssistantReservation(AssistantReservationKind::request,
                                                         ApplicationCommandID{UUID::random()}, identity, false, false);
        providertest::Attempt attempt{identity, AssistantOwnership::make(gate_, std::move(permit), identity)};
        auto operation = AssistantProviderOperation::stream(attempt.scope(), context, configuration, std::nullopt,
                                                            std::move(recap), std::move(admission));
        auto opening = [provider, operation]() -> boost::asio::awaitable<std::shared_ptr<AssistantProviderEventStream>> {
            AssistantProviderReply reply = co_await provider->executeAssistantProvider(operation, CancellationToken{});
            co_return std::get<std::shared_ptr<AssistantProviderEventStream>>(reply.value);
        };
        auto events = providertest::run(io_.io(), opening());
        return Admitted{std::move(attempt), std::move(*events)};
    }

    ResponsesServer responses_{{{personalKey, "account-a"}}};
    ManagedAssistantServer managed_{{{tokenA, "account-a"}, {tokenB, "account-b"}}};
    std::shared_ptr<FakeAccountAuthenticating> account_ =
        std::make_shared<FakeAccountAuthenticating>(tokenA, std::string("subject-a"));
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    // Declared after the servers, the account and the gate, so it is destroyed before them and its
    // thread does not outlive what its coroutines use.
    providertest::IoThread io_;

private:
    static http::CurlGlobal* curl_;
    std::vector<std::shared_ptr<OpenAIAssistantProvider>> providers_;
};

http::CurlGlobal* OpenAIAssistantProviderStreamTest::curl_ = nullptr;

// ---- Reply heads ----------------------------------------------------------------

TEST_F(OpenAIAssistantProviderStreamTest, EveryStatusEndsTheStreamWithItsCodeForEachPath) {
    // Each row holds one reply head and the code it must become on either path. The paths differ
    // for 400, 403, 408, 409, 413, 415 and 504: the managed service's statuses have closer
    // meanings, while the personal-key path turns all of these but 403 into network.
    struct Row {
        AssistantReplyScript script;
        Code personal;
        Code managed;
    };
    std::vector<Row> rows;
    for (int status : {400, 409, 413, 415}) rows.push_back({AssistantReplyScript::head(status), Code::network, Code::invalidContext});
    rows.push_back({AssistantReplyScript::head(401), Code::authentication, Code::authentication});
    rows.push_back({AssistantReplyScript::head(403), Code::authentication, Code::accessDenied});
    for (int status : {408, 504}) rows.push_back({AssistantReplyScript::head(status), Code::network, Code::timeout});
    rows.push_back({AssistantReplyScript::rateLimited("7"), Code::rateLimited, Code::rateLimited});
    rows.push_back({AssistantReplyScript::head(500, std::string(R"({"error":{"code":"internal","message":"Try later."}})")),
                    Code::network, Code::network});
    rows.push_back({AssistantReplyScript::head(503), Code::network, Code::network});
    // A redirect is never followed: the transport refuses it.
    for (int status : {301, 302, 307, 308}) {
        // The redirect points at a server that would answer, so a transport that followed it would
        // leave a further request in a record instead of failing quietly.
        rows.push_back({AssistantReplyScript::redirect(status, responses_.responsesURL()), Code::invalidResponse,
                        Code::invalidResponse});
    }
    for (const Kind kind : {Kind::openAI, Kind::managedService}) {
        auto provider = providerOf(kind);
        auto& server = serverOf(kind);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ", status " + std::to_string(row.script.status));
            server.scriptReplies({row.script});
            const Reading reading = openAndRead(provider, meetingRequest(), modelOf(kind));
            EXPECT_EQ(reading.end, kind == Kind::openAI ? row.personal : row.managed);
            EXPECT_TRUE(reading.events.empty());
            const auto sent = streamsOf(server);
            ASSERT_FALSE(sent.empty());
            // An empty breach shows that the server found nothing wrong with the request, so the
            // failure comes from the scripted status alone.
            EXPECT_EQ(sent.back().breach, "") << "the request itself was refused";
            EXPECT_EQ(sent.back().status, row.script.status);
            EXPECT_TRUE(waitForFlights(provider, 0));
        }
        // Every scripted head went out once: no retry, no redirect followed.
        EXPECT_EQ(streamsOf(server).size(), rows.size());
    }
}

TEST_F(OpenAIAssistantProviderStreamTest, ACredentialTheServerDoesNotKnowIsAnAuthenticationFailure) {
    // The providers still send the old key and token; only the servers have forgotten them. The
    // 401 is therefore the server's own answer to the credential, not a scripted head, and one
    // recorded request shows that it is not tried again.
    responses_.removeKey(personalKey);
    managed_.removeToken(tokenA);
    for (const Kind kind : {Kind::openAI, Kind::managedService}) {
        SCOPED_TRACE(nameOf(kind));
        EXPECT_EQ(openAndRead(providerOf(kind), meetingRequest(), modelOf(kind)).end, Code::authentication);
        ASSERT_EQ(streamsOf(serverOf(kind)).size(), 1u);
        EXPECT_EQ(streamsOf(serverOf(kind))[0].status, 401);
    }
}

TEST_F(OpenAIAssistantProviderStreamTest, OnlyAnEventStreamHeadOpensTheReply) {
    struct Row {
        std::optional<std::string> contentType;
        std::optional<Code> end;
    };
    // The media type is compared without regard to case, to spaces around it or to parameters
    // after a semicolon. A missing type is refused just like a wrong one, although the body behind
    // it is a valid reply.
    const Row rows[] = {
        {std::nullopt, Code::invalidResponse},
        {"application/json", Code::invalidResponse},
        {"text/plain; charset=utf-8", Code::invalidResponse},
        {"Text/Event-Stream; charset=utf-8", std::nullopt},
        {" text/event-stream ;charset=utf-8", std::nullopt},
    };
    for (const Kind kind : {Kind::openAI, Kind::managedService}) {
        auto provider = providerOf(kind);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ", " + row.contentType.value_or("no content type"));
            // A refused reply's exchange retires after its stream has ended; a
            // row that starts before that meets the two-request limit instead.
            ASSERT_TRUE(waitForFlights(provider, 0));
            ASSERT_TRUE(serverOf(kind).waitForClosedConnections(serverOf(kind).connectionsAccepted()));
            serverOf(kind).scriptReplies({AssistantReplyScript::withContentType(row.contentType)});
            const Reading reading = openAndRead(provider, meetingRequest(), modelOf(kind));
            EXPECT_EQ(reading.end, row.end);
            if (row.end) {
                EXPECT_TRUE(reading.events.empty());
            } else {
                EXPECT_TRUE(reading.startsInOrder() && reading.endsCompleted());
            }
        }
    }
}

// ---- Whole replies ------------------------------------------------------------------

TEST_F(OpenAIAssistantProviderStreamTest, AWholeReplyIsStartedDeltasAndCompletedNumberedInOrder) {
    // The same reply is sent in different wire forms, and the consumer must see the same kinds of
    // events each time. The forms vary where chunks split, which line end is used, and which
    // fields and comments stand between the data.
    struct Framing {
        const char* name;
        AssistantReplyScript script;
    };
    std::vector<Framing> framings;
    framings.push_back({"one chunk", AssistantReplyScript{}});
    {
        AssistantReplyScript script;
        // One byte per chunk puts every CR and its LF into separate chunks, so the parser has to
        // remember a line end from one chunk to the next.
        script.chunking = AssistantReplyScript::Chunking::bytePerChunk;
        script.lineEnd = AssistantReplyScript::LineEnd::crlf;
        script.eventFields = true;
        script.comments = true;
        script.retryField = true;
        framings.push_back({"a byte per chunk, CRLF, fields and comments", script});
    }
    {
        AssistantReplyScript script;
        script.chunking = AssistantReplyScript::Chunking::fixedSize;
        // With 13 bytes a chunk, splits fall inside lines and events, and a bare CR ends a line
        // here. Data spread over several lines has to be joined again before it can be read as one
        // event.
        script.chunkSize = 13;
        script.lineEnd = AssistantReplyScript::LineEnd::cr;
        script.multiLineData = true;
        script.drip = 1ms;
        framings.push_back({"dripped chunks, CR, multi-line data", script});
    }
    {
        // What follows the completion is never read.
        AssistantReplyScript script;
        script.appended = {Events::done(), Events::error(99, "after the end")};
        framings.push_back({"[DONE] and an error after the completion", script});
    }
    for (const Kind kind : {Kind::openAI, Kind::managedService}) {
        auto provider = providerOf(kind);
        for (const auto& framing : framings) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ", " + framing.name);
            serverOf(kind).scriptReplies({framing.script});
            // The framing's name goes into the question and comes back in the reply's text, so a
            // reply meant for another row cannot pass for this one.
            const std::string question = std::string("Who owns the launch? ") + framing.name;
            const Reading reading = openAndRead(provider, meetingRequest(question), modelOf(kind));
            EXPECT_EQ(reading.end, std::nullopt);
            EXPECT_TRUE(reading.startsInOrder());
            EXPECT_TRUE(reading.endsCompleted());
            EXPECT_GE(reading.deltas(), 2u);
            EXPECT_EQ(reading.events.size(), reading.deltas() + 2);
            // The server's reply echoes the request it checked.
            EXPECT_EQ(reading.text(), "Answer (ask): " + question);
            const auto& completed = std::get<AssistantProviderEvent::Completed>(reading.events.back().value);
            ASSERT_TRUE(completed.usage.has_value());
            EXPECT_EQ(streamsOf(serverOf(kind)).back().breach, "");
            EXPECT_TRUE(waitForFlights(provider, 0));
        }
    }
}

// ---- Endings --------------------------------------------------------------------------

TEST_F(OpenAIAssistantProviderStreamTest, EachEndingOfTheReplyKeepsTheDeltasAlreadyDelivered) {
    // Events of the server's valid reply: created, in progress, item and
    // part openings, then the deltas (the first two at index 4 and 5).
    constexpr std::size_t throughTwoDeltas = 6;
    // Each row fixes how the body ends, the code for either path and how many deltas must already
    // have reached the consumer. A failure must not take back what was delivered: Started and
    // these deltas come first, and the failure after them.
    struct Row {
        const char* name;
        AssistantReplyScript script;
        double timeout;
        Code personal;
        Code managed;
        std::size_t deltas;
    };
    std::vector<Row> rows;
    {
        AssistantReplyScript script; // a clean end of the body before the completion
        // The first six events have the indices 0 to 5, so both deltas, at 4 and 5, are sent and
        // the completion is not.
        script.eventsBeforeEnding = throughTwoDeltas;
        // A body that ends properly but too soon is incompleteStream, while the two rows after it
        // lose the connection itself and give network.
        rows.push_back({"ends before its completion", script, 30, Code::incompleteStream, Code::incompleteStream, 2});
    }
    {
        // The body stops inside an event and the connection closes without
        // the last chunk: a lost connection to the transport.
        AssistantReplyScript script;
        script.ending = Ending::cutMidEvent;
        script.eventsBeforeEnding = throughTwoDeltas;
        rows.push_back({"cut mid-event", script, 30, Code::network, Code::network, 2});
    }
    {
        AssistantReplyScript script;
        script.ending = Ending::reset;
        script.eventsBeforeEnding = throughTwoDeltas;
        rows.push_back({"reset", script, 30, Code::network, Code::network, 2});
    }
    // The only row that has to wait for its time-out, hence 1 second in place of 30.
    rows.push_back({"stall", stalledAfter(throughTwoDeltas), 1, Code::timeout, Code::timeout, 2});
    {
        AssistantReplyScript script = AssistantReplyScript::given(
            {Events::created(0, "resp_refused1"), Events::delta(1, "Part of "), Events::delta(2, "an answer"),
             Events::refusalDelta(3, "I can't help with that.")});
        rows.push_back({"refusal after deltas", script, 30, Code::refused, Code::refused, 2});
    }
    {
        AssistantReplyScript script = AssistantReplyScript::given(
            {Events::created(0, "resp_refused2"), Events::delta(1, "Some text"),
             Events::completedWithRefusal(2, "resp_refused2", "Some text")});
        // The closing event says completed but holds a refusal, and the refusal wins: the consumer
        // keeps the one delta and gets no Completed event.
        rows.push_back({"completion holding a refusal", script, 30, Code::refused, Code::refused, 1});
    }
    {
        AssistantReplyScript script = AssistantReplyScript::given(
            {Events::created(0, "resp_cut1"), Events::delta(1, "Some text"),
             Events::incomplete(2, "resp_cut1", std::string("max_output_tokens"))});
        rows.push_back({"incomplete for the token limit", script, 30, Code::outputLimit, Code::outputLimit, 1});
    }
    {
        // The provider's endpoint never sends "response.failed": only the
        // managed service's is read for its code.
        AssistantReplyScript script = AssistantReplyScript::given(
            {Events::created(0, "resp_failed1"), Events::delta(1, "Some text"),
             Events::failed(2, std::string("resp_failed1"), "dailyLimit")});
        // One event, two results: the managed path takes the code dailyLimit out of it, and the
        // personal-key path ends with invalidResponse whatever code it names.
        rows.push_back({"response.failed after deltas", script, 30, Code::invalidResponse, Code::dailyLimit, 1});
    }
    for (const Kind kind : {Kind::openAI, Kind::managedService}) {
        auto provider = providerOf(kind);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ", " + row.name);
            serverOf(kind).scriptReplies({row.script});
            const Reading reading = openAndRead(provider, meetingRequest(), modelOf(kind, row.timeout));
            EXPECT_EQ(reading.end, kind == Kind::openAI ? row.personal : row.managed);
            EXPECT_TRUE(reading.startsInOrder());
            EXPECT_EQ(reading.deltas(), row.deltas);
            EXPECT_EQ(reading.events.size(), row.deltas + 1);
            EXPECT_FALSE(reading.endsCompleted());
            EXPECT_TRUE(waitForFlights(provider, 0));
        }
    }
}

// ---- Cancels ----------------------------------------------------------------------------

TEST_F(OpenAIAssistantProviderStreamTest, TheConsumerCancellingOrDroppingTheStreamEndsTheFlight) {
    // Cancelling and dropping must come to the same: the flight ends, the connection closes, and
    // the managed service is told. The inner loop gives each server two requests, first the
    // cancelled one and then the dropped one.
    for (const Kind kind : {Kind::openAI, Kind::managedService}) {
        for (const bool drop : {false, true}) {
            SCOPED_TRACE(std::string(nameOf(kind)) + (drop ? ", dropped" : ", cancelled"));
            auto provider = providerOf(kind);
            auto& server = serverOf(kind);
            const auto accepted = server.connectionsAccepted();
            server.scriptReplies({stalledAfter(6)});
            std::optional<AssistantProviderEventStream> stream = open(provider, meetingRequest(), modelOf(kind, 60));
            // Takes all that the server's six events give the consumer before the stall. The empty
            // read after a cancel then shows that nothing further arrives, and the 60-second
            // time-out is too far off to be the cause of the end.
            const Reading first = read(*stream, 3);
            ASSERT_EQ(first.events.size(), 3u);
            EXPECT_EQ(flights(provider), 1u);
            if (drop) {
                stream.reset();
            } else {
                stream->cancel();
                // A cancelled stream delivers nothing more.
                EXPECT_TRUE(read(*stream).events.empty());
            }
            EXPECT_TRUE(waitForFlights(provider, 0));
            // The exchange is gone at the server too.
            EXPECT_TRUE(server.waitForClosedConnections(accepted + 1));
        }
    }
    // The managed service heard of both cancels, for the ids it was sent.
    ASSERT_TRUE(managed_.waitForExchanges(4));
    // The wait above is for two requests and two cancels. A cancel may arrive later than the
    // flight's end, so counting without waiting could find too few.
    const auto sent = exchangesOf(managed_, AssistantExchange::Kind::managedRequest);
    const auto cancels = exchangesOf(managed_, AssistantExchange::Kind::cancel);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(cancels.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cancels[i].requestID, sent[i].requestID);
        EXPECT_EQ(cancels[i].status, 202);
    }
    // The Responses endpoint has no cancel: nothing else was sent there.
    EXPECT_EQ(responses_.exchanges().size(), 2u);
}

// Here the cancel comes from outside the stream, by the request's identity, and the consumer
// learns of it: its stream ends with the code cancelled. The flight count is read without polling,
// because cancel() must not return while the flight still exists.
TEST_F(OpenAIAssistantProviderStreamTest, CancellingTheIdentityEndsItsFlightPromptly) {
    for (const Kind kind : {Kind::openAI, Kind::managedService}) {
        SCOPED_TRACE(nameOf(kind));
        auto provider = providerOf(kind);
        serverOf(kind).scriptReplies({stalledAfter(6)});
        const auto context = meetingRequest();
        auto stream = open(provider, context, modelOf(kind, 60));
        ASSERT_EQ(read(stream, 3).events.size(), 3u);
        const auto started = std::chrono::steady_clock::now();
        providertest::run(io_.io(), provider->cancel(context.identity()));
        // Well before the 60-second time-out; and the flight is gone on return.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_EQ(flights(provider), 0u);
        const Reading rest = read(stream);
        EXPECT_EQ(rest.end, Code::cancelled);
        EXPECT_TRUE(rest.events.empty());
        // A cancel without a flight returns at once.
        providertest::run(io_.io(), provider->cancel(context.identity()));
    }
}

TEST_F(OpenAIAssistantProviderStreamTest, TheRemoteCancelFollowsOnlyAManagedExchangeThatDidNotComplete) {
    auto provider = managedProvider();
    // Each request starts once every earlier connection has closed, so that
    // a cancel arriving alone shows its request's connection gone.
    const auto settled = [&] { return managed_.waitForClosedConnections(managed_.connectionsAccepted()); };
    // A completed reply owes the service nothing.
    EXPECT_EQ(openAndRead(provider, meetingRequest(), modelOf(Kind::managedService)).end, std::nullopt);
    // A failed one (its reply cut) is cancelled at the service once its
    // exchange has retired.
    AssistantReplyScript reset;
    // This reply and the stalled one below are queued together and used in turn by the second and
    // third request. The first request ran with the server's default reply, which is complete.
    reset.ending = Ending::reset;
    reset.eventsBeforeEnding = 6;
    managed_.scriptReplies({reset, stalledAfter(6)});
    ASSERT_TRUE(settled());
    EXPECT_EQ(openAndRead(provider, meetingRequest(), modelOf(Kind::managedService)).end, Code::network);
    // So is a timed-out one.
    ASSERT_TRUE(waitForFlights(provider, 0));
    ASSERT_TRUE(settled());
    EXPECT_EQ(openAndRead(provider, meetingRequest(), modelOf(Kind::managedService, 1)).end, Code::timeout);
    // Three requests and two cancels make five exchanges. A third cancel would make six, which is
    // why the test goes on listening for a moment before it counts.
    ASSERT_TRUE(managed_.waitForExchanges(5));
    std::this_thread::sleep_for(100ms); // time for a cancel that must not come

    const auto sent = exchangesOf(managed_, AssistantExchange::Kind::managedRequest);
    const auto cancels = exchangesOf(managed_, AssistantExchange::Kind::cancel);
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(cancels.size(), 2u);
    // The first request completed and has no cancel, so cancel 0 belongs to request 1 and cancel 1
    // to request 2.
    for (std::size_t i = 0; i < 2; ++i) {
        const AssistantExchange& request = sent[i + 1];
        const AssistantExchange& cancel = cancels[i];
        EXPECT_EQ(cancel.requestID, request.requestID);
        EXPECT_EQ(cancel.accountID, "account-a");
        EXPECT_EQ(cancel.breach, "");
        EXPECT_EQ(cancel.status, 202);
        // Sent on a connection of its own, after the request's had closed.
        EXPECT_NE(cancel.request.connectionId, request.request.connectionId);
        EXPECT_EQ(cancel.openConnections, 1u) << i;
    }
    EXPECT_NE(cancels[0].requestID, sent[0].requestID);
    EXPECT_NE(cancels[1].requestID, sent[0].requestID);
}

// ---- Flight limits ------------------------------------------------------------------------

TEST_F(OpenAIAssistantProviderStreamTest, ASecondStreamOfOneRequestAndAThirdFlightAreRateLimited) {
    // A provider runs at most two flights, and at most one for the same request. Both refusals
    // come from opening the stream, as rateLimited, and reach no server. The two running replies
    // stall with a 60-second time-out, so they hold their places until they are cancelled.
    for (const Kind kind : {Kind::openAI, Kind::managedService}) {
        SCOPED_TRACE(nameOf(kind));
        auto provider = providerOf(kind);
        auto& server = serverOf(kind);
        const auto before = streamsOf(server).size();
        server.scriptReplies({stalledAfter(6), stalledAfter(6)});
        const auto first = meetingRequest();
        auto one = open(provider, first, modelOf(kind, 60));
        ASSERT_EQ(read(one, 3).events.size(), 3u);
        // The same request again.
        EXPECT_EQ(openFailure(provider, first, modelOf(kind, 60)), Code::rateLimited);
        auto two = open(provider, meetingRequest(), modelOf(kind, 60));
        ASSERT_EQ(read(two, 3).events.size(), 3u);
        // A third request of another meeting while two fly.
        EXPECT_EQ(openFailure(provider, meetingRequest(), modelOf(kind)), Code::rateLimited);
        EXPECT_EQ(flights(provider), 2u);
        EXPECT_EQ(streamsOf(server).size(), before + 2);
        // Neither refusal disturbed the flights that were running: each
        // still ends by its own cancel.
        for (auto* stream : {&one, &two}) {
            // Counted anew for each stream: 2 before the first cancel, so 1 is awaited, then 1, so
            // 0 is awaited. A cancel that also ended the other flight could miss its count.
            const auto left = flights(provider);
            stream->cancel();
            EXPECT_TRUE(waitForFlights(provider, left - 1));
        }
    }
}

// ---- The kept connection ------------------------------------------------------------------

TEST_F(OpenAIAssistantProviderStreamTest, KeptConnectionsServeOneTokenOwnerAndTimeOut) {
    auto provider = managedProvider(ManagedNativeOptimizationProfile::latencyFlowV9, true);
    ASSERT_TRUE(provider->reusesManagedConnections());
    const auto meeting = SessionID{UUID::random()};
    // One request of `session` and then one keep-alive; the request's connection id.
    const auto runOne = [&](SessionID session, double timeout) {
        auto context = meetingRequest();
        // Puts the caller's meeting in place of the fresh one, because the meeting is what decides
        // whether the kept connection has the same owner. The request id stays new each time.
        std::get<AssistantMeetingContext>(context.scope.value).sessionID = session;
        const Reading reading = openAndRead(provider, context, modelOf(Kind::managedService, timeout));
        EXPECT_EQ(reading.end, std::nullopt);
        EXPECT_TRUE(waitForFlights(provider, 0));
        const auto posted = exchangesOf(managed_, AssistantExchange::Kind::managedRequest).back();
        // Counted before the keep-alive so that the wait is for exactly one more exchange, and
        // back() is then the keep-alive and not the request.
        const auto before = managed_.exchanges().size();
        EXPECT_TRUE(providertest::run(io_.io(), provider->keepConnectionWarm()));
        EXPECT_TRUE(managed_.waitForExchanges(before + 1));
        const auto keepAlive = managed_.exchanges().back();
        EXPECT_EQ(keepAlive.kind, AssistantExchange::Kind::keepAlive);
        EXPECT_EQ(keepAlive.status, 204);
        EXPECT_EQ(keepAlive.breach, "");
        EXPECT_EQ(keepAlive.request.connectionId, posted.request.connectionId);
        return posted.request.connectionId;
    };
    const auto first = runOne(meeting, 10);
    EXPECT_EQ(runOne(meeting, 10), first);
    EXPECT_EQ(managed_.connectionsAccepted(), 1u);

    // Another token, owner or time-out: a new connection each time.
    account_->setToken(tokenB, std::string("subject-b"));
    const auto byToken = runOne(meeting, 10);
    EXPECT_NE(byToken, first);
    EXPECT_EQ(exchangesOf(managed_, AssistantExchange::Kind::managedRequest).back().accountID, "account-b");
    const auto byOwner = runOne(SessionID{UUID::random()}, 10);
    EXPECT_NE(byOwner, byToken);
    const auto byTimeout = runOne(meeting, 20);
    // Four different connections have been used by now. The wait below is for three closed ones,
    // which leaves the latest as the one still kept.
    EXPECT_NE(byTimeout, byOwner);
    // The old connections were closed, not left open beside the kept one.
    EXPECT_TRUE(managed_.waitForClosedConnections(3));

    // After shutdown there is nothing to keep warm.
    providertest::run(io_.io(), provider->shutdownTestingConnections());
    EXPECT_FALSE(providertest::run(io_.io(), provider->keepConnectionWarm()));
}

TEST_F(OpenAIAssistantProviderStreamTest, KeepWarmNeedsItsProfileAndAKeptConnection) {
    // A profile before keep-warm, a provider that keeps no connection, and
    // the personal-key path: nothing is sent.
    auto early = managedProvider(ManagedNativeOptimizationProfile::latencyFlowV2, true);
    // A whole request is run first, so that the refusal to keep warm is due to the profile and not
    // simply to there having been no connection yet.
    EXPECT_EQ(openAndRead(early, meetingRequest(), modelOf(Kind::managedService)).end, std::nullopt);
    EXPECT_TRUE(waitForFlights(early, 0));
    EXPECT_FALSE(providertest::run(io_.io(), early->keepConnectionWarm()));

    auto unkept = managedProvider(ManagedNativeOptimizationProfile::latencyFlowV9, false);
    EXPECT_FALSE(unkept->reusesManagedConnections());
    EXPECT_EQ(openAndRead(unkept, meetingRequest(), modelOf(Kind::managedService)).end, std::nullopt);
    EXPECT_TRUE(waitForFlights(unkept, 0));
    EXPECT_FALSE(providertest::run(io_.io(), unkept->keepConnectionWarm()));

    EXPECT_FALSE(providertest::run(io_.io(), personalProvider()->keepConnectionWarm()));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(exchangesOf(managed_, AssistantExchange::Kind::keepAlive).empty());
    // Without the scoped start-up optimisations no connection is kept.
    EXPECT_FALSE(managedProvider(std::nullopt, true)->reusesManagedConnections());
}

TEST_F(OpenAIAssistantProviderStreamTest, TheApplicationsPortWarmsTheKeptConnectionAndClosesIt) {
    auto provider = managedProvider(ManagedNativeOptimizationProfile::latencyFlowV9, true);
    // All calls below but the waits for flights go through this base type, so the test covers the
    // interface the application holds and shows that its calls reach the same provider.
    const std::shared_ptr<BackgroundAssistantProvider> port = provider;
    const auto viaPort = [this, port](Entry entry) {
        auto opening = [port, entry]() -> boost::asio::awaitable<std::optional<AssistantProviderEventStream>> {
            // Made inside the coroutine, so both live in its frame while stream() or
            // backgroundStream() is suspended.
            const AssistantContextSnapshot context = meetingRequest();
            const AssistantModelConfiguration configuration = modelOf(Kind::managedService);
            if (entry == Entry::background) {
                co_return co_await port->backgroundStream(context, configuration, CancellationToken{});
            }
            co_return co_await port->stream(context, configuration, CancellationToken{});
        };
        auto stream = std::move(*providertest::run(io_.io(), opening()));
        return read(stream);
    };
    const auto warm = [this, port] {
        auto keepWarm = [port]() -> boost::asio::awaitable<bool> { co_return co_await port->keepConnectionWarm(); };
        return providertest::run(io_.io(), keepWarm());
    };

    // Nothing kept yet: nothing to keep warm.
    EXPECT_FALSE(warm());
    // A recap opens the connection; the keep-alive goes over it and it stays open.
    const Reading recap = viaPort(Entry::background);
    EXPECT_EQ(recap.end, std::nullopt);
    EXPECT_TRUE(recap.endsCompleted());
    EXPECT_TRUE(waitForFlights(provider, 0));
    const auto posted = exchangesOf(managed_, AssistantExchange::Kind::managedRequest).back();
    EXPECT_EQ(posted.request.header("X-Nimbra-Background"), std::optional<std::string>("recap"));
    const auto before = managed_.exchanges().size();
    EXPECT_TRUE(warm());
    ASSERT_TRUE(managed_.waitForExchanges(before + 1));
    const auto keepAlive = managed_.exchanges().back();
    EXPECT_EQ(keepAlive.kind, AssistantExchange::Kind::keepAlive);
    EXPECT_EQ(keepAlive.status, 204);
    EXPECT_EQ(keepAlive.request.connectionId, posted.request.connectionId);
    EXPECT_EQ(managed_.connectionsAccepted(), 1u);
    // Expects the wait to fail: for 300 ms no connection may close, which shows that the
    // keep-alive left it open.
    EXPECT_FALSE(managed_.waitForClosedConnections(1, 300ms)) << "the kept connection closed by itself";

    // Closing through the port leaves no connection open and nothing to warm.
    auto shutdown = [port]() -> boost::asio::awaitable<void> { co_await port->shutdownTestingConnections(); };
    providertest::run(io_.io(), shutdown());
    EXPECT_TRUE(managed_.waitForClosedConnections(managed_.connectionsAccepted()));
    EXPECT_FALSE(warm());
    // It is the end of this provider's managed requests: a later one is
    // refused as cancelled and opens no connection.
    const Reading title = viaPort(Entry::plain);
    EXPECT_EQ(title.end, Code::cancelled);
    EXPECT_TRUE(waitForFlights(provider, 0));
    EXPECT_EQ(managed_.connectionsAccepted(), 1u);
}

// ---- Rollout headers ----------------------------------------------------------------------

TEST_F(OpenAIAssistantProviderStreamTest, TheBackgroundMarkGoesOutOnlyWithAMeetingRecapProfile) {
    using Profile = ManagedNativeOptimizationProfile;
    // The mark needs two things at once, a profile that has the recap and the background entry.
    // The rows take away one at a time: latencyFlowV6 and no profile lack the first, the plain
    // entry on latencyFlowV9 lacks the second, and only the first two rows have both.
    struct Row {
        std::optional<Profile> profile;
        Entry entry;
        bool marked;
    };
    const Row rows[] = {
        {Profile::latencyFlowV7, Entry::background, true},  {Profile::latencyFlowV9, Entry::background, true},
        {Profile::latencyFlowV6, Entry::background, false}, {std::nullopt, Entry::background, false},
        {Profile::latencyFlowV9, Entry::plain, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.profile ? rawValue(*row.profile) : "no profile") +
                     (row.entry == Entry::background ? ", background" : ", plain"));
        auto provider = managedProvider(row.profile);
        auto stream = open(provider, meetingRequest(), modelOf(Kind::managedService), row.entry);
        EXPECT_EQ(read(stream).end, std::nullopt);
        const auto sent = exchangesOf(managed_, AssistantExchange::Kind::managedRequest).back();
        EXPECT_EQ(sent.breach, "");
        const auto header = sent.request.header("X-Nimbra-Background");
        if (row.marked) {
            EXPECT_EQ(header, std::optional<std::string>("recap"));
        } else {
            EXPECT_EQ(header, std::nullopt);
        }
        EXPECT_TRUE(waitForFlights(provider, 0));
    }
}

TEST_F(OpenAIAssistantProviderStreamTest, AnAdmittedStreamCarriesItsAdmissionDocumentAndRecap) {
    using Profile = ManagedNativeOptimizationProfile;
    // Two UUID-shaped parts joined by a dot. The row with not-a-document shows that another form
    // is not sent, though the request itself still goes out and completes.
    const std::string document = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
    const std::string recap = std::string(MeetingRecap::messagePrefix) + R"({"passages":[{"text":"We agreed on May."}]})";
    struct Row {
        const char* name;
        std::optional<Profile> profile;
        std::optional<std::string> document;
        bool admitted; // the header goes out
        bool recapped; // the recap leads the input
    };
    // The two features depend on the profile separately: latencyFlowV1 has neither, latencyFlowV2
    // has admission alone and latencyFlowV9 has both. The recap does not depend on the document:
    // with a malformed one or none, it is still sent.
    const Row rows[] = {
        {"both switches on", Profile::latencyFlowV9, document, true, true},
        {"admission without recap", Profile::latencyFlowV2, document, true, false},
        {"before parallel admission", Profile::latencyFlowV1, document, false, false},
        {"no profile", std::nullopt, document, false, false},
        {"a document of the wrong form", Profile::latencyFlowV9, std::string("not-a-document"), false, true},
        {"no document", Profile::latencyFlowV9, std::nullopt, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto provider = managedProvider(row.profile);
        const auto context = meetingRequest();
        // Every row hands over the same recap, so its presence in the request is decided by the
        // provider's profile and not by the input.
        Admitted admitted = admit(provider, context, modelOf(Kind::managedService), TestingMeetingRecap{recap, false},
                                  TestingParallelAdmission{row.document});
        const Reading reading = read(admitted.events);
        EXPECT_EQ(reading.end, std::nullopt);
        EXPECT_TRUE(reading.endsCompleted());
        const auto sent = exchangesOf(managed_, AssistantExchange::Kind::managedRequest).back();
        EXPECT_EQ(sent.breach, "");
        if (row.admitted) {
            EXPECT_EQ(sent.request.header("X-Nimbra-Gated-Admission"), row.document);
        } else {
            EXPECT_EQ(sent.request.header("X-Nimbra-Gated-Admission"), std::nullopt);
        }
        EXPECT_EQ(sent.request.header("X-Nimbra-Background"), std::nullopt);
        ASSERT_TRUE(sent.facts.has_value());
        // Checked twice, by what the server made of the request and by searching the raw body for
        // the passage. The second check also catches a recap that turns up elsewhere in the body
        // when it should be absent.
        EXPECT_EQ(sent.facts->recap, row.recapped);
        EXPECT_EQ(sent.request.body.find("We agreed on May.") != std::string::npos, row.recapped);
        EXPECT_TRUE(waitForFlights(provider, 0));
        // Closed last: the stream runs under this attempt's ownership, so it must stay until the
        // stream is read and the flight is gone.
        admitted.attempt.close();
    }
}

} // namespace
} // namespace nimbra::providerstreamtest
