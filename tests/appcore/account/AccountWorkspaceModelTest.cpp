/*
 * Plays the account service by hand to check what the account model shows and allows during a
 * restore, sign-in, sign-out or termination. A command run on the pumped executor makes the model
 * call the scripted service, where the call parks until the test answers or fails it. The model
 * then resumes on that same executor, and the test reads its state, its notice and the leases left
 * in the gate. Nothing moves unless the executor is pumped, so the helpers pump before they look
 * for a call and again after they answer it.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include "appcore/account/AccountWorkspaceModel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include "foundation/async/MainExecutor.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {
namespace {

using Code = AccountAuthFailure::Code;

// An account service whose every call waits until the test answers it.
class ScriptedAccountService final : public AccountAuthenticating {
public:
    struct Call {
        std::string name;
        CancellationToken token;
        // One variant serves all the parked calls. An answer of the wrong type makes std::get
        // throw bad_variant_access inside the service call, so the model sees a failure.
        OneShot<std::variant<AccountState, AccountProfile, AccountSignOutResult>> answer;
    };

    boost::asio::awaitable<AccountState> restore(CancellationToken token) override {
        co_return std::get<AccountState>(co_await park("restore", token));
    }
    boost::asio::awaitable<AccountProfile> signIn(CancellationToken token) override {
        co_return std::get<AccountProfile>(co_await park("signIn", token));
    }
    boost::asio::awaitable<AccountProfile> signInWithGoogle(CancellationToken token) override {
        co_return std::get<AccountProfile>(co_await park("signInWithGoogle", token));
    }
    boost::asio::awaitable<AccountSignOutResult> signOut(CancellationToken token) override {
        co_return std::get<AccountSignOutResult>(co_await park("signOut", token));
    }
    // Not a coroutine: it throws at the call itself, before there is anything to await, and it
    // never appears in `calls`.
    boost::asio::awaitable<AccountAccessToken> freshAccessToken(CancellationToken) override {
        throw AccountAuthFailure(Code::signedOut);
    }

    // Oldest first. answer() and fail() take the front, so overlapping calls are settled in the
    // order they were made.
    std::deque<Call> calls;

private:
    boost::asio::awaitable<std::variant<AccountState, AccountProfile, AccountSignOutResult>> park(std::string name,
                                                                                                  CancellationToken token) {
        Call call{std::move(name), token, {}};
        // The deque gets a copy while this coroutine waits on its own, so copies of a OneShot have
        // to share one state for the test's answer to arrive here.
        calls.push_back(call);
        co_return co_await call.answer.wait();
    }
};

const AccountProfile profile{"subject-1", "user@example.com", "User"};

class AccountWorkspaceModelTest : public ::testing::Test {
protected:
    // The member initializers have already built the model when this body runs. Models that a test
    // makes itself have no such callback and do not add to the count.
    AccountWorkspaceModelTest() {
        model->setDidChange([this] { ++didChange; });
    }

    // Only peeks: the call stays in the deque and still has to be answered or failed.
    std::string nextCall() {
        main.runUntilIdle();
        if (service->calls.empty()) return "none";
        return service->calls.front().name;
    }
    template <class T>
    void answer(T value) {
        // The model's coroutine may not have reached the service yet; this pump lets it park its
        // call.
        main.runUntilIdle();
        // A failed ASSERT leaves only this helper, so the calling test goes on without an answer
        // having been given.
        ASSERT_FALSE(service->calls.empty());
        Call call = service->calls.front();
        service->calls.pop_front();
        call.answer.resume(std::move(value));
        main.runUntilIdle();
    }
    void fail(Code code) {
        main.runUntilIdle();
        ASSERT_FALSE(service->calls.empty());
        Call call = service->calls.front();
        service->calls.pop_front();
        // The exception comes out of the co_await in the service method, so std::get is never
        // reached and the model catches what a real failure would throw.
        call.answer.fail(std::make_exception_ptr(AccountAuthFailure(code)));
        main.runUntilIdle();
    }
    // Needs an empty call deque, because the answer goes to the front call. It also works on a
    // model that has signed out, as restoring again signs it in.
    void signedIn() {
        auto init = spawn(model->initialize());
        answer(AccountState::signedIn(profile));
        ASSERT_TRUE(init->done);
    }
    struct Done {
        bool done = false;
    };
    // Returns with the work either finished or parked. If the work throws, `detached` drops the
    // exception and `done` stays false, which is how a failure shows here.
    std::shared_ptr<Done> spawn(boost::asio::awaitable<void> work) {
        auto done = std::make_shared<Done>();
        // The lambda captures nothing on purpose: it is a temporary that dies before the coroutine
        // ends, while parameters are kept in the coroutine frame.
        boost::asio::co_spawn(main.executor(), [](boost::asio::awaitable<void> w, std::shared_ptr<Done> d) -> boost::asio::awaitable<void> {
            co_await std::move(w);
            d->done = true;
        }(std::move(work), done), boost::asio::detached);
        main.runUntilIdle();
        return done;
    }
    std::size_t activeLeases() const { return gate->snapshot().activeLeaseIDs.size(); }

    // Reads the model on the main executor, as views do.
    template <class F>
    auto onMain(F f) {
        // The optional lets `f` return a type without a default constructor. Capturing locals by
        // reference works because the pump runs the posted step before this function returns.
        std::optional<decltype(f())> value;
        boost::asio::post(main.executor(), [&] { value.emplace(f()); });
        main.runUntilIdle();
        return *value;
    }
    AccountState state(const std::shared_ptr<AccountWorkspaceModel>& m) { return onMain([&] { return m->state(); }); }
    std::optional<std::string> notice() { return onMain([&] { return model->notice(); }); }
    bool busy() { return onMain([&] { return model->isBusy(); }); }
    std::string status(const std::shared_ptr<AccountWorkspaceModel>& m) {
        return onMain([&] { return m->statusDescription(); });
    }
    bool canSignIn(const std::shared_ptr<AccountWorkspaceModel>& m) { return onMain([&] { return m->canSignIn(); }); }
    bool canSignOut(const std::shared_ptr<AccountWorkspaceModel>& m) { return onMain([&] { return m->canSignOut(); }); }
    // onMain needs a value to store, so a command without a result returns a dummy 0. The pump
    // also carries the command on to its first service call.
    void run(std::function<void()> f) { onMain([&] { f(); return 0; }); }

    using Call = ScriptedAccountService::Call;
    ManualMainExecutor main;
    std::shared_ptr<ScriptedAccountService> service = std::make_shared<ScriptedAccountService>();
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    // Declared after the executor, service and gate because its initializer uses them; moving it
    // up would pass members that are not yet constructed.
    std::shared_ptr<AccountWorkspaceModel> model = AccountWorkspaceModel::make(main, service, gate, {});
    int didChange = 0;
};

TEST_F(AccountWorkspaceModelTest, WithoutAServiceNothingIsPossible) {
    auto none = AccountWorkspaceModel::make(main, nullptr, gate, {});
    EXPECT_EQ(state(none), AccountState::notConfigured());
    EXPECT_FALSE(canSignIn(none));
    EXPECT_FALSE(canSignOut(none));
    EXPECT_EQ(status(none), "Account sign-in is not available in this build.");
    // With no service there is nothing to wait for, so initialize ends within the first pump.
    EXPECT_TRUE(spawn(none->initialize())->done);
}

TEST_F(AccountWorkspaceModelTest, StatusTexts) {
    EXPECT_EQ(status(model), "Sign in to use Nimbra AI.");
    auto testing = AccountWorkspaceModel::make(main, service, gate, {.isTestingEnvironment = true});
    EXPECT_EQ(testing->identityProvider(), ManagedIdentityProvider::cognito);
    EXPECT_EQ(status(testing),
              "Use your testing email and password. Google sign-in uses a separate account.");
    auto google = AccountWorkspaceModel::make(main, service, gate,
                                              {.isTestingEnvironment = true,
                                               .identityProvider = ManagedIdentityProvider::google});
    EXPECT_EQ(status(google), "Sign in with your separate testing account.");

    auto init = spawn(model->initialize());
    // Without an email address the display name is shown; the second profile below has neither and
    // gets the generic text.
    answer(AccountState::signedIn(AccountProfile{"s", std::nullopt, "Display"}));
    EXPECT_EQ(status(model), "Signed in as Display");
    EXPECT_EQ(didChange, 1);
    auto other = AccountWorkspaceModel::make(main, service, gate, {});
    spawn(other->initialize());
    answer(AccountState::signedIn(AccountProfile{"s", std::nullopt, std::nullopt}));
    EXPECT_EQ(status(other), "Signed in as your Google account");
}

TEST_F(AccountWorkspaceModelTest, NoAccountCommandWhileASoftwareUpdateHoldsTheGate) {
    EXPECT_TRUE(canSignIn(model));
    UpdateReservation update = gate->reserveUpdate(UpdateOperationID::make());
    EXPECT_FALSE(canSignIn(model));
    EXPECT_FALSE(canSignOut(model));
    // The command is called although canSignIn is false, to show that the model refuses by itself
    // and does not rely on a disabled button.
    run([&] { model->signIn(); });
    EXPECT_EQ(nextCall(), "none");
    EXPECT_FALSE(busy());
    EXPECT_EQ(activeLeases(), 0u);
    gate->cancelBeforeNativeHandoff(update);
    EXPECT_TRUE(canSignIn(model));

    // Signed in, the same holds for sign-out.
    signedIn();
    EXPECT_TRUE(canSignOut(model));
    update = gate->reserveUpdate(UpdateOperationID::make());
    EXPECT_FALSE(canSignOut(model));
    EXPECT_FALSE(canSignIn(model));
    bool drained = false;
    run([&] { model->signOut([&]() -> boost::asio::awaitable<void> { drained = true; co_return; }); });
    EXPECT_EQ(nextCall(), "none");
    // The refusal comes before the drain, so a blocked sign-out does not stop any of the user's
    // work.
    EXPECT_FALSE(drained);
    EXPECT_EQ(state(model), AccountState::signedIn(profile));
    gate->cancelBeforeNativeHandoff(update);
    EXPECT_TRUE(canSignOut(model));
}

TEST_F(AccountWorkspaceModelTest, RestoreHoldsALeaseAndAFailureBecomesTheNotice) {
    auto init = spawn(model->initialize());
    EXPECT_TRUE(busy());
    EXPECT_EQ(activeLeases(), 1u);
    EXPECT_FALSE(init->done);
    fail(Code::storageUnavailable);
    EXPECT_TRUE(init->done);
    EXPECT_FALSE(busy());
    EXPECT_EQ(state(model), AccountState::signedOut());
    EXPECT_EQ(notice(), "The account session could not be accessed in the keyring.");
    // A failed restore sets the notice but does not report through the callback, unlike a restore
    // that signs in.
    EXPECT_EQ(didChange, 0);
    EXPECT_EQ(activeLeases(), 0u);
}

TEST_F(AccountWorkspaceModelTest, SignInOutcomes) {
    // The user closed the browser: no notice.
    run([&] { model->signIn(); });
    EXPECT_EQ(nextCall(), "signIn");
    // The parked call counts as a running operation, so a second sign-in is refused until it ends.
    EXPECT_FALSE(canSignIn(model));
    fail(Code::cancelled);
    EXPECT_FALSE(busy());
    EXPECT_EQ(notice(), std::nullopt);
    EXPECT_EQ(state(model), AccountState::signedOut());

    // Another failure is shown.
    run([&] { model->signIn(); });
    fail(Code::network);
    EXPECT_EQ(notice(), "The account service could not be reached.");

    // Cancel on the landing cancels the service call; no notice.
    run([&] { model->signIn(); });
    EXPECT_EQ(notice(), std::nullopt); // a new sign-in clears the old notice
    main.runUntilIdle();
    // Copied before fail() pops the call. The copy still sees the later cancellation.
    const CancellationToken token = service->calls.front().token;
    run([&] { model->cancelSignIn(); });
    EXPECT_TRUE(token.isCancelled());
    // Cancelling only signals the token; the operation ends when the service call itself does.
    fail(Code::cancelled);
    EXPECT_EQ(notice(), std::nullopt);

    // Success.
    run([&] { model->signIn(); });
    answer(profile);
    EXPECT_EQ(state(model), AccountState::signedIn(profile));
    // Four sign-ins ran and three of them failed or were cancelled; only the successful one is
    // reported.
    EXPECT_EQ(didChange, 1);
    EXPECT_EQ(activeLeases(), 0u);
    EXPECT_TRUE(canSignOut(model));
}

TEST_F(AccountWorkspaceModelTest, SignOutOutcomes) {
    signedIn();
    // A drain that fails never reaches the service's sign-out; the account is re-read.
    run([&] { model->signOut([]() -> boost::asio::awaitable<void> { throw AccountAuthFailure(Code::busy); }); });
    EXPECT_EQ(nextCall(), "restore");
    answer(AccountState::signedIn(profile));
    EXPECT_EQ(notice(), "An account operation is still finishing.");
    EXPECT_EQ(state(model), AccountState::signedIn(profile));

    run([&] { model->signOut([]() -> boost::asio::awaitable<void> { co_return; }); });
    EXPECT_EQ(nextCall(), "signOut");
    // A revocation that could not be confirmed still signs out locally; only the notice differs
    // from the confirmed case.
    answer(AccountSignOutResult{AccountRemoteRevocation::unconfirmed});
    EXPECT_EQ(state(model), AccountState::signedOut());
    EXPECT_EQ(notice(),
              "Signed out on this computer. Remote session revocation could not be confirmed. Your saved meetings "
              "remain in your account.");

    signedIn();
    run([&] { model->signOut([]() -> boost::asio::awaitable<void> { co_return; }); });
    answer(AccountSignOutResult{AccountRemoteRevocation::confirmed});
    EXPECT_EQ(notice(), "Signed out. Your saved meetings and notes remain in your account.");
    EXPECT_EQ(activeLeases(), 0u);
}

TEST_F(AccountWorkspaceModelTest, TerminationDropsOutcomesButReturnsTheLease) {
    run([&] { model->signIn(); });
    EXPECT_EQ(nextCall(), "signIn");
    run([&] { model->beginTermination(); });
    EXPECT_FALSE(canSignIn(model));
    auto waiting = spawn(model->waitForTermination());
    EXPECT_FALSE(waiting->done);
    // The sign-in succeeds after termination began: its profile is dropped, yet its end is what
    // releases the waiter and the lease.
    answer(profile);
    EXPECT_TRUE(waiting->done);
    EXPECT_EQ(state(model), AccountState::signedOut());
    EXPECT_EQ(activeLeases(), 0u);
    // With no operation left, a later wait ends at once.
    EXPECT_TRUE(spawn(model->waitForTermination())->done);
}

} // namespace
} // namespace nimbra
