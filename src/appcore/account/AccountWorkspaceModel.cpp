/*
 * Runs the account commands (restore, sign-in and sign-out) one at a time as coroutines on the
 * main executor, and publishes their outcome through the state, the busy flag and the notice. Each
 * command goes through `start`, which takes a lease from the work gate, draws a new generation and
 * spawns the body. The body awaits the service without holding the model, then locks it and
 * applies the result only if its generation is still current. Shutdown is two calls in order:
 * `beginTermination` makes the running flight stale and cancels it, and `waitForTermination` joins
 * it.
 */
#include "appcore/account/AccountWorkspaceModel.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbra {
namespace {

// Rethrowing is the way to look inside an exception_ptr, and `error` must not be null. The
// handlers are tried in order, so an `Error` gives its own description and not its `what()` text.
std::string descriptionOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// Tells the endings that deserve no notice from real failures. Sign-in passes true, so a
// `cancelled` code from the account service is silent too; restore passes false, so there the same
// code is shown as a failure.
bool isCancellation(std::exception_ptr error, bool includingAccountCancel) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const AccountAuthFailure& failure) {
        return includingAccountCancel && failure.code() == AccountAuthFailure::Code::cancelled;
    } catch (...) {
        return false;
    }
}

} // namespace

std::shared_ptr<AccountWorkspaceModel> AccountWorkspaceModel::make(const MainExecutor& main,
                                                                   std::shared_ptr<AccountAuthenticating> service,
                                                                   std::shared_ptr<ApplicationWorkGate> workGate,
                                                                   Options options) {
    // The model has to be owned by a shared_ptr: `start` calls `weak_from_this`, which gives an
    // empty pointer otherwise, and the bodies would then drop every result.
    return std::make_shared<AccountWorkspaceModel>(main, std::move(service), std::move(workGate), options);
}

// Without a service the state is notConfigured, and every command refuses to start. The null test
// reads the parameter that `service_` later moves from, so `state_` has to be declared before
// `service_`. An identity provider set in the options wins over the default chosen by environment.
AccountWorkspaceModel::AccountWorkspaceModel(const MainExecutor& main, std::shared_ptr<AccountAuthenticating> service,
                                             std::shared_ptr<ApplicationWorkGate> workGate, Options options)
    : main_(main), willChange_(main),
      state_(willChange_, service ? AccountState::signedOut() : AccountState::notConfigured()),
      isBusy_(willChange_, false), notice_(willChange_, std::nullopt), options_(options),
      identityProvider_(options.identityProvider.value_or(
          options.isTestingEnvironment ? ManagedIdentityProvider::cognito : ManagedIdentityProvider::google)),
      service_(std::move(service)), workGate_(std::move(workGate)) {}

// The busy check is what keeps commands from overlapping, since `start` does not test for a
// running worker itself. The gate is asked last, and a pending update operation blocks both
// sign-in and sign-out.
bool AccountWorkspaceModel::sharedPreconditions() const {
    return service_ && !isBusy() && !quitting_ && !workGate_->snapshot().updateOperation;
}

bool AccountWorkspaceModel::canSignIn() const {
    return sharedPreconditions() && state().kind() == AccountState::Kind::signedOut;
}

bool AccountWorkspaceModel::canSignOut() const { return sharedPreconditions() && state().isSignedIn(); }

std::string AccountWorkspaceModel::statusDescription() const {
    switch (state().kind()) {
    case AccountState::Kind::notConfigured:
        // A deployer's mistake is told as one, not as a build without accounts.
        if (options_.configurationRefused) {
            return AccountAuthFailure(AccountAuthFailure::Code::invalidConfiguration).description();
        }
        return "Account sign-in is not available in this build.";
    case AccountState::Kind::signedOut:
        if (!options_.isTestingEnvironment) return "Sign in to use Nimbra AI.";
        if (identityProvider_ == ManagedIdentityProvider::cognito) {
            return "Use your testing email and password. Google sign-in uses a separate account.";
        }
        return "Sign in with your separate testing account.";
    case AccountState::Kind::signedIn: {
        const AccountProfile& profile = *state().profile();
        // The email is preferred, then the display name; a profile with neither gets a generic
        // text.
        if (profile.email) return "Signed in as " + *profile.email;
        if (profile.displayName) return "Signed in as " + *profile.displayName;
        return options_.isTestingEnvironment ? "Signed in as your testing account" : "Signed in as your Google account";
    }
    }
    // Reached only if the kind is none of the cases above.
    return {};
}

// A body passes the generation it was started with. If it began under A and `beginTermination` has
// since drawn B, the answer is false and its result is dropped.
bool AccountWorkspaceModel::applies(UUID generation) const { return !quitting_ && generation_ == generation; }

// Runs inside the worker's own coroutine, so `worker_` is emptied while that coroutine is still
// going. The bodies call it before they publish, so a `didChange_` callback no longer finds the
// model busy.
void AccountWorkspaceModel::finishApplying() {
    isBusy_.set(false);
    worker_.reset();
    workerKind_.reset();
}

bool AccountWorkspaceModel::start(
    Kind kind,
    std::function<boost::asio::awaitable<void>(std::weak_ptr<AccountWorkspaceModel>, UUID, CancellationToken)> body) {
    // The lease; a refused admission ends the command without a word.
    std::optional<ApplicationWorkLease> lease;
    // Admission comes before any member changes, so a refusal leaves the generation, busy flag and
    // notice as they were.
    try {
        lease.emplace(workGate_->admitRoot(ApplicationActivity::credentialAccess));
    } catch (...) {
        return false;
    }
    // A new generation makes an older flight's result stale.
    generation_ = UUID::random();
    const UUID generation = generation_;
    isBusy_.set(true);
    // A restore keeps the notice already on show; the commands the user starts clear it.
    if (kind != Kind::restore) notice_.set(std::nullopt);
    // One task on the main executor; it holds the model weakly and
    // returns the lease whatever happens.
    workerToken_ = CancellationToken();
    // The token is new for each command, because one cancelled earlier would stop this flight at
    // its start. The gate is captured strongly so that the lease can be returned even if the model
    // is destroyed in the meantime.
    auto run = [weak = weak_from_this(), gate = workGate_, lease = *lease, generation, body = std::move(body)](
                   CancellationToken token) -> boost::asio::awaitable<void> {
        // Swallowing whatever the body throws is what lets control reach `finish` on both paths; a
        // lease left open would keep the gate counting this activity.
        try {
            co_await body(weak, generation, token);
        } catch (...) {
        }
        gate->finish(lease);
    };
    worker_ = spawnTask(main_.executor(), workerToken_, std::move(run));
    workerKind_ = kind;
    return true;
}

boost::asio::awaitable<void> AccountWorkspaceModel::initialize() {
    if (!service_ || quitting_ || isBusy()) co_return;
    // The service is captured by value, so the flight does not need the model while it waits.
    auto body = [service = service_](std::weak_ptr<AccountWorkspaceModel> weak, UUID generation,
                                     CancellationToken token) -> boost::asio::awaitable<void> {
        std::optional<AccountState> restored;
        std::exception_ptr failure;
        try {
            restored = co_await service->restore(token);
        } catch (...) {
            failure = std::current_exception();
        }
        auto self = weak.lock();
        if (!self || !self->applies(generation)) co_return;
        if (restored && token.isCancelled()) co_return;
        self->finishApplying();
        if (restored) {
            // State is set before the callback, so the callback reads the new account. A failed
            // restore leaves the state alone and does not call it.
            self->state_.set(*restored);
            if (self->didChange_) self->didChange_();
        } else if (!isCancellation(failure, false)) {
            self->notice_.set(descriptionOf(failure));
        }
    };
    if (!start(Kind::restore, std::move(body))) co_return;
    // Joins a copy, because `finishApplying` resets `worker_` before the coroutine ends.
    const Task<void> worker = *worker_;
    co_await worker.join();
}

// Returns at once; the outcome arrives later through the state or the notice. If the gate refuses,
// nothing visible changes.
void AccountWorkspaceModel::signIn() {
    if (!canSignIn()) return;
    auto body = [service = service_](std::weak_ptr<AccountWorkspaceModel> weak, UUID generation,
                                     CancellationToken token) -> boost::asio::awaitable<void> {
        std::optional<AccountProfile> profile;
        std::exception_ptr failure;
        try {
            profile = co_await service->signIn(token);
        } catch (...) {
            failure = std::current_exception();
        }
        auto self = weak.lock();
        if (!self || !self->applies(generation)) co_return;
        if (profile && token.isCancelled()) co_return;
        self->finishApplying();
        if (profile) {
            self->state_.set(AccountState::signedIn(*profile));
            if (self->didChange_) self->didChange_();
        } else if (!isCancellation(failure, true)) {
            self->notice_.set(descriptionOf(failure));
        }
    };
    start(Kind::signIn, std::move(body));
}

void AccountWorkspaceModel::cancelSignIn() {
    // The token member serves every kind of command, so without the kind check this would also
    // cancel a running restore or sign-out.
    if (worker_ && workerKind_ == Kind::signIn) workerToken_.cancel();
}

void AccountWorkspaceModel::signOut(Drain before) {
    if (!canSignOut()) return;
    auto body = [service = service_, before = std::move(before)](std::weak_ptr<AccountWorkspaceModel> weak,
                                                                 UUID generation,
                                                                 CancellationToken token) -> boost::asio::awaitable<void> {
        std::optional<AccountSignOutResult> result;
        std::exception_ptr failure;
        try {
            // `before` has to finish before the service signs out. If it throws, the sign-out is
            // skipped and the failure path below runs.
            co_await before();
            result = co_await service->signOut(token);
        } catch (...) {
            failure = std::current_exception();
        }
        std::optional<AccountState> reread;
        // The failure was saved and is handled here because co_await is not allowed inside a catch
        // handler.
        if (failure) {
            // The account as the service now sees it; a failure here is ignored.
            try {
                reread = co_await service->restore(token);
            } catch (...) {
            }
        }
        auto self = weak.lock();
        if (!self || !self->applies(generation)) co_return;
        self->finishApplying();
        if (result) {
            self->state_.set(AccountState::signedOut());
            // An unconfirmed remote revocation still counts as signed out on this side; only the
            // notice differs.
            self->notice_.set(std::string(result->remoteRevocation == AccountRemoteRevocation::unconfirmed
                                              ? unconfirmedSignOutNotice
                                              : signedOutNotice));
        } else {
            // When the second read failed as well, the previous state stands and the notice tells
            // of the first failure.
            if (reread) self->state_.set(*reread);
            self->notice_.set(descriptionOf(failure));
        }
        // Called for both outcomes, unlike in the other commands, as a failed sign-out may also
        // have changed the state through the reread.
        if (self->didChange_) self->didChange_();
    };
    start(Kind::signOut, std::move(body));
}

// The flag refuses new commands, and the new generation keeps the flight from applying its result.
// That flight therefore skips `finishApplying`, so `worker_` stays set for `waitForTermination` to
// join.
void AccountWorkspaceModel::beginTermination() {
    quitting_ = true;
    generation_ = UUID::random();
    if (worker_) workerToken_.cancel();
}

// Meant to follow `beginTermination`; completes at once when no worker is left.
boost::asio::awaitable<void> AccountWorkspaceModel::waitForTermination() {
    if (worker_) {
        const Task<void> worker = *worker_;
        co_await worker.join();
    }
    worker_.reset();
}

} // namespace nimbra
