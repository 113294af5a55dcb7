// The workspace model over the real coordinator with a meeting owner: the
// routed request store over the cloud meeting store, the real workspace
// client and the in-process workspace server (with its fault switches), the
// in-memory conversation store for chats, the scripted AI provider, one gate.
// The model runs on a manual main executor; the stores and the coordinator
// on the client's thread.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "appcore/assistant/AssistantWorkspaceFixture.hpp"
#include "application/assistant/AssistantMeetingFixture.hpp"
#include "support/assistant/ForwardingAssistantRepository.hpp"

namespace nimbra::workspacetest {
namespace {

using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;
using nimbra::testing::WorkspaceFault;

// The routed store with a switch that holds the next request write until the
// test lets it go. The coordinator calls it on the client's thread.
class HeldMeetingRequests final : public nimbra::testing::ForwardingAssistantRepository {
public:
    using ForwardingAssistantRepository::ForwardingAssistantRepository;

    boost::asio::awaitable<AssistantRequestRecord> executeAssistantWrite(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override {
        std::optional<OneShot<void>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(next_);
        }
        if (held) {
            ++heldWrites;
            co_await held->wait();
        }
        co_return co_await inner()->executeAssistantWrite(std::move(operation), std::move(cancellation));
    }

    void holdNextWrite(OneShot<void> shot) {
        std::lock_guard lock(mutex_);
        next_ = std::move(shot);
    }
    std::atomic<int> heldWrites{0};

private:
    std::mutex mutex_;
    std::optional<OneShot<void>> next_; // guarded by mutex_
};

class AssistantWorkspaceMeetingTest : protected MainThreadHarness, public storetest::AssistantMeetingTest {
protected:
    void SetUp() override {
        meetings_ = makeRequestStore(std::nullopt, false);
        storeMeeting(meetings_, meeting_.meeting);
        conversations_ = InMemoryConversationRepository::make(executor(), gate_, &clock_);
        router_ = RoutedAssistantRepository::make(executor(), meetings_.store, conversations_, gate_);
        held_ = std::make_shared<HeldMeetingRequests>(router_);
        coordinator_ = AssistantCoordinator::make(
            executor(), held_, provider_, SessionClock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {})),
            gate_, std::nullopt, nullptr);

        AssistantWorkspaceModel::Options o;
        o.coordinator = coordinator_;
        o.conversations = ConversationLibraryModel::make(main, conversations_, clock_, gate_);
        o.conversationRepository = conversations_;
        o.screenContext = ScreenContextModel::make(main, nullptr, gate_, clock_);
        o.modeLibrary = std::make_shared<FixedModeLibrary>();
        o.workGate = gate_;
        o.clock = &clock_;
        model = onMain([&] { return AssistantWorkspaceModel::make(main, std::move(o)); });
        await([&] { return model->initialize(); });
        onMain([&] {
            auto loaded = std::make_shared<AssistantWorkspaceModel::Meetings>();
            loaded->emplace(meeting_.meeting.session.id, meeting_.meeting);
            model->setCachedMeetings(std::move(loaded));
            model->setMeetingReady(true);
        });
    }

    ~AssistantWorkspaceMeetingTest() override {
        if (model) {
            auto done = MainThreadHarness::start([&] { return model->prepareForTermination(); });
            runUntil([&] { return done->done; });
        }
        // A call answered on the client's thread lets go of its copy of the
        // main executor after posting the answer: let that thread finish
        // before the main executor goes.
        for (int round = 0; round < 2; ++round) {
            main.runUntilIdle();
            std::promise<void> drained;
            boost::asio::post(executor(), [&] { drained.set_value(); });
            drained.get_future().wait();
        }
        main.runUntilIdle();
    }

    AssistantOwner owner() const { return meetingOwner(); }
    AssistantSubmissionIntent capture(const std::string& question) {
        return onMain([&] {
            return model->captureIntent(owner(), AssistantAction::ask, question, false, std::nullopt, false, {});
        });
    }
    std::optional<AssistantRequestIdentity> ask(const std::string& question) {
        const AssistantSubmissionIntent intent = capture(question);
        return await([&] { return model->submit(intent); });
    }
    std::string refusalOf(const std::function<void()>& step) {
        return onMain([&] {
            try {
                step();
            } catch (const Error& e) {
                return e.description();
            }
            return std::string("accepted");
        });
    }
    bool settle() {
        return runUntil([&] { return !model->hasWork(); });
    }

    std::shared_ptr<HeldMeetingRequests> held_;
    std::shared_ptr<AssistantWorkspaceModel> model;
};

TEST_F(AssistantWorkspaceMeetingTest, AMeetingDeletedBetweenCaptureAndPreparationIsRefused) {
    const AssistantSubmissionIntent intent = capture("Still there?");
    await([&] { return model->beginDeletion(owner()); });
    EXPECT_EQ(refusalOf([&] { model->prepareSubmission(intent); }), AssistantSubmissionError::intentCancelledText);
    await([&] { return model->endDeletion(owner(), false); });
    // Back in service, but the intent froze the owner's earlier epoch.
    EXPECT_EQ(refusalOf([&] { model->prepareSubmission(intent); }), AssistantSubmissionError::intentCancelledText);
    EXPECT_TRUE(onMain([&] { return model->preparedCommands().empty(); }));
    EXPECT_TRUE(provider_->streamCalls().empty());
    provider_->scriptStream(StreamScript().started().delta("Yes.").completed());
    EXPECT_TRUE(ask("Still there?").has_value());
    ASSERT_TRUE(settle());
    expectGateHolds();
}

TEST_F(AssistantWorkspaceMeetingTest, AMeetingDeletedWhileTheCoordinatorAdmitsIsCancelledAtOnce) {
    provider_->scriptStream(StreamScript().started().delta("Late").completed());
    OneShot<void> creation;
    held_->holdNextWrite(creation);
    const AssistantWorkspaceCommand command = onMain([&] { return model->prepareSubmission(capture("Now?")); });
    auto executing = MainThreadHarness::start([&] { return model->execute(command); });
    ASSERT_TRUE(runUntil([&] { return held_->heldWrites == 1; }));
    auto deleting = MainThreadHarness::start([&] { return model->beginDeletion(owner()); });
    main.runUntilIdle();
    EXPECT_FALSE(deleting->done) << "the deletion waits for the owner's running command";
    creation.resume();
    ASSERT_TRUE(runUntil([&] { return executing->done && deleting->done; }));
    ASSERT_FALSE(executing->failure);
    EXPECT_FALSE(executing->value->has_value()) << "cancelled at once: nothing to show";
    const AssistantRequestIdentity identity = *command.core->requestIdentity();
    ASSERT_TRUE(waitUntilIdle(identity));
    EXPECT_EQ(shown(identity).state, AssistantRequestState::cancelled);
    await([&] { return model->endDeletion(owner(), true); });
    ASSERT_TRUE(settle());
    onMain([&] {
        EXPECT_TRUE(model->history(owner()).empty());
        EXPECT_TRUE(model->records().empty());
        EXPECT_FALSE(model->notice(owner()).has_value());
    });
    expectGateHolds();
}

TEST_F(AssistantWorkspaceMeetingTest, DeletingAMeetingWithARunningRequestForgetsItWholly) {
    // An earlier question whose creation the server never confirmed leaves a
    // write to review.
    server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")});
    EXPECT_FALSE(ask("Lost?").has_value());
    ASSERT_EQ(onMain([&] { return model->writeIssues().size(); }), 1u);
    EXPECT_EQ(gate_->snapshot().unresolvedWrites.size(), 1u);

    // A running request, and the overlay talking to the meeting.
    auto hold = std::make_shared<ScriptedHold>();
    provider_->scriptStream(StreamScript().started().delta("Part").pause(hold).delta(" never").completed());
    const std::optional<AssistantRequestIdentity> running = ask("Long?");
    ASSERT_TRUE(running);
    ASSERT_TRUE(runUntil([&] {
        const AssistantRequestRecord* r = model->record(*running);
        return r && r->outputText == "Part";
    }));
    onMain([&] { model->selectOverlayTarget(owner()); });
    const UUID targetEpoch = onMain([&] { return model->targetEpoch(); });

    await([&] { return model->beginDeletion(owner()); });
    // The request's work has ended before the store may delete the meeting.
    EXPECT_FALSE(run(coordinator_->snapshot()).activeRequestIDs.contains(*running));
    onMain([&] {
        EXPECT_TRUE(model->openWork().empty());
        EXPECT_FALSE(model->canSubmit(owner(), AssistantAction::ask, true));
        EXPECT_EQ(model->record(*running), nullptr) << "an owner being deleted has no records";
    });
    await([&] { return model->endDeletion(owner(), true); });
    onMain([&] {
        EXPECT_TRUE(model->records().empty());
        EXPECT_TRUE(model->writeIssues().empty());
        EXPECT_EQ(model->overlayTarget(), std::nullopt);
        EXPECT_NE(model->targetEpoch(), targetEpoch);
        EXPECT_EQ(model->globalNotice(), std::nullopt);
        EXPECT_FALSE(model->notice(owner()).has_value());
        EXPECT_TRUE(model->deletedOwners().contains(owner()));
    });
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty()) << "the write was resolved for the deleted owner";
    // A later snapshot of the coordinator brings nothing of it back.
    hold->release();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(onMain([&] { return model->records().empty() && model->active().empty(); }));
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

} // namespace
} // namespace nimbra::workspacetest
