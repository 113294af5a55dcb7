#pragma once

// The plain values the application model publishes about meetings: the phase
// of the current capture, one row per meeting with its timeline lines, and
// the page the console shows. Views read them and never write them back.
//
//     if (isActive(model.phase())) showStopButton();
//     for (const MeetingPresentation& row : model.sessions()) list.add(row.title);
//
// Thread-safety: plain values.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/Date.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

// ---- CapturePhase ------------------------------------------------------------------

enum class CapturePhase { idle, preparing, recording, paused, stopping, completed, interrupted, failed };

std::string_view rawValue(CapturePhase phase) noexcept;
// Only an exact, case-sensitive raw value names a phase.
std::optional<CapturePhase> capturePhaseFromRaw(std::string_view raw) noexcept;
// True for preparing, recording, paused and stopping.
constexpr bool isActive(CapturePhase phase) noexcept {
    return phase == CapturePhase::preparing || phase == CapturePhase::recording || phase == CapturePhase::paused ||
           phase == CapturePhase::stopping;
}
// The display text: "Idle", "Recording", …
std::string_view label(CapturePhase phase) noexcept;

// ---- TimelineEntry -----------------------------------------------------------------

struct TimelineEntry {
    struct Speech {
        std::string source; // "Microphone" or "Computer audio"
        bool provisional = false;
        bool operator==(const Speech&) const = default;
    };
    struct Gap {
        bool operator==(const Gap&) const = default;
    };
    using Kind = std::variant<Speech, Gap>;

    std::string id; // upper-case UUID text of the segment, gap or update
    double offset = 0;
    std::string text;
    Kind kind = Speech{};

    bool operator==(const TimelineEntry&) const = default;
};

// ---- MeetingPresentation -----------------------------------------------------------

struct MeetingPresentation {
    UUID id;
    std::string title;
    Date createdAt;
    CapturePhase phase = CapturePhase::idle;
    double elapsed = 0;
    std::string notes;
    std::uint64_t transcriptRevision = 0;
    std::uint64_t notesRevision = 0;
    std::vector<TimelineEntry> timeline;

    bool operator==(const MeetingPresentation&) const = default;
};

// ---- ConsoleDestination ------------------------------------------------------------

class ConsoleDestination {
public:
    enum class Kind { home, sessions, active, modes, settings, meeting };

    static ConsoleDestination home() { return ConsoleDestination(Kind::home, std::nullopt); }
    static ConsoleDestination sessions() { return ConsoleDestination(Kind::sessions, std::nullopt); }
    static ConsoleDestination active() { return ConsoleDestination(Kind::active, std::nullopt); }
    static ConsoleDestination modes() { return ConsoleDestination(Kind::modes, std::nullopt); }
    static ConsoleDestination settings() { return ConsoleDestination(Kind::settings, std::nullopt); }
    static ConsoleDestination meeting(UUID id) { return ConsoleDestination(Kind::meeting, id); }

    Kind kind() const noexcept { return kind_; }
    // The meeting of a `meeting` destination.
    const std::optional<UUID>& meetingID() const noexcept { return meetingID_; }

    bool operator==(const ConsoleDestination&) const = default;

private:
    ConsoleDestination(Kind kind, std::optional<UUID> meetingID) : kind_(kind), meetingID_(meetingID) {}

    Kind kind_;
    std::optional<UUID> meetingID_;
};

} // namespace nimbra
