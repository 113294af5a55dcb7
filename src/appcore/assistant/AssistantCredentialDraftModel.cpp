/*
 * Holds the key text being typed together with the gate editor and revision that stand for it, and
 * decides when they may be let go. discard() gives them up only when no command is pending and no
 * unresolved write is held. After a save, acknowledge() must run before ended(), because it
 * compares the execution with the pending command that ended() clears. Errors thrown by the gate
 * or the execution are caught and become a notice.
 */
#include "appcore/assistant/AssistantCredentialDraftModel.hpp"

#include <algorithm>
#include <utility>

namespace nimbra {

std::shared_ptr<AssistantCredentialDraftModel> AssistantCredentialDraftModel::make(
    const MainExecutor& main, std::shared_ptr<ApplicationWorkGate> workGate) {
    return std::make_shared<AssistantCredentialDraftModel>(main, std::move(workGate));
}

AssistantCredentialDraftModel::AssistantCredentialDraftModel(const MainExecutor& main,
                                                             std::shared_ptr<ApplicationWorkGate> workGate)
    : willChange_(main), workGate_(std::move(workGate)) {}

// Checks first, so modify() runs on the map only when an entry is really dropped.
void AssistantCredentialDraftModel::pruneResolved() {
    const bool resolved = std::any_of(issues_.get().begin(), issues_.get().end(),
                                      [](const auto& entry) { return !entry.second->isUnresolved(); });
    if (!resolved) return;
    issues_.modify([](Issues& all) {
        std::erase_if(all, [](const auto& entry) { return !entry.second->isUnresolved(); });
    });
}

bool AssistantCredentialDraftModel::discard() {
    pruneResolved();
    // A key command under way, or a keyring write still to review, keeps the
    // draft; the caller goes on regardless, so no notice.
    if (pending_.get() || !issues_.get().empty()) return false;
    if (editor_) {
        try {
            // Released before anything is cleared: if the gate throws, text, editor and revision
            // are all still in place.
            workGate_->unregisterEditor(*editor_, revision_);
        } catch (...) {
            notice_.set(std::string(inputRemainsNotice));
            return false;
        }
    }
    editor_.reset();
    revision_ = 0;
    value_.wipe();
    notice_.set(std::nullopt);
    return true;
}

void AssistantCredentialDraftModel::retainIssue(Issue issue) {
    if (issue) {
        // The id is copied out first because the issue itself is moved into the map.
        const AcceptedWriteID id = issue->id();
        issues_.modify([&](Issues& all) { all.insert_or_assign(id, std::move(issue)); });
    }
    pruneResolved();
}

void AssistantCredentialDraftModel::ended(const ApplicationCommandID& command) {
    if (pending_.get() == command) pending_.set(std::nullopt);
}

void AssistantCredentialDraftModel::acknowledge(AssistantCredentialExecution& execution) {
    if (pending_.get() != execution.identity()) return;
    // Only a save consumes typed text; another action leaves it alone.
    if (execution.action() != AssistantCredentialAction::save) return;
    std::optional<std::uint64_t> acknowledged;
    try {
        acknowledged = execution.acknowledgeEditor();
    } catch (...) {
        notice_.set(std::string(savedUnacknowledgedNotice));
        return;
    }
    if (acknowledged) {
        revision_ = *acknowledged;
        value_.wipe();
        notice_.set(std::nullopt);
        return;
    }
    // The text changed after the save was prepared: it stays, and dirty.
    if (value_.empty()) return;
    try {
        if (const std::optional<std::uint64_t> kept = execution.preserveEditorDirty(revision_)) revision_ = *kept;
    } catch (...) {
        notice_.set(std::string(savedUnacknowledgedNotice));
        return;
    }
    notice_.set(std::string(newerInputNotice));
}

bool AssistantCredentialDraftModel::resolve(const Issue& issue) {
    if (!issue) return false;
    const auto held = issues_.get().find(issue->id());
    // Compares pointers, so an older object with the same id is refused once retainIssue() has
    // replaced it.
    if (held == issues_.get().end() || held->second != issue) return false;
    try {
        issue->resolveByOwner();
    } catch (...) {
        notice_.set(std::string(resolveFailedNotice));
        return false;
    }
    // Copied before the erase, since the issue argument may refer to the very map entry that goes.
    const AcceptedWriteID id = issue->id();
    issues_.modify([&](Issues& all) { all.erase(id); });
    notice_.set(std::nullopt);
    return true;
}

} // namespace nimbra
