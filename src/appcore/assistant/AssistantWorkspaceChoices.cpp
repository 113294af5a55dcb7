// Per-owner choices: whether prior exchanges go along, and which mode.

#include "appcore/assistant/AssistantWorkspaceModel.hpp"

namespace nimbra {

namespace {

// The pointer leads into the library's own list of modes: use it at once and look it up again
// later. Null stands for a missing library as well as an unknown id.
const AssistantModeRecord* findMode(const std::shared_ptr<const ModeLibraryAccess>& access, const UUID& id) {
    if (!access || !access->library()) return nullptr;
    for (const AssistantModeRecord& mode : access->library()->modes) {
        if (mode.id == id) return &mode;
    }
    return nullptr;
}

} // namespace

bool AssistantWorkspaceModel::includeHistory(const AssistantOwner& owner) const {
    ownerWillChange_.noteRead(owner);
    const auto& choices = historyChoices_.getUnfollowed();
    const auto found = choices.find(owner);
    // An owner without an entry counts as having said yes; a stored false is what leaves the
    // exchanges out.
    return found == choices.end() || found->second;
}

void AssistantWorkspaceModel::setHistoryChoice(const AssistantOwner& owner, bool include) {
    const auto found = historyChoices_.get().find(owner);
    // Choosing the same value again sends no change. A first choice is stored even if it equals
    // the default.
    if (found != historyChoices_.get().end() && found->second == include) return;
    historyChoices_.modify([&](auto& all) { all.insert_or_assign(owner, include); });
    ownerWillChange_.send(owner);
}

std::optional<UUID> AssistantWorkspaceModel::selectedModeID(const AssistantOwner& owner) const {
    ownerWillChange_.noteRead(owner);
    const auto& choices = sessionModeChoices_.getUnfollowed();
    const auto choice = choices.find(owner);
    if (choice != choices.end()) {
        if (!choice->second.saved) return std::nullopt; // General, whatever the library's active mode
        // A saved mode that has left the library yields none; it does not fall back to the active
        // mode.
        return findMode(modeLibrary_, *choice->second.saved) ? choice->second.saved : std::nullopt;
    }
    if (!modeLibrary_ || !modeLibrary_->library()) return std::nullopt;
    return modeLibrary_->library()->activeModeID;
}

std::string AssistantWorkspaceModel::modeName(const AssistantOwner& owner) const {
    if (!modeLibrary_ || !modeLibrary_->canUseForRequests()) return "Modes unavailable";
    const std::optional<UUID> chosen = selectedModeID(owner);
    if (!chosen) return "General";
    const AssistantModeRecord* mode = findMode(modeLibrary_, *chosen);
    return mode ? mode->name : "General";
}

bool AssistantWorkspaceModel::selectMode(const std::optional<UUID>& modeID, const AssistantOwner& owner) {
    if (quitting_ || unavailable(owner) || !modeLibrary_ || !modeLibrary_->canUseForRequests()) return false;
    if (modeID && !findMode(modeLibrary_, *modeID)) return false;
    // An empty modeID is stored as an entry with nothing saved, which is not the same as no entry:
    // selectedModeID then answers none, while without an entry it answers the library's active
    // mode.
    sessionModeChoices_.modify([&](auto& all) { all.insert_or_assign(owner, SessionModeChoice{modeID}); });
    ownerWillChange_.send(owner);
    return true;
}

} // namespace nimbra
