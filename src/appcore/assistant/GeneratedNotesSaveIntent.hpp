#pragma once

// Edited AI notes of one request, as the notes editor hands them over to be
// saved (`AssistantWorkspaceModel::prepareGeneratedEdit`).
//
// Thread-safety: a plain value.

#include <string>

#include "domain/AssistantOwnership.hpp"

namespace nimbra {

struct GeneratedNotesSaveIntent {
    AssistantRequestIdentity identity;
    std::string text;

    bool operator==(const GeneratedNotesSaveIntent&) const = default;
};

} // namespace nimbra
