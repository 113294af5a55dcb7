#pragma once

// The application model's registry of editor drafts, one per key: meeting
// titles, transcript corrections and the keyboard shortcuts. It answers
// whether any draft holds unsaved work, freezes every draft during an
// account change, closes them all once the change has drained, and retires
// the drafts of a deleted meeting.
//
//     auto title = store.draft<std::string>(UpdateEditorDraftStore::meetingTitleKey(id), id, listedTitle,
//                                           ApplicationEditorPurpose::meetingTitle);
//     if (store.hasDirtyDrafts()) … refuse the sign-out …
//
// Entries leave only through `deletedSession` and `clearAfterAccountDrain`;
// dropping a draft otherwise does not unregister it from the gate.
//
// Thread-safety: main executor only.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "appcore/meeting/UpdateEditorDraft.hpp"
#include "domain/Identity.hpp"

namespace nimbra {

class UpdateEditorDraftStore {
public:
    struct Entry {
        std::shared_ptr<UpdateEditorDraftLifecycle> draft;
        std::optional<SessionID> sessionID; // none for drafts of no meeting
    };

    UpdateEditorDraftStore(MainExecutor& main, std::shared_ptr<ApplicationWorkGate> gate);

    static std::string meetingTitleKey(const SessionID& meeting);
    static std::string correctionKey(const SessionID& meeting, const SegmentID& segment);
    static std::string keyboardShortcutsKey() { return "keyboard-shortcuts"; }

    // The draft under `key` when it holds the same value type; otherwise a new
    // draft of `initial`, in the store's account-change state, replacing the
    // entry.
    template <class Value>
    std::shared_ptr<UpdateEditorDraft<Value>> draft(const std::string& key, std::optional<SessionID> sessionID,
                                                    const Value& initial, ApplicationEditorPurpose purpose);

    const std::map<std::string, Entry>& drafts() const { return drafts_; }
    bool accountChanging() const { return accountChanging_; }
    bool hasDirtyDrafts() const;

    void beginAccountTransition() { setAccountTransition(true); }
    void endAccountTransition() { setAccountTransition(false); }
    // Throws ApplicationWorkGateError(editorRevisionConflict) while a draft is
    // dirty, else the first refusal of a draft's close (entries stay).
    void clearAfterAccountDrain();
    // Retires and removes the drafts of a deleted meeting; the first refusal
    // stops and is thrown (the entries not yet handled stay).
    void deletedSession(const SessionID& sessionID);

private:
    void setAccountTransition(bool changing);

    MainExecutor& main_;
    std::shared_ptr<ApplicationWorkGate> gate_;
    std::map<std::string, Entry> drafts_; // main executor only
    bool accountChanging_ = false;
};

template <class Value>
std::shared_ptr<UpdateEditorDraft<Value>> UpdateEditorDraftStore::draft(const std::string& key,
                                                                        std::optional<SessionID> sessionID,
                                                                        const Value& initial,
                                                                        ApplicationEditorPurpose purpose) {
    if (auto found = drafts_.find(key); found != drafts_.end()) {
        if (auto same = std::dynamic_pointer_cast<UpdateEditorDraft<Value>>(found->second.draft)) {
            return same;
        }
    }
    auto created = UpdateEditorDraft<Value>::make(main_, initial, purpose, gate_);
    created->setAccountTransition(accountChanging_);
    drafts_.insert_or_assign(key, Entry{created, sessionID});
    return created;
}

} // namespace nimbra
