#pragma once

// The editable copy of one stored value (a meeting's title, one transcript
// correction, the keyboard shortcuts), with the last value known to be
// stored, the save in flight and a one-line notice. While the draft holds
// anything unsaved (an edit, a running save, or a save that ended without
// confirmation) it is registered with the work gate as a dirty editor, so
// that neither a software update nor an account change can drop the edit.
//
//     auto draft = UpdateEditorDraft<std::string>::make(main, title, ApplicationEditorPurpose::meetingTitle, gate);
//     draft->replace("New title");              // the view's edit
//     if (auto submission = draft->beginSave()) {
//         … store submission->value …
//         draft->finishSave(*submission, succeeded);
//     }
//
// The view reads `value()` and calls `replace`; there is no binding object.
// Every gate call is synchronous and passes no continuation lease: an edit is
// new work, so the gate refuses it while an update is reserved.
//
// Thread-safety: main executor only.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "appcore/observation/Published.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/KeyboardShortcuts.hpp"
#include "domain/WorkGate.hpp"

namespace nimbra {

// The type-erased face of a draft that the draft store keeps.
class UpdateEditorDraftLifecycle {
public:
    virtual ~UpdateEditorDraftLifecycle() = default;

    // True while the draft holds anything unsaved.
    virtual bool blocksAccountChange() const = 0;
    virtual void setAccountTransition(bool changing) = 0;
    // Throws ApplicationWorkGateError(editorRevisionConflict) while dirty,
    // else the gate's refusal of the unregistration.
    virtual void closeForAccountChange() = 0;
    // Closes the draft for good, dropping an unsaved edit; throws the gate's
    // refusal, leaving the draft registered and open.
    virtual void retireDeletedOwner() = 0;
};

template <class Value>
class UpdateEditorDraft final : public UpdateEditorDraftLifecycle,
                                public std::enable_shared_from_this<UpdateEditorDraft<Value>> {
public:
    static constexpr std::string_view editRefusedNotice = "Finish the update before editing.";
    static constexpr std::string_view saveRefusedNotice = "This change cannot begin saving right now.";
    static constexpr std::string_view unconfirmedNotice = "This change is still waiting to be saved.";

    // One save attempt: the value being saved and the draft revision that
    // started it.
    struct Submission {
        Value value;
        std::uint64_t revision = 0;

        bool operator==(const Submission&) const = default;
    };

    static std::shared_ptr<UpdateEditorDraft> make(MainExecutor& main, Value initial, ApplicationEditorPurpose purpose,
                                                   std::shared_ptr<ApplicationWorkGate> gate);

    ObjectWillChange& objectWillChange() { return willChange_; }

    const Value& value() const { return value_.get(); }
    // Publishes `value` without the edit rules (the gate is not told).
    void setValue(Value value) { value_.set(std::move(value)); }
    const std::optional<std::string>& notice() const { return notice_.get(); }
    void setNotice(std::optional<std::string> notice) { notice_.set(std::move(notice)); }

    const Value& baseline() const { return baseline_; }
    ApplicationEditorPurpose purpose() const { return purpose_; }
    const std::optional<ApplicationEditorRegistration>& registration() const { return registration_; }
    std::uint64_t gateRevision() const { return gateRevision_; }
    std::uint64_t revision() const { return revision_; }
    std::optional<std::uint64_t> lastAcknowledgedRevision() const { return lastAcknowledgedRevision_; }
    bool visible() const { return visible_; }
    bool uncertainSave() const { return uncertainSave_; }
    bool accountChanging() const { return accountChanging_; }
    bool retired() const { return retired_; }
    bool isSaving() const { return !saves_.empty(); }
    bool isDirty() const;

    // The editor became visible with the currently stored value, or hid.
    void appear(const Value& current);
    void disappear();

    // An edit by the user; false when refused.
    bool replace(Value newValue);
    std::optional<Submission> beginSave();
    void finishSave(const Submission& submission, bool succeeded);
    // The stored value is now `submission.value`.
    void acknowledge(const Submission& submission);

    bool blocksAccountChange() const override { return isDirty(); }
    void setAccountTransition(bool changing) override { accountChanging_ = changing; }
    void closeForAccountChange() override;
    void retireDeletedOwner() override;

private:
    UpdateEditorDraft(MainExecutor& main, Value initial, ApplicationEditorPurpose purpose,
                      std::shared_ptr<ApplicationWorkGate> gate);

    void ensureRegistered();
    void releaseIfClean();
    // Tells the gate the dirty flag; keeps the new revision.
    void tellGate(bool dirty);

    ObjectWillChange willChange_;
    Published<Value> value_;
    Published<std::optional<std::string>> notice_{willChange_, std::nullopt};

    // Main executor only:
    Value baseline_;
    ApplicationEditorPurpose purpose_;
    std::shared_ptr<ApplicationWorkGate> gate_;
    std::optional<ApplicationEditorRegistration> registration_;
    std::uint64_t gateRevision_ = 0;
    std::uint64_t revision_ = 0;
    std::optional<std::uint64_t> lastAcknowledgedRevision_;
    bool visible_ = false;
    std::set<std::uint64_t> saves_;
    bool uncertainSave_ = false;
    bool accountChanging_ = false;
    bool retired_ = false;
};

extern template class UpdateEditorDraft<std::string>;
extern template class UpdateEditorDraft<KeyboardShortcutConfiguration>;

} // namespace nimbra
