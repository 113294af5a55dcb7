// A quit whose drain hangs: the workspace server holds a history refresh, so
// the drain waits for it. Once a user's quit has drained for 30 seconds of
// the manual continuous clock (not before), the model publishes what it
// still waits for; choosing to quit anyway logs what was abandoned and ends
// the quit at once. A quit from a signal or from the system offers nothing
// and waits for the work to end.

#include "appcore/app/AppModelTerminationFixture.hpp"

#include "support/app/AppModelTestAccess.hpp"
#include "support/workspace/WorkspaceServer.hpp"

namespace nimbra::appmodeltest {
namespace terminationoffertest {
namespace {

using nimbra::testing::WorkspaceFault;
using terminationtest::AppModelTerminationTest;

struct OfferCase {
    const char* name;
    TerminationOrigin origin;
    bool offers;
};

std::ostream& operator<<(std::ostream& out, const OfferCase& c) { return out << c.name; }

class AppModelTerminationOfferTest : public AppModelTerminationTest, public ::testing::WithParamInterface<OfferCase> {
protected:
    std::vector<std::string> quitAnywayLines() {
        std::vector<std::string> found;
        for (const std::string& line : quitLines()) {
            if (line.rfind("quit_anyway", 0) == 0) found.push_back(line);
        }
        return found;
    }
};

TEST_P(AppModelTerminationOfferTest, AStalledDrainOffersToQuitAnywayAfterThirtySecondsOnlyWhenTheUserQuit) {
    const OfferCase& c = GetParam();
    server().scriptFaults({WorkspaceFault::delayed("list", std::chrono::milliseconds(4000))});
    onMain([&] { activation_->notifyBecameActive(); });
    ASSERT_TRUE(runUntil([&] { return !AppModelTestAccess::openAccountWork(*model).empty(); }));
    int announcements = 0;
    const ObjectWillChange::Subscription subscription =
        onMain([&] { return model->objectWillChange().subscribe([&] { ++announcements; }); });

    onMain([&] { model->setTerminationOrigin(c.origin); });
    const auto quitting = beginQuit();
    ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::terminationStep(*model) == "quitMutations"; }))
        << "the drain never reached the refresh";

    // Just short of the delay: nothing offered.
    clock_.advance(std::chrono::milliseconds(29'999));
    main.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(onMain([&] { return model->terminationStillFinishing().empty(); }));
    const int before = announcements;
    clock_.advance(std::chrono::milliseconds(1));

    if (c.offers) {
        ASSERT_TRUE(runUntil([&] { return !model->terminationStillFinishing().empty(); }));
        EXPECT_EQ(onMain([&] { return model->terminationStillFinishing(); }),
                  std::vector<std::string>{"Loading meetings"});
        EXPECT_GT(announcements, before) << "the offer is announced to the views";
        EXPECT_FALSE(quitting->done);

        onMain([&] { model->quitAnyway(); });
        ASSERT_TRUE(runUntil([&] { return quitting->done; }, std::chrono::milliseconds(1000)))
            << "the quit returns while the refresh still runs";
        EXPECT_FALSE(onMain([&] { return AppModelTestAccess::openAccountWork(*model).empty(); }))
            << "the refresh was abandoned, not waited for";
        const std::vector<std::string> lines = quitAnywayLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("step=quitMutations"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("Loading meetings"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("open=refreshHistory"), std::string::npos) << lines[0];
        onMain([&] {
            EXPECT_TRUE(model->terminationStillFinishing().empty());
            EXPECT_EQ(AppModelTestAccess::inspect(*model).workspaceObserverCount, 0u) << "the teardown ran";
        });
        // The program's next step, joining the model's tasks, waits a short
        // grace for the abandoned refresh and no longer.
        const auto shuttingDown = launchOnMain([this] { return model->shutdownTasks(); });
        main.runUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_FALSE(shuttingDown->done);
        clock_.advance(AppModel::abandonedTaskGrace);
        ASSERT_TRUE(runUntil([&] { return shuttingDown->done; }, std::chrono::milliseconds(1000)));
        EXPECT_FALSE(onMain([&] { return AppModelTestAccess::openAccountWork(*model).empty(); }))
            << "the refresh still runs, and nothing waits for it";
    } else {
        main.runUntil([] { return false; }, std::chrono::milliseconds(100));
        clock_.advance(std::chrono::seconds(60));
        main.runUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_TRUE(onMain([&] { return model->terminationStillFinishing().empty(); }));
        // Nothing is offered, so nothing can be abandoned.
        onMain([&] { model->quitAnyway(); });
        EXPECT_FALSE(quitting->done);
        EXPECT_TRUE(quitAnywayLines().empty());
    }

    // The held refresh ends, and with it the drain.
    ASSERT_TRUE(runUntil([&] { return quitting->done && AppModelTestAccess::terminationDrainEnded(*model); },
                         std::chrono::seconds(15)));
    EXPECT_EQ(quitAnywayLines().size(), c.offers ? 1u : 0u);
    expectNothingLeftAfterQuit();
}

INSTANTIATE_TEST_SUITE_P(Origins, AppModelTerminationOfferTest,
                         ::testing::Values(OfferCase{"user", TerminationOrigin::user, true},
                                           OfferCase{"signal", TerminationOrigin::signal, false},
                                           OfferCase{"system", TerminationOrigin::system, false}),
                         [](const ::testing::TestParamInfo<OfferCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace terminationoffertest
} // namespace nimbra::appmodeltest
