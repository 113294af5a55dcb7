/*
 * Loads the saved mode library, holds the selected mode's draft and reports to the work gate
 * whether that draft has unsaved changes. A load is admitted by the gate, reads the repository in
 * a task, validates the result and rebuilds the draft from the new library through setSelection
 * and publishDraft. Counters for the library and the draft tell when the cached difference between
 * them is out of date. A random lifetime identity, renewed by quit, keeps a load that was
 * suspended meanwhile from publishing its result.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/modes/ModeLibraryModel.hpp"

#include <boost/asio/any_io_executor.hpp>

#include "appcore/modes/ModeLibraryModelSupport.hpp"
#include "application/context/AssistantModePolicy.hpp"
#include "domain/TextEquality.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

// The coroutines call shared_from_this, which needs an object already owned by a shared_ptr, as
// the one made here is.
std::shared_ptr<ModeLibraryModel> ModeLibraryModel::make(MainExecutor& main,
                                                         std::shared_ptr<ModeLibraryRepository> repository,
                                                         std::shared_ptr<ModeDocumentReading> documentReader,
                                                         std::shared_ptr<ApplicationWorkGate> workGate,
                                                         const Clock& clock) {
    return std::shared_ptr<ModeLibraryModel>(
        new ModeLibraryModel(main, std::move(repository), std::move(documentReader), std::move(workGate), clock));
}

ModeLibraryModel::ModeLibraryModel(MainExecutor& main, std::shared_ptr<ModeLibraryRepository> repository,
                                   std::shared_ptr<ModeDocumentReading> documentReader,
                                   std::shared_ptr<ApplicationWorkGate> workGate, const Clock& clock)
    : main_(main), willChange_(main), workGate_(std::move(workGate)), repository_(std::move(repository)),
      documentReader_(std::move(documentReader)), clock_(clock) {
    assert(workGate_);
}

// --- Readiness ----------------------------------------------------------------

ModeLibraryModel::DraftDifference
ModeLibraryModel::differenceOf(const std::optional<AssistantModeRecord>& draft) const {
    DraftDifference difference;
    difference.known = true;
    difference.libraryGeneration = libraryGeneration_;
    if (!draft) {
        return difference;
    }
    difference.instructionsNFC = text::isWellFormedNFC(draft->instructions);
    const AssistantModeRecord* saved = modesupport::savedMode(library_.get(), draft->id);
    if (!saved) {
        // A new mode is unsaved from the moment it exists.
        difference.rest = true;
        return difference;
    }
    // The record's own equality, field by field.
    difference.rest = saved->revision != draft->revision || !(saved->createdAt == draft->createdAt) ||
                      !(saved->updatedAt == draft->updatedAt) || !(saved->documents == draft->documents);
    difference.name = !domaintext::same(saved->name, draft->name);
    difference.instructions = instructionsDiffer(*saved, draft->instructions, difference.instructionsNFC);
    return difference;
}

// The cached answer is reused only while both counters match. A loaded library raises one and
// makes the next call compare again; publishDraft raises the other but stores its own fresh answer
// with it.
const ModeLibraryModel::DraftDifference& ModeLibraryModel::difference() const {
    if (!difference_.known || difference_.libraryGeneration != libraryGeneration_ ||
        difference_.draftGeneration != draftGeneration_) {
        difference_ = differenceOf(draft_.get());
        difference_.draftGeneration = draftGeneration_;
    }
    return difference_;
}

// Decides in three steps, cheapest first: equal bytes, then the draft against the saved text's
// cached NFC form, then a full canonical comparison. If the saved text spells é as e plus a
// combining accent and the draft has the single character, the bytes differ but the cached form
// matches, so the result is false.
bool ModeLibraryModel::instructionsDiffer(const AssistantModeRecord& saved, std::string_view instructions,
                                          bool instructionsNFC) const {
    if (instructions == saved.instructions) {
        return false;
    }
    SavedInstructions& kept = savedInstructions_;
    // Only one mode's saved text is kept, so another mode or a newer library replaces it.
    if (!kept.known || kept.modeID != saved.id || kept.libraryGeneration != libraryGeneration_) {
        kept.modeID = saved.id;
        kept.libraryGeneration = libraryGeneration_;
        kept.known = true;
        kept.wellFormed = text::isValidUTF8(saved.instructions);
        kept.nfc = kept.wellFormed ? text::nfc(saved.instructions) : saved.instructions;
    }
    // Both well-formed NFC: canonically equal exactly when byte-equal.
    if (instructionsNFC && kept.wellFormed) {
        return instructions != kept.nfc;
    }
    return !text::canonicallyEquivalent(saved.instructions, instructions);
}

bool ModeLibraryModel::hasUnsavedChanges() const { return difference().unsaved(); }

// Without a repository there is nothing to load, so the model counts as ready even before
// initialize.
bool ModeLibraryModel::updateReady() const { return !repository_ || (isReady_.get() && !requiresReload_.get()); }

bool ModeLibraryModel::canUseForRequests() const {
    if (quitting_ || accountTransitioning_) {
        return false;
    }
    return !repository_ || (isReady_.get() && !requiresReload_.get());
}

std::string ModeLibraryModel::activeModeName() const {
    if (quitting_ || accountTransitioning_ || (repository_ && (!isReady_.get() || requiresReload_.get()))) {
        return std::string(modesUnavailableName);
    }
    const auto& library = library_.get();
    if (!library || !library->activeModeID) {
        return std::string(generalName);
    }
    // An active id that matches no saved mode gives the unavailable name; the general name is kept
    // for no mode being active.
    if (const AssistantModeRecord* active = modesupport::savedMode(library, *library->activeModeID)) {
        return active->name;
    }
    return std::string(modesUnavailableName);
}

std::string ModeLibraryModel::readinessDescription() const {
    // The first match wins. Loading is tested before the reload and ready flags because load
    // clears isReady_ at its start and resets requiresReload_ only on success.
    if (quitting_) return std::string(stoppedDescription);
    if (isLoading_.get()) return std::string(loadingDescription);
    if (!repository_) return std::string(noRepositoryDescription);
    if (requiresReload_.get()) return std::string(reloadDescription);
    if (isReady_.get()) return std::string(readyDescription);
    return std::string(unavailableDescription);
}

// --- The draft in the gate ------------------------------------------------------

void ModeLibraryModel::tellGate(bool dirty, const std::optional<ApplicationWorkLease>& continuing) {
    if (!editor_) {
        editor_ = workGate_->registerEditor(ApplicationEditorPurpose::mode, false, continuing);
        editorRevision_ = 0;
    }
    editorRevision_ = workGate_->setEditorDirty(*editor_, dirty, editorRevision_, continuing);
}

void ModeLibraryModel::publishDraft(std::optional<AssistantModeRecord> draft,
                                    const std::optional<ApplicationWorkLease>& continuing) {
    // The gate hears of the new draft before it is stored; if it throws, neither the draft nor its
    // counter has changed.
    DraftDifference next = differenceOf(draft);
    tellGate(next.unsaved(), continuing);
    // Recorded before the change is announced, for observers that ask at once.
    next.draftGeneration = ++draftGeneration_;
    difference_ = next;
    // Stored as given: canonically equal texts may still differ in bytes.
    draft_.modify([&](std::optional<AssistantModeRecord>& current) { current = std::move(draft); });
}

void ModeLibraryModel::setSelection(const std::optional<UUID>& id, bool clearNotice,
                                    const std::optional<ApplicationWorkLease>& continuing) {
    // Runs before the gate is asked, so a refused selection still ends the import and clears the
    // inspected document, while the draft and selectedModeID_ stay.
    renewEditor();
    std::optional<AssistantModeRecord> next;
    if (id) {
        if (const AssistantModeRecord* saved = modesupport::savedMode(library_.get(), *id)) {
            next = *saved;
        }
    }
    try {
        publishDraft(std::move(next), continuing);
    } catch (const ApplicationWorkGateError&) {
        return;
    }
    selectedModeID_.set(id);
    if (clearNotice) {
        notice_.set(std::nullopt);
    }
}

void ModeLibraryModel::renewEditor() {
    // Editor intents compare this identity, so a new one makes those taken earlier unequal to the
    // editor.
    editorIdentity_ = UUID::random();
    cancelImport();
    inspectedDocumentID_.set(std::nullopt);
}

void ModeLibraryModel::cancelImport() {
    importIdentity_ = UUID::random();
    if (importTask_) {
        importTask_->cancel();
        importTask_.reset();
    }
    isImporting_.set(false);
}

// --- Lifecycle ----------------------------------------------------------------

boost::asio::awaitable<void> ModeLibraryModel::initialize(CancellationToken token) {
    // Keeps the model alive while the coroutine is suspended, whoever else lets go of it.
    const auto self = shared_from_this();
    if (initialized_ || quitting_ || token.isCancelled()) {
        co_return;
    }
    // Set before the first suspension, so a second call during the load returns at once.
    initialized_ = true;
    if (!repository_) {
        isReady_.set(true);
        co_return;
    }
    co_await load(std::nullopt, token);
}

boost::asio::awaitable<void> ModeLibraryModel::refreshIfClean(CancellationToken token) {
    const auto self = shared_from_this();
    // A successful load replaces the draft through setSelection, so refreshing over unsaved
    // changes would lose them.
    if (!initialized_ || hasUnsavedChanges() || isImporting_.get() || isSaving_.get() || isLoading_.get()) {
        co_return;
    }
    co_await load(std::nullopt, token);
}

boost::asio::awaitable<void> ModeLibraryModel::load(std::optional<ApplicationWorkLease> continuing,
                                                    CancellationToken token) {
    const auto self = shared_from_this();
    // Admission: a continuation of the caller's work, or a root of its own.
    std::optional<ApplicationWorkLease> lease;
    try {
        lease = continuing ? workGate_->retainContinuation(*continuing)
                           : workGate_->admitRoot(ApplicationActivity::contextRead);
    } catch (const ApplicationWorkGateError&) {
        co_return;
    }
    // Created right after admission so that its destructor runs on every way out below, the early
    // returns included.
    modesupport::LeaseReturn returned{*workGate_, *lease};
    // Two loads never overlap, and a load never overlaps a save.
    if (!repository_ || quitting_ || isLoading_.get() || isSaving_.get() || token.isCancelled()) {
        co_return;
    }
    // A load ends any import and starts a new lifetime's work.
    cancelImport();
    // Compared after the wait: quit puts a new value in lifetime_, so a result that arrives later
    // no longer matches.
    const UUID epoch = lifetime_;
    isLoading_.set(true);
    // A failed or cancelled load leaves this false, so canUseForRequests refuses until readiness
    // is set again.
    isReady_.set(false);
    notice_.set(std::nullopt);
    // The task runs on the main executor; the caller's token cancels it.
    auto body = [repository = repository_](CancellationToken taskToken) -> boost::asio::awaitable<AssistantModeLibrary> {
        co_return co_await repository->load(std::move(taskToken));
    };
    loadTask_ = spawnTask(main_.executor(), CancellationToken(), std::move(body));
    const Task<AssistantModeLibrary> task = *loadTask_;
    std::optional<AssistantModeLibrary> loaded;
    std::exception_ptr failure;
    try {
        loaded = co_await modesupport::joinCancelling(task, token);
        // Validation sits inside the try so that a library breaking a rule takes the same path as
        // a failed read.
        AssistantModePolicy::validate(*loaded);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only this model's current work, not quit and not cancelled, counts.
    if (lifetime_ == epoch && !quitting_ && !token.isCancelled()) {
        if (!failure) {
            // Makes the cached draft difference and the kept NFC text stale, since both were
            // worked out from the previous library.
            ++libraryGeneration_;
            library_.modify([&](std::optional<AssistantModeLibrary>& current) { current = std::move(loaded); });
            requiresReload_.set(false);
            isReady_.set(true);
            // The selection survives a reload only if the new library still has that mode;
            // setSelection then copies the draft afresh from it.
            std::optional<UUID> selection = selectedModeID_.get();
            if (selection && !modesupport::savedMode(library_.get(), *selection)) {
                selection.reset();
            }
            // Passing the lease presents the editor calls as a continuation of this load rather
            // than as new work.
            setSelection(selection, true, *lease);
        } else {
            // The previous library, selection and draft stay.
            isReady_.set(false);
            notice_.set(modesupport::safeMessage(failure, loadFailedNotice));
        }
    }
    // Only the load of this lifetime clears the loading state.
    if (lifetime_ == epoch) {
        isLoading_.set(false);
        loadTask_.reset();
    }
}

void ModeLibraryModel::quit() {
    // A dirty registration stays in the gate, as the model keeps it.
    if (!hasUnsavedChanges() && editor_) {
        try {
            workGate_->unregisterEditor(*editor_, editorRevision_);
        } catch (const ApplicationWorkGateError&) {
            // Forgotten either way.
        }
        editor_.reset();
        editorRevision_ = 0;
    }
    // The tasks stay referenced so that waiters can still join them.
    quitting_ = true;
    lifetime_ = UUID::random();
    if (loadTask_) loadTask_->cancel();
    if (saveTask_) saveTask_->cancel();
    // A new editor identity makes earlier editor intents stale.
    editorIdentity_ = UUID::random();
    cancelImport();
    inspectedDocumentID_.set(std::nullopt);
    // The draft is dropped directly rather than through publishDraft, so the gate is not told; the
    // counter still rises to make the cached difference stale.
    ++draftGeneration_;
    draft_.set(std::nullopt);
    isLoading_.set(false);
    isSaving_.set(false);
    isReady_.set(false);
}

boost::asio::awaitable<void> ModeLibraryModel::waitForPendingWork() {
    const auto self = shared_from_this();
    // Each field is read when its turn comes; results and errors are ignored.
    if (loadTask_) {
        // Copied because a finishing load resets loadTask_ while this coroutine waits on it.
        const auto task = *loadTask_;
        co_await modesupport::joinQuietly(task);
    }
    if (saveTask_) {
        const auto task = *saveTask_;
        co_await modesupport::joinQuietly(task);
    }
    if (importTask_) {
        const auto task = *importTask_;
        co_await modesupport::joinQuietly(task);
    }
    // Looked at only after any import task has been joined; with no import lease out, the call
    // ends without queuing a waiter.
    if (!activeImportLeases_.empty()) {
        OneShot<void> waiter;
        importReturnWaiters_.push_back(waiter);
        co_await waiter.wait();
    }
}

} // namespace nimbra
