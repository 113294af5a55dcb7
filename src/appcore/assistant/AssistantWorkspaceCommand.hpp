#pragma once

// An assistant command the workspace model reserved: the admitted one-shot
// command, the question it submits (if any), the owner it serves and the
// epochs current at reservation, by which a late run or result is recognised
// as stale.
//
// Thread-safety: plain values; the command inside is shared.

#include <optional>

#include "application/assistant/AssistantCommands.hpp"
#include "appcore/assistant/AssistantSubmissionIntent.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/AssistantOwnership.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

struct AssistantWorkspaceCommand {
    PreparedAssistantCommand::Pointer core;
    std::optional<AssistantSubmissionIntent> submission;
    std::optional<AssistantOwner> owner;
    std::optional<UUID> ownerEpoch;
    UUID deliveryEpoch;
    // The action of the request the command starts; none for commands that start none.
    std::optional<AssistantAction> requestAction;

    ApplicationCommandID identity() const { return core->identity(); }
    bool isSubmitOrRetry() const {
        return core->action() == AssistantCommandAction::submit || core->action() == AssistantCommandAction::retry;
    }
};

} // namespace nimbra
