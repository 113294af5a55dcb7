/*
 * Turns recovery state handed in by the caller into display text, link rows and a staleness
 * answer. The functions keep no state between them and can be called in any order. Fixed wording
 * comes from the header's constants.
 */
#include "appcore/meeting/MeetingRecoveryPolicy.hpp"

#include <algorithm>

namespace nimbra::MeetingRecoveryPolicy {

std::optional<std::string_view> reason(bool canStart, CapturePhase phase) {
    if (canStart) return std::nullopt;
    return isActive(phase) ? stopActiveReason : waitReason;
}

std::string sourceLine(const CaptureConfiguration& configuration) {
    std::vector<std::string> names;
    for (AudioSourceKind source : configuration.sources) names.emplace_back(displayName(source));
    // Sorting makes the line independent of the order in which the sources iterate: "B", "A" gives
    // "New capture: A and B".
    std::sort(names.begin(), names.end());
    std::string line = "New capture: ";
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index > 0) line += " and ";
        line += names[index];
    }
    return line;
}

bool isCurrent(const SessionRecoveryIntent& intent, const UUID& selectionEpoch,
               const CaptureConfiguration& configuration, bool canStartRecovery) {
    // A changed selection epoch makes the intent stale even when both configurations compare
    // equal.
    return intent.selectionEpoch == selectionEpoch && intent.configuration == configuration && canStartRecovery;
}

std::vector<LinkLine> links(const std::optional<MeetingRecoveryProvenance>& provenance) {
    std::vector<LinkLine> lines;
    // With this early return the explanation never stands alone: past it, at least one origin or
    // continuation line precedes it.
    if (!provenance || (!provenance->originalID && provenance->continuations.empty())) return lines;
    if (provenance->original) {
        lines.push_back({LinkLine::Kind::origin, provenance->original->id, provenance->original->title,
                         provenance->original->phase});
    } else if (provenance->originalID) {
        // The ID is known but the meeting is absent, so the line has no target to open.
        lines.push_back({LinkLine::Kind::originUnavailable, std::nullopt, std::string(originUnavailable),
                         CapturePhase::idle});
    }
    for (const MeetingPresentation& continuation : provenance->continuations) {
        lines.push_back({LinkLine::Kind::continuation, continuation.id, continuation.title, continuation.phase});
    }
    lines.push_back({LinkLine::Kind::explanation, std::nullopt, std::string(linksExplanation), CapturePhase::idle});
    return lines;
}

} // namespace nimbra::MeetingRecoveryPolicy
