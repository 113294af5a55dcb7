/*
 * Saves, activates and deletes modes by editing a copy of the whole library and sending that copy
 * to the repository. The three commands share one course: take a lease, check the model's state,
 * let reconcilePending settle an earlier unconfirmed write, edit the copy, and hand it to commit.
 * commit records the attempt in the pending fields and replaces library_ once the repository has
 * acknowledged the write. A failed attempt stays recorded, so the next command can send it again.
 * While either one waits, isSaving_ makes storeOperationAllowed refuse other commands.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/modes/ModeLibraryModel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <limits>

#include "appcore/modes/ModeLibraryModelSupport.hpp"

namespace nimbra {
namespace {

constexpr std::uint64_t revisionLimit = std::numeric_limits<std::uint64_t>::max();

// Rethrows the stored error to read its type, so the pointer must not be null. Another repository
// code or another exception type gives false.
bool isRevisionConflict(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ModeLibraryRepositoryError& e) {
        return e.code() == ModeLibraryRepositoryError::Code::revisionConflict;
    } catch (...) {
        return false;
    }
}

// Gives a copy, so the result does not depend on how long the library lives. A missing id and an
// id the library lacks both give nullopt.
std::optional<AssistantModeRecord> modeOf(const AssistantModeLibrary& library, const std::optional<UUID>& id) {
    if (!id) return std::nullopt;
    const AssistantModeRecord* mode = modesupport::savedMode(library, *id);
    return mode ? std::optional<AssistantModeRecord>(*mode) : std::nullopt;
}

} // namespace

// A running import does not count here; the save commands test isImporting_ themselves, while
// deletion cancels the import instead.
bool ModeLibraryModel::storeOperationAllowed(const CancellationToken& token) const {
    return !accountTransitioning_ && repository_ && isReady_.get() && !requiresReload_.get() && !isLoading_.get() &&
           !isSaving_.get() && !quitting_ && !token.isCancelled();
}

// Changes the caller's copy, not library_. On false the copy is untouched and the notice is
// already set, so callers just stop.
bool ModeLibraryModel::bringDraftInto(AssistantModeLibrary& library, const AssistantModeRecord& draft) {
    for (auto& mode : library.modes) {
        if (mode.id != draft.id) continue;
        // One more step would wrap the unsigned revision round to 0.
        if (mode.revision == revisionLimit) {
            notice_.set(std::string(revisionLimitNotice));
            return false;
        }
        AssistantModeRecord saved = draft;
        // Counts on from the stored mode, not from the draft: with a stored revision of 4 the
        // saved one is 5, whatever number the draft carries.
        saved.revision = mode.revision + 1;
        // updatedAt never moves backwards, even when the clock does.
        const Date now = clock_.now();
        // With a stored time of 10:05 and a clock showing 10:02, the mode keeps 10:05.
        saved.updatedAt = mode.updatedAt >= now ? mode.updatedAt : now;
        mode = std::move(saved);
        return true;
    }
    library.modes.push_back(draft); // a new mode keeps its drafting revision and dates
    return true;
}

// --- Save ---------------------------------------------------------------------

boost::asio::awaitable<bool> ModeLibraryModel::saveDraft(std::optional<ModeLibraryEditorIntent> intent,
                                                         CancellationToken token) {
    // The frame holds the model itself, so the members stay valid across each co_await even if the
    // caller lets go.
    const auto self = shared_from_this();
    const std::optional<ApplicationWorkLease> lease = begin(intent);
    if (!lease) {
        co_return false;
    }
    // Declared after `self` and so destroyed before it: the lease goes back while the model is
    // still held.
    modesupport::LeaseReturn returned{*workGate_, *lease};
    // A finishing import publishes an extended draft, so a save does not start beside one.
    if (!storeOperationAllowed(token) || isImporting_.get() || !matches(intent) || !library_.get() || !draft_.get()) {
        co_return false;
    }
    try {
        // The unconfirmed write may have reached the store, so it is settled before a new
        // candidate is built on library_. When this throws, reconcilePending has already set any
        // notice that is due.
        co_await reconcilePending(*lease, token);
    } catch (...) {
        co_return false;
    }
    // The wait above may have let other code change both values, so they are tested again before
    // use.
    if (!library_.get() || !draft_.get()) {
        co_return false;
    }
    // The replay may just have saved this very draft; that counts as success without a second
    // write.
    if (!hasUnsavedChanges()) {
        co_return true;
    }
    AssistantModeLibrary library = *library_.get();
    if (!bringDraftInto(library, *draft_.get())) {
        co_return false;
    }
    co_return co_await commit(std::move(library), *lease, savedNotice, token);
}

// Saves the selected mode if it has edits and makes it the active one, in a single write. With no
// selection it clears activeModeID instead.
boost::asio::awaitable<bool> ModeLibraryModel::saveAndUseDraft(std::optional<ModeLibraryEditorIntent> intent,
                                                               CancellationToken token) {
    const auto self = shared_from_this();
    const std::optional<ApplicationWorkLease> lease = begin(intent);
    if (!lease) {
        co_return false;
    }
    modesupport::LeaseReturn returned{*workGate_, *lease};
    if (!storeOperationAllowed(token) || isImporting_.get() || !matches(intent) || !library_.get()) {
        co_return false;
    }
    // Captured before the re-send, so that an edit made while it runs is
    // never saved by this earlier press.
    const UUID editor = editorIdentity_;
    const UUID epoch = lifetime_;
    const std::optional<UUID> selected = selectedModeID_.get();
    const std::optional<AssistantModeRecord> published = draft_.get();
    const AssistantModeLibrary base = pendingCandidate_ ? *pendingCandidate_ : *library_.get();
    std::optional<AssistantModeRecord> expectedDraft = published;
    // A successful replay publishes the submitted draft in its saved form. If the draft was sent
    // from stored revision 4, the candidate holds it as revision 5, and that record is what must
    // be found after the wait.
    if (pendingCandidate_ && published == pendingSubmittedDraft_ && selected) {
        expectedDraft = modeOf(base, selected);
    }
    try {
        co_await reconcilePending(*lease, token);
    } catch (...) {
        co_return false;
    }
    // Goes on only if the replay left exactly the predicted state. A changed selection, editor,
    // lifetime, library or draft ends the command without a new write.
    if (!storeOperationAllowed(token) || isImporting_.get() || lifetime_ != epoch || editorIdentity_ != editor ||
        selectedModeID_.get() != selected || !library_.get() || !(*library_.get() == base) ||
        draft_.get() != expectedDraft) {
        co_return false;
    }
    AssistantModeLibrary library = *library_.get();
    const auto& draft = draft_.get();
    if (!selected) {
        if (draft) co_return false;
        library.activeModeID.reset();
    } else {
        if (!draft || draft->id != *selected) co_return false;
        // An unedited draft is not merged, as that would raise the mode's revision and date for no
        // change.
        if (hasUnsavedChanges() && !bringDraftInto(library, *draft)) {
            co_return false;
        }
        library.activeModeID = *selected;
    }
    // The library's own revision is raised later, in commit, so an already active mode without
    // edits compares equal here and needs no write.
    if (library == *library_.get()) {
        co_return true;
    }
    // commit takes the text as a string_view and reads it after its wait, so the string must live
    // in this frame until commit ends.
    const std::string notice = (draft ? draft->name : std::string(generalName)) + std::string(savedAndActiveSuffix);
    co_return co_await commit(std::move(library), *lease, notice, token);
}

boost::asio::awaitable<bool> ModeLibraryModel::deleteSelected(std::optional<ModeLibraryEditorIntent> intent,
                                                              CancellationToken token) {
    const auto self = shared_from_this();
    const std::optional<ApplicationWorkLease> lease = begin(intent);
    if (!lease) {
        co_return false;
    }
    modesupport::LeaseReturn returned{*workGate_, *lease};
    const std::optional<UUID> selected = selectedModeID_.get();
    // A mode with unsaved edits is never deleted.
    if (!storeOperationAllowed(token) || !matches(intent) || hasUnsavedChanges() || !selected ||
        !modesupport::savedMode(library_.get(), *selected)) {
        co_return false;
    }
    try {
        co_await reconcilePending(*lease, token);
    } catch (...) {
        co_return false;
    }
    if (!library_.get()) {
        co_return false;
    }
    // Stops an import that could otherwise publish a draft of the mode being deleted.
    cancelImport();
    AssistantModeLibrary library = *library_.get();
    std::erase_if(library.modes, [&](const AssistantModeRecord& mode) { return mode.id == *selected; });
    // The active id must not go on naming a mode that was just erased.
    if (library.activeModeID == selected) {
        library.activeModeID.reset(); // General becomes active
    }
    const bool deleted = co_await commit(std::move(library), *lease, deletedNotice, token);
    if (deleted) {
        setSelection(std::nullopt, false, *lease);
    }
    co_return deleted;
}

// --- Sending ------------------------------------------------------------------

boost::asio::awaitable<bool> ModeLibraryModel::commit(AssistantModeLibrary library, const ApplicationWorkLease& lease,
                                                      std::string_view success, CancellationToken token) {
    const auto self = shared_from_this();
    // No save when cancelled, during an account change, or while another load or save runs.
    if (token.isCancelled()) {
        co_return false;
    }
    // These states were tested by the command, but may have changed during its replay. The
    // revision limit is tested here because the candidate needs current.revision + 1.
    if (accountTransitioning_ || !isReady_.get() || requiresReload_.get() || isLoading_.get() || isSaving_.get() ||
        quitting_ || !repository_ || !library_.get() || library_.get()->revision == revisionLimit) {
        notice_.set(std::string(cannotSaveNotice));
        co_return false;
    }
    // The candidate moves the revision on by one and must pass the mode policy.
    const AssistantModeLibrary current = *library_.get();
    AssistantModeLibrary candidate = std::move(library);
    // Overwrites whatever revision the caller's copy had. With 7 stored, the candidate is 8 and
    // the save expects to find 7.
    candidate.revision = current.revision + 1;
    try {
        AssistantModePolicy::validateTransition(current, candidate);
    } catch (...) {
        notice_.set(modesupport::safeMessage(std::current_exception(), invalidModeNotice));
        co_return false;
    }
    // The gate hears of the write before it is sent.
    std::optional<AcceptedWrite> write;
    try {
        write = workGate_->acceptWrite(lease);
    } catch (const ApplicationWorkGateError&) {
        co_return false;
    }
    // The attempt is kept so that a failed write can be retried unchanged.
    pendingCandidate_ = candidate;
    pendingExpected_ = current.revision;
    pendingSubmittedDraft_ = draft_.get();
    const UUID epoch = lifetime_;
    isSaving_.set(true);
    notice_.set(std::nullopt);
    auto body = [repository = repository_, candidate, expected = current.revision](
                    CancellationToken taskToken) -> boost::asio::awaitable<void> {
        co_await repository->save(candidate, expected, std::move(taskToken));
    };
    // The task gets a fresh token; joinCancelling passes on a cancellation of the caller's token
    // and still waits for the task to end.
    saveTask_ = spawnTask(main_.executor(), CancellationToken(), std::move(body));
    const Task<void> task = *saveTask_;
    std::exception_ptr failure;
    bool acknowledged = false;
    try {
        co_await modesupport::joinCancelling(task, token);
        // The gate learns the outcome even after a quit.
        workGate_->resolveWrite(*write, AcceptedWriteResolution::repositoryAcknowledged, lease);
        acknowledged = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // After a change of lifetime the saving state may belong to a later save, so it is left alone.
    const auto end = [&] {
        if (lifetime_ == epoch) {
            isSaving_.set(false);
            saveTask_.reset();
        }
    };
    const bool stillCurrent = lifetime_ == epoch && !quitting_ && !token.isCancelled();
    if (acknowledged) {
        // A save that is no longer current changes nothing.
        if (!stillCurrent) {
            end();
            co_return false;
        }
        // The saved library replaces the stored one.
        pendingCandidate_.reset();
        pendingExpected_.reset();
        pendingSubmittedDraft_.reset();
        ++libraryGeneration_;
        library_.modify([&](std::optional<AssistantModeLibrary>& stored) { stored = candidate; });
        try {
            if (const auto& selected = selectedModeID_.get()) {
                // If the selected mode was erased from the candidate, as in a deletion, this
                // publishes an empty draft.
                publishDraft(modeOf(candidate, selected), lease);
            }
            notice_.set(std::string(success));
            end();
            co_return true;
        } catch (...) {
            failure = std::current_exception(); // the library stays the new one
        }
    }
    // The prior library and the sent candidate both survive.
    try {
        workGate_->markWrite(*write, AcceptedWriteState::outcomeUnknown, lease);
    } catch (const ApplicationWorkGateError&) {
    }
    // Together with the pending fields this lets reconcilePending send the attempt again.
    failedWrite_ = *write;
    if (stillCurrent) {
        if (isRevisionConflict(failure)) {
            // storeOperationAllowed refuses while this is set, so the conflicting write is not
            // retried against the newer store.
            requiresReload_.set(true);
        }
        notice_.set(modesupport::safeMessage(failure, saveFailedNotice));
    }
    end();
    co_return false;
}

// Returns normally when nothing is waiting or the replay succeeded, and throws otherwise, so
// callers must stop on an exception. A replay that fails to reach acknowledgement keeps the
// pending fields for another try.
boost::asio::awaitable<void> ModeLibraryModel::reconcilePending(const ApplicationWorkLease& lease,
                                                                CancellationToken token) {
    const auto self = shared_from_this();
    // Only an unconfirmed write can be retried.
    if (!failedWrite_ || !pendingCandidate_ || !pendingExpected_ || !repository_) {
        co_return;
    }
    // The same library and expected revision as the unconfirmed attempt:
    // the store replays it as the write it still holds.
    const UUID epoch = lifetime_;
    const AssistantModeLibrary candidate = *pendingCandidate_;
    auto body = [repository = repository_, candidate, expected = *pendingExpected_](
                    CancellationToken taskToken) -> boost::asio::awaitable<void> {
        co_await repository->save(candidate, expected, std::move(taskToken));
    };
    saveTask_ = spawnTask(main_.executor(), CancellationToken(), std::move(body));
    const Task<void> task = *saveTask_;
    isSaving_.set(true);
    std::exception_ptr failure;
    try {
        co_await modesupport::joinCancelling(task, token);
        // Acknowledged: the write is resolved and the attempt forgotten.
        workGate_->resolveWrite(*failedWrite_, AcceptedWriteResolution::repositoryAcknowledged, lease);
        // Copied before the reset below, because the draft is compared with it afterwards.
        const std::optional<AssistantModeRecord> submitted = pendingSubmittedDraft_;
        failedWrite_.reset();
        pendingCandidate_.reset();
        pendingExpected_.reset();
        pendingSubmittedDraft_.reset();
        if (lifetime_ != epoch || quitting_ || token.isCancelled()) {
            // The write is settled and will not be sent again, but the calling command must not
            // continue.
            throw CancellationError();
        }
        // An unchanged draft becomes the saved version.
        ++libraryGeneration_;
        library_.modify([&](std::optional<AssistantModeLibrary>& stored) { stored = candidate; });
        const auto& selected = selectedModeID_.get();
        if (draft_.get() == submitted && selected) {
            publishDraft(modeOf(candidate, selected), lease);
        } else {
            // The draft was edited after it was sent, or nothing is selected: it is published as
            // it stands, so newer edits are not overwritten by the saved version.
            publishDraft(draft_.get(), lease);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The replay has ended. A failure while the attempt is still current
    // shows the pending-save notice (a revision conflict also asks for a
    // reload) and is passed on.
    isSaving_.set(false);
    saveTask_.reset();
    if (!failure) {
        co_return;
    }
    if (lifetime_ == epoch && !quitting_ && !token.isCancelled()) {
        if (isRevisionConflict(failure)) {
            requiresReload_.set(true);
        }
        notice_.set(std::string(pendingSaveNotice));
    }
    std::rethrow_exception(failure);
}

} // namespace nimbra
