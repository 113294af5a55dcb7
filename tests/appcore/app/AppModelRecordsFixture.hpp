#pragma once

// The signed-in model with saved meetings made the way the application makes
// them: the workspace's own session coordinator records over the fake
// capture service, the transcript lines arrive as final recognitions, and the
// stop stores the meeting in the real meeting store on the workspace server.
//
//     SessionID id = recordMeeting("Weekly sync", {"We agreed on the budget."});
//     EXPECT_EQ(storedTitle(id), "Weekly sync");

#include <chrono>
#include <string>
#include <vector>

#include "appcore/app/AppModelFixture.hpp"
#include "application/notes/MeetingTitleSuggestion.hpp"
#include "application/session/SessionPorts.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/assistant/ScriptedBackgroundProvider.hpp"

namespace nimbra::appmodeltest {

class AppModelRecordsTest : public AppModelTest {
protected:
    void SetUp() override {
        // The provider with the background facet the model talks to directly.
        AppModel::Environment e = environment(ModelOptions{});
        e.cloudAssistantProvider = background_;
        model = onMain([&] { return AppModel::make(std::move(e)); });
        startUp();
        coordinator_ = inspect().coordinator;
        ASSERT_TRUE(coordinator_);
        ASSERT_TRUE(onMain([&] { return model->storageReady(); }));
    }

    static CaptureConfiguration microphone() {
        return CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 4.0};
    }

    // The automatic title a meeting started now gets.
    std::string automaticTitleNow() { return MeetingTitleSuggestion::automaticTitle(clock_.now()); }

    // Records, stores and lists one completed meeting.
    SessionID recordMeeting(const std::string& title, const std::vector<std::string>& lines) {
        const auto coordinator = coordinator_;
        await([&] { return coordinator->start(microphone(), title); });
        EXPECT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));
        const auto generation = capture_->latest();
        const SessionID id = generation->identity().sessionID;
        EXPECT_TRUE(generation->emitFinalLines(lines));
        EXPECT_TRUE(runUntil([&, count = lines.size()] {
            return AppModelTestAccess::latestActiveSnapshot(*model) &&
                   AppModelTestAccess::latestActiveSnapshot(*model)->segments.size() == count;
        }));
        // The generation lasts past its last line.
        clock_.advance(std::chrono::seconds(lines.size() + 1));
        await([&] { return coordinator->stop(); });
        EXPECT_TRUE(runUntil([&] { return model->phase() == CapturePhase::completed; }));
        refreshHistory();
        EXPECT_TRUE(onMain([&] { return AppModelTestAccess::snapshots(*model).contains(id); }));
        return id;
    }

    void refreshHistory() {
        await([&] { return AppModelTestAccess::refreshHistory(*model, false, CancellationToken()); });
    }

    // The meeting as the store holds it now; none once deleted.
    std::optional<MeetingSnapshot> stored(SessionID id) {
        const auto coordinator = coordinator_;
        return await([&] { return coordinator->loadSession(id); });
    }
    std::string storedTitle(SessionID id) {
        const std::optional<MeetingSnapshot> meeting = stored(id);
        return meeting ? meeting->session.title : std::string("<deleted>");
    }
    std::string cachedTitle(SessionID id) {
        return onMain([&] {
            const auto& cache = AppModelTestAccess::snapshots(*model);
            const auto found = cache.find(id);
            return found == cache.end() ? std::string("<absent>") : found->second.session.title;
        });
    }
    std::optional<std::string> notice() {
        return onMain([&] { return model->notice(); });
    }

    // What every scenario leaves behind: no edit bound, no account work, no
    // lease in the gate, nobody generating.
    void expectSettled() {
        EXPECT_TRUE(runUntil([&] {
            return AppModelTestAccess::sessionMutationBindingCount(*model) == 0 &&
                   AppModelTestAccess::openAccountWork(*model).empty() &&
                   model->meetingTitlesGenerating().empty() && model->deletingSessionIDs().empty() &&
                   gate_->snapshot().activeLeaseIDs.empty();
        })) << "open work: "
            << AccountMutationTracking::describe(onMain([&] { return AppModelTestAccess::openAccountWork(*model); }))
            << ", leases: " << gate_->snapshot().activeLeaseIDs.size();
    }

    std::shared_ptr<SessionCoordinator> coordinator_;
    std::shared_ptr<testing::ScriptedBackgroundProvider> background_ =
        std::make_shared<testing::ScriptedBackgroundProvider>(provider_);
};

} // namespace nimbra::appmodeltest
