#pragma once

// Linked continuations of interrupted meetings: what the recovery banner and
// the provenance links of a meeting page read and call. Its reads depend on
// the meeting list, the capture state and the page shown, so
// `recoveryWillChange()` fires when any of those change.
//
//     const SessionRecoveryIntent intent = recovery->captureRecoveryIntent(id); // frozen at the click
//     recovery->dispatchRecovery(intent);
//
// Thread-safety: main executor only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "domain/Identity.hpp"
#include "domain/Meeting.hpp"
#include "foundation/Date.hpp"
#include "foundation/Error.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

class ObjectWillChange;

// A continuation of an interrupted meeting, confirmed by the user.
struct SessionRecoveryIntent {
    UUID id;
    UUID originID;
    CaptureConfiguration configuration;
    std::string title;
    UUID selectionEpoch;
    bool operator==(const SessionRecoveryIntent&) const = default;
};

// No linked session can be started for the meeting now.
class SessionRecoveryIntentError final : public Error {
public:
    enum class Code { unavailable };
    static constexpr std::string_view unavailableText =
        "Review this interrupted meeting and the current audio setup before starting a linked session.";

    explicit SessionRecoveryIntentError(Code code = Code::unavailable) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    std::string description() const override { return std::string(unavailableText); }
    bool operator==(const SessionRecoveryIntentError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

// How one meeting is linked to the meeting it continues and to the listed
// meetings that continue it.
struct MeetingRecoveryProvenance {
    std::optional<SessionID> originalID;
    std::optional<MeetingPresentation> original;
    std::vector<MeetingPresentation> continuations;
    Date lastDurableCheckpoint;
};

class AppMeetingRecovery {
public:
    virtual ~AppMeetingRecovery() = default;

    virtual ObjectWillChange& recoveryWillChange() = 0;

    // A linked continuation of the interrupted meeting `id` can be offered now.
    virtual bool canStartRecovery(SessionID id) const = 0;
    // Freezes the continuation the user asks for; throws
    // `SessionRecoveryIntentError` when none can start now.
    virtual SessionRecoveryIntent captureRecoveryIntent(SessionID id) const = 0;
    // True when a continuation was prepared and handed to its execution.
    virtual bool dispatchRecovery(const SessionRecoveryIntent& intent) = 0;
    // The links of one meeting; none for an unavailable or unloaded meeting.
    virtual std::optional<MeetingRecoveryProvenance> recoveryProvenance(SessionID id) const = 0;
    // Renewed on every real change of the destination and of the computer-audio
    // choice; a continuation frozen under another epoch is no longer current.
    virtual const UUID& recoverySelectionEpoch() const = 0;
    // The capture configuration a continuation would start with now.
    virtual CaptureConfiguration configuration() const = 0;
};

} // namespace nimbra
