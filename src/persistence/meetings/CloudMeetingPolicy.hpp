#pragma once

// The pure rules of a stored meeting: how a checkpoint (the delta that
// capture, notes saves and record edits hand to the meeting store) merges
// into the stored meeting, which invariants every stored meeting meets, and
// the one canonical order of its lists. No state, no input or output, no
// suspension: the same input always gives the same result.
//
//     MeetingSnapshot merged = CloudMeetingPolicy::applying(checkpoint, stored); // or RepositoryError
//     CloudMeetingPolicy::validate(decoded);
//     MeetingSnapshot ordered = CloudMeetingPolicy::sorted(decoded);
//
// Every operation is linear in the size of the meeting (lookups go through
// hash indexes, never pairwise scans), so a long meeting's checkpoint costs
// no more than reading it once. A refused merge throws and changes nothing:
// the inputs are never modified.
//
// Thread-safety: stateless; every function may be called from any thread.

#include "domain/Meeting.hpp"

namespace nimbra::CloudMeetingPolicy {

// The longest title, in UTF-8 bytes.
inline constexpr std::size_t maximumTitleBytes = 4'096;
// The longest locale identifier of the capture configuration, in UTF-8 bytes.
inline constexpr std::size_t maximumLocaleIdentifierBytes = 128;

// Merges `checkpoint` into `stored` and returns the result, validated and in
// canonical order. RepositoryError(invalidCheckpoint) for every refused merge
// or broken invariant; the encoding check of `validate` passes through.
MeetingSnapshot applying(const SessionCheckpoint& checkpoint, const MeetingSnapshot& stored);

// Checks every invariant of a stored meeting; the first that fails throws
// RepositoryError(invalidCheckpoint), except the last: the meeting must encode
// as a workspace document (CloudWorkspaceError(invalid) when larger than the
// document limit, json::JsonError when a value cannot be written).
void validate(const MeetingSnapshot& meeting);

// The same meeting with every list in canonical order (stable): generations
// by sequence then id; segments by start, source ("microphone" first) then
// id; gaps by start then id; notes and each segment's corrections by
// revision. Ids compare as their uppercase text.
MeetingSnapshot sorted(MeetingSnapshot meeting);

} // namespace nimbra::CloudMeetingPolicy
