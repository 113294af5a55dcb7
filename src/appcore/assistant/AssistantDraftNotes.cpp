// Edit drafts of AI-generated notes: one per request while its notes editor
// is open, settled after a save of the edited text.

#include "appcore/assistant/AssistantDraftModel.hpp"

#include <utility>

namespace nimbra {

// A clean draft with a save in flight counts as unsaved too, since that save has not settled yet.
bool AssistantDraftModel::hasUnsavedGeneratedNotes() const {
    for (const auto& [identity, draft] : generated_.get()) {
        if (draft.dirty || draft.pending) return true;
    }
    return false;
}

std::optional<std::string> AssistantDraftModel::generatedText(const AssistantRequestIdentity& identity) const {
    // Noted before the lookup, so a reader that finds no draft still follows the owner and learns
    // when one opens. getUnfollowed() then keeps the read from following the whole map.
    ownerWillChange_.noteRead(identity.owner);
    const auto found = generated_.getUnfollowed().find(identity);
    if (found == generated_.getUnfollowed().end()) return std::nullopt;
    return found->second.text;
}

bool AssistantDraftModel::generatedIsDirty(const AssistantRequestIdentity& identity) const {
    ownerWillChange_.noteRead(identity.owner);
    const auto found = generated_.getUnfollowed().find(identity);
    return found != generated_.getUnfollowed().end() && found->second.dirty;
}

bool AssistantDraftModel::generatedIsPending(const AssistantRequestIdentity& identity) const {
    ownerWillChange_.noteRead(identity.owner);
    const auto found = generated_.getUnfollowed().find(identity);
    return found != generated_.getUnfollowed().end() && found->second.pending.has_value();
}

// Returns true when an editor is open for the request, which need not show savedText: a dirty,
// pending or equally new draft keeps its own text. Otherwise an open draft is refreshed, or a new
// one is registered after room is made.
bool AssistantDraftModel::openGenerated(const AssistantRequestIdentity& identity, const std::string& savedText,
                                        std::uint64_t savedRevision) {
    // No editing while the account changes.
    if (accountTransitioning_) return false;
    if (savedText.size() > maximumGeneratedNotesBytes) {
        setNotice(std::string(generatedTooLargeNotice));
        return false;
    }
    // An open draft: the user's edit or a save in flight wins over newer saved notes.
    if (const auto found = generated_.get().find(identity); found != generated_.get().end()) {
        const GeneratedDraft& draft = found->second;
        if (draft.dirty || draft.pending) return true;
        // A draft at saved revision 3 ignores an incoming 2 or 3; only 4 or later goes on to the
        // refresh.
        if (draft.savedRevision >= savedRevision) return true;
        std::uint64_t revision = 0;
        try {
            // The gate goes first, so a refusal leaves the draft's text and baseline as they were.
            revision = workGate_->setEditorDirty(draft.editor, false, draft.revision);
        } catch (...) {
            fail(std::current_exception(), generatedRefreshFailedNotice);
            return false;
        }
        modifyGenerated(identity, [&](GeneratedDraft& held) {
            held.revision = revision;
            held.text = savedText;
            held.savedText = savedText;
            held.savedRevision = savedRevision;
        });
        return true;
    }
    // Room: the oldest clean draft without a save in flight gives way.
    if (generated_.get().size() >= maximumGeneratedNotes_) {
        const GeneratedDraft* evicted = nullptr;
        const AssistantRequestIdentity* evictedIdentity = nullptr;
        for (const auto& [held, draft] : generated_.get()) {
            if (draft.dirty || draft.pending) continue;
            // Order is given at opening and not renewed by edits, so of clean drafts with orders 3
            // and 5 the one with 3 goes, however recently it was edited.
            if (!evicted || draft.order < evicted->order) {
                evicted = &draft;
                evictedIdentity = &held;
            }
        }
        if (!evicted) {
            // Built as the gate's own error so that fail() shows editorCapacityNotice and not the
            // fallback.
            fail(std::make_exception_ptr(ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::editors)),
                 generatedOpenFailedNotice);
            return false;
        }
        try {
            workGate_->unregisterEditor(evicted->editor, evicted->revision);
        } catch (...) {
            fail(std::current_exception(), generatedOpenFailedNotice);
            return false;
        }
        // A copy, because evictedIdentity points at a key inside the entry being erased, and
        // changeGenerated() still needs the owner afterwards.
        const AssistantRequestIdentity gone = *evictedIdentity;
        changeGenerated(gone, [&](Generated& all) { all.erase(gone); });
    }
    // The notes editor holds off changes that would conflict with it.
    std::optional<ApplicationEditorRegistration> editor;
    try {
        editor = workGate_->registerEditor(ApplicationEditorPurpose::generatedNotes, false);
    } catch (...) {
        fail(std::current_exception(), generatedOpenFailedNotice);
        return false;
    }
    // Text and baseline start equal, which matches the clean state just registered with the gate.
    GeneratedDraft draft{
        .editor = *editor,
        .order = nextOrder(),
        .revision = 0,
        .text = savedText,
        .savedText = savedText,
        .savedRevision = savedRevision,
    };
    changeGenerated(identity, [&](Generated& all) { all.emplace(identity, std::move(draft)); });
    setNotice(std::nullopt);
    return true;
}

// Takes the whole new text, not a change to it. The steps that can refuse come before the text is
// moved into the draft, so false means the draft is unchanged.
bool AssistantDraftModel::updateGenerated(std::string text, const AssistantRequestIdentity& identity) {
    // No editing while the account changes.
    if (accountTransitioning_) return false;
    // The editor must be opened first.
    const auto found = generated_.get().find(identity);
    if (found == generated_.get().end()) return false;
    // The limit counts bytes and includes its bound: 65,536 bytes pass, 65,537 are refused.
    if (text.size() > maximumGeneratedNotesBytes) {
        setNotice(std::string(generatedTooLongNotice));
        return false;
    }
    // An unchanged text changes nothing.
    const GeneratedDraft& draft = found->second;
    if (draft.text.size() == text.size() && draft.text == text) return true;
    // A pending save does not block edits: they decide its reconciliation.
    const bool dirty = text != draft.savedText;
    std::uint64_t revision = 0;
    try {
        // With saved text "A", typing "AB" reports dirty and going back to "A" reports clean. The
        // returned revision must replace the held one, as the next gate call passes it back.
        revision = workGate_->setEditorDirty(draft.editor, dirty, draft.revision);
    } catch (...) {
        fail(std::current_exception(), generatedEditRefusedNotice);
        return false;
    }
    modifyGenerated(identity, [&](GeneratedDraft& held) {
        held.revision = revision;
        held.text = std::move(text);
        held.dirty = dirty;
    });
    setNotice(std::nullopt);
    return true;
}

// Records the editor revision a save is built from. acknowledges is true only when the text being
// saved is the draft's current text. Without an open draft there is no binding.
std::optional<AssistantEditorBinding> AssistantDraftModel::generatedBinding(const AssistantRequestIdentity& identity,
                                                                            const std::string& text) const {
    const auto found = generated_.get().find(identity);
    if (found == generated_.get().end()) return std::nullopt;
    return AssistantEditorBinding{
        .editor = found->second.editor,
        .revision = found->second.revision,
        .acknowledges = text == found->second.text,
        .updatesQuestionBaseline = false,
    };
}

// Must come before reconcileGenerated(), which settles only a matching pending command. A second
// call replaces the first command, whose end is then ignored.
void AssistantDraftModel::markGeneratedPending(const AssistantRequestIdentity& identity,
                                               const ApplicationCommandID& commandID) {
    if (!generated_.get().contains(identity)) return;
    modifyGenerated(identity, [&](GeneratedDraft& held) { held.pending = commandID; });
}

void AssistantDraftModel::generatedCommandEnded(const AssistantRequestIdentity& identity,
                                                const ApplicationCommandID& commandID) {
    endGenerated(identity, commandID);
}

// Does nothing unless this very command is pending, so a late end cannot clear a newer save, and a
// repeated end after reconcileGenerated() has no effect.
void AssistantDraftModel::endGenerated(const AssistantRequestIdentity& identity, const ApplicationCommandID& commandID) {
    const auto found = generated_.get().find(identity);
    if (found == generated_.get().end() || found->second.pending != commandID) return;
    modifyGenerated(identity, [](GeneratedDraft& held) { held.pending.reset(); });
}

// Settles a finished save: if the editor is acknowledged the draft becomes clean, otherwise it
// stays dirty and only the baseline moves. Past the first check each exit ends the pending
// command, so the draft can again be discarded.
bool AssistantDraftModel::reconcileGenerated(AssistantCommandExecution& execution,
                                             const AssistantRequestIdentity& identity) {
    const ApplicationCommandID commandID = execution.identity();
    // Only the command this draft is waiting for settles it.
    const auto found = generated_.get().find(identity);
    if (found == generated_.get().end() || found->second.pending != commandID) return false;
    const GeneratedDraft& draft = found->second;
    // Only this request's record with its saved edits settles the draft.
    const AssistantCommandResult* success = std::get_if<AssistantCommandResult>(&execution.result());
    const AssistantRequestRecord* stored = success ? success->record() : nullptr;
    // The test for empty edits is also what allows back() to be called below.
    if (!stored || stored->identity() != identity || stored->notesEdits.empty()) {
        endGenerated(identity, commandID);
        return false;
    }
    // The editor's revision, if the command still acknowledges it.
    std::optional<std::uint64_t> acknowledged;
    try {
        acknowledged = execution.acknowledgeEditor();
    } catch (...) {
        setNotice(std::string(generatedNotAcknowledgedNotice));
        endGenerated(identity, commandID);
        return false;
    }
    // The editor moved on after the binding: the newer text stays dirty.
    std::optional<std::uint64_t> preserved;
    if (!acknowledged) {
        try {
            // Uses the draft's present revision, not the bound one, which the editor has left
            // behind.
            preserved = execution.preserveEditorDirty(draft.revision);
        } catch (...) {
            setNotice(std::string(generatedNotAcknowledgedNotice));
            endGenerated(identity, commandID);
            return false;
        }
    }
    // Only the saved baseline moves; the edited text is the user's.
    const AssistantNotesEdit& last = stored->notesEdits.back();
    modifyGenerated(identity, [&](GeneratedDraft& held) {
        if (acknowledged) {
            held.revision = *acknowledged;
            held.dirty = false;
        } else {
            if (preserved) held.revision = *preserved;
            held.dirty = true;
        }
        // Keeps the baseline from going back: with saved revision 5 held, an edit of revision 4 is
        // skipped, while 5 or 6 replaces it.
        if (last.revision >= held.savedRevision) {
            held.savedText = last.text;
            held.savedRevision = last.revision;
        }
    });
    // An edit made meanwhile stays unsaved, and the user is told.
    setNotice(acknowledged ? std::nullopt : std::optional<std::string>(earlierEditSavedNotice));
    endGenerated(identity, commandID);
    return acknowledged.has_value();
}

// Drops unsaved text too: a dirty draft does not stop it, only a pending save does. The result is
// also false when no draft is open.
bool AssistantDraftModel::discardGenerated(const AssistantRequestIdentity& identity) {
    const auto found = generated_.get().find(identity);
    if (found == generated_.get().end() || found->second.pending) return false;
    try {
        // Unregistered before the erase, so a refusal leaves the draft in place.
        workGate_->unregisterEditor(found->second.editor, found->second.revision);
    } catch (...) {
        fail(std::current_exception(), discardFailedNotice);
        return false;
    }
    changeGenerated(identity, [&](Generated& all) { all.erase(identity); });
    setNotice(std::nullopt);
    return true;
}

} // namespace nimbra
