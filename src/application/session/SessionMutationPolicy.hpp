#pragma once

// The pure rules of an edit of a saved meeting: what a rename or a
// transcript correction changes on the meeting as read, and the revisions a
// correction takes. The session coordinator builds its checkpoint with them
// and the edit's receipt checks the store's checkpoint against the same
// rules, so both always agree.
//
//     auto edit = SessionMutationPolicy::renamed(baseline, "  Q3 plan ", clock.now());
//     if (!edit) return;                       // the title is the meeting's already
//     co_await store->saveCheckpoint(edit->checkpoint);
//
// Revisions read from a stored meeting are never trusted to leave room for
// one more: a revision that is already the largest value refuses the edit
// with RepositoryError(invalidCheckpoint) instead of wrapping to 0 (a wrapped
// correction would sort below the older ones and never show, and the
// meeting's revision would go backwards).
//
// Thread-safety: plain functions of their arguments.

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/Meeting.hpp"
#include "foundation/Date.hpp"

namespace nimbra::SessionMutationPolicy {

// What one edit writes: the meeting as read with the edit applied, and the
// checkpoint that carries exactly the edit.
struct Edit {
    MeetingSnapshot edited;
    SessionCheckpoint checkpoint;
};

// One above the highest revision among the segment's corrections (1 for the
// first correction); invalidCheckpoint when that is already the largest value.
std::uint64_t nextCorrectionRevision(const TranscriptSegment& segment);

// The record's transcript revision plus one; invalidCheckpoint when it is
// already the largest value.
std::uint64_t nextTranscriptRevision(const SessionRecord& record);

// The rename of `baseline` to `title` (normalised: trimmed, "Untitled
// meeting" when blank, at most 200 characters), last saved at `now`. None
// when the normalised title is the meeting's title already.
std::optional<Edit> renamed(const MeetingSnapshot& baseline, std::string_view title, Date now);

// The correction of the first segment with `segmentID` to `text` (kept as
// given), made at `createdAt` and last saved at `savedAt`. None when the
// segment's effective text is `text` already. invalidCheckpoint when the
// meeting has no such segment or a revision has no room left.
std::optional<Edit> corrected(const MeetingSnapshot& baseline, SegmentID segmentID, std::string_view text,
                              Date createdAt, Date savedAt);

} // namespace nimbra::SessionMutationPolicy
