#pragma once

// What the console and the overlay show of meetings, as plain values the
// application model publishes and views only read: the phase of the current
// capture (`CapturePhase`), one `MeetingPresentation` per meeting with its
// `TimelineEntry` lines, and the page the console shows
// (`ConsoleDestination`). `MeetingPresentationProjection` builds the
// presentations from the cached meetings and the live capture.
//
//     const MeetingPresentation& meeting = sessions[0];
//     if (auto excerpt = meeting.searchExcerpt(query, locale)) showUnder(meeting, *excerpt);
//     if (phase == CapturePhase::recording) showStopButton();
//
// Equality is by value; text fields compare by Unicode canonical equivalence,
// as the domain records do. A timeline is a `SharedList`, so copying a
// presentation copies no line, and two timelines that share storage compare
// without reading their lines.
//
// Thread-safety: plain values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/Identity.hpp"
#include "domain/Meeting.hpp"
#include "domain/SharedList.hpp"
#include "domain/SharedText.hpp"
#include "foundation/Date.hpp"

namespace nimbra::text {
class LocalizedQuery;
}

namespace nimbra {

// ---- CapturePhase --------------------------------------------------------

enum class CapturePhase { idle, preparing, recording, paused, stopping, completed, interrupted, failed };

inline constexpr std::array allCapturePhaseCases{
    CapturePhase::idle,      CapturePhase::preparing, CapturePhase::recording,   CapturePhase::paused,
    CapturePhase::stopping,  CapturePhase::completed, CapturePhase::interrupted, CapturePhase::failed,
};

// The case name: "idle", "preparing", … "failed".
std::string_view rawValue(CapturePhase phase) noexcept;
// Exact, case-sensitive match of a raw value; nothing for any other text
// ("Recording" and "active" give nothing).
std::optional<CapturePhase> capturePhaseFromRaw(std::string_view raw) noexcept;
// True for preparing, recording, paused and stopping: the phases whose
// meeting state counts as active.
bool isActive(CapturePhase phase) noexcept;
// The display text: the raw value with its first letter upper case
// ("Idle", "Recording", "Interrupted").
std::string_view label(CapturePhase phase) noexcept;
// The phase of the same name as a meeting's state.
CapturePhase capturePhase(SessionState state) noexcept;

// ---- TimelineEntry -------------------------------------------------------

// One line of a meeting's timeline: a transcript segment, a coverage gap or a
// provisional (not yet final) recogniser result.
struct TimelineEntry {
    // Speech (with the display name of its source and whether the recogniser
    // may still change it) or a gap, whose explanation is the entry's text.
    class Kind {
    public:
        static Kind speech(SharedText source, bool provisional) { return Kind(Speech{std::move(source), provisional}); }
        static Kind gap() { return Kind(Gap{}); }

        bool isGap() const noexcept { return std::holds_alternative<Gap>(value_); }
        bool isSpeech() const noexcept { return !isGap(); }
        // "Microphone" or "Computer audio" for speech; empty for a gap.
        const std::string& source() const noexcept;
        // True only for speech the recogniser has not finalised.
        bool isProvisional() const noexcept;

        // Both gaps, or both speech with the same source and flag.
        bool operator==(const Kind& other) const;

    private:
        struct Speech {
            SharedText source;
            bool provisional = false;
        };
        struct Gap {};
        explicit Kind(std::variant<Speech, Gap> value) : value_(std::move(value)) {}

        std::variant<Speech, Gap> value_;
    };

    // Canonical upper-case text (36 characters) of the segment, gap or
    // update the line shows; the line's identity.
    std::string id;
    // Seconds from the start of the meeting.
    double offset = 0;
    // A speech line's text is its stored segment's own string, not a copy.
    SharedText text;
    Kind kind = Kind::gap();

    bool operator==(const TimelineEntry& other) const;
};

// ---- MeetingPresentation -------------------------------------------------

// One meeting as the console lists it, identified by `id`.
struct MeetingPresentation {
    SessionID id;
    std::string title;
    Date createdAt;
    CapturePhase phase = CapturePhase::idle;
    // Seconds shown as the meeting's duration.
    double elapsed = 0;
    // The user's own notes (latest revision), empty when none.
    std::string notes;
    std::uint64_t transcriptRevision = 0;
    std::uint64_t notesRevision = 0;
    // Transcript lines, gaps and provisional lines, by offset (equal offsets
    // by id text). Read it by index: iterating a long, grown timeline builds
    // a contiguous copy of it once.
    SharedList<TimelineEntry> timeline;

    // All nine fields, the timelines line by line in order.
    bool operator==(const MeetingPresentation& other) const;

    // The line the meeting search shows under a matching meeting: the whole
    // text of the first final speech line, in timeline order, that contains
    // `query` under `text::LocalizedQuery` (normalised, case-folded for the
    // locale, diacritics and width significant, whole characters only).
    // Gaps and provisional lines are never searched, nor are the title and
    // the notes. Nothing for an empty query or when no line matches.
    std::optional<std::string> searchExcerpt(std::string_view query, std::string_view localeIdentifier) const;
    // The same with a query prepared once, for a filter over many meetings.
    std::optional<std::string> searchExcerpt(const text::LocalizedQuery& query) const;
};

// ---- ConsoleDestination --------------------------------------------------

// The page the console shows; a set member and map key.
class ConsoleDestination {
public:
    // In declared order; the position is part of the hash.
    enum class Page { home, sessions, active, modes, settings, meeting };

    ConsoleDestination() noexcept = default; // home
    static ConsoleDestination home() noexcept { return ConsoleDestination(Page::home, {}); }
    static ConsoleDestination sessions() noexcept { return ConsoleDestination(Page::sessions, {}); }
    static ConsoleDestination active() noexcept { return ConsoleDestination(Page::active, {}); }
    static ConsoleDestination modes() noexcept { return ConsoleDestination(Page::modes, {}); }
    static ConsoleDestination settings() noexcept { return ConsoleDestination(Page::settings, {}); }
    static ConsoleDestination meeting(SessionID id) noexcept { return ConsoleDestination(Page::meeting, id); }

    Page page() const noexcept { return page_; }
    // The meeting of a meeting page; nothing for every other page.
    std::optional<SessionID> meetingID() const noexcept {
        return page_ == Page::meeting ? std::optional<SessionID>(id_) : std::nullopt;
    }

    // The same page and, for a meeting page, the same meeting.
    bool operator==(const ConsoleDestination&) const = default;
    // Combines the page's position with the meeting id of a meeting page.
    std::size_t hashValue() const noexcept;

private:
    ConsoleDestination(Page page, SessionID id) noexcept : page_(page), id_(id) {}

    Page page_ = Page::home;
    SessionID id_{}; // nil for every page but a meeting's
};

} // namespace nimbra

template <>
struct std::hash<nimbra::ConsoleDestination> {
    std::size_t operator()(const nimbra::ConsoleDestination& d) const noexcept { return d.hashValue(); }
};
