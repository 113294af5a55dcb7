/*
 * Merges a session checkpoint into a stored meeting and checks the outcome as a whole. `applying`
 * first compares the two session records, then works on a copy: the merge helpers match incoming
 * items to stored ones by id, append the unknown ones and refuse changes to fixed fields. The
 * merged copy goes through `validate` and then `sorted`, so the rules are tested on the finished
 * meeting and its lists come out in a fixed order. A broken rule throws, and the stored meeting,
 * taken by const reference, stays as it was.
 */
#include "persistence/meetings/CloudMeetingPolicy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "application/session/SessionPorts.hpp"
#include "application/workspace/CloudWorkspaceCodec.hpp"

namespace nimbra::CloudMeetingPolicy {

namespace {

// Broken rules share this one code, so a caller cannot tell from the error which check failed.
[[noreturn]] void refuse() { throw RepositoryError(RepositoryError::Code::invalidCheckpoint); }

void require(bool condition) {
    if (!condition) refuse();
}

// NaN and both infinities fail. The optional form below accepts an absent date, so a meeting
// without a start or end time passes.
bool isFinite(Date date) noexcept { return std::isfinite(date.secondsSinceReferenceDate); }
bool isFinite(const std::optional<Date>& date) noexcept { return !date || isFinite(*date); }

// True when every key of `items` is distinct.
template <class Items, class Key>
bool allDistinct(const Items& items, Key key) {
    // The call on `*items.begin()` sits inside decltype and is never run, so an empty list is fine
    // here. Decay makes the set hold copies of the keys instead of references.
    std::unordered_set<std::decay_t<decltype(key(*items.begin()))>> seen;
    seen.reserve(items.size());
    for (const auto& item : items) {
        if (!seen.insert(key(item)).second) return false;
    }
    return true;
}

// Positions of the stored items by id, so each incoming item finds its
// stored twin in constant time.
template <class Item>
auto indexByID(const std::vector<Item>& items) {
    // Positions are stored rather than pointers because the merges append to the same vector,
    // which may move its items.
    std::unordered_map<decltype(items.front().id), std::size_t> index;
    index.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) index.emplace(items[i].id, i);
    return index;
}

// An end offset is fixed once set: a set stored end admits only an absent or
// equal incoming end and is kept; an absent stored end takes the incoming one.
std::optional<std::int64_t> mergedEnd(const std::optional<std::int64_t>& stored,
                                      const std::optional<std::int64_t>& incoming) {
    // With a stored end of 500, an incoming 500 or no end gives 500, while 600 is refused. With
    // none stored, an incoming 600 is taken.
    if (stored) {
        require(!incoming || *incoming == *stored);
        return stored;
    }
    return incoming;
}

// Gives 0 for an empty list, so any first correction with revision 1 or more counts as newer.
std::uint64_t highestCorrectionRevision(const std::vector<TranscriptCorrection>& corrections) {
    std::uint64_t highest = 0;
    for (const auto& correction : corrections) highest = std::max(highest, correction.revision);
    return highest;
}

// Returns before `edit()` when the checkpoint brings no generations, which leaves the list shared
// with the stored meeting. Sequence and start are fixed once stored, the end may be filled in
// once, and the remaining fields follow the checkpoint.
void mergeGenerations(const SessionCheckpoint& checkpoint, MeetingSnapshot& result) {
    if (checkpoint.generations.empty()) return;
    auto& generations = result.generations.edit();
    auto index = indexByID(generations);
    for (const auto& incoming : checkpoint.generations) {
        require(incoming.sessionID == checkpoint.session.id);
        if (auto found = index.find(incoming.id); found != index.end()) {
            auto& stored = generations[found->second];
            require(incoming.sequence == stored.sequence);
            require(incoming.startOffsetMicroseconds == stored.startOffsetMicroseconds);
            // Must be worked out before the assignment below, which overwrites the stored end: an
            // incoming generation without an end would otherwise erase one already set.
            auto end = mergedEnd(stored.endOffsetMicroseconds, incoming.endOffsetMicroseconds);
            stored = incoming;
            stored.endOffsetMicroseconds = end;
        } else {
            // The size before the append is the position the new item gets, so the index entry has
            // to come before `push_back`.
            index.emplace(incoming.id, generations.size());
            generations.push_back(incoming);
        }
    }
}

// Adds the incoming segment's new corrections to the stored one, lowest
// revision first; a replayed correction must agree with the stored one.
void mergeCorrections(const TranscriptSegment& incoming, TranscriptSegment& stored) {
    // Sorts pointers, so the incoming corrections are neither copied nor reordered. Low revisions
    // must go first: with a stored highest of 1, new revisions 3 and 2 are both accepted as 2, 3,
    // but taken as 3, 2 the second would be refused.
    std::vector<const TranscriptCorrection*> ordered;
    ordered.reserve(incoming.corrections.size());
    for (const auto& correction : incoming.corrections) ordered.push_back(&correction);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->revision < b->revision; });

    std::unordered_map<UUID, std::size_t> byID;
    byID.reserve(stored.corrections.size() + ordered.size());
    for (std::size_t i = 0; i < stored.corrections.size(); ++i) byID.emplace(stored.corrections[i].id, i);
    std::uint64_t highest = highestCorrectionRevision(stored.corrections);
    for (const auto* correction : ordered) {
        if (auto found = byID.find(correction->id); found != byID.end()) {
            const auto& existing = stored.corrections[found->second];
            require(existing.text == correction->text && existing.revision == correction->revision &&
                    existing.createdAt == correction->createdAt);
            // A replay adds nothing and leaves `highest` alone.
            continue;
        }
        // With revisions 1 and 2 stored, a new id with revision 2 is refused, while 3 or 5 is
        // accepted: revisions must rise but may skip numbers.
        require(correction->revision > highest && correction->revision >= 1);
        highest = correction->revision;
        byID.emplace(correction->id, stored.corrections.size());
        stored.corrections.push_back(*correction);
    }
}

void mergeSegments(const SessionCheckpoint& checkpoint, MeetingSnapshot& result) {
    if (checkpoint.segments.empty()) return;
    auto& segments = result.segments.edit();
    auto index = indexByID(segments);
    for (const auto& incoming : checkpoint.segments) {
        require(incoming.sessionID == checkpoint.session.id);
        // `mergeCorrections` indexes each correction as it adds it, so an id repeated within one
        // segment would pass there as a replay. Checking first refuses it, for new and known
        // segments alike.
        require(allDistinct(incoming.corrections, [](const auto& c) { return c.id; }));
        require(allDistinct(incoming.corrections, [](const auto& c) { return c.revision; }));
        if (auto found = index.find(incoming.id); found != index.end()) {
            auto& stored = segments[found->second];
            require(incoming.generationID == stored.generationID && incoming.source == stored.source &&
                    incoming.startOffsetMicroseconds == stored.startOffsetMicroseconds &&
                    incoming.endOffsetMicroseconds == stored.endOffsetMicroseconds);
            // The recogniser's text and finalisation time are kept as first
            // stored; only corrections grow.
            mergeCorrections(incoming, stored);
        } else {
            // A new segment is taken with its corrections as delivered; `validate` checks their
            // revisions and dates later, and `sorted` puts them in order.
            index.emplace(incoming.id, segments.size());
            segments.push_back(incoming);
        }
    }
}

// Follows the same scheme as the generations: source, reason and start are fixed, and an open gap
// can be closed once.
void mergeGaps(const SessionCheckpoint& checkpoint, MeetingSnapshot& result) {
    if (checkpoint.gaps.empty()) return;
    auto& gaps = result.gaps.edit();
    auto index = indexByID(gaps);
    for (const auto& incoming : checkpoint.gaps) {
        require(incoming.sessionID == checkpoint.session.id);
        if (auto found = index.find(incoming.id); found != index.end()) {
            auto& stored = gaps[found->second];
            require(incoming.source == stored.source && incoming.reason == stored.reason &&
                    incoming.startOffsetMicroseconds == stored.startOffsetMicroseconds);
            auto end = mergedEnd(stored.endOffsetMicroseconds, incoming.endOffsetMicroseconds);
            stored = incoming;
            stored.endOffsetMicroseconds = end;
        } else {
            index.emplace(incoming.id, gaps.size());
            gaps.push_back(incoming);
        }
    }
}

// A checkpoint carries at most one note. If its id is already stored, the whole note must be equal
// and nothing is added; otherwise its revision must exceed every stored one.
void mergeNote(const SessionCheckpoint& checkpoint, MeetingSnapshot& result) {
    if (!checkpoint.note) return;
    const NoteRevision& note = *checkpoint.note;
    std::uint64_t highest = 0;
    for (const auto& stored : result.notes) {
        if (stored.id == note.id) {
            require(stored == note);
            return;
        }
        highest = std::max(highest, stored.revision);
    }
    require(note.revision > highest && note.revision >= 1);
    result.notes.push_back(note);
}

template <class T, class Less>
void sortList(SharedList<T>& list, Less less) {
    // Checks the order first, because `edit()` on a list that is already sorted would give up
    // sharing for nothing.
    if (list.size() < 2 || std::is_sorted(list.begin(), list.end(), less)) return;
    auto& items = list.edit();
    std::stable_sort(items.begin(), items.end(), less);
}

} // namespace

// Applying the same checkpoint twice in a row gives the same meeting: the second pass finds every
// item by id and keeps or rewrites equal values.
MeetingSnapshot applying(const SessionCheckpoint& checkpoint, const MeetingSnapshot& stored) {
    const SessionRecord& next = checkpoint.session;
    const SessionRecord& current = stored.session;

    // Identity and the fields that only move forward.
    require(next.id == current.id);
    require(next.createdAt == current.createdAt);
    // Equal revisions pass, so a replay, or a checkpoint that changes only other fields, is
    // accepted.
    require(next.transcriptRevision >= current.transcriptRevision);
    require(next.notesRevision >= current.notesRevision);
    // A finished meeting stays finished.
    require(isActive(current.state) || !isActive(next.state));

    // The notes revision moves exactly with a new note.
    if (checkpoint.note) {
        // Together with the check that the notes revision never falls, this limits replays to the
        // latest note: with revision 3 stored, a checkpoint carrying note 2 would need a notes
        // revision of 2 and is refused.
        require(checkpoint.note->revision == next.notesRevision);
    } else {
        require(next.notesRevision == current.notesRevision);
    }

    // No id twice within the checkpoint.
    require(allDistinct(checkpoint.generations, [](const auto& g) { return g.id; }));
    // The merges index items as they append them, so a second item with the same id would be
    // merged into the first as if it had been stored before.
    require(allDistinct(checkpoint.segments, [](const auto& s) { return s.id; }));
    require(allDistinct(checkpoint.gaps, [](const auto& g) { return g.id; }));

    // The result starts from the stored meeting (its lists shared until
    // changed) under the checkpoint's session record.
    MeetingSnapshot result = stored;
    // The whole record is replaced, so fields not compared above, such as the title, come from the
    // checkpoint.
    result.session = next;

    mergeGenerations(checkpoint, result); // 5
    mergeSegments(checkpoint, result);    // 6
    mergeGaps(checkpoint, result);        // 7
    mergeNote(checkpoint, result);        // 8

    // Runs on the merged meeting, so a new segment may refer to a generation stored earlier or to
    // one arriving in the same checkpoint.
    validate(result);
    return sorted(std::move(result));
}

// Judges a meeting on its own, without a predecessor. Broken rules throw RepositoryError; an
// oversized document throws CloudWorkspaceError instead.
void validate(const MeetingSnapshot& meeting) {
    const SessionRecord& session = meeting.session;
    require(!session.recoveryOfSessionID || *session.recoveryOfSessionID != session.id);
    require(isFinite(session.createdAt) && isFinite(session.lastDurableCheckpoint));
    require(isFinite(session.startedAt) && isFinite(session.endedAt));
    // Counted in bytes, so text outside ASCII reaches the limit with fewer characters.
    require(session.title.size() <= maximumTitleBytes);
    const CaptureConfiguration& configuration = session.configuration;
    require(!configuration.sources.empty());
    require(configuration.localeIdentifier.size() <= maximumLocaleIdentifierBytes);
    // The finite test is needed beside the comparison, since positive infinity is also greater
    // than 0.
    require(std::isfinite(configuration.bufferDurationSeconds) && configuration.bufferDurationSeconds > 0);

    require(allDistinct(meeting.generations, [](const auto& g) { return g.id; }));
    require(allDistinct(meeting.generations, [](const auto& g) { return g.sequence; }));
    require(allDistinct(meeting.segments, [](const auto& s) { return s.id; }));
    require(allDistinct(meeting.gaps, [](const auto& g) { return g.id; }));
    require(allDistinct(meeting.notes, [](const auto& n) { return n.id; }));
    require(allDistinct(meeting.notes, [](const auto& n) { return n.revision; }));

    std::uint64_t highestNote = 0;
    for (const auto& note : meeting.notes) highestNote = std::max(highestNote, note.revision);
    // Without notes the highest is 0, so the session must say 0 too; with notes 1 and 3 it must
    // say 3.
    require(session.notesRevision == highestNote);

    std::unordered_set<GenerationID> generationIDs;
    generationIDs.reserve(meeting.generations.size());
    for (const auto& generation : meeting.generations) {
        require(generation.sessionID == session.id);
        require(generation.sequence >= 0 && generation.startOffsetMicroseconds >= 0);
        // No end means the generation is still open. An end equal to the start is allowed.
        require(!generation.endOffsetMicroseconds ||
                *generation.endOffsetMicroseconds >= generation.startOffsetMicroseconds);
        generationIDs.insert(generation.id);
    }

    std::size_t correctionCount = 0;
    for (const auto& segment : meeting.segments) {
        require(segment.sessionID == session.id);
        // Relies on the loop above having collected every generation id first.
        require(generationIDs.contains(segment.generationID));
        require(segment.startOffsetMicroseconds >= 0);
        require(segment.endOffsetMicroseconds >= segment.startOffsetMicroseconds);
        require(isFinite(segment.finalizedAt));
        require(allDistinct(segment.corrections, [](const auto& c) { return c.id; }));
        require(allDistinct(segment.corrections, [](const auto& c) { return c.revision; }));
        for (const auto& correction : segment.corrections) {
            require(correction.revision >= 1 && isFinite(correction.createdAt));
        }
        correctionCount += segment.corrections.size();
    }
    // Correction ids must be unique across the whole meeting, which the check within each segment
    // cannot see. Revisions need to differ only within a segment, so two segments may each have a
    // revision 1.
    if (correctionCount > 0) {
        std::unordered_set<UUID> correctionIDs;
        correctionIDs.reserve(correctionCount);
        for (const auto& segment : meeting.segments) {
            for (const auto& correction : segment.corrections) require(correctionIDs.insert(correction.id).second);
        }
    }

    for (const auto& gap : meeting.gaps) {
        require(gap.sessionID == session.id);
        require(gap.startOffsetMicroseconds >= 0);
        require(!gap.endOffsetMicroseconds || *gap.endOffsetMicroseconds >= gap.startOffsetMicroseconds);
    }
    for (const auto& note : meeting.notes) {
        require(note.sessionID == session.id);
        require(note.revision >= 1 && isFinite(note.createdAt));
    }

    // Last: the meeting must fit in a document, by the codec's rule. Only the
    // size is needed, so the text is counted rather than built: a meeting is
    // always a shallow, non-empty object, and the writer's own failures
    // (a value that cannot be written) pass through unchanged.
    if (json::encodedSize(meeting.toJSON(), json::Profile::canonical) > CloudWorkspaceCodec::maximumDocumentBytes) {
        throw CloudWorkspaceError(CloudWorkspaceError::Code::invalid);
    }
}

// Makes the order independent of arrival. Ties fall through to the next key: two segments starting
// at 0 are ordered by source, and by id if the source is the same too.
MeetingSnapshot sorted(MeetingSnapshot meeting) {
    sortList(meeting.generations, [](const CaptureGenerationRecord& a, const CaptureGenerationRecord& b) {
        if (a.sequence != b.sequence) return a.sequence < b.sequence;
        return a.id.rawValue < b.id.rawValue;
    });
    sortList(meeting.segments, [](const TranscriptSegment& a, const TranscriptSegment& b) {
        if (a.startOffsetMicroseconds != b.startOffsetMicroseconds) {
            return a.startOffsetMicroseconds < b.startOffsetMicroseconds;
        }
        if (a.source != b.source) return rawValue(a.source) < rawValue(b.source);
        return a.id.rawValue < b.id.rawValue;
    });
    sortList(meeting.gaps, [](const CoverageGap& a, const CoverageGap& b) {
        if (a.startOffsetMicroseconds != b.startOffsetMicroseconds) {
            return a.startOffsetMicroseconds < b.startOffsetMicroseconds;
        }
        return a.id < b.id;
    });
    sortList(meeting.notes, [](const NoteRevision& a, const NoteRevision& b) { return a.revision < b.revision; });

    auto correctionLess = [](const TranscriptCorrection& a, const TranscriptCorrection& b) {
        return a.revision < b.revision;
    };
    // Corrections sit inside the segments, so sorting them needs `edit()` on the segment list.
    // Looking first keeps that list shared when every segment is already in order.
    bool correctionsSorted = std::all_of(meeting.segments.begin(), meeting.segments.end(), [&](const auto& s) {
        return std::is_sorted(s.corrections.begin(), s.corrections.end(), correctionLess);
    });
    if (!correctionsSorted) {
        for (auto& segment : meeting.segments.edit()) {
            std::stable_sort(segment.corrections.begin(), segment.corrections.end(), correctionLess);
        }
    }
    return meeting;
}

} // namespace nimbra::CloudMeetingPolicy
