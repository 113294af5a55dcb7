#pragma once

// The words in which the application work gate speaks: the kind of work a
// lease stands for, the kind of editor that is open, the state and the
// resolution of a write accepted for storage, and the identifier kinds of the
// gate's tokens (the update vocabulary is in SoftwareUpdate.hpp, included
// here). They live in the domain so every layer can name them without
// depending on the gate. Plain values kept only in memory: no JSON form.

#include <array>
#include <optional>
#include <string_view>

#include "domain/Identity.hpp"
#include "domain/SoftwareUpdate.hpp"

namespace nimbra {

// One admitted unit of work (a lease id, and the root id that continuation and
// credit leases share with their root).
struct ApplicationWorkKind {};
// One user command admitted once.
struct ApplicationCommandKind {};
// One open editor registered with the gate.
struct ApplicationEditorKind {};
// One write accepted for storage whose outcome the gate tracks.
struct AcceptedWriteKind {};

using ApplicationWorkID = Identifier<ApplicationWorkKind>;
using ApplicationCommandID = Identifier<ApplicationCommandKind>;
using ApplicationEditorID = Identifier<ApplicationEditorKind>;
using AcceptedWriteID = Identifier<AcceptedWriteKind>;

// What kind of work a lease, an admission or an accepted write belongs to.
enum class ApplicationActivity {
    captureAuthority,
    capturePreparation,
    nativeCaptureTeardown,
    assistant,
    storageMutation,
    contextRead,
    screenContext,
    modeImport,
    credentialAccess,
    exportFile, // raw value "export" (a C++ keyword)
    settings,
};

inline constexpr std::array allApplicationActivities{
    ApplicationActivity::captureAuthority, ApplicationActivity::capturePreparation,
    ApplicationActivity::nativeCaptureTeardown, ApplicationActivity::assistant,
    ApplicationActivity::storageMutation, ApplicationActivity::contextRead,
    ApplicationActivity::screenContext, ApplicationActivity::modeImport,
    ApplicationActivity::credentialAccess, ApplicationActivity::exportFile,
    ApplicationActivity::settings,
};

std::string_view rawValue(ApplicationActivity activity) noexcept;
// Exact, case-sensitive match of a raw value; nothing for any other string.
std::optional<ApplicationActivity> applicationActivityFromRaw(std::string_view raw) noexcept;

// Capture work: while a lease of one of these activities is active, a
// software update cannot be reserved.
constexpr bool blocksUpdateReservation(ApplicationActivity activity) noexcept {
    return activity == ApplicationActivity::captureAuthority || activity == ApplicationActivity::capturePreparation ||
           activity == ApplicationActivity::nativeCaptureTeardown;
}

// What an open editor edits.
enum class ApplicationEditorPurpose {
    meetingTitle,
    meetingNotes,
    transcriptCorrection,
    generatedNotes,
    conversationTitle,
    mode,
    shortcuts,
    assistantDraft,
    credentialDraft,
    picker,
    preferences,
};

inline constexpr std::array allApplicationEditorPurposes{
    ApplicationEditorPurpose::meetingTitle,      ApplicationEditorPurpose::meetingNotes,
    ApplicationEditorPurpose::transcriptCorrection, ApplicationEditorPurpose::generatedNotes,
    ApplicationEditorPurpose::conversationTitle, ApplicationEditorPurpose::mode,
    ApplicationEditorPurpose::shortcuts,         ApplicationEditorPurpose::assistantDraft,
    ApplicationEditorPurpose::credentialDraft,   ApplicationEditorPurpose::picker,
    ApplicationEditorPurpose::preferences,
};

std::string_view rawValue(ApplicationEditorPurpose purpose) noexcept;
std::optional<ApplicationEditorPurpose> applicationEditorPurposeFromRaw(std::string_view raw) noexcept;

// State of a write the gate accepted and that is not yet resolved.
enum class AcceptedWriteState {
    pending,         // the store has not answered yet
    notAcknowledged, // the carrying operation ended without an acknowledgement
    outcomeUnknown,  // the answer was lost; the write may or may not be applied
};

inline constexpr std::array allAcceptedWriteStates{
    AcceptedWriteState::pending,
    AcceptedWriteState::notAcknowledged,
    AcceptedWriteState::outcomeUnknown,
};

std::string_view rawValue(AcceptedWriteState state) noexcept;
std::optional<AcceptedWriteState> acceptedWriteStateFromRaw(std::string_view raw) noexcept;

// How an accepted write leaves the gate. No raw values.
enum class AcceptedWriteResolution {
    repositoryAcknowledged,    // the store confirmed the write
    explicitlyResolvedByOwner, // the owner settled it (reviewed, or discarded and reloaded)
};

} // namespace nimbra
