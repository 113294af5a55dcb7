#pragma once

// The small display rules of the application model's capture state: the
// text of a coverage gap line, the capture sources line, and how the session
// coordinator's error text reaches the console's notice. Pure functions over
// values; the application model calls them when it applies a coordinator
// snapshot and when it projects its meetings.
//
//     sourceDescription_.set(PresentationPolicy::sourceDescription(snapshot.sources));
//     auto next = PresentationPolicy::applyCoordinatorNotice({notice, origin},
//         PresentationPolicy::tracksCoordinatorNotices(cloudConfiguration), snapshot.lastError);
//
// Thread-safety: pure functions.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "application/session/SessionPorts.hpp"
#include "domain/Account.hpp"
#include "domain/Meeting.hpp"

namespace nimbra::PresentationPolicy {

// "Capture paused", "Source unavailable", "Audio could not be preserved",
// "Transcription interrupted", "Session interrupted", "Finalization deadline
// reached".
std::string_view coverageGapReasonText(CoverageGapReason reason) noexcept;

// The reason's text, and for a gap tied to one source " · " and that
// source's name: "Capture paused · Microphone".
std::string coverageGapText(const CoverageGap& gap);

// Each source as "Microphone: running", ordered by the source's raw value
// (the microphone first), joined with " · "; "No capture is active." when
// there is no source.
std::string sourceDescription(const std::map<AudioSourceKind, SourceHealth>& sources);

// The console notice and the coordinator text it was last taken from.
struct CoordinatorNotice {
    std::optional<std::string> notice{};
    std::optional<std::string> origin{};

    bool operator==(const CoordinatorNotice&) const = default;
};

// Tracked notices (a configuration with a rollout profile) are cleared when
// the coordinator's error goes away; untracked ones stay until something
// else replaces them.
bool tracksCoordinatorNotices(const std::optional<ManagedServiceConfiguration>& configuration) noexcept;

// One applied coordinator snapshot's effect on the notice:
// - a text always becomes the notice (tracked: and the remembered origin), so
//   a notice set in between is overwritten while the error lasts;
// - no text, tracked: the notice is cleared only while it still shows exactly
//   the remembered text (one set by someone else meanwhile stays), and the
//   origin is forgotten in every case;
// - no text, untracked: nothing changes.
CoordinatorNotice applyCoordinatorNotice(CoordinatorNotice current, bool tracked,
                                         const std::optional<std::string>& lastError);

} // namespace nimbra::PresentationPolicy
