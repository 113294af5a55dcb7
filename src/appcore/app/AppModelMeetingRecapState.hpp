#pragma once

// The live meeting recap's private state. Only the model's files that run
// the recap include it, so a change here recompiles those files alone.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "appcore/app/AppModel.hpp"
#include "application/notes/MeetingRecap.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/Meeting.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

struct AppModel::MeetingRecapState {
    std::shared_ptr<MeetingRecapStore> store;
    std::optional<Task<void>> task;
    std::optional<AssistantRequestIdentity> identity;
    std::optional<Task<void>> wake;
    std::unordered_map<SessionID, std::map<std::int64_t, MeetingRecap::AttemptState>> attempts;
    std::unordered_map<SessionID, std::map<std::string, MeetingRecap::AttemptState>> mergeAttempts;
    int pressCount = 0;
    std::unordered_map<SessionID, std::int64_t> coverageLogged;
    std::optional<std::int64_t> lastSegmentCount;
};

} // namespace nimbra
