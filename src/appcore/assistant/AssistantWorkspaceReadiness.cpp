// Whether the selected provider can take requests, kept current by checks
// fenced with a token: only the latest check's result is published, and a
// notice a failed check wrote is the only one a later success clears. The
// personal-key commands (check, remove) need a key store on the model's gate,
// which this application does not pass; the coordinator's check is then the
// only path.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/AssistantWorkspaceModel.hpp"

#include "appcore/assistant/AssistantErrorText.hpp"
#include "domain/Account.hpp"

namespace nimbra {

// A disconnection under way takes precedence over the readiness value. The empty string at the end
// is reached only by a value outside the enumerators, for either provider.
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

// The value is not compared with the current one, so choosing the same provider again also resets
// readiness and starts a new check.
void AssistantWorkspaceModel::setSelectedProvider(AssistantProviderKind provider) {
    selectedProvider_.set(provider);
    providerChanged();
}

void AssistantWorkspaceModel::setModelIdentifier(std::string identifier) {
    modelIdentifier_.set(std::move(identifier));
    providerChanged();
}

// Readiness falls back to notConfigured before the new check starts, so the previous provider's
// state is not shown meanwhile. The token is replaced here as well because dispatchReadiness can
// return before drawing one, and an older check would then keep a current token.
void AssistantWorkspaceModel::providerChanged() {
    if (quitting_) return;
    readinessToken_ = UUID::random();
    readiness_.set(AssistantProviderReadiness::notConfigured);
    dispatchReadiness();
}

// A result counts only if its token is still the latest and the configuration it was checked with
// still equals the present one. For example, a check started for model A is dropped once the
// identifier becomes B, even if A's answer arrives afterwards. For the managed service, a
// disconnection under way rules the result out too.
bool AssistantWorkspaceModel::isCurrentReadiness(const UUID& token,
                                                 const AssistantModelConfiguration& configuration) const {
    if (quitting_ || token != readinessToken_ || !(configuration == this->configuration(AssistantAction::ask))) {
        return false;
    }
    return configuration.provider != AssistantProviderKind::managedService || !managedAccountDisconnecting_.get();
}

// Sorts the error by rethrowing it, so the pointer must hold an exception. An account failure
// counts as a cancellation only with the cancelled code; its other codes are real failures.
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
    // The token is tested for presence, not compared. If check 1 failed and wrote the notice,
    // check 2 clears it on success although its own token differs.
    if (readinessNoticeToken_) setGlobalNotice(std::nullopt);
}

// Changes only the notice and leaves readiness_ as it is. Outdated checks and cancellations leave
// no trace.
void AssistantWorkspaceModel::recordReadinessFailure(const std::exception_ptr& error, const UUID& token,
                                                     const AssistantModelConfiguration& configuration) {
    if (!isCurrentReadiness(token, configuration) || isReadinessCancellation(error)) return;
    // A notice of another origin stays.
    if (globalNotice_.get() && !readinessNoticeToken_) return;
    // Text and token are set as a pair: the token marks this notice as one that a later
    // applyReadiness may clear or a later failure may replace.
    globalNotice_.set(assistantErrorText(error));
    readinessNoticeToken_ = token;
}

// Starts a check and returns without waiting for it; refreshReadiness is the form to await.
// Failures have no caller to reach, so they end as notices.
void AssistantWorkspaceModel::dispatchReadiness() {
    if (quitting_) return;
    if (selectedProvider_.get() == AssistantProviderKind::managedService && managedAccountDisconnecting_.get()) return;
    if (keyCheckChosen()) {
        PreparedAssistantCredentialCommand::Pointer check;
        try {
            // Throws while another personal-key command is prepared or running, and the refusal is
            // then shown as a notice.
            check = prepareCredentialCheck();
        } catch (...) {
            setGlobalNotice(assistantErrorText(std::current_exception()));
            return;
        }
        // Holds the model weakly: a released model withdraws the check.
        std::weak_ptr<AssistantWorkspaceModel> weak = weak_from_this();
        auto body = [weak, check](CancellationToken token) -> boost::asio::awaitable<void> {
            // From here the task owns the model until the check ends; only a task that has not yet
            // started lets the model go.
            auto model = weak.lock();
            if (!model) {
                check->revokeUnclaimed();
                co_return;
            }
            co_await model->executeCredential(check, token);
        };
        spawnTask(main_.executor(), CancellationToken(), std::move(body));
        return;
    }
    // Returns before a token is drawn, so without a usable coordinator readiness_ keeps its
    // present value.
    if (!coordinatorUsable()) return;
    // Taken once, and used both for the command and for the later comparison, so the answer is
    // judged against exactly what was checked.
    const AssistantModelConfiguration checked = configuration(AssistantAction::ask);
    const UUID token = UUID::random();
    // Set before the reservation, since a refused reservation is recorded under this token and
    // would otherwise be dismissed as outdated.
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
            // A failure can come in two ways: thrown by run, which leaves no execution to finish,
            // or stored in the execution's result, where finish() must still be called.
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
        // A result of another kind publishes nothing, and the execution is finished all the same.
        if (const auto* readiness = std::get_if<AssistantProviderReadiness>(&result.value)) {
            model->applyReadiness(*readiness, token, checked);
        }
        execution->finish();
    };
    spawnTask(main_.executor(), CancellationToken(), std::move(body));
}

// Makes the same choice of path as dispatchReadiness but resumes the caller only when the check is
// over. On the coordinator path a failure lowers readiness_ to notConfigured where the dispatched
// form would write a notice.
boost::asio::awaitable<void> AssistantWorkspaceModel::refreshReadiness() {
    auto self = shared_from_this();
    if (quitting_) co_return;
    if (selectedProvider_.get() == AssistantProviderKind::managedService && managedAccountDisconnecting_.get()) co_return;
    if (keyCheckChosen()) {
        PreparedAssistantCredentialCommand::Pointer check;
        try {
            check = prepareCredentialCheck();
        } catch (...) {
            if (!quitting_) setGlobalNotice(assistantErrorText(std::current_exception()));
            co_return;
        }
        co_await executeCredential(check);
        co_return;
    }
    if (!coordinatorUsable()) co_return;
    const AssistantModelConfiguration checked = configuration(AssistantAction::ask);
    const UUID token = UUID::random();
    readinessToken_ = token;
    std::exception_ptr failure;
    std::optional<AssistantProviderReadiness> answer;
    try {
        // Reserved inside the try, so a refused reservation, a throwing run and a stored error all
        // end in the same failure variable.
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
    // A result that is neither an error nor a readiness leaves the answer empty, and the published
    // state then stays unchanged.
    if (answer) applyReadiness(*answer, token, checked);
}

// ---- Personal key ----------------------------------------------------------------------

bool AssistantWorkspaceModel::keyStoreUsable() const {
    // The store must share the model's own gate, because commands are prepared and begun on
    // workGate_ and then carried out by this store.
    return credentials_ && credentials_->workGate() == workGate_;
}

bool AssistantWorkspaceModel::keyCheckChosen() const {
    return keyStoreUsable() && !quitting_ && selectedProvider_.get() == AssistantProviderKind::openAI;
}

// Takes the single slot for personal-key commands. Whoever receives the command must pass it to
// executeCredential or withdraw it, because credentialOperationActive_ stays set until then and
// further commands are refused. The command is built before either field changes, so a throw
// leaves the slot free.
PreparedAssistantCredentialCommand::Pointer AssistantWorkspaceModel::prepareCredentialCheck() {
    if (!keyStoreUsable() || quitting_ || credentialOperationActive_.get()) throw AssistantSubmissionError();
    PreparedAssistantCredentialCommand::Pointer command =
        PreparedAssistantCredentialCommand::prepareCheck(workGate_, configuration(AssistantAction::ask));
    preparedCredential_.set(command);
    credentialOperationActive_.set(true);
    return command;
}

// Takes the same slot as a check. The draft is also told the command's identity, and the same
// identity is given to ended() when the command is withdrawn or finishes.
PreparedAssistantCredentialCommand::Pointer AssistantWorkspaceModel::prepareCredentialRemove() {
    if (!keyStoreUsable() || quitting_ || credentialOperationActive_.get()) throw AssistantSubmissionError();
    PreparedAssistantCredentialCommand::Pointer command =
        PreparedAssistantCredentialCommand::prepareRemove(workGate_, configuration(AssistantAction::ask));
    (void)credentialDraft_->discard(); // a draft that stays is still cleared of nothing: the removal goes on
    preparedCredential_.set(command);
    credentialOperationActive_.set(true);
    credentialDraft_->setPending(command->identity());
    return command;
}

void AssistantWorkspaceModel::revokeCredential(const PreparedAssistantCredentialCommand::Pointer& command) {
    // A command that was already claimed is left alone: executeCredential frees the slot itself
    // once the worker has ended.
    if (command->revokeUnclaimed() != PrimaryAdmissionRevocation::revoked) return;
    const PreparedAssistantCredentialCommand::Pointer& prepared = preparedCredential_.get();
    // Withdrawing an older command must not free the slot that a newer one holds.
    if (!prepared || prepared->identity() != command->identity()) return;
    // The local reference looks into this field and is empty from here on, so the identity below
    // is read from the argument.
    preparedCredential_.set(nullptr);
    credentialOperationActive_.set(false);
    credentialDraft_->ended(command->identity());
}

// Gives true when the worker got a reply from the key store, and false for a refusal, a failure or
// a worker that ended with an error. Refusals before the lease is taken go through
// revokeCredential so that the slot does not stay occupied.
boost::asio::awaitable<bool> AssistantWorkspaceModel::executeCredential(PreparedAssistantCredentialCommand::Pointer command,
                                                                        CancellationToken cancellation) {
    auto self = shared_from_this();
    // 1. Refusals withdraw the command.
    const PreparedAssistantCredentialCommand::Pointer& prepared = preparedCredential_.get();
    // Only the command now in the slot may run, and only while no other worker exists; a command
    // replaced in the meantime is turned away by its identity.
    if (quitting_ || cancellation.isCancelled() || !prepared || prepared->identity() != command->identity() ||
        !keyStoreUsable() || credentialWorker_) {
        revokeCredential(command);
        co_return false;
    }
    // 2. The execution.
    std::shared_ptr<AssistantCredentialExecution> execution;
    try {
        execution = AssistantCredentialExecution::begin(command, *workGate_);
    } catch (...) {
        revokeCredential(command);
        setGlobalNotice(assistantErrorText(std::current_exception()));
        co_return false;
    }
    // 3. The command's lease and readiness token; it is no longer only prepared.
    WorkLease lease(*this, beginWork(std::nullopt, "personal key command"));
    const UUID token = UUID::random();
    // Outdates coordinator checks still under way, whose answers would otherwise compete with the
    // one this command publishes.
    readinessToken_ = token;
    preparedCredential_.set(nullptr);
    // 4. The worker runs in a task of its own; cancelling the caller cancels
    // it through the child token. It never fails.
    auto body = [self, execution, token](CancellationToken child) -> boost::asio::awaitable<bool> {
        co_return co_await self->credentialWork(execution, token, std::move(child));
    };
    // Kept in a member so that beginTermination can cancel the worker too, not just the caller's
    // token.
    credentialWorker_ = spawnTask(main_.executor(), cancellation.child(), std::move(body));
    bool completed = false;
    try {
        // An error from the join is turned into false rather than passed on, because the steps
        // after it must run to release the draft, the execution and the slot.
        completed = co_await credentialWorker_->join();
    } catch (...) {
        completed = false;
    }
    // 5. Whatever the result, in this order.
    credentialDraft_->retainIssue(execution->issue());
    execution->finish();
    credentialDraft_->ended(command->identity());
    credentialWorker_.reset();
    // Cleared after credentialWorker_. Once this is false a new command can be prepared, and
    // executeCredential would refuse it if the old worker were still set.
    credentialOperationActive_.set(false);
    co_return completed;
}

// A status reply changes the availability silently, while a saved or removed key also sets a
// notice. What is neither a status nor a save is taken as a removal.
void AssistantWorkspaceModel::applyCredentialReply(const AssistantCredentialReply& reply,
                                                   AssistantCredentialExecution& execution) {
    if (const auto* status = std::get_if<AssistantCredentialStatus>(&reply.value)) {
        switch (*status) {
        case AssistantCredentialStatus::available: credentialAvailability_.set(CredentialAvailability::available); break;
        case AssistantCredentialStatus::notConfigured:
            credentialAvailability_.set(CredentialAvailability::notConfigured);
            break;
        case AssistantCredentialStatus::unavailable:
            credentialAvailability_.set(CredentialAvailability::unavailable);
            break;
        }
    } else if (std::holds_alternative<AssistantCredentialReply::Saved>(reply.value)) {
        credentialAvailability_.set(CredentialAvailability::available);
        // Only a saved key is acknowledged to the draft.
        credentialDraft_->acknowledge(execution);
        setGlobalNotice(std::string(keySavedNotice));
    } else {
        credentialAvailability_.set(CredentialAvailability::notConfigured);
        setGlobalNotice(std::string(keyRemovedNotice));
    }
}

// Gives false when the key store call throws. Once the store has replied, the command itself is
// done, so a provider check that fails later still gives true.
boost::asio::awaitable<bool> AssistantWorkspaceModel::credentialWork(std::shared_ptr<AssistantCredentialExecution> execution,
                                                                     UUID token, CancellationToken cancellation) {
    auto self = shared_from_this();
    const AssistantModelConfiguration checked = execution->configuration();
    // A removal first stops every delivery that may still use the key.
    if (execution->action() == AssistantCredentialAction::remove) {
        deliveryEpoch_ = UUID::random();
        if (screenContext_) screenContext_->discard(std::nullopt, false);
        revokePrepared(std::nullopt);
        if (coordinator_) {
            co_await coordinator_->cancelAll();
            co_await drainWork(deliveryWorkLeases_);
            // Requests admitted while the drain waited.
            if (coordinator_) co_await coordinator_->cancelAll();
        }
    }
    // The key store carries out the command; its failure becomes the notice.
    std::optional<AssistantCredentialReply> reply;
    try {
        reply = co_await execution->execute(credentials_, cancellation);
    } catch (...) {
        if (!quitting_) {
            setGlobalNotice(std::string(credentialUnconfirmedPrefix) + assistantErrorText(std::current_exception()));
        }
        co_return false;
    }
    // Applies the store's reply.
    applyCredentialReply(*reply, *execution);
    // The readiness that follows, published only while this command's check
    // is the current one.
    auto current = [&] {
        // Evaluated anew at each call, because a provider change during a wait may have replaced
        // the token or the configuration.
        return !quitting_ && token == readinessToken_ && configuration(AssistantAction::ask) == checked;
    };
    // With an unavailable key the argument is ignored and credentialUnavailable results; in other
    // states the argument is passed through.
    auto unavailableOr = [&](AssistantProviderReadiness otherwise) {
        return credentialAvailability_.get() == CredentialAvailability::unavailable
                   ? AssistantProviderReadiness::credentialUnavailable
                   : otherwise;
    };
    // Without a coordinator the key's state alone decides.
    if (!coordinator_) {
        // An available key also ends as notConfigured here, since ready can come only from the
        // coordinator's answer.
        if (current()) readiness_.set(unavailableOr(AssistantProviderReadiness::notConfigured));
        co_return true;
    }
    // Else the coordinator checks the provider under the same reservation.
    AssistantProviderReadiness answer = AssistantProviderReadiness::notConfigured;
    try {
        answer = co_await coordinator_->readiness(execution, cancellation);
    } catch (...) {
        // The store's reply has already been applied and stays; only readiness_ is left as it was.
        if (!quitting_) setGlobalNotice(std::string(keyringCheckFailedNotice));
        co_return true;
    }
    if (current()) {
        // The coordinator's answer counts only with an available key. After a removal the
        // availability is notConfigured, so even an answer of ready is published as notConfigured.
        readiness_.set(credentialAvailability_.get() == CredentialAvailability::available
                           ? answer
                           : unavailableOr(AssistantProviderReadiness::notConfigured));
    }
    // Fetched and received even when the readiness was outdated, since the snapshot does not
    // depend on this command's token.
    AssistantCoordinatorSnapshot snapshot = co_await coordinator_->snapshot();
    receive(snapshot);
    co_return true;
}

} // namespace nimbra
