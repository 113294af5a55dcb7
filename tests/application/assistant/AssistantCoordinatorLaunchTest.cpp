// What the assistant coordinator checks before it starts a request: the age
// of an attached screen image, notes asked of a meeting still under way, and
// the refusals of an owner, a request id or a provider that cannot take the
// request. A refused submit launches nothing and gives its gate reservation
// back; an accepted one runs to its end over the real stores.

#include "application/assistant/AssistantCoordinator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "application/context/AssistantContextAssembly.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "application/assistant/AssistantCoordinatorFixture.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "persistence/meetings/CloudMeetingRequestFixture.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::storetest {
namespace launchtest {

using nimbra::testing::ScriptedAssistantProvider;
using nimbra::testing::StreamScript;

// The provider's admitted port without its image-taking facet: a provider
// that cannot be handed a screen image. Every call goes to the scripted
// provider underneath.
class ImagelessProvider final : public ScopedAssistantProvider {
public:
    explicit ImagelessProvider(std::shared_ptr<ScriptedAssistantProvider> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<ApplicationWorkGate> workGate() const override { return inner_->workGate(); }
    boost::asio::awaitable<AssistantProviderReadiness> readiness(AssistantModelConfiguration configuration,
                                                                 CancellationToken cancellation) override {
        co_return co_await inner_->readiness(std::move(configuration), std::move(cancellation));
    }
    boost::asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot context,
                                                                AssistantModelConfiguration configuration,
                                                                CancellationToken cancellation) override {
        co_return co_await inner_->stream(std::move(context), std::move(configuration), std::move(cancellation));
    }
    boost::asio::awaitable<void> cancel(AssistantRequestIdentity identity) override {
        co_await inner_->cancel(std::move(identity));
    }
    boost::asio::awaitable<AssistantProviderReply> executeAssistantProvider(
        std::shared_ptr<AssistantProviderOperation> operation, CancellationToken cancellation) override {
        co_return co_await inner_->executeAssistantProvider(std::move(operation), std::move(cancellation));
    }

private:
    std::shared_ptr<ScriptedAssistantProvider> inner_;
};

// A screen image of `owner` captured at `capturedAt`, of the size its
// metadata declares.
ScreenContextImage launchImage(const AssistantOwner& owner, Date capturedAt) {
    ScreenContextImageMetadata metadata = policytest::imageFor(owner, capturedAt);
    std::vector<std::uint8_t> jpeg(static_cast<std::size_t>(metadata.byteCount), 0xA5);
    return ScreenContextImage{std::move(metadata), std::move(jpeg)};
}

std::string refusedWith(const Error& error) { return std::string("other:") + error.what(); }

class AssistantCoordinatorLaunchTest : public AssistantCoordinatorTest {
protected:
    asio::awaitable<AssistantRequestIdentity> submit(const std::shared_ptr<AssistantCoordinator>& coordinator,
                                                     const AssistantRequestRecord& record,
                                                     std::optional<ScreenContextImage> image = std::nullopt,
                                                     std::optional<RequestID> retryOf = std::nullopt) {
        return coordinator->submit(AssistantContextAssembly::make(record.context()), record.configuration(), retryOf,
                                   std::move(image));
    }

    // Nothing of `identity` was launched: no record shown, no flight, and
    // its reservation went back to the gate.
    void expectNotLaunched(const AssistantRequestIdentity& identity) {
        const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
        for (const auto& record : snapshot.records) EXPECT_FALSE(record->identity() == identity);
        EXPECT_FALSE(snapshot.activeRequestIDs.contains(identity));
        if (identity.owner.kind() == AssistantOwnerKind::conversation) {
            EXPECT_FALSE(storedRecord(identity).has_value());
        }
        expectGateQuiet();
    }
};

// The capture may lie up to 5 s ahead of now and of the context's creation
// (clocks differ a little) and at most 300 s behind either; both bounds are
// inclusive. Each row sets the wall clock so that both distances are as
// named.
TEST_F(AssistantCoordinatorLaunchTest, AScreenImageMustBeRecentMeasuredFromNowAndFromTheContext) {
    struct Case {
        double age;  // now minus the capture, in seconds
        double lead; // the context's creation minus the capture
        bool accepted;
    };
    const std::vector<Case> cases{
        {0, 0, true},
        {300, 0, true},
        {300, 300, true},
        {300.25, 0, false},
        {300.5, 300, false},
        {301, 0, false},
        {-5, -5, true},
        {5, -5, true},
        {-5.25, -5.25, false},
        {-6, -6, false},
        {-5.5, -10, false},
        // Recent from now, but captured long before the question was asked
        // or after it.
        {300, 300.5, false},
        {0, -5.5, false},
        {-4, -6, false},
    };
    std::uint8_t conversation = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "age " << c.age << " s, lead " << c.lead << " s");
        // A conversation of its own: a later question would cite this one's
        // image among its earlier turns.
        ConversationBuilder chat(conversation++);
        open(chat);
        const AssistantRequestRecord record = chat.firstAttempt("What is on my screen?");
        const Date createdAt = record.context().createdAt;
        const Date capturedAt = createdAt.addingSeconds(-c.lead);
        clock_.setNow(capturedAt.addingSeconds(c.age));
        const ScreenContextImage image = launchImage(chat.owner(), capturedAt);
        if (!c.accepted) {
            EXPECT_EQ(ended(submit(coordinator_, record, image)),
                      refusedWith(ScreenContextFailure(ScreenContextFailure::Code::expired)));
            expectNotLaunched(record.identity());
            continue;
        }
        provider_->scriptStream(StreamScript().started().delta("A chart.").completed());
        const AssistantRequestIdentity identity = run(submit(coordinator_, record, image));
        ASSERT_TRUE(waitUntilIdle(identity));
        const AssistantRequestRecord shownRecord = shown(identity);
        EXPECT_EQ(shownRecord.state, AssistantRequestState::completed);
        EXPECT_EQ(shownRecord.imageMetadata(), std::optional<ScreenContextImageMetadata>(image.metadata));
        EXPECT_EQ(storedRecord(identity), std::optional<AssistantRequestRecord>(shownRecord));
        // The provider was handed the image itself.
        const auto call = provider_->lastStreamCall(identity);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->request().image, std::optional<ScreenContextImage>(image));
        expectGateQuiet();
    }
}

TEST_F(AssistantCoordinatorLaunchTest, RefusedLaunchesLeaveNothingBehind) {
    // A finished request whose id is then offered again.
    provider_->scriptStream(StreamScript().started().delta("One.").completed());
    const AssistantRequestRecord answered = chat_.firstAttempt("First?");
    const AssistantRequestIdentity first = run(submit(coordinator_, answered));
    ASSERT_TRUE(waitUntilIdle(first));
    follow(chat_);
    const AssistantRequestRecord firstShown = shown(first);

    // A conversation that was deleted meanwhile.
    ConversationBuilder gone(41);
    open(gone);
    run(coordinator_->forgetDeletedOwner(gone.owner()));

    AssistantRequestRecord notes = chat_.firstAttempt("Notes?");
    {
        AssistantContextSnapshot context = notes.context();
        context.action = AssistantAction::generateNotes;
        notes = policytest::rebuilt(notes, context);
    }
    const AssistantRequestRecord meetingRecord =
        policytest::newRecord(policytest::MeetingFixture(SessionState::completed).context());

    struct Case {
        const char* why;
        AssistantRequestRecord record;
        std::optional<ScreenContextImage> image;
        std::optional<RequestID> retryOf;
        std::string expected;
    };
    const AssistantRequestRecord fresh = chat_.firstAttempt("Second?");
    const std::vector<Case> cases{
        {"request id already known", answered, std::nullopt, std::nullopt,
         refusedWith(AssistantCoordinatorError::invalidInput())},
        {"owner deleted", gone.firstAttempt("Still there?"), std::nullopt, std::nullopt,
         refusedWith(AssistantCoordinatorError::sessionUnavailable())},
        {"owner kind unavailable since start-up", meetingRecord, std::nullopt, std::nullopt,
         "repository:backendUnavailable(meeting)"},
        {"notes asked of a conversation", notes, std::nullopt, std::nullopt,
         refusedWith(AssistantCoordinatorError::invalidInput())},
        {"an image on a retry", fresh, launchImage(chat_.owner(), clock_.now()), first.requestID,
         refusedWith(ScreenContextFailure(ScreenContextFailure::Code::invalidImage))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ended(submit(coordinator_, c.record, c.image, c.retryOf)), c.expected);
        if (!(c.record.identity() == first)) expectNotLaunched(c.record.identity());
        expectGateQuiet();
    }
    // The request whose id was offered again is as it was.
    EXPECT_EQ(shown(first), firstShown);
    EXPECT_EQ(storedRecord(first), std::optional<AssistantRequestRecord>(firstShown));
}

TEST_F(AssistantCoordinatorLaunchTest, TheSameRequestCannotFlyTwice) {
    auto hold = std::make_shared<nimbra::testing::ScriptedHold>();
    provider_->scriptStream(StreamScript().started().delta("Part").pause(hold).delta("ial.").completed());
    const AssistantRequestRecord record = chat_.firstAttempt("Question?");
    const AssistantRequestIdentity identity = run(submit(coordinator_, record));
    for (int i = 0; i < 2000 && shown(identity).outputText != "Part"; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(shown(identity).outputText, "Part");

    // The gate already holds the request's reservation.
    EXPECT_EQ(ended(submit(coordinator_, record)), refusedWith(AssistantCoordinatorError::busy()));
    // The first flight goes on untouched and ends as it would have.
    hold->release();
    ASSERT_TRUE(waitUntilIdle(identity));
    EXPECT_EQ(shown(identity).state, AssistantRequestState::completed);
    EXPECT_EQ(shown(identity).outputText, "Partial.");
    EXPECT_EQ(provider_->streamCalls().size(), 1u);
    expectGateQuiet();
}

TEST_F(AssistantCoordinatorLaunchTest, RequestsWaitForTheStartUp) {
    auto fresh = AssistantCoordinator::make(
        executor(), RoutedAssistantRepository::make(executor(), nullptr, conversations_, gate_), provider_,
        SessionClock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {})), gate_, std::nullopt, nullptr);
    const AssistantRequestRecord record = chat_.firstAttempt("Too early?");
    EXPECT_EQ(ended(submit(fresh, record)), refusedWith(AssistantCoordinatorError::notInitialized()));
    EXPECT_TRUE(run(fresh->snapshot()).records.empty());
    expectGateQuiet();
}

TEST_F(AssistantCoordinatorLaunchTest, AnImageNeedsAProviderThatTakesImages) {
    auto imageless = AssistantCoordinator::make(
        executor(), RoutedAssistantRepository::make(executor(), nullptr, conversations_, gate_),
        std::make_shared<ImagelessProvider>(provider_),
        SessionClock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {})), gate_, std::nullopt, nullptr);
    ASSERT_TRUE(imageless->assistantGateCompatible());
    run(imageless->initialize());
    startUpWrites_ = gate_->snapshot().unresolvedWrites;

    AssistantRequestRecord record = chat_.firstAttempt("What is on my screen?");
    clock_.setNow(record.context().createdAt);
    EXPECT_EQ(ended(submit(imageless, record, launchImage(chat_.owner(), clock_.now()))),
              refusedWith(AssistantProviderFailure(AssistantFailureCode::notConfigured)));
    EXPECT_TRUE(run(imageless->snapshot()).records.empty());
    EXPECT_TRUE(provider_->streamCalls().empty());
    expectGateQuiet();

    // Without an image the same provider serves the request.
    provider_->scriptStream(StreamScript().started().delta("Plain.").completed());
    const AssistantRequestIdentity identity = run(submit(imageless, record));
    for (int i = 0; i < 2000 && run(imageless->snapshot()).activeRequestIDs.contains(identity); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(storedRecord(identity)->state, AssistantRequestState::completed);
    expectGateQuiet();
}

// A retry never carries the image of the request it retries: the retried
// record's image has expired for the new request.
TEST_F(AssistantCoordinatorLaunchTest, ARequestWithAnImageIsNotRetried) {
    const AssistantRequestRecord record = chat_.firstAttempt("What is on my screen?");
    clock_.setNow(record.context().createdAt);
    provider_->scriptStream(StreamScript().started().delta("A chart.").completed());
    const AssistantRequestIdentity identity =
        run(submit(coordinator_, record, launchImage(chat_.owner(), clock_.now())));
    ASSERT_TRUE(waitUntilIdle(identity));
    ASSERT_EQ(shown(identity).state, AssistantRequestState::completed);
    const std::size_t recordsBefore = run(coordinator_->snapshot()).records.size();

    EXPECT_EQ(ended(coordinator_->retry(identity)),
              refusedWith(ScreenContextFailure(ScreenContextFailure::Code::expired)));
    EXPECT_EQ(run(coordinator_->snapshot()).records.size(), recordsBefore);
    EXPECT_EQ(provider_->streamCalls().size(), 1u);
    expectGateQuiet();
}

// ---- Meetings ------------------------------------------------------------------------------

// The coordinator over the real meeting store on the workspace server (and
// no conversation store), so that meeting requests get past their owner.
class AssistantCoordinatorMeetingLaunchTest : public CloudMeetingStoreTest {
protected:
    void SetUp() override {
        store_ = makeStore();
        coordinator_ = AssistantCoordinator::make(
            executor(), RoutedAssistantRepository::make(executor(), store_.store, nullptr, gate_), provider_,
            SessionClock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {})), gate_, std::nullopt, nullptr);
        const AssistantRepositoryRecoveryReport report = run(coordinator_->initialize());
        ASSERT_FALSE(report.unavailableKinds.contains(AssistantOwnerKind::meeting));
    }

    // Boxed: a spawned coroutine's result must be default-constructible.
    asio::awaitable<std::optional<AssistantRequestIdentity>> submitNotes(AssistantContextSnapshot context) {
        co_return co_await coordinator_->submit(AssistantContextAssembly::make(context), policytest::configuration(),
                                                std::nullopt, std::nullopt);
    }

    void TearDown() override {
        if (coordinator_) (void)attempt(coordinator_->cancelAll());
    }

    std::shared_ptr<ScriptedAssistantProvider> provider_ = std::make_shared<ScriptedAssistantProvider>(gate_);
    Store store_;
    std::shared_ptr<AssistantCoordinator> coordinator_;
};

TEST_F(AssistantCoordinatorMeetingLaunchTest, NotesAreGeneratedOnlyForAMeetingThatHasEnded) {
    struct Case {
        SessionState state;
        bool launched;
    };
    const std::vector<Case> cases{
        {SessionState::preparing, false}, {SessionState::recording, false}, {SessionState::paused, false},
        {SessionState::stopping, false},  {SessionState::completed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "meeting " << static_cast<int>(c.state));
        const policytest::MeetingFixture meeting(c.state);
        const AssistantContextSnapshot context = meeting.context(AssistantAction::generateNotes, "Write the notes.");
        auto outcome = attempt(submitNotes(context));
        const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
        if (!c.launched) {
            EXPECT_EQ(describe(outcome.failure), describe(std::make_exception_ptr(AssistantCoordinatorError::invalidInput())));
            EXPECT_TRUE(snapshot.records.empty());
            EXPECT_TRUE(snapshot.activeRequestIDs.empty());
            EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
            continue;
        }
        ASSERT_TRUE(outcome.succeeded()) << describe(outcome.failure);
        EXPECT_EQ(**outcome.value, context.identity());
        ASSERT_EQ(snapshot.records.size(), 1u);
        EXPECT_EQ(snapshot.records[0]->context().action, AssistantAction::generateNotes);
        run(coordinator_->cancel(context.identity()));
        EXPECT_FALSE(run(coordinator_->snapshot()).activeRequestIDs.contains(context.identity()));
        EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
    }
}

} // namespace launchtest
} // namespace nimbra::storetest
