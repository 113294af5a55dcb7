// Requests run by the assistant coordinator from submit to their final
// state, over the real request router and conversation store, with the
// scripted AI provider: what is stored, what observers see, what the
// provider was asked, and that the gate ends empty.

#include "application/assistant/AssistantCoordinator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "application/context/AssistantContextAssembly.hpp"
#include "application/assistant/AssistantCoordinatorFixture.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::storetest {
namespace {

using nimbra::testing::ReadinessScript;
using nimbra::testing::ScriptedAssistantProvider;
using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;
using nimbra::testing::providerFailure;

using AssistantCoordinatorFlightTest = AssistantCoordinatorTest;

// Follows one request through its whole path. The scripted stream feeds the flight, the flight
// writes to the real conversation store, and the shown record and the stored one must then agree
// in full, not just in their text.
TEST_F(AssistantCoordinatorFlightTest, ACompletedAnswerIsStoredWholeAndShown) {
    // The answer comes in two pieces, so "Hello." below proves that the deltas are joined in
    // order: "Hel" + "lo.".
    provider_->scriptStream(StreamScript().started("resp-1").delta("Hel").delta("lo.").completed());
    const AssistantRequestIdentity identity = ask("Greeting?");
    ASSERT_TRUE(waitUntilIdle(identity));

    const AssistantRequestRecord record = shown(identity);
    EXPECT_EQ(record.state, AssistantRequestState::completed);
    EXPECT_EQ(record.outputText, "Hello.");
    EXPECT_EQ(record.providerResponseID, std::optional<std::string>("resp-1"));
    EXPECT_FALSE(record.outcomeUnknown);
    const auto stored = storedRecord(identity);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, record);
    // The provider was asked once, through an admitted stream, and released.
    ASSERT_EQ(provider_->streamCalls().size(), 1u);
    EXPECT_TRUE(provider_->streamCalls()[0]->request().admitted);
    // A normal completion also ends with one cancel call to the provider; that is how the flight
    // lets go of it, not a sign of an aborted request.
    EXPECT_EQ(provider_->cancelCount(), 1u);
    expectGateQuiet();
}

// Runs each row as a further question in the same conversation, on the same coordinator and
// provider. A row that leaves something behind in the gate therefore fails at the end of its own
// pass.
TEST_F(AssistantCoordinatorFlightTest, FailuresEndTheRequestWithTheirCode) {
    struct Case {
        const char* why;
        // None leaves the provider's readiness unscripted. The rows after the first rely on this
        // and still expect to reach the stream, so the notConfigured scripted there must not carry
        // over to them.
        std::optional<ReadinessScript> readiness;
        std::optional<StreamScript> stream; // none: the provider is never asked to stream
        AssistantFailureCode code;
        // False only for the row that never asks for a stream. Once the stream was asked for, the
        // request may have had an effect at the provider, so every later row expects true.
        bool outcomeUnknown;
    };
    std::vector<Case> cases;
    cases.push_back({"provider not configured", ReadinessScript{AssistantProviderReadiness::notConfigured},
                     std::nullopt, AssistantFailureCode::notConfigured, false});
    cases.push_back({"stream ends without completion", std::nullopt, StreamScript().started().delta("a"),
                     AssistantFailureCode::incompleteStream, true});
    // Uses a raw event instead of started(), because the 1 it carries is what puts this first
    // event out of sequence.
    cases.push_back({"first event out of sequence", std::nullopt,
                     StreamScript().event(AssistantProviderEvent{AssistantProviderEvent::Started{"r", 1}}),
                     AssistantFailureCode::invalidResponse, true});
    cases.push_back({"provider reports a failure", std::nullopt,
                     StreamScript().failed(AssistantFailureCode::rateLimited), AssistantFailureCode::rateLimited,
                     true});
    // The events arrive in good order and the stream completes; it is the text, nothing but
    // whitespace, that turns the completion into a failure.
    cases.push_back({"blank answer", std::nullopt, StreamScript().started().delta(" \n ").completed(),
                     AssistantFailureCode::invalidResponse, true});
    // Here the stream throws instead of delivering a failure event. The code inside the exception
    // must survive as the record's code, and the outcome counts as unknown although no event ever
    // came.
    cases.push_back({"refused before the stream", std::nullopt,
                     StreamScript().throwFirst(providerFailure(AssistantFailureCode::network)),
                     AssistantFailureCode::network, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.readiness) provider_->scriptReadiness(*c.readiness);
        if (c.stream) provider_->scriptStream(*c.stream);
        const AssistantRequestIdentity identity = ask(c.why);
        ASSERT_TRUE(waitUntilIdle(identity));
        const AssistantRequestRecord record = shown(identity);
        EXPECT_EQ(record.state, AssistantRequestState::failed);
        EXPECT_EQ(record.failureCode, std::optional<AssistantFailureCode>(c.code));
        EXPECT_EQ(record.outcomeUnknown, c.outcomeUnknown);
        // The failure was stored, at the revision the coordinator shows.
        const auto stored = storedRecord(identity);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, record);
        // The builder must take up the request that just ended before the next pass asks its
        // question, since all rows share this conversation.
        follow(chat_);
        expectGateQuiet();
    }
}

// Without a rollout profile a streaming checkpoint follows the start at once,
// then only once more than 1,023 bytes were added (the clock stands still
// here, so time never triggers one).
TEST_F(AssistantCoordinatorFlightTest, StreamingCheckpointsFollowTheOutputInSteps) {
    // Each hold stops the script at one point until the test releases it, so the stored revision
    // can be read while the stream stands still between two deltas.
    auto afterStart = std::make_shared<ScriptedHold>();
    auto afterSmall = std::make_shared<ScriptedHold>();
    auto afterLarge = std::make_shared<ScriptedHold>();
    provider_->scriptStream(StreamScript()
                                .started()
                                .pause(afterStart)
                                .delta(std::string(1'023, 'a'))
                                .pause(afterSmall)
                                .delta("b")
                                .pause(afterLarge)
                                .completed());
    const AssistantRequestIdentity identity = ask("Long answer?");
    // Gives 0 for a missing record as well as for one at revision 0, so the waits below only ask
    // for higher revisions.
    auto storedRevision = [&] {
        const auto stored = storedRecord(identity);
        return stored ? stored->revision : 0;
    };
    // Polls for about 10 s at most (2,000 times 5 ms) and checks once more at the end, so a
    // condition met during the last sleep still counts.
    auto waitFor = [&](auto condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
        return condition();
    };
    // Created, submitted, then the streaming write of the start.
    ASSERT_TRUE(waitFor([&] { return storedRevision() == 2; }));
    afterStart->release();
    ASSERT_TRUE(waitFor([&] { return shown(identity).outputText.size() == 1'023; }));
    // Real time, not the manual clock: it gives a wrongly queued checkpoint the chance to reach
    // the store before the revision is read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(storedRevision(), 2u) << "1,023 new bytes queue no checkpoint";
    // The "b" brings the bytes added since the start's checkpoint from 1,023 to 1,024, the first
    // count above the limit.
    afterSmall->release();
    ASSERT_TRUE(waitFor([&] { return storedRevision() == 3; })) << "1,024 new bytes queue one";
    EXPECT_EQ(storedRecord(identity)->outputText.size(), 1'024u);
    afterLarge->release();
    ASSERT_TRUE(waitUntilIdle(identity));
    EXPECT_EQ(shown(identity).state, AssistantRequestState::completed);
    // One revision per write: created 0, submitted 1, streaming 2, checkpoint 3, completed 4.
    EXPECT_EQ(storedRevision(), 4u);
    expectGateQuiet();
}

// The stream is paused when the cancel arrives and stays so until the checks are done. The cancel
// must therefore end the flight without waiting for another provider event, and " more" must not
// reach the record.
TEST_F(AssistantCoordinatorFlightTest, CancellingAStreamingRequestStoresItCancelled) {
    auto hold = std::make_shared<ScriptedHold>();
    provider_->scriptStream(StreamScript().started().delta("Partial").pause(hold).delta(" more").completed());
    const AssistantRequestIdentity identity = ask("Long answer?");
    // Wait until the partial text is shown.
    for (int i = 0; i < 2000 && shown(identity).outputText != "Partial"; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(shown(identity).outputText, "Partial");

    run(coordinator_->cancel(identity));
    // The cancel returns once the flight has ended.
    EXPECT_FALSE(run(coordinator_->snapshot()).activeRequestIDs.contains(identity));
    const AssistantRequestRecord record = shown(identity);
    EXPECT_EQ(record.state, AssistantRequestState::cancelled);
    // A cancelled request carries a failure code too, although its state is cancelled and not
    // failed.
    EXPECT_EQ(record.failureCode, std::optional<AssistantFailureCode>(AssistantFailureCode::cancelled));
    EXPECT_TRUE(record.outcomeUnknown);
    EXPECT_EQ(record.outputText, "Partial");
    EXPECT_EQ(storedRecord(identity), std::optional<AssistantRequestRecord>(record));
    hold->release();
    expectGateQuiet();
}

TEST_F(AssistantCoordinatorFlightTest, ADeletedOwnersRequestsDisappearAndStop) {
    // stayOpen leaves the stream without an end, so only forgetting the owner can stop this
    // flight.
    provider_->scriptStream(StreamScript().started().delta("Partial").stayOpen());
    const AssistantRequestIdentity identity = ask("Question?");
    for (int i = 0; i < 2000 && shown(identity).outputText != "Partial"; ++i) std::this_thread::sleep_for(5ms);
    run(coordinator_->forgetDeletedOwner(chat_.owner()));
    // Read without waiting for idle: the flight must be over by the time forgetDeletedOwner
    // returns.
    const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
    EXPECT_TRUE(snapshot.records.empty());
    EXPECT_TRUE(snapshot.activeRequestIDs.empty());
    // The owner stays refused afterwards; asking for its history fails instead of giving an empty
    // list.
    EXPECT_EQ(ended(coordinator_->history(chat_.owner())),
              "other:" + AssistantCoordinatorError::sessionUnavailable().description());
    expectGateQuiet();
}

TEST_F(AssistantCoordinatorFlightTest, RetryStartsFromTheStoredRecord) {
    provider_->scriptStream(StreamScript().started().delta("One.").completed());
    const AssistantRequestIdentity first = ask("Question?");
    ASSERT_TRUE(waitUntilIdle(first));
    // Scripted before the retry, because the new flight may ask for its stream as soon as it is
    // launched.
    provider_->scriptStream(StreamScript().started().delta("Two.").completed());
    // Only the identity is passed; the question and configuration have to come from the earlier
    // record. The retry gets an identity of its own, so both attempts can be looked up side by
    // side below.
    const AssistantRequestIdentity second = run(coordinator_->retry(first));
    ASSERT_TRUE(waitUntilIdle(second));
    const AssistantRequestRecord retried = shown(second);
    EXPECT_EQ(retried.retryOfRequestID(), std::optional<RequestID>(first.requestID));
    EXPECT_EQ(retried.state, AssistantRequestState::completed);
    EXPECT_EQ(retried.outputText, "Two.");
    // The retried record is left as it was.
    EXPECT_EQ(shown(first).outputText, "One.");
    expectGateQuiet();
}

} // namespace
} // namespace nimbra::storetest
