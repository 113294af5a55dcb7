/*
 * Tracks one edited value against its stored baseline and tells a work gate whether anything is
 * unsaved. Edits go through replace, saves through beginSave and finishSave, and a confirmed save
 * through acknowledge, which moves the baseline. The gate is asked before the value or baseline
 * changes, so a refusal leaves both as they were and sets a notice. Once retired, a draft takes no
 * more edits or saves.
 */
#include "appcore/meeting/UpdateEditorDraft.hpp"

namespace nimbra {

template <class Value>
std::shared_ptr<UpdateEditorDraft<Value>> UpdateEditorDraft<Value>::make(MainExecutor& main, Value initial,
                                                                         ApplicationEditorPurpose purpose,
                                                                         std::shared_ptr<ApplicationWorkGate> gate) {
    assert(gate);
    return std::shared_ptr<UpdateEditorDraft>(new UpdateEditorDraft(main, std::move(initial), purpose, std::move(gate)));
}

// Members are initialized in declaration order, so value_ copies initial before baseline_ moves
// from it.
template <class Value>
UpdateEditorDraft<Value>::UpdateEditorDraft(MainExecutor& main, Value initial, ApplicationEditorPurpose purpose,
                                            std::shared_ptr<ApplicationWorkGate> gate)
    : willChange_(main), value_(willChange_, initial), baseline_(std::move(initial)), purpose_(purpose),
      gate_(std::move(gate)) {}

template <class Value>
bool UpdateEditorDraft<Value>::isDirty() const {
    return !(value_.get() == baseline_) || !saves_.empty() || uncertainSave_;
}

template <class Value>
void UpdateEditorDraft<Value>::ensureRegistered() {
    if (!registration_) {
        registration_ = gate_->registerEditor(purpose_, false);
        gateRevision_ = 0;
    }
}

template <class Value>
void UpdateEditorDraft<Value>::releaseIfClean() {
    if (isDirty() || !registration_) {
        return;
    }
    try {
        gate_->unregisterEditor(*registration_, gateRevision_);
        registration_.reset();
        gateRevision_ = 0;
    } catch (const ApplicationWorkGateError&) {
        // The registration stays; the next release tries again.
    }
}

// Needs a registration. The revision the gate returns is sent with the next call for the same
// registration.
template <class Value>
void UpdateEditorDraft<Value>::tellGate(bool dirty) {
    gateRevision_ = gate_->setEditorDirty(*registration_, dirty, gateRevision_);
}

template <class Value>
void UpdateEditorDraft<Value>::appear(const Value& current) {
    if (retired_) {
        return;
    }
    visible_ = true;
    // A dirty draft keeps the user's edit over a newer stored value.
    if (!isDirty()) {
        baseline_ = current;
        value_.set(current);
    }
}

template <class Value>
void UpdateEditorDraft<Value>::disappear() {
    visible_ = false;
    releaseIfClean();
}

template <class Value>
bool UpdateEditorDraft<Value>::replace(Value newValue) {
    if (retired_ || accountChanging_) {
        return false;
    }
    if (newValue == value_.get()) {
        return true;
    }
    // Typing back the stored value counts as clean: with baseline "A" and value "B", replacing
    // with "A" tells the gate false, unless a save is running or ended unconfirmed.
    const bool willBeDirty = !(newValue == baseline_) || !saves_.empty() || uncertainSave_;
    try {
        ensureRegistered();
        tellGate(willBeDirty);
    } catch (const ApplicationWorkGateError&) {
        notice_.set(std::string(editRefusedNotice));
        return false;
    }
    ++revision_;
    value_.set(std::move(newValue));
    notice_.set(std::nullopt);
    return true;
}

template <class Value>
std::optional<typename UpdateEditorDraft<Value>::Submission> UpdateEditorDraft<Value>::beginSave() {
    if (retired_ || accountChanging_ || !saves_.empty()) {
        return std::nullopt;
    }
    try {
        ensureRegistered();
        tellGate(true);
    } catch (const ApplicationWorkGateError&) {
        notice_.set(std::string(saveRefusedNotice));
        return std::nullopt;
    }
    // The save gets its own revision, which identifies it in saves_. After one edit (revision 1)
    // the save is 2; typing on makes the draft 3 while saves_ still holds 2.
    ++revision_;
    saves_.insert(revision_);
    return Submission{value_.get(), revision_};
}

template <class Value>
void UpdateEditorDraft<Value>::finishSave(const Submission& submission, bool succeeded) {
    // Erasing first means a repeated or unknown result is ignored, and acknowledge no longer
    // counts this save as running.
    if (retired_ || saves_.erase(submission.revision) == 0) {
        return;
    }
    if (succeeded) {
        acknowledge(submission);
        return;
    }
    uncertainSave_ = true;
    notice_.set(std::string(unconfirmedNotice));
    if (registration_) {
        try {
            tellGate(true);
        } catch (const ApplicationWorkGateError&) {
            // Still dirty in the gate from the save start.
        }
    }
}

template <class Value>
void UpdateEditorDraft<Value>::acknowledge(const Submission& submission) {
    // A late confirmation of an older save must not move the baseline back.
    if (retired_ || (lastAcknowledgedRevision_ && submission.revision < *lastAcknowledgedRevision_)) {
        return;
    }
    // The user typed on, or another save runs: the draft stays dirty.
    const bool staysDirty = !(value_.get() == submission.value) || !saves_.empty();
    try {
        if (staysDirty) {
            ensureRegistered();
        }
        if (registration_) {
            tellGate(staysDirty);
        }
    } catch (const ApplicationWorkGateError&) {
        uncertainSave_ = true;
        notice_.set(std::string(unconfirmedNotice));
        return;
    }
    // The baseline becomes what was sent, not what is typed now: sending "B" with "C" in the
    // editor leaves baseline "B" and a dirty draft.
    baseline_ = submission.value;
    uncertainSave_ = false;
    lastAcknowledgedRevision_ = submission.revision;
    notice_.set(std::nullopt);
    if (!visible_) {
        releaseIfClean();
    }
}

template <class Value>
void UpdateEditorDraft<Value>::closeForAccountChange() {
    if (isDirty()) {
        throw ApplicationWorkGateError(ApplicationWorkGateError::Code::editorRevisionConflict);
    }
    retireDeletedOwner();
}

template <class Value>
void UpdateEditorDraft<Value>::retireDeletedOwner() {
    if (registration_) {
        // Both gate calls come before the resets, so a throw leaves the draft unretired and its
        // registration in place.
        tellGate(false);
        gate_->unregisterEditor(*registration_, gateRevision_);
    }
    registration_.reset();
    gateRevision_ = 0;
    visible_ = false;
    retired_ = true;
}

// The member definitions live in this source, so a further value type needs its own line here, or
// its uses elsewhere fail to link.
template class UpdateEditorDraft<std::string>;
template class UpdateEditorDraft<KeyboardShortcutConfiguration>;

} // namespace nimbra
