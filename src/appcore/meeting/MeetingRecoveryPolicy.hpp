#pragma once

// The decisions of the interrupted-meeting banner, its confirmation sheet and
// the links section: why a linked session cannot start, the sheet's source
// line, whether a frozen continuation is still current, and the lines the
// links section shows.
//
//     const bool current = MeetingRecoveryPolicy::isCurrent(intent, recovery->recoverySelectionEpoch(),
//                                                           recovery->configuration(), recovery->canStartRecovery(id));
//
// Thread-safety: pure functions; callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/areas/AppMeetingRecovery.hpp"

namespace nimbra::MeetingRecoveryPolicy {

inline constexpr std::string_view bannerTitle = "This meeting was interrupted";
inline constexpr std::string_view bannerExplanation =
    "Committed transcript and notes remain available. Audio that was not finalized or saved is unavailable and cannot "
    "be reconstructed. Recording has stopped.";
inline constexpr std::string_view checkpointPrefix = "Last saved checkpoint: ";
inline constexpr std::string_view reviewSetup = "Review audio setup for a new session";
inline constexpr std::string_view linkedExplanation =
    "A linked session captures new audio independently. This partial meeting stays interrupted.";
inline constexpr std::string_view startLinked = "Start linked session";
inline constexpr std::string_view startLinkedHint =
    "Review and confirm a new session using the currently selected audio sources. Does not resume or merge this "
    "meeting.";
inline constexpr std::string_view stopActiveReason = "Stop the active meeting before starting a linked session.";
inline constexpr std::string_view waitReason =
    "Review audio setup and wait for any current operation to finish before starting.";

inline constexpr std::string_view sheetTitle = "Start a linked session?";
inline constexpr std::string_view sheetExplanation =
    "The original partial meeting remains interrupted. This creates a separate meeting with a new transcript and "
    "notes. Its link does not merge or send the original meeting to AI.";
inline constexpr std::string_view sheetCaptureNote =
    "Only newly captured audio will be transcribed. Missing audio from the original cannot be recovered. Current "
    "permissions and devices are checked again at Start.";
inline constexpr std::string_view staleWarning =
    "The meeting or audio selection changed. Cancel and review the current setup again.";

inline constexpr std::string_view originPrefix = "Started after an interrupted meeting:";
inline constexpr std::string_view originHint = "Opens the original independent meeting without starting audio or AI.";
inline constexpr std::string_view originUnavailable =
    "The original linked meeting is unavailable in the current history.";
inline constexpr std::string_view continuationPrefix = "Linked session:";
inline constexpr std::string_view continuationHint =
    "Opens the independent linked session without starting audio or AI.";
inline constexpr std::string_view linksExplanation =
    "Each meeting owns its own transcript, notes, and assistant history. Deleting one preserves the other; the link "
    "clears if the original is deleted.";

// The reason under the banner's button; none while a linked session can start.
std::optional<std::string_view> reason(bool canStart, CapturePhase phase);

// "New capture: " and the display names of the sources, sorted, joined with " and ".
std::string sourceLine(const CaptureConfiguration& configuration);

// The frozen continuation still matches the live state.
bool isCurrent(const SessionRecoveryIntent& intent, const UUID& selectionEpoch,
               const CaptureConfiguration& configuration, bool canStartRecovery);

// One line of the links section.
struct LinkLine {
    enum class Kind { origin, originUnavailable, continuation, explanation };
    Kind kind = Kind::explanation;
    // The meeting a title button opens (origin and continuations).
    std::optional<SessionID> target;
    std::string title;
    CapturePhase phase = CapturePhase::idle;
    bool operator==(const LinkLine&) const = default;
};
// Nothing unless the meeting is a linked session or has continuations.
std::vector<LinkLine> links(const std::optional<MeetingRecoveryProvenance>& provenance);

} // namespace nimbra::MeetingRecoveryPolicy
