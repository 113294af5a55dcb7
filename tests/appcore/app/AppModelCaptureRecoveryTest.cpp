// Linked continuations of an interrupted meeting and the recovery links,
// through the model over a real session coordinator whose meeting store is
// the scripted fake (seeded with interrupted and linked meetings).

#include <functional>

#include "appcore/app/AppModelRecoveryFixture.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace capturerecovery {

// Each test starts from the same four meetings, which cover an origin with two continuations and a
// link whose target cannot be resolved.
class AppModelCaptureRecoveryTest : public AppModelRecoveryTest {
protected:
    void SetUp() override {
        // 1 was interrupted; 2 and 4 continue it; 3 continues 9, which is not stored.
        startSeeded({recoveryMeeting(1, SessionState::interrupted, std::nullopt),
                     recoveryMeeting(2, SessionState::completed, 1), recoveryMeeting(3, SessionState::completed, 9),
                     recoveryMeeting(4, SessionState::completed, 1)});
    }
};

TEST_F(AppModelCaptureRecoveryTest, TheLinksOfAMeetingLeaveOutUnavailableOnes) {
    onMain([&] {
        // Keeps the row order, so the comparisons below check the order of the continuations as
        // well as which ones are there.
        const auto ids = [](const std::vector<MeetingPresentation>& rows) {
            std::vector<SessionID> out;
            for (const auto& row : rows) out.push_back(row.id);
            return out;
        };
        const auto origin = model->recoveryProvenance(recoveryID(1));
        ASSERT_TRUE(origin);
        EXPECT_FALSE(origin->originalID);
        EXPECT_FALSE(origin->original);
        EXPECT_EQ(ids(origin->continuations), (std::vector<SessionID>{recoveryID(4), recoveryID(2)}))
            << "in list order, newest first";
        EXPECT_EQ(origin->lastDurableCheckpoint, Date{2001.0});

        // Seen from the other end, the link of 2 gives both the id and the listed row of meeting
        // 1.
        const auto linked = model->recoveryProvenance(recoveryID(2));
        ASSERT_TRUE(linked);
        EXPECT_EQ(linked->originalID, recoveryID(1));
        ASSERT_TRUE(linked->original);
        EXPECT_EQ(linked->original->id, recoveryID(1));
        EXPECT_TRUE(linked->continuations.empty());

        // The stored link survives without its target: the id 9 is still reported while the row
        // stays empty, so callers must test the two separately.
        const auto orphan = model->recoveryProvenance(recoveryID(3));
        ASSERT_TRUE(orphan);
        EXPECT_EQ(orphan->originalID, recoveryID(9));
        EXPECT_FALSE(orphan->original) << "the meeting it continues is not listed";

        EXPECT_FALSE(model->recoveryProvenance(recoveryID(9))) << "not loaded";

        // Marking 4 as being deleted takes away its own provenance and also drops it from its
        // origin, whose continuations go from {4, 2} to {2}.
        AppModelTestAccess::setDeleting(*model, {recoveryID(4)});
        EXPECT_FALSE(model->recoveryProvenance(recoveryID(4))) << "being deleted";
        EXPECT_EQ(ids(model->recoveryProvenance(recoveryID(1))->continuations), (std::vector<SessionID>{recoveryID(2)}));
        AppModelTestAccess::setDeleting(*model, {});
    });
}

TEST_F(AppModelCaptureRecoveryTest, AMeetingThatIsNotInterruptedOffersNoContinuation) {
    onMain([&] {
        // Opens the meeting first, so the refusal cannot come from another page being selected.
        model->setDestination(ConsoleDestination::meeting(recoveryID(2)));
        EXPECT_FALSE(model->canStartRecovery(recoveryID(2)));
        try {
            (void)model->captureRecoveryIntent(recoveryID(2));
            // Reached only when nothing was thrown; without it, an intent that was handed out
            // would pass unnoticed.
            ADD_FAILURE() << "an intent for a completed meeting";
        } catch (const SessionRecoveryIntentError& error) {
            EXPECT_EQ(error.description(),
                      "Review this interrupted meeting and the current audio setup before starting a linked session.");
        }
    });
}

// Each row prepares a valid continuation, makes one change and then executes the command prepared
// before it. Whatever the change, the outcome is the same: one notice, no flight, no admission in
// the gate and no call to the capture service or the store.
TEST_F(AppModelCaptureRecoveryTest, AContinuationGoneStaleBeforeItRunsIsWithdrawnWithoutReachingTheCoordinator) {
    struct Row {
        const char* name;
        // Between the confirmation and the execution.
        std::function<void()> meanwhile;
        // The history is loaded again before the execution.
        bool reload = false;
    };
    const SessionID origin = recoveryID(1);
    const auto audio = onMain([&] { return model->audioSetup(); });
    // The continuation depends on the current audio setup, so the check has to finish before the
    // loop waits for an offer.
    await([&] { return audio->checkAndWait(); });
    // The deleted meeting stays deleted for the rest of the run: last.
    const Row rows[] = {
        {"another meeting opened", [&] { model->setDestination(ConsoleDestination::meeting(recoveryID(2))); }},
        {"the page left and came back (new selection)",
         [&] {
             // The destination ends on the same meeting, so comparing meeting ids alone would not
             // notice this change.
             model->setDestination(ConsoleDestination::sessions());
             model->setDestination(ConsoleDestination::meeting(origin));
         }},
        {"the meeting is being deleted", [&] { AppModelTestAccess::setDeleting(*model, {origin}); }},
        {"the meeting is no longer interrupted",
         [&] { store_->seed(recoveryMeeting(1, SessionState::completed, std::nullopt)); }, true},
        {"the meeting was deleted", [&] { AppModelTestAccess::hideMeeting(*model, origin); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Proves that the row starts from an offered continuation, so the withdrawal below is due
        // to the row's own change.
        ASSERT_TRUE(runUntil([&] { return model->canStartRecovery(origin); })) << "the continuation is not offered";
        // Clears the notice left by the previous row, whose identical text would otherwise satisfy
        // the check below.
        const auto command = onMain([&] {
            model->setNotice(std::nullopt);
            return model->prepareRecovery(model->captureRecoveryIntent(origin));
        });
        ASSERT_TRUE(command);
        EXPECT_EQ(command->core->action(), CaptureAction::recovery);
        onMain([&] { row.meanwhile(); });
        // Seeding changes only the store; the model learns that the meeting is completed when it
        // loads the history again.
        if (row.reload) await([&] { return AppModelTestAccess::refreshHistory(*model, false, CancellationToken()); });
        await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *command, CancellationToken()); });
        onMain([&] {
            EXPECT_EQ(model->notice(), std::optional<std::string>("The interrupted meeting or audio selection changed. "
                                                                  "Review it and choose Start linked session again."));
            EXPECT_FALSE(model->preparedCaptureCommand());
            EXPECT_FALSE(model->sessionStartFlight());
        });
        // Passing the core adds the gate check: the withdrawn command may be neither unclaimed nor
        // active there.
        expectNothingLeft(command->core);
        // The counts are not reset between rows, so zero here covers the earlier rows too.
        EXPECT_EQ(capture_->callCount(testing::FakeCaptureCall::prepare), 0u) << "the coordinator ran it";
        EXPECT_EQ(store_->callCount(testing::FakeStoreCall::create), 0u);

        // Back to an offered continuation for the next row.
        onMain([&] {
            AppModelTestAccess::setDeleting(*model, {});
            model->setDestination(ConsoleDestination::meeting(origin));
        });
        // Undoes the row that seeded the meeting as completed; the refresh after it brings the
        // interrupted state back into the model.
        store_->seed(recoveryMeeting(1, SessionState::interrupted, std::nullopt));
        await([&] { return AppModelTestAccess::refreshHistory(*model, false, CancellationToken()); });
    }
}

} // namespace capturerecovery
} // namespace nimbra::appmodeltest
