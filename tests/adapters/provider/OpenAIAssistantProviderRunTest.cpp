// The provider's request run on scripted replies: body bounds, heads and
// endings, what follows a completion, a consumer that never reads, the
// deadline, credential failures, the personal-key path and latency samples.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapters/provider/ProviderFlightTestSupport.hpp"
#include "application/assistant/AssistantTestSupport.hpp"

namespace nimbra::openaiassistantproviderruntest {
namespace {

using namespace providertest;
using namespace std::chrono_literals;

// Adds nothing of its own to the shared fixture. The tests make the provider first, then script
// the transport, then open a stream with the fixture's context. That order matters in the loops:
// each row makes its own provider and expects the transport's record to start empty again, as
// where every row must find exactly one request.
class OpenAIAssistantProviderRunTest : public ProviderFlightFixture {};

// ---- The request run --------------------------------------------------------------------

TEST_F(OpenAIAssistantProviderRunTest, AWholeReplyEndsNormallyAndTellsTheTransportOnce) {
    auto provider = managedProvider();
    transport().script({eventStreamHead(), HTTPEvent::bytes(replyBody(helloScript))}, true);
    const Ending ending = readAll(provider, context, managedModel());
    EXPECT_EQ(ending.events, testing::openAIReplyProviderEvents(helloScript));
    EXPECT_EQ(ending.failure, std::nullopt);
    // A stream can end for its reader before the flight's clean-up is done. Without this wait the
    // checks below on completions, cancelled exchanges and the gate could run too early and fail
    // now and then.
    awaitNoFlights(provider);

    // One exchange under a transport identity of its own: the request's
    // owner with a fresh request id, which is also the one on the wire.
    const auto identities = transport().exchangeIdentities();
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0].owner, context.identity().owner);
    EXPECT_NE(identities[0].requestID, context.requestID);
    const auto requests = transport().requests();
    EXPECT_EQ(requests[0].url, transport().destination().url);
    EXPECT_TRUE(transport().destination().url.path().ends_with("/v1/assistant/requests"));
    EXPECT_TRUE(transport().destination().requestsRemoteCancellation);
    EXPECT_EQ(requests[0].header(AssistantHTTPRequest::requestIDHeader),
              identities[0].requestID.rawValue.uppercaseString());
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(testToken));
    EXPECT_EQ(transport().completions(), identities);
    // The clean-up always stops the exchange; for a finished one that is harmless.
    EXPECT_EQ(transport().cancelledExchanges(), identities);
    assistanttest::expectEmptyGate(*gate);
}

// Two limits meet here: 65,536 bytes for one chunk and 2,097,152 bytes, which is 32 times 65,536,
// for the whole body. Each has a row that lands exactly on it and passes, and a row one byte over
// that ends with outputLimit. Padding counts towards both limits but yields no event, which is why
// the passing rows still expect exactly the events of helloScript.
TEST_F(OpenAIAssistantProviderRunTest, BodyBoundsOfChunksAndOfTheWholeReply) {
    const std::string reply = replyBody(helloScript);
    const auto full = [](std::size_t count) { return std::vector<std::string>(count, padding(65'536)); };
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<Code> failure;
    };
    std::vector<Row> rows{
        {"one chunk of 65,537 bytes", {padding(65'537)}, Code::outputLimit},
        {"one chunk of 65,536 bytes, then the reply", {padding(65'536), reply}, std::nullopt},
        {"chunks adding up to exactly 2,097,152 bytes", full(31), std::nullopt},
        {"one byte more than 2,097,152", full(32), Code::outputLimit},
    };
    // Makes chunk 32 exactly 65,536 bytes long, so that with the 31 full chunks the body totals
    // 2,097,152. The padding goes in front of the reply because nothing after the completing event
    // is read, and bytes behind it would not count. The index ties this line to the order of the
    // table above.
    rows[2].chunks.push_back(padding(65'536 - reply.size()) + reply);
    // Thirty-two full chunks already use up the whole allowance, so a single further byte,
    // 2,097,153 in all, must fail the reply although its own chunk is tiny.
    rows[3].chunks.push_back(reply.substr(0, 1));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto provider = managedProvider();
        std::vector<HTTPEvent> events{eventStreamHead()};
        std::size_t total = 0;
        for (const std::string& chunk : row.chunks) {
            events.push_back(HTTPEvent::bytes(chunk));
            total += chunk.size();
        }
        transport().script(std::move(events), true);
        const Ending ending = readAll(provider, context, managedModel());
        EXPECT_EQ(ending.failure, row.failure);
        if (!row.failure) {
            EXPECT_EQ(ending.events, testing::openAIReplyProviderEvents(helloScript));
            EXPECT_LE(total, 2'097'152u);
        } else {
            EXPECT_TRUE(ending.events.empty());
            EXPECT_TRUE(transport().completions().empty());
        }
        awaitNoFlights(provider);
    }
    assistanttest::expectEmptyGate(*gate);
}

// Every row runs the same request against another head or ending and checks the failure code, the
// exact events that got through and whether the transport was told of a completion. Events
// delivered before a failure are kept, so a row says how many to expect.
TEST_F(OpenAIAssistantProviderRunTest, HeadsAndEndingsOfAReply) {
    const std::vector<std::string> data = testing::openAIReplyEventData(helloScript);
    // created … both deltas, without the closing four events.
    const std::vector<std::string> untilDeltas(data.begin(), data.end() - 4);
    const std::vector<std::string> firstEvent(data.begin(), data.begin() + 1);
    std::vector<std::string> refusal = untilDeltas;
    // The numbering starts at 0, so the count of events sent so far is also the next number: after
    // six events, 0 to 5, the refusal is number 6. A wrong number could make the row fail for a
    // reason other than the refusal.
    refusal.push_back("{\"type\":\"response.refusal.delta\",\"sequence_number\":" +
                      std::to_string(untilDeltas.size()) +
                      ",\"item_id\":\"msg_68a1f0c3e0d48190\",\"output_index\":0,\"content_index\":0,"
                      "\"delta\":\"I can't\"}");
    const std::vector<AssistantProviderEvent> expected = testing::openAIReplyProviderEvents(helloScript);
    struct Row {
        const char* name;
        std::vector<HTTPEvent> events;
        // False leaves the exchange open after the last scripted event. Those rows can finish only
        // if the run ends the reply by itself, on a second head, a refusal or the completing
        // event.
        bool ends;
        std::optional<Code> failure;
        std::size_t delivered; // leading events of the whole reply
        // When set, the exchange breaks with this exception after its events. A plain
        // runtime_error is expected to become the network code, while an AssistantProviderFailure
        // keeps the code it carries.
        std::exception_ptr transportFailure = nullptr;
    };
    const std::vector<Row> rows{
        {"bytes before a head", {HTTPEvent::bytes(replyBody(helloScript))}, true, Code::invalidResponse, 0},
        {"a second head",
         {eventStreamHead(), HTTPEvent::bytes(frame(firstEvent)), eventStreamHead()},
         false,
         Code::invalidResponse,
         1},
        {"a 200 with a JSON body",
         {HTTPEvent::headers(200, "application/json"), HTTPEvent::bytes("{}")},
         true,
         Code::invalidResponse,
         0},
        {"a 200 without a content type", {HTTPEvent::headers(200, std::nullopt)}, true, Code::invalidResponse, 0},
        {"an event stream in capitals with a charset",
         {HTTPEvent::headers(200, "Text/Event-Stream; charset=utf-8"), HTTPEvent::bytes(replyBody(helloScript))},
         false,
         std::nullopt,
         expected.size()},
        {"the managed service's 403", {HTTPEvent::headers(403, "application/json")}, true, Code::accessDenied, 0},
        {"the managed service's 504", {HTTPEvent::headers(504, std::nullopt)}, true, Code::timeout, 0},
        {"the managed service's 400", {HTTPEvent::headers(400, "application/json")}, true, Code::invalidContext, 0},
        {"a stream that ends after the deltas",
         {eventStreamHead(), HTTPEvent::bytes(frame(untilDeltas))},
         true,
         Code::incompleteStream,
         3},
        {"a refusal after the deltas", {eventStreamHead(), HTTPEvent::bytes(frame(refusal))}, false, Code::refused, 3},
        {"a stream that ends before any byte", {eventStreamHead()}, true, Code::incompleteStream, 0},
        {"a transport failure after the first event",
         {eventStreamHead(), HTTPEvent::bytes(frame(firstEvent))},
         true,
         Code::network,
         1,
         std::make_exception_ptr(std::runtime_error("connection reset"))},
        {"a transport time-out",
         {eventStreamHead()},
         true,
         Code::timeout,
         0,
         std::make_exception_ptr(AssistantProviderFailure(Code::timeout))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto provider = managedProvider();
        transport().script(row.events, row.ends, row.transportFailure);
        const Ending ending = readAll(provider, context, managedModel());
        EXPECT_EQ(ending.failure, row.failure);
        // For the rows that stop after the deltas this prefix is three long, the start and two
        // deltas, since the server events between them give the consumer nothing.
        EXPECT_EQ(ending.events, std::vector<AssistantProviderEvent>(expected.begin(), expected.begin() + row.delivered));
        // Only a completed reply is reported complete.
        EXPECT_EQ(transport().completions().size(), row.failure ? 0u : 1u);
        awaitNoFlights(provider);
    }
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderRunTest, NothingAfterTheCompletingEventIsRead) {
    auto provider = managedProvider();
    // Were anything after the completion read, the broken event in the same
    // chunk or the later chunk would fail the reply. The exchange never ends:
    // a run that waited for its end would hang until its time-out.
    transport().script({eventStreamHead(), HTTPEvent::bytes(replyBody(helloScript) + "data: {\"type\":\n\n"),
                        HTTPEvent::bytes("data: not json\n\n")},
                       false);
    const Ending ending = read(open(provider, context, managedModel()));
    EXPECT_EQ(ending.events, testing::openAIReplyProviderEvents(helloScript));
    EXPECT_EQ(ending.failure, std::nullopt);
    awaitNoFlights(provider);
    EXPECT_EQ(transport().completions(), transport().exchangeIdentities());
    assistanttest::expectEmptyGate(*gate);
}

// A reply of 200 deltas in one network read: more events than the flight's
// buffer holds.
OpenAIReplyScript burstReply() {
    // Each delta has its own text, from "w0 " to "w199 ", so a lost, repeated or swapped delta
    // shows up when the events are compared.
    OpenAIReplyScript reply;
    for (int i = 0; i < 200; ++i) reply.deltas.push_back("w" + std::to_string(i) + " ");
    return reply;
}

TEST_F(OpenAIAssistantProviderRunTest, AConsumerThatStopsReadingEndsTheRequestAfterItsStallLimit) {
    ManualClock clock(fixtureNow);
    auto provider = managedProvider(plainService(), &clock);
    const OpenAIReplyScript longReply = burstReply();
    const std::string body = replyBody(longReply);
    // The body has to fit in one allowed chunk. A larger one would also end with outputLimit, and
    // the test could no longer tell the stall limit from the body bound.
    ASSERT_LE(body.size(), 65'536u);
    transport().script({eventStreamHead(), HTTPEvent::bytes(body)}, false);
    auto events = open(provider, context, managedModel());
    // Nothing is read: with 128 events waiting, the run waits for room
    // beside the flight's deadline.
    for (int i = 0; i < 2'000 && clock.pendingAlarmCountForTesting() < 2; ++i) std::this_thread::sleep_for(1ms);
    // Two alarms mean the run has reached its wait for room; moving the clock earlier could spend
    // the time before the stall limit had started. The polling above uses real time because the
    // run works on another thread, while the manual clock moves only when told to.
    ASSERT_EQ(clock.pendingAlarmCountForTesting(), 2u);
    // Stops one millisecond short of the limit. The real pause after it gives a run that fires too
    // early the time to do so, and the last millisecond below then has to end the flight: 999 + 1
    // = 1,000 ms.
    clock.advance(999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(await(provider->flightCount()), 1u);
    clock.advance(1ms);
    awaitNoFlights(provider);
    const Ending ending = read(events);
    const auto expected = testing::openAIReplyProviderEvents(longReply);
    ASSERT_EQ(ending.events.size(), 128u);
    EXPECT_EQ(ending.events, std::vector<AssistantProviderEvent>(expected.begin(), expected.begin() + 128));
    EXPECT_EQ(ending.failure, Code::outputLimit);
    EXPECT_TRUE(transport().completions().empty());
    EXPECT_EQ(clock.pendingAlarmCountForTesting(), 0u);
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderRunTest, ABurstLargerThanTheBufferReachesAConsumerThatReadsLate) {
    const OpenAIReplyScript longReply = burstReply();
    for (const bool cancelWhileFull : {true, false}) {
        SCOPED_TRACE(cancelWhileFull ? "cancelled while the buffer is full" : "read late");
        ManualClock clock(fixtureNow);
        auto provider = managedProvider(plainService(), &clock);
        const std::size_t completedBefore = transport().completions().size();
        transport().script({eventStreamHead(), HTTPEvent::bytes(replyBody(longReply))}, true);
        auto events = open(provider, context, managedModel());
        // The buffer is full and the run waits for room (the stall limit's
        // alarm beside the deadline's); the clock never moves.
        for (int i = 0; i < 2'000 && clock.pendingAlarmCountForTesting() < 2; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(clock.pendingAlarmCountForTesting(), 2u);
        if (cancelWhileFull) {
            // The run is blocked waiting for room at this moment, so the cancel has to wake it.
            // The flight count is read right after with no polling, because the flight must be
            // gone when cancel() returns.
            await(provider->cancel(context.identity()));
            EXPECT_EQ(await(provider->flightCount()), 0u);
            // What was buffered before the cancel is still read, then the end.
            const Ending ending = read(events);
            const auto expected = testing::openAIReplyProviderEvents(longReply);
            ASSERT_LE(ending.events.size(), 128u);
            EXPECT_EQ(ending.events,
                      std::vector<AssistantProviderEvent>(expected.begin(), expected.begin() + ending.events.size()));
            EXPECT_EQ(ending.failure, Code::cancelled);
            EXPECT_EQ(transport().completions().size(), completedBefore);
        } else {
            // Each event taken makes room, the blocked run goes on, and all events arrive in
            // order. The clock stands still, so neither the stall limit nor the deadline can end
            // the flight meanwhile.
            const Ending ending = read(events);
            EXPECT_EQ(ending.events, testing::openAIReplyProviderEvents(longReply));
            EXPECT_EQ(ending.failure, std::nullopt);
            awaitNoFlights(provider);
            EXPECT_EQ(transport().completions().size(), completedBefore + 1);
        }
        EXPECT_EQ(clock.pendingAlarmCountForTesting(), 0u);
        assistanttest::expectEmptyGate(*gate);
    }
}

// The deadline is 45,500 ms on the manual clock, approached as 45,499 and then 1. Only one server
// event is sent at first and it is read straight away, so the buffer never fills and the one
// pending alarm can only be the deadline's.
TEST_F(OpenAIAssistantProviderRunTest, TheDeadlineEndsTheFlightAndALaterCompletionChangesNothing) {
    ManualClock clock(fixtureNow);
    auto provider = managedProvider(plainService(), &clock);
    const std::vector<std::string> data = testing::openAIReplyEventData(helloScript);
    transport().script({eventStreamHead(), HTTPEvent::bytes(frame({data.front()}))}, false);
    auto events = open(provider, context, managedModel());
    const Ending first = read(events, 1);
    ASSERT_EQ(first.events.size(), 1u);
    // The deadline's alarm is set; just short of it nothing happens.
    for (int i = 0; i < 2'000 && clock.pendingAlarmCountForTesting() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.pendingAlarmCountForTesting(), 1u);
    clock.advance(std::chrono::milliseconds(45'499));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(await(provider->flightCount()), 1u);
    clock.advance(1ms);
    const Ending ending = read(events);
    EXPECT_TRUE(ending.events.empty());
    EXPECT_EQ(ending.failure, Code::timeout);
    awaitNoFlights(provider);
    // The rest of the reply arrives after all: it reaches nobody.
    transport().feed(0, {HTTPEvent::bytes(frame(std::vector<std::string>(data.begin() + 1, data.end())))}, true);
    // Without this pause the checks below could pass before the late events had been handled at
    // all.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(transport().completions().empty());
    EXPECT_EQ(transport().cancelledExchanges(), transport().exchangeIdentities());
    EXPECT_EQ(clock.pendingAlarmCountForTesting(), 0u);
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderRunTest, NothingReachesTheConsumerAfterTheFlightWasCancelled) {
    ManualClock clock(fixtureNow);
    auto provider = managedProvider(plainService(), &clock);
    const std::vector<std::string> data = testing::openAIReplyEventData(helloScript);
    // created … the first delta.
    transport().script({eventStreamHead(), HTTPEvent::bytes(frame(std::vector<std::string>(data.begin(),
                                                                                         data.begin() + 5)))},
                       false);
    auto events = open(provider, context, managedModel());
    // The five server events give the consumer two events, the start and the first delta, and both
    // are taken here. With nothing left in the buffer, an event read after the cancel would have
    // to come from the bytes fed later.
    const Ending first = read(events, 2);
    ASSERT_EQ(first.events.size(), 2u);
    await(provider->cancel(context.identity()));
    EXPECT_EQ(await(provider->flightCount()), 0u);
    transport().feed(0, {HTTPEvent::bytes(frame(std::vector<std::string>(data.begin() + 5, data.end())))}, true);
    const Ending ending = read(events);
    EXPECT_TRUE(ending.events.empty());
    EXPECT_EQ(ending.failure, Code::cancelled);
    EXPECT_TRUE(transport().completions().empty());
    assistanttest::expectEmptyGate(*gate);
}

// The credential is fetched before anything goes out, so each of these failures must leave the
// transport's request list empty. The account's own codes are translated, for example busy to
// rateLimited and signedOut to authentication, while network keeps its meaning.
TEST_F(OpenAIAssistantProviderRunTest, CredentialFailuresEndTheRequestBeforeAnythingIsSent) {
    using Account = AccountAuthFailure::Code;
    const std::vector<std::pair<Account, Code>> rows{
        {Account::storageUnavailable, Code::credentialUnavailable},
        {Account::busy, Code::rateLimited},
        {Account::signedOut, Code::authentication},
        {Account::network, Code::network},
    };
    for (const auto& [accountFailure, expected] : rows) {
        SCOPED_TRACE(std::string(rawValue(expected)));
        auto provider = managedProvider();
        account->failWith(std::make_exception_ptr(AccountAuthFailure(accountFailure)));
        const Ending ending = readAll(provider, context, managedModel());
        EXPECT_TRUE(ending.events.empty());
        EXPECT_EQ(ending.failure, expected);
        awaitNoFlights(provider);
        EXPECT_TRUE(transport().requests().empty());
        // The account belongs to the fixture and not to the provider, so a failure left in place
        // would carry over to the next row.
        account->clearFailure();
    }
    // A personal-key source with no key stored.
    auto provider = keyProvider(std::nullopt);
    const Ending ending = readAll(provider, context, providerModel());
    EXPECT_EQ(ending.failure, Code::notConfigured);
    awaitNoFlights(provider);
    EXPECT_TRUE(transport().requests().empty());
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderRunTest, ThePersonalKeyPathReadsItsStatusesByItsOwnTable) {
    const std::string key = "sk-" + std::string(24, 'k');
    // The same statuses mean something else on this path. The managed service's 403, 400 and 504
    // give accessDenied, invalidContext and timeout, while here they give authentication and, for
    // the last two, network.
    const std::vector<std::pair<int, std::optional<Code>>> rows{
        {403, Code::authentication}, {400, Code::network}, {504, Code::network}, {429, Code::rateLimited},
        {200, std::nullopt},
    };
    for (const auto& [status, expected] : rows) {
        SCOPED_TRACE(status);
        auto provider = keyProvider(key);
        // The full valid reply follows even an error status, so the code must come from the head,
        // and the body must not turn the failure into a success.
        transport().script({HTTPEvent::headers(status, status == 200 ? "text/event-stream" : "application/json"),
                            HTTPEvent::bytes(replyBody(helloScript))},
                           true);
        const Ending ending = readAll(provider, context, providerModel());
        EXPECT_EQ(ending.failure, expected);
        awaitNoFlights(provider);
        const auto requests = transport().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].url, OpenAIDestination::url());
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + key);
    }
    assistanttest::expectEmptyGate(*gate);
}

TEST_F(OpenAIAssistantProviderRunTest, LatencySamplesAreReportedOnceEach) {
    ManualClock clock(fixtureNow);
    auto provider = managedProvider(plainService(), &clock);
    // Moves the clock while the credential is being fetched, which puts exactly 250 ms into the
    // credential phase and none into building the request.
    account->setBeforeAnswer([&] { clock.advance(250ms); });
    const std::vector<std::string> data = testing::openAIReplyEventData(helloScript);
    transport().script({eventStreamHead(), HTTPEvent::bytes(frame({data.front()}))}, false);
    auto events = open(provider, context, managedModel());
    // Reading the first event proves that the credential and request phases are over, so the
    // second added below counts towards the first text alone.
    ASSERT_EQ(read(events, 1).events.size(), 1u);
    // The first text arrives a second later.
    clock.advance(1s);
    transport().feed(0, {HTTPEvent::bytes(frame(std::vector<std::string>(data.begin() + 1, data.end())))}, false);
    const Ending ending = read(events);
    EXPECT_EQ(ending.failure, std::nullopt);
    awaitNoFlights(provider);
    using Phase = TestingNativeLatencyMetric::Phase;
    // The text sample runs from the start of the request and not from the phase before it: 250 + 0
    // + 1,000 = 1,250 ms.
    EXPECT_EQ(latencySamples(), (std::vector<TestingNativeLatencyMetric>{{Phase::accountCredential, 250},
                                                                         {Phase::requestConstruction, 0},
                                                                         {Phase::firstProviderText, 1'250}}));
    // A failed request reports what it reached, nothing twice.
    account->failWith(std::make_exception_ptr(AccountAuthFailure(AccountAuthFailure::Code::network)));
    (void)readAll(provider, context, managedModel());
    // This request failed while fetching its credential, before any phase was finished, so the
    // three samples of the first request are still all there are.
    awaitNoFlights(provider);
    EXPECT_EQ(latencySamples().size(), 3u);
}

} // namespace
} // namespace nimbra::openaiassistantproviderruntest
