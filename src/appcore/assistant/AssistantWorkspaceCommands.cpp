// Every assistant command after its preparation: reserved, run by the
// coordinator in one worker task, and its outcome applied. `execute` never
// throws: a failure becomes the owner's notice.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/AssistantWorkspaceModel.hpp"

#include "appcore/assistant/AssistantErrorText.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"

namespace nimbra {

namespace {

// Nothing was stored when a submission failed this way.
bool safeAdmissionFailure(const std::exception_ptr& error) {
    // An exception_ptr cannot be inspected directly, so it is thrown again and sorted by its type.
    // Of the cloud errors, just the temporary limit counts; an unknown type answers false.
    try {
        std::rethrow_exception(error);
    } catch (const AssistantMeetingContextPending&) {
        return true;
    } catch (const CloudWorkspaceError& failure) {
        return failure.code() == CloudWorkspaceError::Code::temporarilyLimited;
    } catch (...) {
        return false;
    }
}

} // namespace

UUID AssistantWorkspaceModel::epoch(const AssistantOwner& owner) {
    // Creates the owner's epoch on the first request and hands back the same one afterwards, as
    // try_emplace leaves an existing entry alone. Replacing or removing the entry makes commands
    // reserved under the old value stale.
    return ownerEpochs_.try_emplace(owner, UUID::random()).first->second;
}

// ---- Reservation ---------------------------------------------------------------------

AssistantWorkspaceCommand AssistantWorkspaceModel::reserve(PreparedAssistantCommand::Pointer core,
                                                           std::optional<AssistantSubmissionIntent> submission,
                                                           std::optional<AssistantOwner> owner,
                                                           std::optional<AssistantAction> requestAction) {
    AssistantWorkspaceCommand command{
        .core = std::move(core),
        .submission = std::move(submission),
        .owner = owner,
        .ownerEpoch = owner ? std::optional<UUID>(epoch(*owner)) : std::nullopt,
        .deliveryEpoch = deliveryEpoch_,
        .requestAction = requestAction,
    };
    // A submission's own action wins over the argument, so the pending slot taken below and the
    // one commandEnded frees agree.
    if (command.submission) command.requestAction = command.submission->action;
    // run refuses a command that is not in this table, so the entry has to be made before the
    // command is handed out.
    preparedCommands_.modify([&](Commands& all) { all.insert_or_assign(command.identity(), command); });
    if (command.owner) ownerWillChange_.send(*command.owner);
    flightsChanged();

    const std::optional<AssistantRequestIdentity>& request = command.core->requestIdentity();
    if (!command.isSubmitOrRetry() || !request) return command;
    const AssistantOwner& requestOwner = request->owner;
    // 1. A new attempt takes the place of the last failure's notice.
    if (testingRecordingReliability_) {
        if (auto failure = submissionFailureNotices_.find(requestOwner); failure != submissionFailureNotices_.end()) {
            // A notice that has since been replaced by another text stays; just the failure's own
            // words are cleared.
            if (notice(requestOwner) == failure->second.message) setNotice(requestOwner, std::nullopt);
            submissionFailureNotices_.erase(failure);
        }
    }
    // 2. Its control, until the execution brings the request's own.
    if (auto control = command.core->control()) controls_.insert_or_assign(*request, std::move(control));
    // 3. The owner's pending slot of this kind.
    if (command.requestAction) {
        // The key holds the owner and whether the action is generateNotes. An ask gives {owner,
        // false} and notes give {owner, true}, so the two can be pending side by side, while two
        // actions other than notes share one slot.
        pending_.modify([&](auto& keys) {
            keys.insert(OperationKey{requestOwner, *command.requestAction == AssistantAction::generateNotes});
        });
        ownerWillChange_.send(requestOwner);
    }
    // 4. The question draft it was typed in learns of it.
    if (command.submission && command.submission->action == AssistantAction::ask) {
        drafts_->markQuestionPending(requestOwner, command.identity(), command.submission->editorBinding);
    }
    return command;
}

// ---- Run -----------------------------------------------------------------------------

boost::asio::awaitable<std::shared_ptr<AssistantCommandExecution>> AssistantWorkspaceModel::run(
    AssistantWorkspaceCommand command, CancellationToken cancellation) {
    auto self = shared_from_this();
    const ApplicationCommandID id = command.identity();
    // Refuses a command that may no longer run; a cancel still runs while
    // quitting or after its owner moved on.
    bool refused = !coordinatorUsable() || !preparedCommands_.get().contains(id) || commandWorkers_.contains(id);
    if (!refused && command.core->action() != AssistantCommandAction::cancel) {
        // Compares the epochs stored at reservation with the current ones. If the owner's entry
        // was removed meanwhile, epoch() makes a fresh random one, which does not match and so
        // refuses the command too.
        refused = quitting_ || cancellation.isCancelled() || command.deliveryEpoch != deliveryEpoch_ ||
                  (command.owner && (unavailable(*command.owner) || command.ownerEpoch != epoch(*command.owner)));
    }
    if (refused) {
        // A refused command that is still unclaimed must not stay reserved: revoke takes it out of
        // the table and frees its pending slot. A cancel already claimed goes to the background
        // instead.
        revoke(command);
        throw AssistantSubmissionError();
    }
    // Holds a work lease while the worker runs.
    WorkLease lease(*this, beginWork(command.owner, "run command"));
    if (command.isSubmitOrRetry()) deliveryWorkLeases_.insert(lease.id());
    // Starts the worker: cancelling the caller cancels it through the child token.
    auto body = [coordinator = coordinator_, core = command.core](
                    CancellationToken token) -> boost::asio::awaitable<std::shared_ptr<AssistantCommandExecution>> {
        // The worker owns copies of the coordinator and the command pointer and touches none of
        // the model's tables; those change in the surrounding coroutine.
        co_return co_await coordinator->executeAssistant(core, token);
    };
    Task<std::shared_ptr<AssistantCommandExecution>> worker =
        spawnTask(main_.executor(), cancellation.child(), std::move(body));
    commandWorkers_.insert_or_assign(id, worker);
    // Entered here before it leaves preparedCommands_, with no await between, so pendingRequest
    // and waitingForMeetingAdmission find the command in one table or the other.
    executingCommands_.insert_or_assign(id, command);
    preparedCommands_.modify([&](Commands& all) { all.erase(id); });
    if (command.owner) ownerWillChange_.send(*command.owner);
    flightsChanged();
    // Waits for its result.
    std::shared_ptr<AssistantCommandExecution> execution;
    std::exception_ptr failure;
    try {
        execution = co_await worker.join();
    } catch (...) {
        // The exception is held back so that the tables are cleaned up in the same way after
        // success and failure.
        failure = std::current_exception();
    }
    // Forgets the worker; a failure revokes the command and ends it. The
    // lease ends with the guard.
    commandWorkers_.erase(id);
    executingCommands_.erase(id);
    if (command.owner) ownerWillChange_.send(*command.owner);
    flightsChanged();
    if (failure) {
        // revoke ends the command itself just when it was still unclaimed; commandEnded covers one
        // already claimed. The entry has left preparedCommands_, so a claimed cancel is not
        // scheduled again from here.
        revoke(command);
        commandEnded(command);
        std::rethrow_exception(failure);
    }
    co_return execution;
}

// ---- Execute -------------------------------------------------------------------------

bool AssistantWorkspaceModel::keepsNewRequest(const AssistantWorkspaceCommand& command,
                                              const AssistantOwner& owner) const {
    if (quitting_ || credentialOperationActive_.get() || command.deliveryEpoch != deliveryEpoch_) return false;
    const auto ownerEpoch = ownerEpochs_.find(owner);
    // Looks the epoch up rather than calling epoch(), which would create one: an owner without an
    // entry counts as having moved on.
    if (ownerEpoch == ownerEpochs_.end() || command.ownerEpoch != ownerEpoch->second) return false;
    if (unavailable(owner)) return false;
    // A screen attachment replaced meanwhile together with unsaved question
    // edits: the request no longer asks what the user now has on screen.
    const std::optional<AssistantSubmissionIntent>& submission = command.submission;
    if (submission && submission->usesScreenAttachment && submission->imageID) {
        const std::optional<UUID> attached = screenContext_ ? screenContext_->attachmentID(owner) : std::nullopt;
        // Both must hold: a replaced image with no unsaved question edits keeps the request, and
        // so do edits with the image unchanged.
        if (attached != submission->imageID && drafts_->questionIsDirty(owner)) return false;
    }
    return true;
}

bool AssistantWorkspaceModel::reconcileDrafts(const AssistantWorkspaceCommand& command,
                                              AssistantCommandExecution& execution,
                                              const AssistantRequestRecord& stored) {
    if (command.core->action() == AssistantCommandAction::edit) {
        drafts_->reconcileGenerated(execution, stored.identity());
        return false;
    }
    const std::optional<AssistantSubmissionIntent>& submission = command.submission;
    if (command.core->action() != AssistantCommandAction::submit || !submission ||
        submission->action != AssistantAction::ask) {
        return false;
    }
    // True tells execute that the draft was consumed, which lets it release the screen image. The
    // question and image go along as they were sent, not as the editor holds them now.
    return drafts_->reconcileQuestion(execution, submission->owner, submission->question, submission->imageID);
}

boost::asio::awaitable<std::optional<AssistantRequestIdentity>> AssistantWorkspaceModel::execute(
    AssistantWorkspaceCommand command) {
    auto self = shared_from_this();
    const bool submitOrRetry = command.isSubmitOrRetry();
    const std::optional<AssistantRequestIdentity> requestIdentity = command.core->requestIdentity();
    // Starts timing a new request.
    if (submitOrRetry && requestIdentity) {
        // Begun before run, so that waiting for the worker is part of the measured time.
        latency_.begin(*requestIdentity, std::nullopt);
        latency_.mark(AssistantLatencyDiagnostics::Stage::submissionStarted, *requestIdentity);
    }
    // Holds a work lease for the whole execution.
    std::optional<WorkLease> lease;
    // Held in an optional so that it can be ended by hand, after commandEnded and before the
    // return. run takes a second lease of its own inside this one.
    lease.emplace(*this, beginWork(command.owner, "execute command"));
    if (submitOrRetry) deliveryWorkLeases_.insert(lease->id());

    std::shared_ptr<AssistantCommandExecution> execution;
    std::exception_ptr failure;
    std::optional<AssistantRequestIdentity> result;
    bool takeSnapshot = true;
    // Runs the command.
    try {
        execution = co_await run(command, CancellationToken());
    } catch (...) {
        // C++ allows no co_await inside a handler, so the error is carried out and dealt with
        // below, where the snapshot can be awaited.
        failure = std::current_exception();
    }
    if (execution) {
        // Keeps the execution's write issues while they are unresolved.
        if (!execution->issues().empty()) {
            std::vector<std::shared_ptr<AssistantWriteIssue>> changed(execution->issues().begin(),
                                                                      execution->issues().end());
            writeIssues_.modify([&](WriteIssues& all) {
                for (const auto& issue : execution->issues()) all.insert_or_assign(issue->id(), issue);
                // The sweep covers the whole table, so issues of earlier commands that were
                // resolved since go too. Removed ones join the list, as their owners' views must
                // hear of it as well.
                std::erase_if(all, [&](const auto& entry) {
                    if (entry.second->isUnresolved()) return false;
                    changed.push_back(entry.second);
                    return true;
                });
            });
            issuesChanged(changed);
        }
        // Takes the result: a failure, or the stored record with its control,
        // projection and drafts (a new request the world moved past while it
        // was admitted is cancelled at once).
        if (const auto* error = std::get_if<std::exception_ptr>(&execution->result())) {
            failure = *error;
        } else if (const AssistantRequestRecord* stored = std::get<AssistantCommandResult>(execution->result()).record()) {
            const AssistantRequestIdentity identity = stored->identity();
            if (submitOrRetry) latency_.mark(AssistantLatencyDiagnostics::Stage::admissionAcknowledged, identity);
            const auto held = records_.get().find(identity);
            // A snapshot may have arrived during the await. With revision 5 held and past
            // preparing, a returned revision 4 or 5 is not applied, so the request does not step
            // back. A held record still in preparing goes to applyRecord, which has its own
            // revision check.
            const bool newerHeld = submitOrRetry && held != records_.get().end() &&
                                   held->second->revision >= stored->revision &&
                                   held->second->state != AssistantRequestState::preparing;
            if (!newerHeld) applyRecord(std::make_shared<const AssistantRequestRecord>(*stored));
            if (auto control = execution->control()) controls_.insert_or_assign(identity, std::move(control));
            if (execution->ownerProjection() && execution->ownerProjection()->conversation) {
                conversations_->applyAssistantProjection(*execution->ownerProjection()->conversation);
            }
            // A consumed draft lets the screen image it sent go; a draft that
            // kept newer input keeps its image too.
            const std::optional<AssistantSubmissionIntent>& submission = command.submission;
            // reconcileDrafts returns true just for an ask that has a submission, so the
            // submission dereferenced after it is present.
            if (reconcileDrafts(command, *execution, *stored) && submission->usesScreenAttachment &&
                submission->imageID && screenContext_) {
                screenContext_->releaseAfterHandoff(*submission->imageID);
            }
            if (execution->projectionError()) setNotice(identity.owner, *execution->projectionError());
            if (submitOrRetry && !keepsNewRequest(command, identity.owner)) {
                // The world changed while the coordinator admitted it: stop it now.
                takeSnapshot = false;
                std::optional<AssistantWorkspaceCommand> cancel;
                try {
                    cancel = prepareCancel(identity);
                } catch (...) {
                }
                // Goes one level deep: a cancel is not a submit or retry, so it does not come back
                // to this branch. It reads the coordinator's snapshot itself, which is why this
                // execution skips its own.
                if (cancel) co_await execute(std::move(*cancel));
            } else {
                result = identity;
            }
        } else {
            // Without a stored record the caller gets the identity the command was made with,
            // which may be none.
            result = requestIdentity;
        }
    }
    // A failure becomes the owner's notice.
    if (failure) {
        result.reset();
        takeSnapshot = true;
        if (submitOrRetry && requestIdentity) latency_.discard(*requestIdentity);
        if (command.owner && !quitting_ && !unavailable(*command.owner)) {
            // The same text goes to the notice and to the failure entry, because reserve and
            // storageFailureDescription tell by equal text whether the notice is still this
            // failure's.
            const std::string text = assistantErrorText(failure);
            setNotice(*command.owner, text);
            if (testingRecordingReliability_ && submitOrRetry && requestIdentity) {
                submissionFailureNotices_.insert_or_assign(
                    *command.owner, SubmissionFailureNotice{*requestIdentity, text, safeAdmissionFailure(failure)});
            }
        }
    }
    // Reads the coordinator's state after the command.
    if (takeSnapshot && coordinator_) {
        try {
            // A failed read changes nothing about the command's outcome, so its error is dropped
            // and the tables stay as they are.
            co_await applyCoordinatorSnapshot();
        } catch (...) {
        }
    }
    // Whatever happened: the execution finishes, the command ends, the lease goes.
    if (execution) execution->finish();
    commandEnded(command);
    // Ended after the cleanup, so that whoever waits in drainWork resumes with the pending slot
    // already free.
    lease.reset();
    co_return result;
}

// ---- End and queries -----------------------------------------------------------------

void AssistantWorkspaceModel::commandEnded(const AssistantWorkspaceCommand& command) {
    if (command.owner && command.requestAction) {
        const OperationKey key{*command.owner, *command.requestAction == AssistantAction::generateNotes};
        // run and revoke may have ended the command already; the check keeps a second call from
        // sending another change.
        if (pending_.get().contains(key)) {
            pending_.modify([&](auto& keys) { keys.erase(key); });
            ownerWillChange_.send(key.owner);
        }
    }
    if (command.submission) drafts_->questionCommandEnded(command.submission->owner, command.identity());
    if (command.core->action() == AssistantCommandAction::edit) {
        if (const std::optional<AssistantRequestIdentity> request = command.core->requestIdentity()) {
            drafts_->generatedCommandEnded(*request, command.identity());
        }
    }
}

std::optional<AssistantRequestIdentity> AssistantWorkspaceModel::pendingRequest(
    const AssistantOwner& owner, std::optional<AssistantAction> action) const {
    ownerWillChange_.noteRead(owner);
    // Searches the reserved commands first, then the running ones, since a request is pending in
    // both stages. Without an action either kind matches.
    for (const Commands* table : {&preparedCommands_.getUnfollowed(), &executingCommands_}) {
        for (const auto& [id, command] : *table) {
            if (!command.isSubmitOrRetry() || command.owner != owner) continue;
            if (action && command.requestAction != action) continue;
            if (command.core->requestIdentity()) return command.core->requestIdentity();
        }
    }
    return std::nullopt;
}

bool AssistantWorkspaceModel::waitingForMeetingAdmission(const AssistantRequestIdentity& identity) const {
    if (!testingRecordingReliability_ || identity.owner.kind() != AssistantOwnerKind::meeting) return false;
    ownerWillChange_.noteRead(identity.owner);
    const Records& records = records_.getUnfollowed();
    // A record past preparing shows the request was admitted, even while its command is still
    // listed as running.
    if (const auto held = records.find(identity);
        held != records.end() && held->second->state != AssistantRequestState::preparing) {
        return false;
    }
    for (const Commands* table : {&preparedCommands_.getUnfollowed(), &executingCommands_}) {
        for (const auto& [id, command] : *table) {
            if (command.isSubmitOrRetry() && command.core->requestIdentity() == identity) return true;
        }
    }
    return false;
}

} // namespace nimbra
