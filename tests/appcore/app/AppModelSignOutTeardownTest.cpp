// Sign-outs that meet other work at their edges: a preferences edit made
// while the signed-in workspace is being taken apart, and an account that
// signs out while the connection run waits for the client's scope.

#include "appcore/app/AppModelFixture.hpp"

#include <future>

#include "application/workspace/CloudWorkspaceError.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodelsignoutteardowntest {
namespace {

using appmodeltest::AppModelTest;
using clienttest::accountA;

// Holds the actors' thread (the client's strand among them) from the turn
// it reaches this hold until released.
class ActorHold {
public:
    explicit ActorHold(const boost::asio::any_io_executor& actors) {
        boost::asio::post(actors, [held = released_.get_future().share(), &entered = entered_] {
            entered.set_value();
            held.wait();
        });
    }
    ~ActorHold() { release(); }
    ActorHold(const ActorHold&) = delete;
    ActorHold& operator=(const ActorHold&) = delete;

    void waitUntilHolding() { entered_.get_future().wait(); }
    void release() {
        if (!released) {
            released = true;
            released_.set_value();
        }
    }

private:
    std::promise<void> released_;
    std::promise<void> entered_;
    bool released = false;
};

class AppModelSignOutTeardownTest : public AppModelTest {};

TEST_F(AppModelSignOutTeardownTest, APreferencesEditDuringTheTeardownDoesNotStopTheSignOut) {
    build();
    startUp();
    ASSERT_TRUE(onMain([&] { return model->storageReady(); }));
    const AppModelTestAccess::Inspection before = inspect();
    ASSERT_TRUE(before.cloudPreferences);
    const auto workspace = onMain([&] { return model->assistantWorkspace(); });

    // As soon as the assistant workspace begins its termination (the first
    // closing step, after the final check), the preferences are edited: the
    // edit runs before any later step, which waits for an answer of the
    // actors posted after it.
    bool edited = false;
    std::optional<bool> accepted;
    const auto subscription = onMain([&] {
        return workspace->objectWillChange().subscribe([&] {
            boost::asio::post(main.executor(), [&] {
                if (edited || !workspace->quitting()) return;
                edited = true;
                CloudAccountPreferences changed = before.cloudPreferences->value();
                changed.showOverlayOnStart = !changed.showOverlayOnStart;
                accepted = before.cloudPreferences->update(changed);
            });
        });
    });

    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->isBusy() && !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }, std::chrono::seconds(30)));
    ASSERT_TRUE(edited) << "the teardown never reached the assistant's termination";
    onMain([&] {
        // Nothing after the first closing step stops the sign-out: the
        // workspace it took apart is not handed back half closed.
        EXPECT_FALSE(model->accountWorkspace()->state().isSignedIn());
        EXPECT_FALSE(model->cloudWorkspaceNotice()) << *model->cloudWorkspaceNotice();
        EXPECT_FALSE(model->cloudWorkspaceChanging());
        EXPECT_FALSE(model->storageReady());
    });
    EXPECT_FALSE(inspect().cloudSubject);
    EXPECT_FALSE(inspect().cloudPreferences);
    ASSERT_TRUE(accepted.has_value());
    // The late edit's write, if one began, ends before the test does.
    const std::shared_ptr<CloudAccountPreferencesModel> preferences = before.cloudPreferences;
    EXPECT_TRUE(runUntil([&] { return preferences->failed() || !preferences->hasPendingChanges(); }));
}

TEST_F(AppModelSignOutTeardownTest, AnAccountSigningOutWhileTheScopeIsReadEndsSignedOutOnce) {
    build();
    // The actors are held while the run asks the client to bind the account;
    // a second hold queued behind that request lets the binding through and
    // keeps the run's scope read waiting.
    ActorHold binding(executor());
    binding.waitUntilHolding();
    auto starting = MainThreadHarness::start([&] { return model->initialize(); });
    ASSERT_TRUE(runUntil([&] { return model->cloudWorkspaceChanging(); }));
    std::optional<ActorHold> hold(std::in_place, executor());
    binding.release();
    hold->waitUntilHolding();
    main.runUntilIdle();
    onMain([&] {
        EXPECT_TRUE(model->cloudWorkspaceChanging());
        EXPECT_FALSE(model->storageReady());
    });
    EXPECT_FALSE(inspect().cloudSubject);

    // The account signs out on its own (the account model alone) meanwhile.
    account_->setToken(clienttest::tokenA, std::nullopt);
    int signOuts = 0;
    onMain([&] {
        model->accountWorkspace()->signOut([&signOuts]() -> boost::asio::awaitable<void> {
            ++signOuts;
            co_return;
        });
    });
    ASSERT_TRUE(runUntil([&] { return !model->accountWorkspace()->state().isSignedIn(); }));

    // The scope read answers: the run finds the account gone and builds nothing.
    hold->release();
    ASSERT_TRUE(runUntil([&] { return starting->done; }, std::chrono::seconds(30)));
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->isBusy() && !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }));
    EXPECT_EQ(signOuts, 1);
    onMain([&] {
        EXPECT_FALSE(model->accountWorkspace()->state().isSignedIn());
        EXPECT_EQ(model->accountWorkspace()->notice(), std::optional<std::string>(
                                                          std::string(AccountWorkspaceModel::signedOutNotice)));
        EXPECT_FALSE(model->cloudWorkspaceChanging());
        EXPECT_FALSE(model->storageReady());
        EXPECT_FALSE(model->isBusy());
        ASSERT_TRUE(model->cloudWorkspaceNotice());
        EXPECT_EQ(*model->cloudWorkspaceNotice(),
                  std::string(AppModel::workspaceOpenFailedPrefix) +
                      CloudWorkspaceError(CloudWorkspaceError::Code::accountChanged).description());
    });
    const AppModelTestAccess::Inspection after = inspect();
    EXPECT_FALSE(after.cloudSubject);
    EXPECT_FALSE(after.cloudPreferences);
    EXPECT_FALSE(after.coordinator);
    EXPECT_EQ(exchangesOf("get", "preferences"), 0u) << "nothing of the account was read after the scope";
}

} // namespace
} // namespace nimbra::appmodelsignoutteardowntest
