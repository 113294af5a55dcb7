#pragma once

// One reference-file import admitted before the file chooser opens: the
// draft it goes into, the editor it was taken from and its admission.
// Equality ignores the admission. A caller that does not go on to import
// withdraws the admission with `ApplicationWorkGate::revokeUnclaimedPrimary`.
//
// Thread-safety: a value.

#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

struct ModeDocumentImportIntent {
    UUID modeID;
    UUID editorIdentity;
    PrimaryAdmission admission;
    ApplicationCommandID identity;

    bool operator==(const ModeDocumentImportIntent& other) const {
        return modeID == other.modeID && editorIdentity == other.editorIdentity && identity == other.identity;
    }
};

} // namespace nimbra
