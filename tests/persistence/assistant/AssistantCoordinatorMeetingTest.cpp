// Meeting questions run by the assistant coordinator over the real meeting
// store, workspace client and workspace server, beside the conversation
// store behind the same router: what the server stores, what observers see,
// how server faults on each write end a request, and that the gate ends
// holding nothing but the writes whose outcome stays open.

#include "persistence/assistant/AssistantMeetingFixture.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// False report on Asio coroutine frames at -O1 (docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace nimbra::storetest {
namespace {

using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;

using AssistantCoordinatorMeetingTest = AssistantMeetingTest;

// A meeting question is written once, already submitted; its stream is
// stored as it grows and its completion replaces it, each time exactly what
// the coordinator shows.
TEST_F(AssistantCoordinatorMeetingTest, AMeetingQuestionIsCreatedSubmittedThenStreamedAndStoredAsShown) {
    start();
    auto beforeStream = std::make_shared<ScriptedHold>();
    auto afterStart = std::make_shared<ScriptedHold>();
    provider_->scriptStream(StreamScript()
                                .holdFirst(beforeStream)
                                .started("resp-1")
                                .pause(afterStart)
                                .delta("The budget")
                                .delta(" was approved.")
                                .completed(AssistantUsage{std::nullopt, 12}));
    const std::size_t first = server().exchangeCount();
    const AssistantContextSnapshot context = meetingQuestion("Was the budget approved?");
    const Asked asked = submit(context);
    ASSERT_EQ(asked.outcome, "success");

    // The provider is asked only once the record is durable, as submitted,
    // through one write.
    ASSERT_TRUE(waitFor([&] { return beforeStream->waitingCount() == 1; }));
    const std::optional<AssistantRequestRecord> created = serverCopy(asked.identity);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->state, AssistantRequestState::submitted);
    EXPECT_EQ(created->context(), context);
    EXPECT_EQ(shown(asked.identity), *created);
    EXPECT_EQ(requestWritesSince(first), std::vector<std::string>{"put"});

    // The start is checkpointed at once.
    beforeStream->release();
    ASSERT_TRUE(waitFor([&] {
        const auto stored = serverCopy(asked.identity);
        return stored && stored->state == AssistantRequestState::streaming &&
               shown(asked.identity).revision == stored->revision;
    }));
    EXPECT_EQ(serverCopy(asked.identity)->revision, created->revision + 1);
    EXPECT_EQ(serverCopy(asked.identity), std::optional(shown(asked.identity)));

    afterStart->release();
    ASSERT_TRUE(waitUntilIdle(asked.identity));
    const AssistantRequestRecord done = shown(asked.identity);
    EXPECT_EQ(done.state, AssistantRequestState::completed);
    EXPECT_EQ(done.outputText, "The budget was approved.");
    EXPECT_EQ(done.providerResponseID, std::optional<std::string>("resp-1"));
    EXPECT_FALSE(done.outcomeUnknown);
    EXPECT_EQ(done.revision, created->revision + 2);
    EXPECT_EQ(serverCopy(asked.identity), std::optional(done));

    // One admitted stream, without a parallel admission, released at the end.
    ASSERT_EQ(provider_->streamCalls().size(), 1u);
    const auto& request = provider_->streamCalls()[0]->request();
    EXPECT_TRUE(request.admitted);
    EXPECT_EQ(request.context, context);
    EXPECT_FALSE(request.parallelAdmission.document.has_value());
    EXPECT_EQ(provider_->cancelCount(), 1u);
    expectGateHolds();
}

} // namespace
} // namespace nimbra::storetest
