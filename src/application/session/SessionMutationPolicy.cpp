/*
 * Applies a rename or a transcript correction to a copy of the meeting, then builds the checkpoint
 * from that copy, so both halves of an edit carry the same values. The baseline is only read, and
 * a change that would alter nothing returns before the copy is made. Times come in as arguments,
 * but a correction's id is random, so two calls with equal input give different ids.
 */
#include "application/session/SessionMutationPolicy.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "application/session/CaptureCommands.hpp"
#include "application/session/SessionPorts.hpp"
#include "foundation/Text.hpp"

namespace nimbra::SessionMutationPolicy {

namespace {

std::uint64_t incremented(std::uint64_t revision) {
    if (revision == std::numeric_limits<std::uint64_t>::max()) {
        throw RepositoryError(RepositoryError::Code::invalidCheckpoint);
    }
    return revision + 1;
}

SessionCheckpoint bareCheckpoint(const SessionRecord& record) {
    SessionCheckpoint checkpoint;
    checkpoint.session = record;
    return checkpoint;
}

} // namespace

std::uint64_t nextCorrectionRevision(const TranscriptSegment& segment) {
    // The scan relies on neither order nor count: stored revisions 1, 4 and 2 give 5, where
    // counting them would give 4 again.
    std::uint64_t highest = 0;
    for (const TranscriptCorrection& correction : segment.corrections) highest = std::max(highest, correction.revision);
    return incremented(highest);
}

std::uint64_t nextTranscriptRevision(const SessionRecord& record) { return incremented(record.transcriptRevision); }

std::optional<Edit> renamed(const MeetingSnapshot& baseline, std::string_view title, Date now) {
    std::string normalized = PreparedCaptureCommand::normalizedTitle(title);
    if (text::canonicallyEquivalent(normalized, baseline.session.title)) return std::nullopt;
    Edit edit{baseline, {}};
    edit.edited.session.title = std::move(normalized);
    edit.edited.session.lastDurableCheckpoint = now;
    // Copies the record, so the title and save time must be set first.
    edit.checkpoint = bareCheckpoint(edit.edited.session);
    return edit;
}

std::optional<Edit> corrected(const MeetingSnapshot& baseline, SegmentID segmentID, std::string_view text,
                              Date createdAt, Date savedAt) {
    std::size_t index = 0;
    while (index < baseline.segments.size() && baseline.segments[index].id != segmentID) ++index;
    if (index == baseline.segments.size()) throw RepositoryError(RepositoryError::Code::invalidCheckpoint);
    const TranscriptSegment& segment = baseline.segments[index];
    if (text::canonicallyEquivalent(segment.text(), text)) return std::nullopt;

    // Both revisions are checked before anything is built.
    TranscriptCorrection correction;
    correction.revision = nextCorrectionRevision(segment);
    const std::uint64_t transcriptRevision = nextTranscriptRevision(baseline.session);
    correction.id = UUID::random();
    correction.text = std::string(text);
    correction.createdAt = createdAt;

    Edit edit{baseline, {}};
    // The index found in the baseline fits the copy too, since its segments are the same and in
    // the same order.
    TranscriptSegment& changed = edit.edited.segments.edit()[index];
    changed.corrections.push_back(std::move(correction));
    edit.edited.session.transcriptRevision = transcriptRevision;
    edit.edited.session.lastDurableCheckpoint = savedAt;
    edit.checkpoint = bareCheckpoint(edit.edited.session);
    // Carries the whole segment, earlier corrections included, and must follow the push_back that
    // adds the new one.
    edit.checkpoint.segments.push_back(changed);
    return edit;
}

} // namespace nimbra::SessionMutationPolicy
