// The refresh after a capture command, counted at the workspace server: a
// full reload without a rollout profile, an incremental one with it, no
// reload for a workspace that changed during the wait, and never a history
// reload for a meeting being deleted.

#include "appcore/app/AppModelCaptureFixture.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace capturerefresh {

class AppModelCaptureRefreshTest : public AppModelCaptureTest {
protected:
    // A stopped meeting in the history, and the counts from here on.
    SessionID recordedMeeting() {
        startRecording();
        const SessionID meeting = *onMain([&] { return model->activeSessionID(); });
        onMain([&] { model->dispatchStopSession(false); });
        EXPECT_TRUE(settled());
        EXPECT_TRUE(runUntil([&] { return model->sessions().find(meeting) != nullptr; }));
        return meeting;
    }

    struct Counts {
        std::size_t meetingReads;
        std::size_t requestListings;
    };
    Counts counts() {
        std::size_t reads = 0;
        for (const auto& exchange : server().exchanges()) {
            if (exchange.action == "get" && exchange.request.body.find("\"sessions\"") != std::string::npos) ++reads;
        }
        return {reads, exchangesOf("list", "requests")};
    }
    Counts refreshed(std::optional<SessionID> affected) {
        const Counts before = counts();
        await([&] { return model->refreshAfterCommand(affected, CancellationToken()); });
        const Counts after = counts();
        return {after.meetingReads - before.meetingReads, after.requestListings - before.requestListings};
    }
};

TEST_F(AppModelCaptureRefreshTest, WithoutARolloutProfileEverythingIsReloaded) {
    readyToStart();
    (void)recordedMeeting();
    (void)recordedMeeting();
    onMain([&] { model->setDestination(ConsoleDestination::home()); });
    const Counts full = refreshed(std::nullopt);
    EXPECT_GE(full.meetingReads, 2u) << "every meeting is loaded again";
    EXPECT_GE(full.requestListings, 2u) << "the whole request history is loaded again";
    expectNothingLeft();
}

TEST_F(AppModelCaptureRefreshTest, WithARolloutProfileOnlyTheMeetingsInViewAreReloaded) {
    readyToStart({.profile = ManagedNativeOptimizationProfile::latencyFlowV1});
    const SessionID earlier = recordedMeeting();
    const SessionID meeting = recordedMeeting();
    // The same meeting as affected, selected and last active counts once;
    // the earlier meeting is neither reloaded nor its requests listed.
    onMain([&] { model->setDestination(ConsoleDestination::meeting(meeting)); });
    (void)refreshed(meeting);
    const Counts incremental = refreshed(meeting);
    EXPECT_LE(incremental.meetingReads, 1u) << "unchanged meetings are reused";
    EXPECT_EQ(incremental.requestListings, 1u);
    EXPECT_NE(earlier, meeting);

    // A meeting being deleted is never reloaded, even as the affected one.
    onMain([&] {
        model->setDestination(ConsoleDestination::meeting(meeting));
        AppModelTestAccess::setDeleting(*model, {meeting});
    });
    EXPECT_EQ(refreshed(meeting).requestListings, 0u);
    onMain([&] { AppModelTestAccess::setDeleting(*model, {}); });
    expectNothingLeft();
}

TEST_F(AppModelCaptureRefreshTest, AWorkspaceChangeDuringTheWaitEndsTheRefreshWithoutAReload) {
    readyToStart({.profile = ManagedNativeOptimizationProfile::latencyFlowV1});
    const SessionID meeting = recordedMeeting();
    const Counts before = counts();
    auto pending = [&] {
        ActorPause pause(executor());
        auto running = launch([&] { return model->refreshAfterCommand(meeting, CancellationToken()); });
        onMain([&] { model->setCloudWorkspaceChanging(true); });
        return running;
    }();
    ASSERT_TRUE(runUntil([&] { return pending->done; }));
    EXPECT_EQ(counts().requestListings, before.requestListings);
    onMain([&] { model->setCloudWorkspaceChanging(false); });
    expectNothingLeft();
}

TEST_F(AppModelCaptureRefreshTest, ACallerCancelledDuringTheWaitReloadsNothing) {
    readyToStart({.profile = ManagedNativeOptimizationProfile::latencyFlowV1});
    const SessionID meeting = recordedMeeting();
    onMain([&] { model->setDestination(ConsoleDestination::meeting(meeting)); });
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled while it waits" : "not cancelled");
        CancellationToken caller;
        const Counts before = counts();
        auto pending = [&] {
            ActorPause pause(executor());
            auto running = launch([&] { return model->refreshAfterCommand(meeting, caller); });
            if (cancelled) caller.cancel();
            return running;
        }();
        ASSERT_TRUE(runUntil([&] { return pending->done; }));
        EXPECT_EQ(counts().requestListings - before.requestListings, cancelled ? 0u : 1u);
        if (cancelled) {
            EXPECT_EQ(counts().meetingReads, before.meetingReads);
        }
        EXPECT_EQ(notice(), std::nullopt) << "a cancelled refresh ends quietly";
    }
    expectNothingLeft();
}

TEST_F(AppModelCaptureRefreshTest, WithoutACoordinatorTheRefreshDoesNothing) {
    build({.signedIn = false});
    startUp();
    const Counts before = counts();
    await([&] { return model->refreshAfterCommand(std::nullopt, CancellationToken()); });
    const Counts after = counts();
    EXPECT_EQ(after.meetingReads, before.meetingReads);
    EXPECT_EQ(after.requestListings, before.requestListings);
}

} // namespace capturerefresh
} // namespace nimbra::appmodeltest
