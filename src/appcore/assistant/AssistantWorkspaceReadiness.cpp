// Whether the selected provider can take requests, kept current by checks
// fenced with a token: only the latest check's result is published, and a
// notice a failed check wrote is the only one a later success clears. The
// personal-key commands need a key store, which this application does not
// pass; the coordinator's check is then the only path.

// g++ 12 at -O1 misreads Asio's coroutine frame allocator once it inlines
// one coroutine's frame into another (see docs/TRAPS.md): the pragma comes
// before the includes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "appcore/assistant/AssistantWorkspaceModel.hpp"

#include "appcore/assistant/AssistantErrorText.hpp"
#include "domain/Account.hpp"

namespace nimbra {

std::string AssistantWorkspaceModel::statusDescription() const {
    if (selectedProvider_.get() == AssistantProviderKind::managedService) {
        if (managedAccountDisconnecting_.get()) return "Signing out\u2026";
        switch (readiness_.get()) {
        case AssistantProviderReadiness::ready: return "Nimbra AI \u00b7 signed in";
        case AssistantProviderReadiness::notConfigured: return "Sign in to use Nimbra AI.";
        case AssistantProviderReadiness::credentialUnavailable:
            return "Your sign-in session is unavailable. Check Account in Settings.";
        }
    }
    switch (readiness_.get()) {
    case AssistantProviderReadiness::ready:
        return "OpenAI \u00b7 " + modelIdentifier_.get() + " \u00b7 personal key configured";
    case AssistantProviderReadiness::notConfigured: return "OpenAI is not configured. Add a personal key in Settings.";
    case AssistantProviderReadiness::credentialUnavailable:
        return "The personal key is unavailable. Check keyring access in Settings.";
    }
    return {};
}

void AssistantWorkspaceModel::setSelectedProvider(AssistantProviderKind provider) {
    selectedProvider_.set(provider);
    providerChanged();
}

void AssistantWorkspaceModel::setModelIdentifier(std::string identifier) {
    modelIdentifier_.set(std::move(identifier));
    providerChanged();
}

void AssistantWorkspaceModel::providerChanged() {
    if (quitting_) return;
    readinessToken_ = UUID::random();
    readiness_.set(AssistantProviderReadiness::notConfigured);
    dispatchReadiness();
}

bool AssistantWorkspaceModel::isCurrentReadiness(const UUID& token,
                                                 const AssistantModelConfiguration& configuration) const {
    if (quitting_ || token != readinessToken_ || !(configuration == this->configuration(AssistantAction::ask))) {
        return false;
    }
    return configuration.provider != AssistantProviderKind::managedService || !managedAccountDisconnecting_.get();
}

bool AssistantWorkspaceModel::isReadinessCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const AccountAuthFailure& failure) {
        return failure.code() == AccountAuthFailure::Code::cancelled;
    } catch (...) {
        return false;
    }
}

void AssistantWorkspaceModel::applyReadiness(AssistantProviderReadiness readiness, const UUID& token,
                                             const AssistantModelConfiguration& configuration) {
    if (!isCurrentReadiness(token, configuration)) return;
    readiness_.set(readiness);
    if (readinessNoticeToken_) setGlobalNotice(std::nullopt);
}

void AssistantWorkspaceModel::recordReadinessFailure(const std::exception_ptr& error, const UUID& token,
                                                     const AssistantModelConfiguration& configuration) {
    if (!isCurrentReadiness(token, configuration) || isReadinessCancellation(error)) return;
    // A notice of another origin stays.
    if (globalNotice_.get() && !readinessNoticeToken_) return;
    globalNotice_.set(assistantErrorText(error));
    readinessNoticeToken_ = token;
}

void AssistantWorkspaceModel::dispatchReadiness() {
    if (quitting_) return;
    if (selectedProvider_.get() == AssistantProviderKind::managedService && managedAccountDisconnecting_.get()) return;
    if (!coordinatorUsable()) return;
    const AssistantModelConfiguration checked = configuration(AssistantAction::ask);
    const UUID token = UUID::random();
    readinessToken_ = token;
    std::optional<AssistantWorkspaceCommand> command;
    try {
        command = reserve(PreparedAssistantCommand::prepareReadiness(workGate_, checked), std::nullopt, std::nullopt,
                          std::nullopt);
    } catch (...) {
        recordReadinessFailure(std::current_exception(), token, checked);
        return;
    }
    // Holds the model weakly: a released model withdraws the check.
    std::weak_ptr<AssistantWorkspaceModel> weak = weak_from_this();
    auto body = [weak, command = *command, token, checked](CancellationToken) -> boost::asio::awaitable<void> {
        auto model = weak.lock();
        if (!model) {
            command.core->revokeUnclaimed();
            co_return;
        }
        std::shared_ptr<AssistantCommandExecution> execution;
        try {
            execution = co_await model->run(command, CancellationToken());
        } catch (...) {
            model->recordReadinessFailure(std::current_exception(), token, checked);
            co_return;
        }
        if (const auto* failure = std::get_if<std::exception_ptr>(&execution->result())) {
            execution->finish();
            model->recordReadinessFailure(*failure, token, checked);
            co_return;
        }
        const auto& result = std::get<AssistantCommandResult>(execution->result());
        if (const auto* readiness = std::get_if<AssistantProviderReadiness>(&result.value)) {
            model->applyReadiness(*readiness, token, checked);
        }
        execution->finish();
    };
    spawnTask(main_.executor(), CancellationToken(), std::move(body));
}

boost::asio::awaitable<void> AssistantWorkspaceModel::refreshReadiness() {
    auto self = shared_from_this();
    if (quitting_ || !coordinatorUsable()) co_return;
    if (selectedProvider_.get() == AssistantProviderKind::managedService && managedAccountDisconnecting_.get()) co_return;
    const AssistantModelConfiguration checked = configuration(AssistantAction::ask);
    const UUID token = UUID::random();
    readinessToken_ = token;
    std::exception_ptr failure;
    std::optional<AssistantProviderReadiness> answer;
    try {
        AssistantWorkspaceCommand command = reserve(PreparedAssistantCommand::prepareReadiness(workGate_, checked),
                                                    std::nullopt, std::nullopt, std::nullopt);
        std::shared_ptr<AssistantCommandExecution> execution = co_await run(command, CancellationToken());
        if (const auto* error = std::get_if<std::exception_ptr>(&execution->result())) {
            failure = *error;
        } else if (const auto* readiness =
                       std::get_if<AssistantProviderReadiness>(&std::get<AssistantCommandResult>(execution->result()).value)) {
            answer = *readiness;
        }
        execution->finish();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The awaited form writes no notice.
        if (isCurrentReadiness(token, checked) && !isReadinessCancellation(failure)) {
            readiness_.set(AssistantProviderReadiness::notConfigured);
        }
        co_return;
    }
    if (answer) applyReadiness(*answer, token, checked);
}

} // namespace nimbra
