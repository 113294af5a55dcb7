// The draft model itself, its question drafts and the owner-wide clean-ups
// that close drafts of both kinds.

#include "appcore/assistant/AssistantDraftModel.hpp"

#include <cassert>
#include <cstdlib>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nimbra {

namespace {

// Two empty values match, so having no image on either side counts as the same image.
bool sameImage(const std::optional<UUID>& a, const std::optional<UUID>& b) { return a == b; }

} // namespace

std::shared_ptr<AssistantDraftModel> AssistantDraftModel::make(const MainExecutor& main,
                                                               std::shared_ptr<ApplicationWorkGate> gate,
                                                               int maximumQuestions, int maximumGeneratedNotes) {
    return std::make_shared<AssistantDraftModel>(main, std::move(gate), maximumQuestions, maximumGeneratedNotes);
}

// The limits are cast to size_t before the body checks their range. A negative one wraps to a huge
// value, but the process aborts before it is used.
AssistantDraftModel::AssistantDraftModel(const MainExecutor& main, std::shared_ptr<ApplicationWorkGate> gate,
                                         int maximumQuestions, int maximumGeneratedNotes)
    : willChange_(main), ownerWillChange_(main, {&willChange_}), workGate_(std::move(gate)), maximumQuestions_(static_cast<std::size_t>(maximumQuestions)),
      maximumGeneratedNotes_(static_cast<std::size_t>(maximumGeneratedNotes)) {
    // No caller passes other limits; a wrong one is a programming error.
    if (!workGate_ || maximumQuestions < 1 || maximumQuestions > 64 || maximumGeneratedNotes < 1 ||
        maximumGeneratedNotes > 64) {
        std::abort();
    }
}

// Rethrows the error to sort it by type: an update in progress and a lack of editors have notices
// of their own, everything else gets the caller's fallback.
void AssistantDraftModel::fail(const std::exception_ptr& error, std::string_view fallback) {
    try {
        std::rethrow_exception(error);
    } catch (const ApplicationWorkGateError& gateError) {
        if (gateError.code() == ApplicationWorkGateError::Code::updateInProgress) {
            setNotice(std::string(updateInProgressNotice));
            return;
        }
        // capacity() may be empty, so it is tested before it is read. Another exhausted capacity
        // falls through to the fallback.
        if (gateError.code() == ApplicationWorkGateError::Code::capacityExceeded && gateError.capacity() &&
            *gateError.capacity() == ApplicationWorkCapacity::editors) {
            setNotice(std::string(editorCapacityNotice));
            return;
        }
    } catch (...) {
    }
    setNotice(std::string(fallback));
}

std::uint64_t AssistantDraftModel::nextOrder() {
    // Opening 2^64 drafts is not a real case.
    assert(order_ < std::numeric_limits<std::uint64_t>::max());
    // The first draft gets 1. Question and notes drafts share the counter, so a smaller order
    // means opened earlier across both.
    return ++order_;
}

// ---- Reads ---------------------------------------------------------------------------

std::string AssistantDraftModel::question(const AssistantOwner& owner) const {
    // Following the owner before the lookup matters when there is no draft yet: the reader is
    // still told when one opens. An empty string stands for both no draft and an empty one.
    ownerWillChange_.noteRead(owner);
    const auto found = questions_.getUnfollowed().find(owner);
    return found == questions_.getUnfollowed().end() ? std::string() : found->second.text;
}

bool AssistantDraftModel::questionIsDirty(const AssistantOwner& owner) const {
    ownerWillChange_.noteRead(owner);
    const auto found = questions_.getUnfollowed().find(owner);
    return found != questions_.getUnfollowed().end() && found->second.dirty;
}

bool AssistantDraftModel::questionIsPending(const AssistantOwner& owner) const {
    ownerWillChange_.noteRead(owner);
    const auto found = questions_.getUnfollowed().find(owner);
    return found != questions_.getUnfollowed().end() && found->second.pending.has_value();
}

bool AssistantDraftModel::hasPendingCommand() const {
    for (const auto& [owner, draft] : questions_.get()) {
        if (draft.pending) return true;
    }
    for (const auto& [identity, draft] : generated_.get()) {
        if (draft.pending) return true;
    }
    return false;
}

// ---- Opening -------------------------------------------------------------------------

void AssistantDraftModel::openQuestion(const AssistantOwner& owner) {
    // A draft already open keeps its order, so age below means time since opening, not since the
    // last keystroke.
    if (questions_.get().contains(owner)) return;
    // Room: the oldest clean draft without a command in flight gives way.
    if (questions_.get().size() >= maximumQuestions_) {
        const QuestionDraft* evicted = nullptr;
        // Holds a copy because erasing the entry destroys its key, while changeQuestions() still
        // signals that owner.
        AssistantOwner evictedOwner = owner;
        for (const auto& [held, draft] : questions_.get()) {
            if (draft.dirty || draft.pending) continue;
            if (!evicted || draft.order < evicted->order) {
                evicted = &draft;
                evictedOwner = held;
            }
        }
        if (!evicted) throw ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::editors);
        // The gate releases the editor first; if it throws, the old draft is still in the map and
        // no new one is opened.
        workGate_->unregisterEditor(evicted->editor, evicted->revision);
        changeQuestions(evictedOwner, [&](Questions& all) { all.erase(evictedOwner); });
    }
    // The draft is an editor of the work gate.
    const ApplicationEditorRegistration editor =
        workGate_->registerEditor(ApplicationEditorPurpose::assistantDraft, false);
    // Text and submittedText both start empty, so the draft is clean, as registered. The random
    // epoch tells this question from a later one in the same draft.
    QuestionDraft draft{.editor = editor, .order = nextOrder(), .epoch = UUID::random()};
    changeQuestions(owner, [&](Questions& all) { all.emplace(owner, std::move(draft)); });
}

// ---- Editing -------------------------------------------------------------------------

bool AssistantDraftModel::updateQuestion(std::string text, const AssistantOwner& owner) {
    // An account change under way: nothing typed is taken.
    if (accountTransitioning_) return false;
    // Checked before opening, so a text that is too long creates no draft. Bytes count, not
    // characters: 2,048 letters of two UTF-8 bytes each just fit into 4,096.
    if (text.size() > maximumQuestionBytes) {
        setNotice(std::string(questionTooLongNotice));
        return false;
    }
    // The first keystroke opens the draft.
    try {
        openQuestion(owner);
    } catch (...) {
        fail(std::current_exception(), questionEditRefusedNotice);
        return false;
    }
    // An unchanged text changes nothing.
    const QuestionDraft& draft = questions_.get().at(owner);
    if (draft.text.size() == text.size() && draft.text == text) return true;
    // The gate mirrors the dirty flag first; a refusal changes nothing here.
    const bool dirty = text != draft.submittedText || draft.imageID.has_value();
    std::uint64_t revision = 0;
    try {
        // Dirty means text other than submittedText, or a held image: with "Why?" as
        // submittedText, typing "Why?" again is clean unless an image is held. The returned
        // revision replaces the held one, which the next gate call passes back.
        revision = workGate_->setEditorDirty(draft.editor, dirty, draft.revision);
    } catch (...) {
        fail(std::current_exception(), questionEditRefusedNotice);
        return false;
    }
    modifyQuestion(owner, [&](QuestionDraft& held) {
        held.revision = revision;
        held.text = std::move(text);
        held.dirty = dirty;
    });
    setNotice(std::nullopt);
    return true;
}

// Passing no image is a removal, which does not open a draft and can make an open one clean again:
// with text equal to submittedText, dropping the image reports false to the gate.
bool AssistantDraftModel::updateImage(const AssistantOwner& owner, const std::optional<UUID>& imageID, bool attached) {
    // A new image opens the draft.
    if (imageID) {
        try {
            openQuestion(owner);
        } catch (...) {
            fail(std::current_exception(), imageChangeRefusedNotice);
            return false;
        }
    }
    // Removing an image from no draft changes nothing.
    const auto found = questions_.get().find(owner);
    if (found == questions_.get().end()) return true;
    const QuestionDraft& draft = found->second;
    // The same image is still a change when only attached differs, since questionBinding()
    // acknowledges an image only once it is attached.
    if (sameImage(imageID, draft.imageID) && attached == draft.attached) return true;
    // An image makes the draft dirty as text does; the gate mirrors the flag first.
    const bool dirty = draft.text != draft.submittedText || imageID.has_value();
    std::uint64_t revision = 0;
    try {
        revision = workGate_->setEditorDirty(draft.editor, dirty, draft.revision);
    } catch (...) {
        fail(std::current_exception(), imageChangeRefusedNotice);
        return false;
    }
    modifyQuestion(owner, [&](QuestionDraft& held) {
        held.revision = revision;
        held.imageID = imageID;
        held.attached = attached;
        held.dirty = dirty;
    });
    setNotice(std::nullopt);
    return true;
}

// Clears the owner's draft under a lease of the gate and gives it a new epoch. If the gate
// refuses, the draft stays and discardImage is not run; with no draft open, discardImage still
// runs.
bool AssistantDraftModel::newQuestion(const AssistantOwner& owner, const std::function<void()>& discardImage) {
    // Starting over is a settings change of its own.
    std::optional<ApplicationWorkLease> root;
    try {
        // Once granted, the lease has to be finished on each return below, refusal included.
        root = workGate_->admitRoot(ApplicationActivity::settings);
    } catch (...) {
        fail(std::current_exception(), newQuestionRefusedNotice);
        return false;
    }
    // The pending command keeps its old epoch: it will no longer consume this draft.
    if (const auto found = questions_.get().find(owner); found != questions_.get().end()) {
        std::uint64_t revision = 0;
        try {
            revision = workGate_->setEditorDirty(found->second.editor, false, found->second.revision, root);
        } catch (...) {
            workGate_->finish(*root);
            fail(std::current_exception(), newQuestionRefusedNotice);
            return false;
        }
        // pending is left set so that questionCommandEnded() can still match it. A command marked
        // under epoch E1 then meets epoch E2 in reconcileQuestion() and cannot clear what is typed
        // next.
        modifyQuestion(owner, [&](QuestionDraft& held) {
            held.revision = revision;
            held.text.clear();
            held.submittedText.clear();
            held.imageID.reset();
            held.attached = false;
            held.dirty = false;
            held.epoch = UUID::random();
        });
    }
    if (discardImage) discardImage();
    setNotice(std::nullopt);
    workGate_->finish(*root);
    return true;
}

// ---- Submissions ---------------------------------------------------------------------

std::optional<AssistantEditorBinding> AssistantDraftModel::questionBinding(const AssistantOwner& owner,
                                                                           const std::string& question,
                                                                           const std::optional<UUID>& imageID) const {
    // Describes the draft as it is now, for a submission built from it. acknowledges says whether
    // success would use up the unsent input; updatesQuestionBaseline says whether the draft's own
    // text is being sent.
    const auto found = questions_.get().find(owner);
    if (found == questions_.get().end()) return std::nullopt;
    const QuestionDraft& draft = found->second;
    const bool sameText = question == draft.text;
    bool acknowledges = false;
    if (!sameImage(imageID, draft.imageID)) {
        acknowledges = false;
    } else if (!imageID) {
        acknowledges = sameText;
    } else if (!draft.attached) {
        acknowledges = false;
    } else if (sameText) {
        acknowledges = true;
    } else {
        // The only unsent input was the image.
        acknowledges = draft.text == draft.submittedText;
    }
    // The flags can differ: a draft with empty text and an attached image, sent with the question
    // "Describe this", acknowledges but leaves the baseline. Success then drops the image and does
    // not touch the text.
    return AssistantEditorBinding{
        .editor = draft.editor,
        .revision = draft.revision,
        .acknowledges = acknowledges,
        .updatesQuestionBaseline = sameText,
    };
}

// Stores the binding's flags and the current epoch for reconcileQuestion() to check. Without a
// binding both flags are false, so success will leave the draft's text and image as they are.
void AssistantDraftModel::markQuestionPending(const AssistantOwner& owner, const ApplicationCommandID& commandID,
                                              const std::optional<AssistantEditorBinding>& binding) {
    if (!questions_.get().contains(owner)) return;
    modifyQuestion(owner, [&](QuestionDraft& held) {
        held.pending = commandID;
        held.pendingEpoch = held.epoch;
        held.pendingAcknowledges = binding && binding->acknowledges;
        held.pendingUpdatesBaseline = binding && binding->updatesQuestionBaseline;
    });
}

// Acts only on the pending command, so a late end of an older one changes nothing, and neither
// does a second call after reconcileQuestion() has made the first.
void AssistantDraftModel::questionCommandEnded(const AssistantOwner& owner, const ApplicationCommandID& commandID) {
    const auto found = questions_.get().find(owner);
    if (found == questions_.get().end() || found->second.pending != commandID) return;
    modifyQuestion(owner, [](QuestionDraft& held) {
        held.pending.reset();
        held.pendingEpoch.reset();
        held.pendingAcknowledges = false;
        held.pendingUpdatesBaseline = false;
    });
}

// Settles the draft after a submission. The early checks leave text and image alone; then either
// the editor is acknowledged and the sent input cleared, or newer input is kept dirty.
// questionCommandEnded() must come last on each path, since it resets the pending flags that the
// changes here read.
bool AssistantDraftModel::reconcileQuestion(AssistantCommandExecution& execution, const AssistantOwner& owner,
                                            const std::string& question, const std::optional<UUID>& imageID) {
    const ApplicationCommandID commandID = execution.identity();
    // Only the command this draft is waiting for settles it.
    const auto found = questions_.get().find(owner);
    if (found == questions_.get().end() || found->second.pending != commandID) return false;
    const QuestionDraft& draft = found->second;
    // A new question was started meanwhile.
    if (draft.pendingEpoch != draft.epoch) {
        questionCommandEnded(owner, commandID);
        return false;
    }
    // A command that neither acknowledges the editor nor updates the baseline leaves the draft.
    if (!draft.pendingAcknowledges && !draft.pendingUpdatesBaseline) {
        questionCommandEnded(owner, commandID);
        return false;
    }
    // Only the very question stored for this owner settles the draft.
    const AssistantCommandResult* success = std::get_if<AssistantCommandResult>(&execution.result());
    const AssistantRequestRecord* stored = success ? success->record() : nullptr;
    if (!stored || stored->owner() != owner || stored->context().action != AssistantAction::ask ||
        stored->context().question.text != question) {
        questionCommandEnded(owner, commandID);
        return false;
    }
    // The editor's revision, if the command still acknowledges it.
    std::optional<std::uint64_t> acknowledged;
    try {
        acknowledged = execution.acknowledgeEditor();
    } catch (...) {
        setNotice(std::string(questionNotAcknowledgedNotice));
        questionCommandEnded(owner, commandID);
        return false;
    }
    // The editor was still at the bound revision: the draft was consumed.
    if (acknowledged) {
        modifyQuestion(owner, [&](QuestionDraft& held) {
            held.revision = *acknowledged;
            held.dirty = false;
            // False when only the image was the unsent input; the draft's own text was not sent
            // and stays.
            if (held.pendingUpdatesBaseline) {
                held.text.clear();
                held.submittedText.clear();
            }
            // An image other than the submitted one is kept.
            if (sameImage(held.imageID, imageID)) {
                held.imageID.reset();
                held.attached = false;
            }
        });
        setNotice(std::nullopt);
        questionCommandEnded(owner, commandID);
        return true;
    }
    // The user changed the draft after the binding: the newer input stays.
    std::optional<std::uint64_t> preserved;
    try {
        // draft refers to the map entry, so this is the revision after the user's latest edit, not
        // the bound one.
        preserved = execution.preserveEditorDirty(draft.revision);
    } catch (...) {
        setNotice(std::string(questionNotAcknowledgedNotice));
        questionCommandEnded(owner, commandID);
        return false;
    }
    modifyQuestion(owner, [&](QuestionDraft& held) {
        if (preserved) held.revision = *preserved;
        held.dirty = true;
        // After sending "Why?" and typing "Why not?", the baseline becomes "Why?" and the draft
        // stays dirty; typing back to "Why?" makes it clean if no image is held.
        if (held.pendingUpdatesBaseline) held.submittedText = question;
    });
    setNotice(std::string(earlierQuestionSavedNotice));
    questionCommandEnded(owner, commandID);
    return false;
}

// ---- Owner-wide ----------------------------------------------------------------------

void AssistantDraftModel::deletedOwner(const AssistantOwner& owner) {
    // A draft with a command in flight stays until that command ends.
    if (const auto found = questions_.get().find(owner); found != questions_.get().end() && !found->second.pending) {
        // Dirty text does not protect the draft: unsent input of a deleted owner is dropped. The
        // erase follows only after the gate has released the editor, so a refusal keeps the draft.
        try {
            workGate_->unregisterEditor(found->second.editor, found->second.revision);
            changeQuestions(owner, [&](Questions& all) { all.erase(owner); });
        } catch (...) {
            fail(std::current_exception(), deletedQuestionNotice);
        }
    }
    // Generated-notes drafts of the owner with no command in flight go too.
    std::vector<AssistantRequestIdentity> owned;
    // Identities are copied out first, since erasing inside this loop would invalidate its
    // iterator.
    for (const auto& [identity, draft] : generated_.get()) {
        if (identity.owner == owner && !draft.pending) owned.push_back(identity);
    }
    for (const AssistantRequestIdentity& identity : owned) {
        const GeneratedDraft& draft = generated_.get().at(identity);
        // One try for each draft, so a refusal for one does not keep the others from closing.
        try {
            workGate_->unregisterEditor(draft.editor, draft.revision);
            changeGenerated(identity, [&](Generated& all) { all.erase(identity); });
        } catch (...) {
            fail(std::current_exception(), deletedNoteNotice);
        }
    }
}

// Closes drafts for each owner found in either map. The owners are gathered first because
// deletedOwner() erases from both maps, and the set visits an owner with several drafts once.
// Drafts with a command still pending stay open.
void AssistantDraftModel::clearAfterAccountDrain() {
    std::unordered_set<AssistantOwner> owners;
    for (const auto& [owner, draft] : questions_.get()) owners.insert(owner);
    for (const auto& [identity, draft] : generated_.get()) owners.insert(identity.owner);
    for (const AssistantOwner& owner : owners) deletedOwner(owner);
}

} // namespace nimbra
