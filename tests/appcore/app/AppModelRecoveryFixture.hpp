#pragma once

// The model over a real session coordinator whose meeting store is the
// scripted fake, seeded with interrupted meetings and their linked sessions
// before the model starts, with an audio set-up over the same coordinator so
// that a linked session can be offered and started.
//
//     void SetUp() override {
//         startSeeded({recoveryMeeting(1, SessionState::interrupted, std::nullopt),
//                      recoveryMeeting(2, SessionState::completed, 1)});
//     }

#include <optional>
#include <string>
#include <vector>

#include "appcore/app/AppModelCaptureFixture.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/session/SessionClock.hpp"

namespace nimbra::appmodeltest {

// The id of seeded meeting `n`: the same for every test, so that links
// between seeded meetings name each other.
inline SessionID recoveryID(unsigned n) {
    std::string text = "00000000-0000-4000-8000-000000000000";
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 12 && n != 0; ++i, n /= 16) text[text.size() - 1 - i] = digits[n % 16];
    return SessionID{*UUID::parse(text)};
}

// Meeting `n`, titled "Meeting n", in `state`, linked to meeting `continues`
// when given, with its last checkpoint at 2000 + n seconds.
inline MeetingSnapshot recoveryMeeting(unsigned n, SessionState state, std::optional<unsigned> continues) {
    MeetingSnapshot snapshot;
    snapshot.session = SessionRecord(recoveryID(n), "Meeting " + std::to_string(n), Date{1000.0 + n},
                                     CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 4.0},
                                     continues ? std::optional(recoveryID(*continues)) : std::nullopt);
    snapshot.session.state = state;
    snapshot.session.lastDurableCheckpoint = Date{2000.0 + n};
    return snapshot;
}

class AppModelRecoveryTest : public AppModelCaptureTest {
protected:
    // Seeds `meetings`, makes the coordinator and the model over them, waits
    // until every seeded meeting is listed and a capture may start, and opens
    // meeting 1's page.
    void startSeeded(const std::vector<MeetingSnapshot>& meetings) {
        for (const MeetingSnapshot& meeting : meetings) store_->seed(meeting);
        coordinator_ =
            SessionCoordinator::make(executor(), store_, capture_, SessionClock(sharedClock()), gate_, std::nullopt);
        AppModel::Environment e = environment(
            {.signedIn = false, .configured = false, .accountService = false, .localCoordinator = coordinator_});
        e.audioSetup = onMain([&] {
            return AudioSetupModel::make(main, coordinator_,
                                         CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 4.0}, gate_);
        });
        model = onMain([&] { return AppModel::make(std::move(e)); });
        startUp();
        ASSERT_TRUE(runUntil([&] { return model->sessions().size() == meetings.size() && model->canStartSession(); }));
        onMain([&] { model->setDestination(ConsoleDestination::meeting(recoveryID(1))); });
    }

    std::shared_ptr<testing::FakeAdmittedMeetingStore> store_ =
        std::make_shared<testing::FakeAdmittedMeetingStore>(gate_);
    std::shared_ptr<SessionCoordinator> coordinator_;
};

} // namespace nimbra::appmodeltest
