#pragma once

// What the interface sees of the user's account and how it drives it: whether
// sign-in exists in this build, who is signed in, whether an account
// operation runs, and the last account message. It restores the session at
// launch, runs the browser sign-in (which the landing's Cancel can end), and
// signs out after the caller has drained the signed-in workspace. Every
// operation holds a work-gate root lease ("credential access") for its whole
// run, so quit and software update see it as running work.
//
//     auto model = AccountWorkspaceModel::make(main, service, gate, {});
//     co_await model->initialize();
//     model->signIn();                                  // returns at once
//     model->signOut([&]() -> awaitable<void> { co_await drain(); });
//
// Runs on the main executor only: every member must be called there, and the
// operation tasks run there too.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/Published.hpp"
#include "application/account/AccountPorts.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class AccountWorkspaceModel : public std::enable_shared_from_this<AccountWorkspaceModel> {
public:
    struct Options {
        bool isSessionTemporary = false;
        bool isTestingEnvironment = false;
        // Default: `cognito` in a testing environment, `google` otherwise.
        std::optional<ManagedIdentityProvider> identityProvider{};
        // Without a service: the bundle's configuration was refused, rather
        // than absent from this build.
        bool configurationRefused = false;
    };
    using Drain = std::function<boost::asio::awaitable<void>()>;

    static constexpr std::string_view signedOutNotice =
        "Signed out. Your saved meetings and notes remain in your account.";
    static constexpr std::string_view unconfirmedSignOutNotice =
        "Signed out on this computer. Remote session revocation could not be confirmed. Your saved meetings "
        "remain in your account.";

    // `service` is null when this build has no account configuration.
    static std::shared_ptr<AccountWorkspaceModel> make(const MainExecutor& main,
                                                       std::shared_ptr<AccountAuthenticating> service,
                                                       std::shared_ptr<ApplicationWorkGate> workGate, Options options);

    const AccountState& state() const { return state_.get(); }
    bool isBusy() const { return isBusy_.get(); }
    const std::optional<std::string>& notice() const { return notice_.get(); }
    ObjectWillChange& objectWillChange() { return willChange_; }
    // Called after an operation has applied a new state.
    void setDidChange(std::function<void()> didChange) { didChange_ = std::move(didChange); }

    bool isSessionTemporary() const noexcept { return options_.isSessionTemporary; }
    bool isTestingEnvironment() const noexcept { return options_.isTestingEnvironment; }
    ManagedIdentityProvider identityProvider() const noexcept { return identityProvider_; }

    bool hasWork() const { return isBusy(); }
    bool canSignIn() const;
    bool canSignOut() const;
    std::string statusDescription() const;

    // Restores the stored session; returns once the outcome is applied or dropped.
    boost::asio::awaitable<void> initialize();
    void signIn();
    // Ends a running sign-in (the landing's Cancel); no notice is shown.
    void cancelSignIn();
    void signOut(Drain before);
    void beginTermination();
    boost::asio::awaitable<void> waitForTermination();

    AccountWorkspaceModel(const MainExecutor& main, std::shared_ptr<AccountAuthenticating> service,
                          std::shared_ptr<ApplicationWorkGate> workGate, Options options);

private:
    enum class Kind { restore, signIn, signOut };

    bool sharedPreconditions() const;
    // The frame of every operation: lease, generation, busy, the task.
    bool start(Kind kind, std::function<boost::asio::awaitable<void>(std::weak_ptr<AccountWorkspaceModel>, UUID,
                                                                    CancellationToken)>
                              body);
    // True when an outcome of the operation of `generation` may be applied.
    bool applies(UUID generation) const;
    void finishApplying();

    const MainExecutor& main_;
    ObjectWillChange willChange_;
    Published<AccountState> state_;
    Published<bool> isBusy_;
    Published<std::optional<std::string>> notice_;
    std::function<void()> didChange_;
    const Options options_;
    const ManagedIdentityProvider identityProvider_;
    const std::shared_ptr<AccountAuthenticating> service_;
    const std::shared_ptr<ApplicationWorkGate> workGate_;
    std::optional<Task<void>> worker_;
    std::optional<Kind> workerKind_;
    CancellationToken workerToken_;
    UUID generation_ = UUID::random();
    bool quitting_ = false;
};

} // namespace nimbra
