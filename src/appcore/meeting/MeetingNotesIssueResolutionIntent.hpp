#pragma once

// Exactly what "Mark reviewed" resolves: one unconfirmed notes write of a
// meeting, with the text and revision it would have stored.
//
// Thread-safety: a value; the issue it names is immutable.

#include <cstdint>
#include <memory>
#include <string>

#include "application/session/MeetingNotesSave.hpp"
#include "domain/Identity.hpp"

namespace nimbra {

struct MeetingNotesIssueResolutionIntent {
    static constexpr std::size_t previewBytes = 1024;

    std::shared_ptr<MeetingNotesWriteIssue> issue;
    SessionID owner;
    AcceptedWriteID identity;
    std::string text;
    std::uint64_t revision = 0;

    static MeetingNotesIssueResolutionIntent of(const std::shared_ptr<MeetingNotesWriteIssue>& issue);

    // The longest prefix of whole characters within 1,024 UTF-8 bytes,
    // followed by "…" when it is shorter than the text.
    std::string preview() const;

    bool operator==(const MeetingNotesIssueResolutionIntent&) const = default;
};

} // namespace nimbra
