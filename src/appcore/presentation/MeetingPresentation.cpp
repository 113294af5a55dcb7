/*
 * Turns capture phases to and from text, compares timeline lines and meetings by value, finds the
 * line a search shows under a meeting, and hashes console pages. The phase functions are plain
 * switches over the enum, and parsing runs the naming switch backwards, so names are spelled in
 * one place. Equality builds upward: a meeting compares its timeline, whose entries compare their
 * kind. Nothing here keeps mutable state, so calls may come in any order.
 */
#include "appcore/presentation/MeetingPresentation.hpp"

#include <functional>

#include "domain/TextEquality.hpp"
#include "foundation/TextSearch.hpp"

namespace nimbra {

// ---- CapturePhase --------------------------------------------------------

std::string_view rawValue(CapturePhase phase) noexcept {
    switch (phase) {
    case CapturePhase::idle: return "idle";
    case CapturePhase::preparing: return "preparing";
    case CapturePhase::recording: return "recording";
    case CapturePhase::paused: return "paused";
    case CapturePhase::stopping: return "stopping";
    case CapturePhase::completed: return "completed";
    case CapturePhase::interrupted: return "interrupted";
    case CapturePhase::failed: return "failed";
    }
    // Reached only by a value outside the enumerators, which gives empty text.
    return {};
}

std::optional<CapturePhase> capturePhaseFromRaw(std::string_view raw) noexcept {
    // Searches by way of `rawValue`, so a phase missing from `allCapturePhaseCases` would have a
    // name yet never parse. No phase has an empty name, so empty input gives nothing.
    for (CapturePhase phase : allCapturePhaseCases) {
        if (rawValue(phase) == raw) return phase;
    }
    return std::nullopt;
}

bool isActive(CapturePhase phase) noexcept {
    switch (phase) {
    case CapturePhase::preparing:
    case CapturePhase::recording:
    case CapturePhase::paused:
    case CapturePhase::stopping: return true;
    case CapturePhase::idle:
    case CapturePhase::completed:
    case CapturePhase::interrupted:
    case CapturePhase::failed: return false;
    }
    return false;
}

std::string_view label(CapturePhase phase) noexcept {
    switch (phase) {
    case CapturePhase::idle: return "Idle";
    case CapturePhase::preparing: return "Preparing";
    case CapturePhase::recording: return "Recording";
    case CapturePhase::paused: return "Paused";
    case CapturePhase::stopping: return "Stopping";
    case CapturePhase::completed: return "Completed";
    case CapturePhase::interrupted: return "Interrupted";
    case CapturePhase::failed: return "Failed";
    }
    return {};
}

// `idle` is never a result, since no session state maps to it. A value outside the enumerators
// reads as failed, hence not active.
CapturePhase capturePhase(SessionState state) noexcept {
    switch (state) {
    case SessionState::preparing: return CapturePhase::preparing;
    case SessionState::recording: return CapturePhase::recording;
    case SessionState::paused: return CapturePhase::paused;
    case SessionState::stopping: return CapturePhase::stopping;
    case SessionState::completed: return CapturePhase::completed;
    case SessionState::interrupted: return CapturePhase::interrupted;
    case SessionState::failed: return CapturePhase::failed;
    }
    return CapturePhase::failed;
}

// ---- TimelineEntry -------------------------------------------------------

const std::string& TimelineEntry::Kind::source() const noexcept {
    // A gap holds no string to refer to; the static one keeps the returned reference valid after
    // the call.
    static const std::string none;
    if (const Speech* speech = std::get_if<Speech>(&value_)) return speech->source.str();
    return none;
}

bool TimelineEntry::Kind::isProvisional() const noexcept {
    const Speech* speech = std::get_if<Speech>(&value_);
    return speech != nullptr && speech->provisional;
}

bool TimelineEntry::Kind::operator==(const Kind& other) const {
    // Gaps must be settled first: a gap reports an empty source and no provisional flag, so the
    // next line alone would equate it with a final speech line whose source is empty.
    if (isGap() || other.isGap()) return isGap() && other.isGap();
    return isProvisional() == other.isProvisional() && domaintext::same(source(), other.source());
}

bool TimelineEntry::operator==(const TimelineEntry& other) const {
    return id == other.id && offset == other.offset && kind == other.kind &&
           domaintext::same(text.str(), other.text.str());
}

// ---- MeetingPresentation -------------------------------------------------

bool MeetingPresentation::operator==(const MeetingPresentation& other) const {
    // Written out by hand, so a new field must be added here or changes to it go unnoticed. The
    // timeline comes last and is compared only when all else matches.
    return id == other.id && domaintext::same(title, other.title) && createdAt == other.createdAt &&
           phase == other.phase && elapsed == other.elapsed && domaintext::same(notes, other.notes) &&
           transcriptRevision == other.transcriptRevision && notesRevision == other.notesRevision &&
           timeline == other.timeline;
}

std::optional<std::string> MeetingPresentation::searchExcerpt(std::string_view query,
                                                              std::string_view localeIdentifier) const {
    if (query.empty()) return std::nullopt;
    return searchExcerpt(text::LocalizedQuery(query, localeIdentifier));
}

std::optional<std::string> MeetingPresentation::searchExcerpt(const text::LocalizedQuery& query) const {
    // Repeated because callers with a prepared query enter here directly.
    if (query.empty()) return std::nullopt;
    // By index: a grown timeline is read in place, not copied into one vector.
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        const TimelineEntry& entry = timeline[i];
        // With a gap, a provisional "budget" and a final "budget review", the query "budget"
        // returns the third line's text.
        if (entry.kind.isGap() || entry.kind.isProvisional()) continue;
        if (query.isFoundIn(entry.text.str())) return entry.text.str();
    }
    return std::nullopt;
}

// ---- ConsoleDestination --------------------------------------------------

std::size_t ConsoleDestination::hashValue() const noexcept {
    std::size_t hash = static_cast<std::size_t>(page_);
    // Other pages hash to their position alone, 0 to 4. A meeting page starts from 5, so the
    // shifts add 320 and 1 to the id's hash and the constant before the XOR with 5.
    if (page_ == Page::meeting) hash ^= std::hash<SessionID>{}(id_) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash;
}

} // namespace nimbra
