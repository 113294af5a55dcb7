// Opening the cloud workspace: each way a connection run can fail, the
// account switch whose previous workspace cannot close, and the retry.

#include "appcore/app/AppModelFixture.hpp"
#include "support/app/AppModelTestAccess.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace nimbra::appmodeltest {
namespace {

using testing::WorkspaceFault;

constexpr std::string_view openFailed = "Your cloud workspace could not open. Check your connection and retry. ";

class AppModelConnectionTest : public AppModelTest {
protected:
    // The state a failed run leaves: not ready, not busy, not changing, no
    // subject adopted, the notice beginning as it must.
    void expectFailedOpen(const std::string& reason) {
        onMain([&] {
            EXPECT_FALSE(model->storageReady());
            EXPECT_FALSE(model->isBusy());
            EXPECT_FALSE(model->cloudWorkspaceChanging());
            ASSERT_TRUE(model->cloudWorkspaceNotice());
            EXPECT_EQ(*model->cloudWorkspaceNotice(), std::string(openFailed) + reason);
        });
    }

    std::string caseText(CloudWorkspaceError::Code code) { return CloudWorkspaceError(code).description(); }
};

TEST_F(AppModelConnectionTest, AnUnreadablePreferencesDocumentFailsTheRunAndTheRetryOpensIt) {
    server().scriptFaults({WorkspaceFault::errorReply("get", 503, "unavailable")});
    build();
    startUp();
    expectFailedOpen(caseText(CloudWorkspaceError::Code::unavailable));
    EXPECT_FALSE(inspect().cloudSubject) << "the run did not reach the adoption";
    EXPECT_FALSE(onMain([&] { return model->assistantWorkspace()->overlayTarget(); }));

    // The fault is used up: the user's retry opens the workspace.
    onMain([&] { model->retryCloudWorkspace(); });
    ASSERT_TRUE(runUntil([&] { return model->storageReady() && !model->isBusy(); }));
    onMain([&] { EXPECT_FALSE(model->cloudWorkspaceNotice()); });
    EXPECT_EQ(inspect().cloudSubject, accountA);
}

TEST_F(AppModelConnectionTest, AClientReactivatedDuringTheRunFailsItWithTheAccountChangedText) {
    build();
    // While the run loads the preferences, something binds the client anew:
    // the scope the run holds is no longer the client's.
    bool reactivated = false;
    account_->setBeforeAnswer([&] {
        if (reactivated) return;
        reactivated = true;
        boost::asio::co_spawn(executor(), client_->activate(accountA), boost::asio::detached);
    });
    startUp();
    EXPECT_TRUE(reactivated);
    expectFailedOpen(caseText(CloudWorkspaceError::Code::accountChanged));
    EXPECT_FALSE(inspect().cloudSubject);
}

TEST_F(AppModelConnectionTest, AMeetingStoreThatCannotOpenFailsTheRunAsUnavailable) {
    build();
    // Everything the meeting store asks for fails; the preferences and the
    // mode library answer normally.
    std::vector<WorkspaceFault> faults;
    for (int i = 0; i < 6; ++i) faults.push_back(WorkspaceFault::errorReply("list", 503, "unavailable"));
    server().scriptFaults(faults);
    startUp();
    expectFailedOpen(caseText(CloudWorkspaceError::Code::unavailable));
    onMain([&] {
        ASSERT_TRUE(model->notice());
        EXPECT_EQ(model->notice()->rfind("Saved meetings could not be loaded. Recording has not started. ", 0), 0u)
            << *model->notice();
    });
    // The subject was adopted before the components failed.
    EXPECT_EQ(inspect().cloudSubject, accountA);
    EXPECT_FALSE(inspect().observationTaskRunning);
}

TEST_F(AppModelConnectionTest, AnAccountSwitchWhosePreviousWorkspaceCannotCloseBuildsNothing) {
    build();
    startUp();
    ASSERT_EQ(inspect().cloudSubject, accountA);
    const UUID epoch = inspect().cloudEpoch;
    const auto coordinatorOfA = inspect().coordinator;
    // An unsaved title edit keeps account A's workspace open.
    onMain([&] {
        auto draft = model->updateEditorDrafts()->draft<std::string>(
            UpdateEditorDraftStore::meetingTitleKey(SessionID::make()), std::nullopt, std::string("Weekly sync"),
            ApplicationEditorPurpose::meetingTitle);
        draft->appear("Weekly sync");
        ASSERT_TRUE(draft->replace("Weekly sync, renamed"));
        ASSERT_TRUE(model->updateEditorDrafts()->hasDirtyDrafts());
    });
    // The account leaves A without the model's drain (the account model
    // alone), then B signs in: the connection must close A's workspace first.
    account_->setToken(tokenA, std::nullopt);
    onMain([&] { model->accountWorkspace()->signOut([]() -> boost::asio::awaitable<void> { co_return; }); });
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->state().isSignedIn() &&
               !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }));
    account_->setToken(tokenB, accountB);
    onMain([&] { model->accountWorkspace()->signIn(); });
    ASSERT_TRUE(runUntil([&] {
        const AccountState& state = model->accountWorkspace()->state();
        return state.isSignedIn() && state.profile()->subject == accountB &&
               !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }));
    onMain([&] {
        ASSERT_TRUE(model->cloudWorkspaceNotice());
        EXPECT_EQ(*model->cloudWorkspaceNotice(),
                  "Your previous cloud workspace still needs attention. Save or discard the edited mode or AI notes "
                  "before signing out.");
        EXPECT_FALSE(model->cloudWorkspaceChanging());
        EXPECT_TRUE(model->updateEditorDrafts()->hasDirtyDrafts()) << "the edit is kept";
    });
    // A's workspace is the one still in place; B's was never begun.
    EXPECT_EQ(inspect().cloudSubject, accountA);
    EXPECT_EQ(inspect().cloudEpoch, epoch);
    EXPECT_EQ(inspect().coordinator, coordinatorOfA);
    EXPECT_EQ(exchangesOf("get", "preferences"), 1u);
}

TEST_F(AppModelConnectionTest, ASecondRunWhileOneChangesTheWorkspaceReturnsWithoutAnAdmission) {
    server().scriptFaults({WorkspaceFault::delayed("get", std::chrono::milliseconds(1500))});
    build();
    auto first = MainThreadHarness::start([&] { return model->initialize(); });
    ASSERT_TRUE(runUntil([&] { return model->cloudWorkspaceChanging(); }));
    const std::size_t leases = gate_->snapshot().activeLeaseIDs.size();
    onMain([&] { model->retryCloudWorkspace(); });
    main.runUntilIdle();
    EXPECT_EQ(gate_->snapshot().activeLeaseIDs.size(), leases);
    EXPECT_FALSE(inspect().cloudTransitionTaskRunning) << "a retry while the workspace changes does nothing";
    // The delayed read ends and the first run opens the workspace.
    ASSERT_TRUE(runUntil([&] { return first->done; }, std::chrono::seconds(30)));
    EXPECT_TRUE(onMain([&] { return model->storageReady(); }));
    EXPECT_EQ(exchangesOf("get", "preferences"), 1u);
}

// Signing in sends the user to the browser; when the sign-in completes the
// console comes forward once (not at a restored session's start, nor again
// while the account stays signed in).
TEST_F(AppModelConnectionTest, ASignInAfterStartUpBringsTheConsoleForwardOnce) {
    build(ModelOptions{.signedIn = false});
    const auto opened = std::make_shared<int>(0);
    onMain([&] { model->setOpenConsoleAction([opened] { ++*opened; }); });
    startUp();
    EXPECT_EQ(*opened, 0);
    account_->setToken(tokenA, accountA);
    onMain([&] { model->accountWorkspace()->signIn(); });
    ASSERT_TRUE(runUntil([&] {
        return model->accountWorkspace()->state().isSignedIn() &&
               !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }));
    EXPECT_EQ(*opened, 1);
}

// A session restored at start-up is no sign-in of the user's.
TEST_F(AppModelConnectionTest, ARestoredSessionLeavesTheConsoleWhereItIs) {
    build();
    const auto opened = std::make_shared<int>(0);
    onMain([&] { model->setOpenConsoleAction([opened] { ++*opened; }); });
    startUp();
    ASSERT_TRUE(onMain([&] { return model->accountWorkspace()->state().isSignedIn(); }));
    EXPECT_EQ(*opened, 0);
}

TEST_F(AppModelConnectionTest, SignedOutWithAPreviousWorkspaceOpenOnlyMarksStorageNotReady) {
    build();
    startUp();
    ASSERT_TRUE(onMain([&] { return model->storageReady(); }));
    // The account model reports signed out (a sign-out elsewhere): the
    // connection leaves the workspace to the sign-out.
    account_->setToken(tokenA, std::nullopt);
    onMain([&] { model->accountWorkspace()->signOut([]() -> boost::asio::awaitable<void> { co_return; }); });
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->state().isSignedIn() &&
               !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }));
    onMain([&] {
        EXPECT_FALSE(model->storageReady());
        EXPECT_FALSE(model->isBusy());
    });
    EXPECT_EQ(inspect().cloudSubject, accountA) << "the workspace stays until the sign-out tears it down";
}

} // namespace
} // namespace nimbra::appmodeltest
