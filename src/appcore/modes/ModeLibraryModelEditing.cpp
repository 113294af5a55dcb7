/*
 * Turns gestures on the modes page into changes of the selection and the draft. An action that
 * will touch storage starts from a snapshot of the editor, optionally with an admission reserved
 * at the gate, and goes ahead only if that snapshot still matches when the command runs. Draft
 * edits first check that editing is allowed, then tell the gate whether the draft will be dirty,
 * and publish only if the gate agrees, so a refused edit leaves the draft as it was. Single-field
 * edits update a cached difference from the saved mode; document and whole-draft changes build a
 * new record instead. Only the reload suspends, and it carries one lease from dropping the draft
 * to settling a failed save.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/modes/ModeLibraryModel.hpp"

#include <algorithm>

#include "appcore/modes/ModeLibraryModelSupport.hpp"
#include "domain/TextEquality.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

// --- Intents and admission -----------------------------------------------------

std::optional<ModeLibraryEditorIntent> ModeLibraryModel::editorIntent() const {
    // No snapshot is given while a load or save runs, because its completion may replace the
    // library revision or draft being captured.
    if (isLoading_.get() || isSaving_.get() || quitting_) {
        return std::nullopt;
    }
    const auto& library = library_.get();
    return ModeLibraryEditorIntent{selectedModeID_.get(), editorIdentity_,
                                   library ? std::optional<std::uint64_t>(library->revision) : std::nullopt,
                                   draft_.get(), std::nullopt, std::nullopt};
}

std::optional<ModeLibraryEditorIntent> ModeLibraryModel::preparedEditorIntent() {
    auto intent = editorIntent();
    if (!intent) {
        return std::nullopt;
    }
    // The same identity goes to the gate and into the intent, because begin() has to present it
    // again to claim the reserved admission.
    const ApplicationCommandID identity = ApplicationCommandID::make();
    try {
        intent->admission = workGate_->preparePrimary(ApplicationActivity::storageMutation, identity);
        intent->commandIdentity = identity;
    } catch (const std::exception&) {
        notice_.set(std::string(updatePreparingNotice));
        return std::nullopt;
    }
    return intent;
}

// A missing intent matches anything: the caller then acts on whatever the editor holds now.
bool ModeLibraryModel::matches(const std::optional<ModeLibraryEditorIntent>& intent) const {
    if (!intent) {
        return true;
    }
    const auto& library = library_.get();
    // Compared without a temporary optional, which GCC's release build
    // takes for one that may be uninitialised.
    const bool sameRevision = library ? intent->libraryRevision == library->revision : !intent->libraryRevision;
    // The identity catches what equal values cannot. If a draft is discarded and then typed back
    // to the same text, the other fields compare equal, yet the intent belongs to the earlier
    // editing session and is rejected.
    return intent->editorIdentity == editorIdentity_ && intent->modeID == selectedModeID_.get() && sameRevision &&
           intent->draft == draft_.get();
}

std::optional<ApplicationWorkLease> ModeLibraryModel::begin(const std::optional<ModeLibraryEditorIntent>& intent) {
    try {
        // Claiming needs both the admission and its identity. An intent straight from
        // editorIntent() has neither, so it takes a new root lease like a call without an intent.
        if (intent && intent->admission && intent->commandIdentity) {
            return workGate_->claimPrimary(*intent->admission, ApplicationActivity::storageMutation,
                                           *intent->commandIdentity);
        }
        return workGate_->admitRoot(ApplicationActivity::storageMutation);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ModeLibraryModel::withdrawUnclaimed(const std::optional<ModeLibraryEditorIntent>& intent) {
    if (intent && intent->admission) {
        (void)workGate_->revokeUnclaimedPrimary(*intent->admission);
    }
}

// --- What the editor may do ------------------------------------------------------

bool ModeLibraryModel::canEdit() const {
    // While the gate has an update operation the editor is frozen, so a draft cannot turn dirty
    // under an update being prepared.
    const bool updateFrozen = workGate_->snapshot().updateOperation.has_value();
    return !updateFrozen && !accountTransitioning_ && repository_ && isReady_.get() && !requiresReload_.get() &&
           !isLoading_.get() && !isSaving_.get() && !quitting_;
}

bool ModeLibraryModel::canImport() const {
    const auto& draft = draft_.get();
    // Strictly below the limit, so there is still room for the one document an import adds.
    return canEdit() && !isImporting_.get() && documentReader_ && draft &&
           draft->documents.size() < AssistantModeLimits::maximumDocumentsPerMode;
}

bool ModeLibraryModel::selectedIsSaved() const {
    const auto& selected = selectedModeID_.get();
    // No selection stands for General, which has no record to save.
    if (!selected) {
        return true;
    }
    return modesupport::savedMode(library_.get(), *selected) != nullptr;
}

// The pointer refers into the draft's own documents and must not be kept across a draft change. An
// inspected id whose document has gone gives null.
const AssistantModeDocument* ModeLibraryModel::inspectedDocument() const {
    const auto& draft = draft_.get();
    const auto& inspected = inspectedDocumentID_.get();
    if (!draft || !inspected) {
        return nullptr;
    }
    for (const auto& document : draft->documents) {
        if (document.id == *inspected) return &document;
    }
    return nullptr;
}

// --- Selection ----------------------------------------------------------------

bool ModeLibraryModel::select(const std::optional<UUID>& id) {
    if (!canEdit()) {
        return false;
    }
    // Tested before the equality check below, so selecting a new mode that was never saved returns
    // false even when it is the current selection.
    if (id && !modesupport::savedMode(library_.get(), *id)) {
        return false;
    }
    // Choosing the current mode again succeeds without touching the draft, even one with unsaved
    // changes.
    if (id == selectedModeID_.get()) {
        return true;
    }
    if (hasUnsavedChanges()) {
        return false;
    }
    setSelection(id, true, std::nullopt);
    return true;
}

// Unlike select(), this neither refuses unsaved changes nor returns early for the current id, so
// choosing the same mode again also drops its edits.
void ModeLibraryModel::discardAndSelect(const std::optional<UUID>& id) {
    if (!canEdit()) {
        return;
    }
    if (id && !modesupport::savedMode(library_.get(), *id)) {
        return;
    }
    setSelection(id, true, std::nullopt);
}

std::string ModeLibraryModel::unusedName(std::string_view base, const std::optional<AssistantModeLibrary>& library) {
    std::vector<std::string> taken;
    if (library) {
        for (const auto& mode : library->modes) {
            taken.push_back(text::caseFolded(text::trimmedWhitespace(mode.name)));
        }
    }
    const auto isFree = [&](std::string_view candidate) {
        // Candidates are folded but not trimmed, so the base should have no outer spaces. A saved
        // mode called " NEW mode " takes "New mode", and the next free name is "New mode 2".
        return std::find(taken.begin(), taken.end(), text::caseFolded(candidate)) == taken.end();
    };
    if (isFree(base)) {
        return std::string(base);
    }
    // Twenty numbered names are tried, 2 to 21. The random fallback after them is not compared
    // with the taken names; it relies on the fresh UUID to be distinct.
    for (int n = 2; n <= 21; ++n) {
        std::string candidate = std::string(base) + " " + std::to_string(n);
        if (isFree(candidate)) {
            return candidate;
        }
    }
    return "Custom mode " + UUID::random().uppercaseString().substr(0, 8);
}

bool ModeLibraryModel::beginNewMode(const std::optional<UUID>& templateID, bool discardingDraft) {
    if (!canEdit() || (!discardingDraft && hasUnsavedChanges())) {
        return false;
    }
    const auto& library = library_.get();
    if (library && library->modes.size() >= AssistantModeLimits::maximumModes) {
        return false;
    }
    // A template id that is not in the library gives a null source, and the result is a blank new
    // mode rather than a failure.
    const AssistantModeRecord* source = templateID ? modesupport::savedMode(library, *templateID) : nullptr;
    // Intents captured for the previous draft stop matching from here, so a late command cannot
    // act on the new mode.
    renewEditor();
    const Date now = clock_.now();
    AssistantModeRecord mode;
    mode.id = UUID::random();
    mode.revision = 1;
    mode.name = unusedName(source ? modeCopyBase : newModeBase, library);
    mode.instructions = source ? source->instructions : std::string();
    mode.createdAt = now;
    mode.updatedAt = now;
    // Reference files of the template are not copied.
    const UUID id = mode.id;
    try {
        publishDraft(std::move(mode), std::nullopt);
    } catch (const ApplicationWorkGateError&) {
        return false;
    }
    // The selection moves only after the gate has accepted the draft; a refusal above keeps the
    // previous selection. The id was copied earlier because the record has been moved from.
    selectedModeID_.set(id);
    notice_.set(std::nullopt);
    return true;
}

// --- Draft edits ----------------------------------------------------------------

template <class Change>
void ModeLibraryModel::publishFieldEdit(Change&& change, DraftDifference next) {
    // The gate is asked before anything is changed, so a refusal leaves the draft, its generation
    // and the cached difference untouched.
    try {
        tellGate(next.unsaved(), std::nullopt);
    } catch (const ApplicationWorkGateError&) {
        // The edit is dropped.
        return;
    }
    // Recorded before the change is announced, for observers that ask at once.
    next.libraryGeneration = libraryGeneration_;
    // The cached difference carries the new draft generation, so difference() can reuse it instead
    // of comparing the whole record after each key.
    next.draftGeneration = ++draftGeneration_;
    difference_ = next;
    // The draft is dereferenced unchecked: callers must have made sure there is one.
    draft_.modify([&](std::optional<AssistantModeRecord>& current) { std::forward<Change>(change)(*current); });
    notice_.set(std::nullopt);
}

void ModeLibraryModel::updateDraftName(std::string name) {
    const auto& draft = draft_.get();
    if (!canEdit() || isImporting_.get() || !draft) {
        return;
    }
    // A copy, so that a refused edit does not alter the cached difference.
    DraftDifference next = difference();
    const AssistantModeRecord* saved = modesupport::savedMode(library_.get(), draft->id);
    // A mode not yet saved has no name to compare with; it counts as unsaved through `rest`. With
    // "Standup" saved, typing "Standups" sets the flag and deleting the "s" clears it, so the gate
    // hears the draft is clean again if nothing else differs.
    next.name = saved && !domaintext::same(saved->name, name);
    publishFieldEdit([&](AssistantModeRecord& d) { d.name = std::move(name); }, next);
}

// Typing into the instructions: the draft is changed in place and only the
// instructions are compared again, from the characters the key changed.
void ModeLibraryModel::updateDraftInstructions(std::string_view instructions) {
    const auto& draft = draft_.get();
    if (!canEdit() || isImporting_.get() || !draft) {
        return;
    }
    DraftDifference next = difference();
    // Text already known to be well-formed NFC needs checking only around the edit; otherwise the
    // new text is examined whole. This must run before publishing, while the draft still holds the
    // old text to compare with.
    next.instructionsNFC = next.instructionsNFC ? text::editKeepsWellFormedNFC(draft->instructions, instructions)
                                                : text::isWellFormedNFC(instructions);
    const AssistantModeRecord* saved = modesupport::savedMode(library_.get(), draft->id);
    next.instructions = saved && instructionsDiffer(*saved, instructions, next.instructionsNFC);
    publishFieldEdit([&](AssistantModeRecord& d) { d.instructions.assign(instructions); }, next);
}

void ModeLibraryModel::setDocumentIncluded(UUID id, bool included) {
    const auto& draft = draft_.get();
    if (!canEdit() || isImporting_.get() || !draft ||
        std::none_of(draft->documents.begin(), draft->documents.end(), [&](const auto& d) { return d.id == id; })) {
        return;
    }
    // The change is made on a copy, because publishing may be refused and the visible draft must
    // then stay unchanged.
    AssistantModeRecord edited = *draft;
    for (auto& document : edited.documents) {
        if (document.id == id) {
            document.included = included;
            break;
        }
    }
    try {
        publishDraft(std::move(edited), std::nullopt);
        // Inside the try, so a refused toggle leaves the current notice in place.
        notice_.set(std::nullopt);
    } catch (const ApplicationWorkGateError&) {
    }
}

void ModeLibraryModel::removeDocument(UUID id) {
    const auto& draft = draft_.get();
    if (!canEdit() || isImporting_.get() || !draft) {
        return;
    }
    AssistantModeRecord edited = *draft;
    std::erase_if(edited.documents, [&](const AssistantModeDocument& d) { return d.id == id; });
    try {
        publishDraft(std::move(edited), std::nullopt);
    } catch (const ApplicationWorkGateError&) {
        return;
    }
    // The preview closes only once the removal is published; after a refusal the document is still
    // in the draft and can still be shown.
    if (inspectedDocumentID_.get() == id) {
        inspectedDocumentID_.set(std::nullopt);
    }
    notice_.set(std::nullopt);
}

void ModeLibraryModel::discardDraft() {
    if (!canEdit()) {
        return;
    }
    // Copied rather than referenced, since the selection may be cleared below.
    const std::optional<UUID> selected = selectedModeID_.get();
    renewEditor();
    try {
        const AssistantModeRecord* saved = selected ? modesupport::savedMode(library_.get(), *selected) : nullptr;
        if (saved) {
            publishDraft(*saved, std::nullopt);
        } else {
            // No selection, or a new mode never saved: the editor closes.
            selectedModeID_.set(std::nullopt);
            publishDraft(std::nullopt, std::nullopt);
        }
    } catch (const ApplicationWorkGateError&) {
        // Ignored; the notice still clears.
    }
    notice_.set(std::nullopt);
}

boost::asio::awaitable<void> ModeLibraryModel::reloadDiscardingDraft(std::optional<ModeLibraryEditorIntent> intent,
                                                                     CancellationToken token) {
    // Keeps the model alive until the coroutine ends, even if its owner lets go during the load.
    const auto self = shared_from_this();
    // An untimely or stale press changes nothing and shows nothing. Its
    // admission is withdrawn here: unclaimed, it would hold a root lease in
    // the gate for good and keep an update's settlement from ever seeing all
    // work returned.
    if (isLoading_.get() || isSaving_.get() || quitting_ || token.isCancelled() || !matches(intent)) {
        withdrawUnclaimed(intent);
        co_return;
    }
    // Nothing suspends between the match above and this claim, so the state that was checked is
    // the state being discarded.
    const std::optional<ApplicationWorkLease> lease = begin(intent);
    if (!lease) {
        notice_.set(std::string(reloadRefusedNotice));
        co_return;
    }
    modesupport::LeaseReturn returned{*workGate_, *lease};
    // The draft is dropped under a new editor identity.
    renewEditor();
    try {
        publishDraft(std::nullopt, *lease);
    } catch (const ApplicationWorkGateError&) {
        notice_.set(std::string(reloadRefusedNotice));
        co_return;
    }
    // The load continues under this lease instead of seeking its own admission, so the reload is
    // one piece of work to the gate.
    co_await load(*lease, token);
    // The user chose the stored library over an unsettled save.
    if (isReady_.get() && failedWrite_) {
        try {
            workGate_->resolveWrite(*failedWrite_, AcceptedWriteResolution::explicitlyResolvedByOwner, *lease);
        } catch (const ApplicationWorkGateError&) {
            notice_.set(std::string(reloadRefusedNotice));
            co_return;
        }
        // These four fields describe one unsettled save and are cleared together, after the gate
        // has accepted the resolution; a refusal above keeps them intact.
        failedWrite_.reset();
        pendingCandidate_.reset();
        pendingExpected_.reset();
        pendingSubmittedDraft_.reset();
    }
}

} // namespace nimbra
