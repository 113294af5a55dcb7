#pragma once

// A snapshot of the mode editor taken when the user makes a gesture (a
// button, a confirmation), compared with the editor by the command the
// gesture starts: a command whose editor changed in between does nothing.
// Equality ignores the admission and its command identity.
//
// Thread-safety: a value.

#include <cstdint>
#include <optional>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/AssistantModes.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

struct ModeLibraryEditorIntent {
    std::optional<UUID> modeID;
    UUID editorIdentity;
    std::optional<std::uint64_t> libraryRevision;
    std::optional<AssistantModeRecord> draft;
    std::optional<PrimaryAdmission> admission;
    std::optional<ApplicationCommandID> commandIdentity;

    bool operator==(const ModeLibraryEditorIntent& other) const {
        return modeID == other.modeID && editorIdentity == other.editorIdentity &&
               libraryRevision == other.libraryRevision && draft == other.draft;
    }
};

} // namespace nimbra
