/*
 * Keeps drafts in a map by key and passes account changes and meeting deletions on to them. A
 * draft is closed first and its entry removed afterwards. A gate refusal arrives as an exception
 * and so leaves the entry in place for another try.
 */
#include "appcore/meeting/UpdateEditorDraftStore.hpp"

#include <vector>

namespace nimbra {

UpdateEditorDraftStore::UpdateEditorDraftStore(MainExecutor& main, std::shared_ptr<ApplicationWorkGate> gate)
    : main_(main), gate_(std::move(gate)) {}

std::string UpdateEditorDraftStore::meetingTitleKey(const SessionID& meeting) {
    return "meeting-title-" + meeting.rawValue.uppercaseString();
}

std::string UpdateEditorDraftStore::correctionKey(const SessionID& meeting, const SegmentID& segment) {
    return "correction-" + meeting.rawValue.uppercaseString() + "-" + segment.rawValue.uppercaseString();
}

bool UpdateEditorDraftStore::hasDirtyDrafts() const {
    for (const auto& [key, entry] : drafts_) {
        if (entry.draft->blocksAccountChange()) {
            return true;
        }
    }
    return false;
}

void UpdateEditorDraftStore::setAccountTransition(bool changing) {
    accountChanging_ = changing;
    for (auto& [key, entry] : drafts_) {
        entry.draft->setAccountTransition(changing);
    }
}

void UpdateEditorDraftStore::clearAfterAccountDrain() {
    // Checked over all drafts before the first is closed, so one dirty draft stops the step with
    // none retired.
    if (hasDirtyDrafts()) {
        throw ApplicationWorkGateError(ApplicationWorkGateError::Code::editorRevisionConflict);
    }
    // After a refusal partway, a repeated call passes over drafts already closed without a gate
    // call, as they hold no registration.
    for (auto& [key, entry] : drafts_) {
        entry.draft->closeForAccountChange();
    }
    drafts_.clear();
}

void UpdateEditorDraftStore::deletedSession(const SessionID& sessionID) {
    // Keys are gathered first because erasing inside the range loop would invalidate its iterator.
    std::vector<std::string> keys;
    for (const auto& [key, entry] : drafts_) {
        if (entry.sessionID == sessionID) {
            keys.push_back(key);
        }
    }
    for (const auto& key : keys) {
        auto found = drafts_.find(key);
        if (found == drafts_.end()) {
            continue;
        }
        found->second.draft->retireDeletedOwner();
        drafts_.erase(found);
    }
}

} // namespace nimbra
