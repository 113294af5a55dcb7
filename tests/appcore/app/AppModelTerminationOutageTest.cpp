// Quitting while the meeting's saves wait for storage: the store keeps
// nothing on disk, so what storage has not taken is gone with the process.
// A user's quit says so at once (not after the stall delay) through the
// shell's quit road, naming the unsaved span; "Quit Anyway" throws it away
// only after that was shown; and once storage answers again the quit goes
// on by itself and the meeting keeps every line.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appcore/app/AppModelTerminationFixture.hpp"
#include "appcore/shell/ShellQuitRoad.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/workspace/WorkspaceServer.hpp"

namespace nimbra::appmodeltest {
namespace terminationoutagetest {
namespace {

using nimbra::testing::WorkspaceFault;
using terminationtest::AppModelTerminationTest;
using Answer = ShellQuitRoad::Answer;
using namespace std::chrono_literals;

// What the road showed and did, in order.
struct ShellRecord {
    std::vector<std::string> events;
    std::vector<std::string> shownFinishing;
    std::optional<std::string> shownLoss;
    std::function<void()> quitAnyway;
    int quits = 0;
};

class AppModelTerminationOutageTest : public AppModelTerminationTest {
protected:
    // Storage answers again before the fixture closes, and the held saves'
    // retries (on the manual clock) are let run, so a quit still draining
    // (a test that failed half-way) ends.
    void TearDown() override {
        if (model) {
            if (stoppedPort_) {
                startServer({.port = *stoppedPort_});
            } else {
                server().clearFaults();
            }
            passTimeUntil([&] {
                return !AppModelTestAccess::inspect(*model).terminationInProgress ||
                       AppModelTestAccess::terminationDrainEnded(*model);
            });
        }
        AppModelTerminationTest::TearDown();
    }

    // The local services stop: every connection is refused.
    void stopStorage() {
        stoppedPort_ = server().port();
        server().stop();
    }

    std::shared_ptr<ShellQuitRoad> makeRoad() {
        return onMain([&] {
            return ShellQuitRoad::make(
                model, {.quitApplication =
                            [record = record_] {
                                ++record->quits;
                                record->events.push_back("quit");
                            },
                        .announceDrain = {},
                        .showProgress =
                            [record = record_](std::vector<std::string> list, std::optional<std::string> loss,
                                               std::function<void()> action) {
                                record->events.push_back("shown:" + loss.value_or(list.empty() ? "hidden" : "-"));
                                record->shownFinishing = std::move(list);
                                record->shownLoss = std::move(loss);
                                record->quitAnyway = std::move(action);
                            },
                        .updateAnswer = {}});
        });
    }

    // One more final line, said while storage does not answer: shown, held.
    void sayDuringTheOutage() {
        const auto generation = capture_->latest();
        ASSERT_TRUE(generation->emitFinalLines({"The budget is final."}));
        ASSERT_TRUE(runUntil([&] {
            const auto& live = AppModelTestAccess::latestActiveSnapshot(*model);
            return live && live->segments.size() == 3 && model->isSavingTranscript();
        })) << "the line was never held for storage";
    }

    // Lets the meeting's time run on (the model's clock ticks with it).
    void passMeetingTime(std::chrono::seconds span) {
        const double before = onMain([&] { return model->elapsedSeconds(); });
        clock_.advance(span);
        ASSERT_TRUE(runUntil([&] { return model->elapsedSeconds() >= before + static_cast<double>(span.count()); }));
    }

    // Advances the clock in steps until `done` holds: the held saves retry
    // on it.
    bool passTimeUntil(const std::function<bool()>& done, int steps = 200) {
        for (int step = 0; step < steps; ++step) {
            if (runUntil(done, 50ms)) return true;
            clock_.advance(1s);
        }
        return runUntil(done, 50ms);
    }

    std::size_t storedSegmentCount(SessionID id) { return serverMeeting(id).segments.size(); }

    const std::shared_ptr<ShellRecord> record_ = std::make_shared<ShellRecord>();
    ShellRecord& shell = *record_;
    std::optional<std::uint16_t> stoppedPort_;
};

constexpr std::string_view unsavedLine =
    "The last minute of this meeting is not saved yet and will be lost if you quit now.";

TEST_F(AppModelTerminationOutageTest, RefusedStorageIsNamedAtOnceAndQuitAnywayLosesTheSpanOnlyAfterItWasShown) {
    const SessionID id = startRecording();
    ASSERT_TRUE(runUntil([&] { return storedSegmentCount(id) == 2; }));
    stopStorage();
    sayDuringTheOutage();
    // Two and a half minutes pass since the unsaved line began, and nothing
    // more is said: the loss named is the line's, not the time spent waiting.
    passMeetingTime(150s);

    const auto road = makeRoad();
    ASSERT_EQ(onMain([&] { return road->requestTermination(TerminationOrigin::user); }), Answer::later);
    // At once: no stall delay passes on the clock.
    ASSERT_TRUE(runUntil([&] { return shell.shownLoss.has_value(); }, 5s))
        << "the quit never said what it would lose";
    EXPECT_EQ(*shell.shownLoss, unsavedLine);
    EXPECT_EQ(shell.shownFinishing, std::vector<std::string>{std::string(AppModel::meetingWaitsForStorageName)});
    EXPECT_EQ(onMain([&] { return model->terminationLoss(); }), std::optional<std::string>(unsavedLine));
    ASSERT_TRUE(shell.quitAnyway);
    EXPECT_EQ(shell.quits, 0) << "the quit waits for storage until the user chooses otherwise";

    onMain([&] { shell.quitAnyway(); });
    // The road joins the model's tasks with a short grace on the clock.
    ASSERT_TRUE(passTimeUntil([&] { return shell.quits == 1; }, 10)) << "Quit Anyway did not end the quit";
    ASSERT_GE(shell.events.size(), 2u);
    EXPECT_EQ(shell.events.front(), "shown:" + std::string(unsavedLine)) << "lost before the loss was shown";
    EXPECT_EQ(shell.events.back(), "quit");
    // The application quits with the line still held in memory: gone.
    const CoordinatorSnapshot atQuit = await([&] { return coordinator_->snapshot(); });
    EXPECT_TRUE(atQuit.savesWaitingForStorage);
    EXPECT_EQ(atQuit.pendingTranscriptSaveCount, 1);
    bool logged = false;
    for (const std::string& line : quitLines()) {
        if (line.rfind("quit_anyway", 0) == 0) logged = line.find("unsavedSegments=1") != std::string::npos;
    }
    EXPECT_TRUE(logged) << "the abandoned line is not in the quit's log";

    // Storage comes back (empty): the abandoned stop ends on its own.
    startServer({.port = *stoppedPort_});
    stoppedPort_.reset();
    EXPECT_TRUE(passTimeUntil([&] { return AppModelTestAccess::terminationDrainEnded(*model); }));
}

TEST_F(AppModelTerminationOutageTest, StorageAnsweringAgainLetsTheQuitGoOnByItselfWithEveryLineSaved) {
    const SessionID id = startRecording();
    ASSERT_TRUE(runUntil([&] { return storedSegmentCount(id) == 2; }));
    // Storage answers that it is unavailable until it is told otherwise.
    std::vector<WorkspaceFault> unavailable;
    for (int i = 0; i < 400; ++i) unavailable.push_back(WorkspaceFault::errorReply("put", 503, "unavailable"));
    server().scriptFaults(std::move(unavailable));
    sayDuringTheOutage();
    passMeetingTime(30s);

    const auto road = makeRoad();
    ASSERT_EQ(onMain([&] { return road->requestTermination(TerminationOrigin::user); }), Answer::later);
    ASSERT_TRUE(runUntil([&] { return shell.shownLoss.has_value(); }, 5s));
    EXPECT_EQ(*shell.shownLoss, "The last minute of this meeting is not saved yet and will be lost if you quit now.");

    server().clearFaults();
    ASSERT_TRUE(passTimeUntil([&] { return shell.quits == 1; })) << "the quit did not go on once storage answered";
    EXPECT_FALSE(shell.shownLoss) << "the bar still warned after storage took the line";
    EXPECT_EQ(shell.events.back(), "quit");
    EXPECT_EQ(storedSegmentCount(id), 3u);
    EXPECT_EQ(serverMeeting(id).session.state, SessionState::completed);
    for (const std::string& line : quitLines()) EXPECT_NE(line.rfind("quit_anyway", 0), 0u) << line;
}

struct LossCase {
    std::int64_t microseconds;
    const char* text;
};

TEST(AppModelTerminationLossText, NamesWholeMinutesRoundedUp) {
    const std::vector<LossCase> cases{
        {0, "The last minute of this meeting is not saved yet and will be lost if you quit now."},
        {59'000'000, "The last minute of this meeting is not saved yet and will be lost if you quit now."},
        {60'000'000, "The last minute of this meeting is not saved yet and will be lost if you quit now."},
        {60'000'001, "The last 2 minutes of this meeting are not saved yet and will be lost if you quit now."},
        {150'000'000, "The last 3 minutes of this meeting are not saved yet and will be lost if you quit now."},
        {3'600'000'000, "The last 60 minutes of this meeting are not saved yet and will be lost if you quit now."},
    };
    for (const LossCase& c : cases) {
        EXPECT_EQ(AppModel::unsavedMeetingLossText(c.microseconds), c.text) << c.microseconds;
    }
}

} // namespace
} // namespace terminationoutagetest
} // namespace nimbra::appmodeltest
