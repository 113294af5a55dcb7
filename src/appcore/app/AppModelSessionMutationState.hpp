#pragma once

// The meeting-record edits' private state: which prepared edit is bound to
// which coordinator, account epoch and tracked work. Only the model's files
// that run the edits include it, so a change here recompiles those alone.

#include <memory>
#include <unordered_map>

#include "appcore/app/AccountMutationTracking.hpp"
#include "appcore/app/AppModel.hpp"
#include "application/session/SessionMutation.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

class SessionCoordinator;

struct AppModel::SessionMutationState {
    struct Binding {
        std::shared_ptr<PreparedSessionMutation> command;
        std::shared_ptr<SessionCoordinator> coordinator;
        UUID epoch;
        UUID accountWork;
    };

    std::unordered_map<const PreparedSessionMutation*, UUID> issueEpochs;
    std::unordered_map<const PreparedSessionMutation*, Binding> bindings;
    // The account and quit work each binding holds, by its `accountWork`.
    std::unordered_map<UUID, AccountMutationTracking::Registration> work;
};

} // namespace nimbra
