// The shell's quit road over the real model: a quit with nothing running
// tears down at once; a quit with work drains once, however many requests
// arrive meanwhile, and quits the application only when the drain ended; a
// stalled drain offers to quit anyway to the user only, never on a signal.

#include <memory>
#include <string>
#include <vector>

#include "appcore/app/AppModelTerminationFixture.hpp"
#include "appcore/shell/ShellQuitRoad.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/workspace/WorkspaceServer.hpp"

namespace nimbra::appmodeltest {
namespace shellquitroadtest {
namespace {

using nimbra::testing::WorkspaceFault;
using terminationtest::AppModelTerminationTest;
using Answer = ShellQuitRoad::Answer;

// What the road asked of the shell.
struct ShellRecord {
    int quits = 0;
    int announcements = 0;
    // Each call of the progress hook: the list shown, and its action.
    std::vector<std::vector<std::string>> progress;
    std::function<void()> quitAnyway;
    // The drain had ended when the application was told to quit.
    bool drainEndedAtQuit = false;
};

class ShellQuitRoadTest : public AppModelTerminationTest {
protected:
    // The road's hooks hold the record and the model, never the fixture: a
    // test that fails early leaves its quit running, and the quit's queued
    // completion may come while the base fixture closes the model, after
    // this fixture's own members are gone.
    std::shared_ptr<ShellQuitRoad> makeRoad() {
        return onMain([&] {
            const std::weak_ptr<AppModel> weak = model;
            return ShellQuitRoad::make(
                model, {.quitApplication =
                            [record = record_, weak] {
                                ++record->quits;
                                if (const auto model = weak.lock()) {
                                    record->drainEndedAtQuit = AppModelTestAccess::terminationDrainEnded(*model);
                                }
                            },
                        .announceDrain = [record = record_] { ++record->announcements; },
                        .showProgress =
                            [record = record_](std::vector<std::string> list, std::optional<std::string>,
                                               std::function<void()> action) {
                                record->progress.push_back(std::move(list));
                                record->quitAnyway = std::move(action);
                            },
                        .updateAnswer = {}});
        });
    }

    Answer request(const std::shared_ptr<ShellQuitRoad>& road, TerminationOrigin origin) {
        return onMain([&] { return road->requestTermination(origin); });
    }

    static constexpr std::chrono::milliseconds heldRefresh{4000};
    // A history refresh the workspace server holds for four seconds: the
    // drain waits for it at its quit-mutation step.
    void holdARefresh() {
        server().scriptFaults({WorkspaceFault::delayed("list", heldRefresh)});
        onMain([&] { activation_->notifyBecameActive(); });
        ASSERT_TRUE(runUntil([&] { return !AppModelTestAccess::openAccountWork(*model).empty(); }));
    }

    const std::shared_ptr<ShellRecord> record_ = std::make_shared<ShellRecord>();
    ShellRecord& shell = *record_;
};

TEST_F(ShellQuitRoadTest, NothingRunningTearsDownAtOnceAndQuitsOnce) {
    const auto road = makeRoad();
    // The start-up's own loading ends first.
    ASSERT_TRUE(runUntil([&] { return !model->hasWorkForTermination(); }));

    EXPECT_EQ(request(road, TerminationOrigin::user), Answer::now);
    // Torn down in the same call, before any task is joined.
    EXPECT_TRUE(onMain([&] { return AppModelTestAccess::inspect(*model).terminationInProgress; }));
    EXPECT_FALSE(onMain([&] { return road->terminationPending(); }));
    ASSERT_TRUE(runUntil([&] { return shell.quits == 1; }));
    // A later request (a signal after the menu's Quit) changes nothing.
    EXPECT_EQ(request(road, TerminationOrigin::signal), Answer::now);
    main.runUntilIdle();
    EXPECT_EQ(shell.quits, 1);
    EXPECT_EQ(shell.announcements, 0) << "no drain, so no dialog is told of one";
    EXPECT_TRUE(shell.progress.empty());
}

TEST_F(ShellQuitRoadTest, ARecordingDrainsOnceForTwoRequestsAndQuitsAfterTheMeetingIsSaved) {
    const SessionID id = startRecording();
    const auto road = makeRoad();

    EXPECT_EQ(request(road, TerminationOrigin::user), Answer::later);
    EXPECT_TRUE(onMain([&] { return road->terminationPending(); }));
    EXPECT_EQ(onMain([&] { return model->terminationOrigin(); }), TerminationOrigin::user);
    // A SIGTERM during the drain joins it: no second drain, the origin stays.
    EXPECT_EQ(request(road, TerminationOrigin::signal), Answer::later);
    EXPECT_EQ(onMain([&] { return model->terminationOrigin(); }), TerminationOrigin::user);

    ASSERT_TRUE(runUntil([&] { return shell.quits > 0; }, std::chrono::seconds(20))) << "the quit never came";
    EXPECT_TRUE(shell.drainEndedAtQuit) << "the application was told to quit before the drain ended";
    EXPECT_EQ(shell.quits, 1);
    EXPECT_EQ(shell.announcements, 1);
    EXPECT_EQ(serverMeeting(id).session.state, SessionState::completed);
    expectNothingLeftAfterQuit();
}

struct OfferCase {
    const char* name;
    TerminationOrigin origin;
    bool offers;
};

class ShellQuitRoadOfferTest : public ShellQuitRoadTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(ShellQuitRoadOfferTest, AStalledDrainIsShownWithQuitAnywayOnlyForTheUsersQuit) {
    const OfferCase& c = GetParam();
    holdARefresh();
    const auto road = makeRoad();
    ASSERT_EQ(request(road, c.origin), Answer::later);
    ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::terminationStep(*model) == "quitMutations"; }));
    EXPECT_EQ(shell.quits, 0) << "quit while the drain still waits";

    clock_.advance(AppModel::terminationOfferDelay);
    if (c.offers) {
        ASSERT_TRUE(runUntil([&] { return !shell.progress.empty(); })) << "the stalled work was never shown";
        EXPECT_EQ(shell.progress.back(), std::vector<std::string>{"Loading meetings"});
        ASSERT_TRUE(shell.quitAnyway);
        EXPECT_EQ(shell.quits, 0) << "nothing is abandoned until the user chooses it";

        onMain([&] { shell.quitAnyway(); });
        // The abandoned refresh still runs: the model's join gives it a
        // grace on its clock, then the application quits without it.
        main.runUntil([] { return false; }, std::chrono::milliseconds(50));
        clock_.advance(AppModel::abandonedTaskGrace);
        ASSERT_TRUE(runUntil([&] { return shell.quits == 1; }, std::chrono::milliseconds(1000)))
            << "Quit Anyway did not end the quit while the refresh still ran";
        EXPECT_TRUE(shell.progress.back().empty()) << "the offer is taken down at the quit";
    } else {
        main.runUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_TRUE(shell.progress.empty()) << "a quit the user did not ask for shows nothing";
        EXPECT_EQ(shell.quits, 0);
        ASSERT_TRUE(runUntil([&] { return shell.quits == 1; }, std::chrono::seconds(15)))
            << "the quit never came after the held refresh ended";
        EXPECT_TRUE(shell.drainEndedAtQuit);
        EXPECT_TRUE(shell.progress.empty());
    }
    EXPECT_EQ(shell.announcements, 1);
    // The held refresh ends either way.
    EXPECT_TRUE(runUntil([&] { return AppModelTestAccess::terminationDrainEnded(*model); }, std::chrono::seconds(15)));
    // An abandoned refresh's exchange is still held at the server, and its
    // answer comes back through the main executor: let it land before the
    // fixture takes that executor down.
    main.runUntil([] { return false; }, heldRefresh + std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Origins, ShellQuitRoadOfferTest,
                         ::testing::Values(OfferCase{"user", TerminationOrigin::user, true},
                                           OfferCase{"signal", TerminationOrigin::signal, false},
                                           OfferCase{"system", TerminationOrigin::system, false}),
                         [](const ::testing::TestParamInfo<OfferCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace shellquitroadtest
} // namespace nimbra::appmodeltest
