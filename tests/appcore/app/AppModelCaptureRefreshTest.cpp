// The refresh after a capture command, counted at the workspace server:
// incremental with or without a rollout profile, no reload for a workspace
// that changed during the wait, and never a history reload for a meeting
// being deleted; and a stored library that start-up reads once and no later
// refresh reads again while it is unchanged.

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

// Whatever the rollout profile: none, or the first that names incremental
// history.
class AppModelCaptureRefreshProfileTest
    : public AppModelCaptureRefreshTest,
      public ::testing::WithParamInterface<std::optional<ManagedNativeOptimizationProfile>> {
protected:
    // Exchanges of `action` whose request names the document or parent `id`.
    std::size_t exchangesNaming(const std::string& action, const std::vector<SessionID>& ids) {
        std::size_t count = 0;
        for (const auto& exchange : server().exchanges()) {
            if (exchange.action != action) continue;
            for (const SessionID& id : ids) {
                if (exchange.request.body.find(id.rawValue.lowercaseString()) != std::string::npos) ++count;
            }
        }
        return count;
    }
};

INSTANTIATE_TEST_SUITE_P(Profiles, AppModelCaptureRefreshProfileTest,
                         ::testing::Values(std::nullopt, ManagedNativeOptimizationProfile::latencyFlowV1),
                         [](const auto& info) { return info.param ? std::string("Incremental") : std::string("NoProfile"); });

TEST_P(AppModelCaptureRefreshProfileTest, OnlyTheMeetingsInViewAreReloaded) {
    readyToStart({.profile = GetParam()});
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

// A library stored by an earlier run: start-up reads each meeting once;
// then a meeting started and stopped, and the application becoming active
// again, read none of them again and list none of their requests.
TEST_P(AppModelCaptureRefreshProfileTest, AfterStartUpNoRefreshReadsAnUnchangedMeetingAgain) {
    readyToStart({.profile = GetParam()});
    std::vector<SessionID> library;
    for (int n = 0; n < 3; ++n) library.push_back(recordedMeeting());
    onMain([&] { model->setDestination(ConsoleDestination::home()); });
    closeModel();

    std::vector<std::size_t> readsBefore;
    for (const SessionID& id : library) readsBefore.push_back(exchangesNaming("get", {id}));
    readyToStart({.profile = GetParam()});
    ASSERT_TRUE(settled());
    for (std::size_t n = 0; n < library.size(); ++n) {
        EXPECT_EQ(exchangesNaming("get", {library[n]}) - readsBefore[n], 1u) << "start-up reads each meeting once";
    }

    const std::size_t reads = exchangesNaming("get", library);
    const std::size_t listings = exchangesNaming("list", library);
    const SessionID fresh = recordedMeeting();
    EXPECT_EQ(exchangesNaming("get", library), reads) << "starting and stopping a meeting read the library again";
    EXPECT_EQ(exchangesNaming("list", library), listings) << "and listed its requests again";
    EXPECT_GE(exchangesNaming("get", {fresh}), 1u);

    // Past the incremental rollout's 20-second pause between refreshes.
    clock_.advance(std::chrono::seconds(21));
    const std::size_t preferenceReads = exchangesOf("get", "preferences");
    onMain([&] { activation_->notifyBecameActive(); });
    main.runUntilIdle();
    ASSERT_TRUE(runUntil([&] { return !AppModelTestAccess::inspect(*model).cloudRefreshInProgress; }));
    EXPECT_EQ(exchangesOf("get", "preferences"), preferenceReads + 1) << "the activation refreshed the workspace";
    EXPECT_EQ(exchangesNaming("get", library), reads) << "becoming active read the library again";
    EXPECT_EQ(exchangesNaming("list", library), listings);
    onMain([&] { EXPECT_EQ(model->sessions().size(), library.size() + 1); });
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
