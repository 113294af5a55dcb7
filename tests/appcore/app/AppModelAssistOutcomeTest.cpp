// The closing step of a keyboard Assist press, through the model: the lease
// or the unclaimed admission goes back to the gate, the latency bookkeeping
// of a request never submitted is dropped, the flight ends only when it is
// still this press's, and the outcome line is written only beside a
// live-recap store.

#include "appcore/app/AppModelFixture.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace {

using namespace std::chrono_literals;

class AppModelAssistOutcomeTest : public AppModelTest {
protected:
    // A latency flight begun for a request of the press.
    AssistantRequestIdentity measuredRequest(const AppModel::OverlayAssistIntent& intent) {
        const AssistantRequestIdentity identity(AssistantOwner::conversation(ConversationID{UUID::random()}),
                                                RequestID{UUID::random()});
        onMain([&] { intent.workspace->latencyDiagnostics().begin(identity, clock_.continuousTime()); });
        return identity;
    }

    std::size_t latencyFlights(const AppModel::OverlayAssistIntent& intent) {
        return onMain([&] { return intent.workspace->latencyDiagnostics().flightCountForTesting(); });
    }

    std::vector<std::string> outcomeLines() {
        std::vector<std::string> lines;
        for (const std::string& line : log_->lines("com.tolvane.Nimbra.testing", "MeetingRecap")) {
            if (line.starts_with("assist_press_outcome")) lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(AppModelAssistOutcomeTest, EachWayAPressEndsReleasesWhatItHolds) {
    // The live recap's profile: the model holds a live-recap store.
    build({.profile = ManagedNativeOptimizationProfile::latencyFlowV7});
    startUp();
    ASSERT_TRUE(inspect().meetingRecapStore);

    // 1. A press whose request started: its claimed lease goes back, its own
    //    flight ends, the submitting request keeps its latency flight.
    const AppModel::OverlayAssistIntent started = assistIntent(1);
    beginAssist(started, true);
    const ApplicationWorkLease lease = gate_->claimPrimary(started.admission, ApplicationActivity::assistant, started.id);
    const AssistantRequestIdentity startedRequest = measuredRequest(started);
    ASSERT_TRUE(gate_->snapshot().activeLeaseIDs.contains(lease.id()));
    clock_.advance(412'500us);
    onMain([&] {
        AppModelTestAccess::finishOverlayAssist(*model, started, 0, std::nullopt, nullptr, startedRequest, lease);
    });
    EXPECT_FALSE(gate_->snapshot().activeLeaseIDs.contains(lease.id()));
    EXPECT_FALSE(inspect().overlayAssistFlightID);
    EXPECT_FALSE(onMain([&] { return model->overlayAssistPreparing(); }));
    EXPECT_EQ(latencyFlights(started), 1u) << "a submitting request reports its own stages";
    onMain([&] { started.workspace->latencyDiagnostics().discard(startedRequest); });

    // 2. A press that failed before claiming: its admission is withdrawn and
    //    the request it had chosen reports no latency.
    const AppModel::OverlayAssistIntent failed = assistIntent(2);
    beginAssist(failed, false);
    const AssistantRequestIdentity failedRequest = measuredRequest(failed);
    ASSERT_TRUE(gate_->snapshot().unclaimedPrimaryCommandIDs.contains(failed.id));
    onMain([&] {
        AppModelTestAccess::finishOverlayAssist(*model, failed, 3, std::nullopt, nullptr, failedRequest, std::nullopt);
    });
    EXPECT_FALSE(gate_->snapshot().unclaimedPrimaryCommandIDs.contains(failed.id));
    EXPECT_EQ(latencyFlights(failed), 0u);
    EXPECT_FALSE(inspect().overlayAssistFlightID);

    // 3. An older press ending while a newer one owns the flight leaves the
    //    newer one's flight and preparing flag alone.
    const AppModel::OverlayAssistIntent older = assistIntent(3);
    const AppModel::OverlayAssistIntent newer = assistIntent(4);
    beginAssist(newer, false);
    onMain([&] {
        AppModelTestAccess::finishOverlayAssist(*model, older, 1, std::nullopt, nullptr, std::nullopt, std::nullopt);
    });
    EXPECT_EQ(inspect().overlayAssistFlightID, newer.id);
    EXPECT_TRUE(onMain([&] { return model->overlayAssistPreparing(); }));
    EXPECT_FALSE(gate_->snapshot().unclaimedPrimaryCommandIDs.contains(older.id));
    EXPECT_TRUE(gate_->snapshot().unclaimedPrimaryCommandIDs.contains(newer.id));
    onMain([&] {
        AppModelTestAccess::finishOverlayAssist(*model, newer, 1, std::nullopt, nullptr, std::nullopt, std::nullopt);
    });
    EXPECT_FALSE(inspect().overlayAssistFlightID);

    EXPECT_EQ(outcomeLines(), (std::vector<std::string>{
                                  "assist_press_outcome press=1 started=1 reason=0 elapsed_ms=412.5",
                                  "assist_press_outcome press=2 started=0 reason=3 elapsed_ms=0.0",
                                  "assist_press_outcome press=3 started=0 reason=1 elapsed_ms=0.0",
                                  "assist_press_outcome press=4 started=0 reason=1 elapsed_ms=0.0",
                              }));
}

TEST_F(AppModelAssistOutcomeTest, WithoutALiveRecapStoreNothingIsLoggedButEverythingIsReleased) {
    build();
    startUp();
    ASSERT_FALSE(inspect().meetingRecapStore);
    const AppModel::OverlayAssistIntent press = assistIntent(1);
    beginAssist(press, false);
    const ApplicationWorkLease lease = gate_->claimPrimary(press.admission, ApplicationActivity::assistant, press.id);
    onMain([&] {
        AppModelTestAccess::finishOverlayAssist(*model, press, 0, std::nullopt, nullptr, std::nullopt, lease);
    });
    EXPECT_FALSE(gate_->snapshot().activeLeaseIDs.contains(lease.id()));
    EXPECT_FALSE(inspect().overlayAssistFlightID);
    EXPECT_FALSE(onMain([&] { return model->overlayAssistPreparing(); }));
    EXPECT_TRUE(outcomeLines().empty());
}

} // namespace
} // namespace nimbra::appmodeltest
