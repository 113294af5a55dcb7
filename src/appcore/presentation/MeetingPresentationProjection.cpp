#include "appcore/presentation/MeetingPresentationProjection.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "appcore/presentation/PresentationPolicy.hpp"

namespace nimbra {

namespace {

// ---- Lines ---------------------------------------------------------------

double secondsFromMicroseconds(std::int64_t microseconds) {
    return static_cast<double>(microseconds) / 1'000'000.0;
}

// One name per source, shared by every line of it.
const SharedText& sourceName(AudioSourceKind source) {
    static const SharedText microphone{std::string(displayName(AudioSourceKind::microphone))};
    static const SharedText systemAudio{std::string(displayName(AudioSourceKind::systemAudio))};
    return source == AudioSourceKind::microphone ? microphone : systemAudio;
}

// The line of segment `i`: its text is the segment's own, kept alive by the
// segments' storage, so a library's lines cost no second copy of its text.
// A segment still in a growing list's private tail is copied instead (the
// tail is copied on the next append while held); the meeting's lines share
// its storage once they are made again.
TimelineEntry speechLine(const SharedList<TranscriptSegment>& segments, std::size_t i) {
    const TranscriptSegment& segment = segments[i];
    std::shared_ptr<const TranscriptSegment> held = segments.sharedElement(i);
    return TimelineEntry{segment.id.description(), secondsFromMicroseconds(segment.startOffsetMicroseconds),
                         held ? SharedText(std::move(held), segment.text()) : SharedText(segment.text()),
                         TimelineEntry::Kind::speech(sourceName(segment.source), false)};
}

TimelineEntry gapLine(const CoverageGap& gap) {
    return TimelineEntry{gap.id.uppercaseString(), secondsFromMicroseconds(gap.startOffsetMicroseconds),
                         PresentationPolicy::coverageGapText(gap), TimelineEntry::Kind::gap()};
}

TimelineEntry provisionalLine(const TranscriptUpdate& update) {
    return TimelineEntry{update.id.description(), secondsFromMicroseconds(update.startOffsetMicroseconds),
                         update.text, TimelineEntry::Kind::speech(sourceName(update.source), true)};
}

// Speech lines come first, then gaps, then provisional lines: the order in
// which the timeline is assembled before its stable sort.
int lineGroup(const TimelineEntry& entry) noexcept {
    if (entry.kind.isGap()) return 1;
    return entry.kind.isProvisional() ? 2 : 0;
}

// Display order: by offset, equal offsets by id text. The group decides
// between lines equal in both, which a stable sort of the assembled timeline
// would keep in assembly order; with it, merging new lines into kept ones
// gives the order a full sort gives.
bool displaysBefore(const TimelineEntry& a, const TimelineEntry& b) noexcept {
    if (a.offset != b.offset) return a.offset < b.offset;
    if (const int byID = a.id.compare(b.id); byID != 0) return byID < 0;
    return lineGroup(a) < lineGroup(b);
}

// Byte for byte: reusing a line is right only when it is the line a full
// projection would make, not merely an equal one.
bool identicalLine(const TimelineEntry& a, const TimelineEntry& b) noexcept {
    return a.id == b.id && a.offset == b.offset && a.text == b.text && lineGroup(a) == lineGroup(b) &&
           a.kind.source() == b.kind.source();
}

bool identicalLines(const std::vector<TimelineEntry>& a, const std::vector<TimelineEntry>& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), identicalLine);
}

// What a segment contributes: its line and its end offset.
bool sameSegmentProjection(const TranscriptSegment& a, const TranscriptSegment& b) {
    return a.id == b.id && a.source == b.source && a.startOffsetMicroseconds == b.startOffsetMicroseconds &&
           a.endOffsetMicroseconds == b.endOffsetMicroseconds && a.text() == b.text();
}

// What a gap contributes to its line (its end is read separately).
bool sameGapLine(const CoverageGap& a, const CoverageGap& b) {
    return a.id == b.id && a.source == b.source && a.startOffsetMicroseconds == b.startOffsetMicroseconds &&
           a.reason == b.reason;
}

// How many leading elements of `next` project exactly as those of
// `previous`: the shared storage first (no element read), then element by
// element from there, which covers the few a copy made privately.
template <class T, class Same>
std::size_t unchangedPrefix(const SharedList<T>& previous, const SharedList<T>& next, Same same) {
    std::size_t kept = next.sharedPrefixLength(previous);
    const std::size_t limit = std::min(previous.size(), next.size());
    while (kept < limit && same(previous[kept], next[kept])) ++kept;
    return kept;
}

// ---- Elapsed time --------------------------------------------------------

// The largest end offsets of the closed generations, the segments and the
// closed gaps; start offsets and open ends do not count.
struct EndOffsets {
    std::optional<std::int64_t> generations;
    std::optional<std::int64_t> segments;
    std::optional<std::int64_t> gaps;

    double seconds() const {
        std::optional<std::int64_t> largest;
        for (const auto& end : {generations, segments, gaps}) {
            if (end && (!largest || *end > *largest)) largest = end;
        }
        return largest ? secondsFromMicroseconds(*largest) : 0;
    }
};

void raiseTo(std::optional<std::int64_t>& largest, std::int64_t end) {
    if (!largest || end > *largest) largest = end;
}

std::optional<std::int64_t> latestGenerationEnd(const SharedList<CaptureGenerationRecord>& generations) {
    std::optional<std::int64_t> largest;
    for (std::size_t i = 0; i < generations.size(); ++i) {
        if (generations[i].endOffsetMicroseconds) raiseTo(largest, *generations[i].endOffsetMicroseconds);
    }
    return largest;
}

std::optional<std::int64_t> latestGapEnd(const SharedList<CoverageGap>& gaps) {
    std::optional<std::int64_t> largest;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        if (gaps[i].endOffsetMicroseconds) raiseTo(largest, *gaps[i].endOffsetMicroseconds);
    }
    return largest;
}

void raiseBySegments(std::optional<std::int64_t>& largest, const SharedList<TranscriptSegment>& segments,
                     std::size_t from) {
    for (std::size_t i = from; i < segments.size(); ++i) raiseTo(largest, segments[i].endOffsetMicroseconds);
}

// ---- Provisional lines ---------------------------------------------------

using PendingUpdates = std::vector<const TranscriptUpdate*>;

// The unfinished updates of each meeting, in their order.
std::unordered_map<SessionID, PendingUpdates> pendingByMeeting(const std::vector<TranscriptUpdate>& updates) {
    std::unordered_map<SessionID, PendingUpdates> pending;
    for (const TranscriptUpdate& update : updates) {
        if (!update.isFinal) pending[update.identity.sessionID].push_back(&update);
    }
    return pending;
}

std::unordered_set<SegmentID> storedSegmentIDs(const SharedList<TranscriptSegment>& segments) {
    std::unordered_set<SegmentID> ids;
    ids.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) ids.insert(segments[i].id);
    return ids;
}

// A provisional update whose segment is already stored shows once, as the
// stored segment.
std::vector<TimelineEntry> provisionalLines(const PendingUpdates& pending, const std::unordered_set<SegmentID>& stored) {
    std::vector<TimelineEntry> lines;
    for (const TranscriptUpdate* update : pending) {
        if (!stored.contains(update->id)) lines.push_back(provisionalLine(*update));
    }
    std::stable_sort(lines.begin(), lines.end(), displaysBefore);
    return lines;
}

// `lines` with `added` merged in, both in display order. Only the lines
// from where the first added one goes are copied; the rest is shared with
// `lines`. Of lines equal in display order the kept one stays first: every
// added line comes later in its list than the kept ones of its group, so
// this is the order a stable sort of the whole timeline gives.
SharedList<TimelineEntry> mergedLines(const SharedList<TimelineEntry>& lines, std::vector<TimelineEntry> added) {
    if (added.empty()) return lines;
    // The first kept line that displays after the first added one.
    std::size_t low = 0;
    std::size_t high = lines.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (displaysBefore(added.front(), lines[middle])) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    std::vector<TimelineEntry> after;
    after.reserve(lines.size() - low);
    for (std::size_t i = low; i < lines.size(); ++i) after.push_back(lines[i]);
    std::vector<TimelineEntry> tail;
    tail.reserve(after.size() + added.size());
    std::merge(std::make_move_iterator(after.begin()), std::make_move_iterator(after.end()),
               std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
               std::back_inserter(tail), displaysBefore);
    SharedList<TimelineEntry> merged = lines.prefix(low);
    for (TimelineEntry& entry : tail) merged.push_back(std::move(entry));
    return merged;
}

// ---- Whole meetings ------------------------------------------------------

// Speech and gap lines of a whole meeting, in display order.
std::vector<TimelineEntry> storedLines(const MeetingSnapshot& meeting) {
    std::vector<TimelineEntry> lines;
    lines.reserve(meeting.segments.size() + meeting.gaps.size());
    for (std::size_t i = 0; i < meeting.segments.size(); ++i) lines.push_back(speechLine(meeting.segments, i));
    for (std::size_t i = 0; i < meeting.gaps.size(); ++i) lines.push_back(gapLine(meeting.gaps[i]));
    std::stable_sort(lines.begin(), lines.end(), displaysBefore);
    return lines;
}

EndOffsets endOffsets(const MeetingSnapshot& meeting) {
    EndOffsets ends;
    ends.generations = latestGenerationEnd(meeting.generations);
    raiseBySegments(ends.segments, meeting.segments, 0);
    ends.gaps = latestGapEnd(meeting.gaps);
    return ends;
}

bool isLive(const MeetingSnapshot& meeting, const std::optional<SessionID>& activeSessionID) {
    return activeSessionID && *activeSessionID == meeting.session.id;
}

// Everything but the timeline.
MeetingPresentation presentationHeader(const MeetingSnapshot& meeting, std::string notes, double elapsed) {
    MeetingPresentation presentation;
    presentation.id = meeting.session.id;
    presentation.title = meeting.session.title;
    presentation.createdAt = meeting.session.createdAt;
    presentation.phase = capturePhase(meeting.session.state);
    presentation.elapsed = elapsed;
    presentation.notes = std::move(notes);
    presentation.transcriptRevision = meeting.session.transcriptRevision;
    presentation.notesRevision = meeting.session.notesRevision;
    return presentation;
}

// Whether a presentation still shows the record's fields and `elapsed`
// (its notes are followed apart).
bool sameRecordFields(const MeetingPresentation& presentation, const SessionRecord& session, double elapsed) {
    return presentation.id == session.id && presentation.title == session.title &&
           presentation.createdAt == session.createdAt && presentation.phase == capturePhase(session.state) &&
           presentation.elapsed == elapsed && presentation.transcriptRevision == session.transcriptRevision &&
           presentation.notesRevision == session.notesRevision;
}

// Newest first; meetings created at the same instant by id.
bool listsBefore(const std::shared_ptr<const MeetingPresentation>& a,
                 const std::shared_ptr<const MeetingPresentation>& b) {
    if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
    return a->id.rawValue < b->id.rawValue;
}

MeetingPresentationList sortedList(MeetingPresentationList::Items items) {
    std::stable_sort(items.begin(), items.end(), listsBefore);
    return MeetingPresentationList(std::move(items));
}

const PendingUpdates& noPendingUpdates() {
    static const PendingUpdates none;
    return none;
}

const PendingUpdates& pendingFor(const std::unordered_map<SessionID, PendingUpdates>& pending, SessionID meeting) {
    const auto found = pending.find(meeting);
    return found == pending.end() ? noPendingUpdates() : found->second;
}

} // namespace

// ---- MeetingPresentationList ---------------------------------------------

const MeetingPresentation* MeetingPresentationList::find(SessionID id) const noexcept {
    if (!items_) return nullptr;
    for (const auto& item : *items_) {
        if (item->id == id) return item.get();
    }
    return nullptr;
}

bool MeetingPresentationList::operator==(const MeetingPresentationList& other) const noexcept {
    if (sharesStorageWith(other)) return true;
    return std::equal(items().begin(), items().end(), other.items().begin(), other.items().end());
}

// ---- Full projection -----------------------------------------------------

namespace {

MeetingPresentation projectMeetingWith(const MeetingSnapshot& meeting, const PendingUpdates& pending,
                                       const std::optional<SessionID>& activeSessionID, double elapsedSeconds) {
    const double elapsed = isLive(meeting, activeSessionID) ? elapsedSeconds : endOffsets(meeting).seconds();
    MeetingPresentation presentation = presentationHeader(meeting, meeting.noteText(), elapsed);
    // Speech, then gaps, then provisional lines, sorted stably.
    std::vector<TimelineEntry> lines;
    lines.reserve(meeting.segments.size() + meeting.gaps.size() + pending.size());
    for (std::size_t i = 0; i < meeting.segments.size(); ++i) lines.push_back(speechLine(meeting.segments, i));
    for (std::size_t i = 0; i < meeting.gaps.size(); ++i) lines.push_back(gapLine(meeting.gaps[i]));
    if (!pending.empty()) {
        const std::unordered_set<SegmentID> stored = storedSegmentIDs(meeting.segments);
        for (const TranscriptUpdate* update : pending) {
            if (!stored.contains(update->id)) lines.push_back(provisionalLine(*update));
        }
    }
    std::stable_sort(lines.begin(), lines.end(), displaysBefore);
    presentation.timeline = SharedList<TimelineEntry>(std::move(lines));
    return presentation;
}

} // namespace

MeetingPresentation projectMeeting(const MeetingSnapshot& meeting, const std::vector<TranscriptUpdate>& provisional,
                                   std::optional<SessionID> activeSessionID, double elapsedSeconds) {
    const auto pending = pendingByMeeting(provisional);
    return projectMeetingWith(meeting, pendingFor(pending, meeting.session.id), activeSessionID, elapsedSeconds);
}

MeetingPresentationList projectMeetingPresentations(const PresentationInputs& inputs) {
    const auto pending = pendingByMeeting(inputs.currentProvisional);
    MeetingPresentationList::Items items;
    items.reserve(inputs.snapshots.size());
    for (const auto& entry : inputs.snapshots) {
        const MeetingSnapshot& meeting = entry.second;
        if (inputs.locallyDeletedSessions.contains(meeting.session.id)) continue;
        items.push_back(std::make_shared<const MeetingPresentation>(projectMeetingWith(
            meeting, pendingFor(pending, meeting.session.id), inputs.activeSessionID, inputs.elapsedSeconds)));
    }
    return sortedList(std::move(items));
}

// ---- Incremental projection ----------------------------------------------

// What was projected for one meeting, and from what.
struct MeetingPresentationProjection::CachedMeeting {
    // The lists projected last. Holding them keeps their storage alive and
    // unchanged, so the next snapshot's shared part is known without reading
    // it.
    SharedList<CaptureGenerationRecord> generations;
    SharedList<TranscriptSegment> segments;
    SharedList<CoverageGap> gaps;
    SharedList<NoteRevision> noteRevisions;
    std::string notes;
    // Speech and gap lines, in display order.
    SharedList<TimelineEntry> lines;
    EndOffsets ends;
    // Stored segment ids, known once a provisional update needed them.
    std::optional<std::unordered_set<SegmentID>> segmentIDs;
    // The provisional lines merged into the published timeline.
    std::vector<TimelineEntry> provisional;
    std::shared_ptr<const MeetingPresentation> presentation;
    std::uint64_t lastCall = 0;

    struct Changes {
        bool lines = false;
        bool notes = false;
    };

    // Projects `meeting`'s lists whole.
    void rebuild(const MeetingSnapshot& meeting) {
        generations = meeting.generations;
        segments = meeting.segments;
        gaps = meeting.gaps;
        noteRevisions = meeting.notes;
        notes = meeting.noteText();
        lines = SharedList<TimelineEntry>(storedLines(meeting));
        ends = endOffsets(meeting);
        segmentIDs.reset();
    }

    // Brings the kept lines up to `meeting` and says what changed.
    Changes follow(const MeetingSnapshot& meeting) {
        Changes changes;
        const bool sameSegments = sameStorage(segments, meeting.segments);
        const bool sameGaps = sameStorage(gaps, meeting.gaps);
        if (!sameSegments || !sameGaps) {
            const std::size_t keptSegments = unchangedPrefix(segments, meeting.segments, sameSegmentProjection);
            const std::size_t keptGaps = unchangedPrefix(gaps, meeting.gaps, sameGapLine);
            if (keptSegments < segments.size() || keptGaps < gaps.size()) {
                // A line changed or went away (a correction, a reload that
                // differs): project the meeting whole rather than search the
                // kept lines.
                rebuild(meeting);
                return Changes{true, true};
            }
            if (keptSegments > 0 && meeting.segments.sharedPrefixLength(segments) == 0) {
                // The same lines in new storage (the meeting was read
                // again): kept lines read their text from the old storage
                // and would keep it alive beside the new one.
                rebuild(meeting);
                return Changes{true, true};
            }
            std::vector<TimelineEntry> added;
            for (std::size_t i = keptSegments; i < meeting.segments.size(); ++i) {
                added.push_back(speechLine(meeting.segments, i));
                if (segmentIDs) segmentIDs->insert(meeting.segments[i].id);
            }
            for (std::size_t i = keptGaps; i < meeting.gaps.size(); ++i) added.push_back(gapLine(meeting.gaps[i]));
            if (!added.empty()) {
                std::stable_sort(added.begin(), added.end(), displaysBefore);
                lines = mergedLines(lines, std::move(added));
                changes.lines = true;
            }
            raiseBySegments(ends.segments, meeting.segments, keptSegments);
            // A gap's end is set in place when it closes; gaps are few.
            if (!sameGaps) ends.gaps = latestGapEnd(meeting.gaps);
            segments = meeting.segments;
            gaps = meeting.gaps;
        }
        if (!sameStorage(generations, meeting.generations)) {
            ends.generations = latestGenerationEnd(meeting.generations);
            generations = meeting.generations;
        }
        if (!sameStorage(noteRevisions, meeting.notes)) {
            if (const std::string& text = meeting.noteText(); text != notes) {
                notes = text;
                changes.notes = true;
            }
            noteRevisions = meeting.notes;
        }
        return changes;
    }

    template <class T>
    static bool sameStorage(const SharedList<T>& kept, const SharedList<T>& next) noexcept {
        return next.sharesStorageWith(kept) || (next.empty() && kept.empty());
    }
};

MeetingPresentationProjection::MeetingPresentationProjection() = default;
MeetingPresentationProjection::~MeetingPresentationProjection() = default;

void MeetingPresentationProjection::reset() {
    cache_.clear();
    order_.clear();
    published_ = MeetingPresentationList();
    projectedCache_.reset();
    projectedCacheAddress_ = nullptr;
    noted_.clear();
    deleted_.clear();
    withProvisional_.clear();
    active_.reset();
    projectedInLastCall_ = 0;
    examinedInLastCall_ = 0;
}

void MeetingPresentationProjection::noteChanged(const MeetingSnapshots& cache, SessionID meeting) {
    // A change to another cache object is found by the identity check of
    // the next call, which then reads every meeting.
    if (&cache == projectedCacheAddress_) noted_.insert(meeting);
}

bool MeetingPresentationProjection::followsChangesOf(const PresentationInputs& inputs) const noexcept {
    if (!inputs.cache || inputs.cache.get() != &inputs.snapshots || projectedCacheAddress_ != &inputs.snapshots) {
        return false;
    }
    // The same object, not merely the same address: the weak handle keeps
    // the control block, so its address is never reused while held.
    return !projectedCache_.owner_before(inputs.cache) && !inputs.cache.owner_before(projectedCache_);
}

std::shared_ptr<const MeetingPresentation> MeetingPresentationProjection::projectOne(
    SessionID id, const MeetingSnapshot& meeting, const PendingUpdates& meetingPending,
    const PresentationInputs& inputs) {
    auto [found, isNew] = cache_.try_emplace(id);
    CachedMeeting& cached = found->second;
    cached.lastCall = call_;

    // The stored lines: whole for a meeting not seen before, else only
    // what its snapshot added since.
    CachedMeeting::Changes changes{true, true};
    if (isNew) {
        cached.rebuild(meeting);
    } else {
        changes = cached.follow(meeting);
    }

    // Its provisional lines, against the segments stored by now.
    std::vector<TimelineEntry> provisional;
    if (!meetingPending.empty()) {
        if (!cached.segmentIDs) cached.segmentIDs = storedSegmentIDs(meeting.segments);
        provisional = provisionalLines(meetingPending, *cached.segmentIDs);
    }
    const bool timelineChanged = changes.lines || !identicalLines(provisional, cached.provisional);

    // The record's fields, with the elapsed time of the meeting's role now.
    const double elapsed = isLive(meeting, inputs.activeSessionID) ? inputs.elapsedSeconds : cached.ends.seconds();
    if (cached.presentation && !timelineChanged && !changes.notes &&
        sameRecordFields(*cached.presentation, meeting.session, elapsed)) {
        return cached.presentation;
    }
    ++projectedInLastCall_;
    MeetingPresentation presentation = presentationHeader(meeting, cached.notes, elapsed);
    if (cached.presentation && !timelineChanged) {
        presentation.timeline = cached.presentation->timeline;
    } else {
        presentation.timeline = mergedLines(cached.lines, provisional);
    }
    if (provisional.empty()) {
        withProvisional_.erase(id);
    } else {
        withProvisional_.insert(id);
    }
    cached.provisional = std::move(provisional);
    cached.presentation = std::make_shared<const MeetingPresentation>(std::move(presentation));
    return cached.presentation;
}

MeetingPresentationList MeetingPresentationProjection::project(const PresentationInputs& inputs) {
    ++call_;
    projectedInLastCall_ = 0;
    examinedInLastCall_ = 0;
    const auto pending = pendingByMeeting(inputs.currentProvisional);
    std::vector<Replacement> replaced;

    // Brings one meeting up to date, or drops it when it is gone or hidden.
    const auto visit = [&](SessionID id, const MeetingSnapshot* meeting) {
        ++examinedInLastCall_;
        const auto found = cache_.find(id);
        std::shared_ptr<const MeetingPresentation> before =
            found == cache_.end() ? nullptr : found->second.presentation;
        std::shared_ptr<const MeetingPresentation> after;
        if (meeting && !inputs.locallyDeletedSessions.contains(meeting->session.id)) {
            after = projectOne(id, *meeting, pendingFor(pending, meeting->session.id), inputs);
        } else if (found != cache_.end()) {
            cache_.erase(found);
            withProvisional_.erase(id);
        }
        if (before != after) replaced.push_back(Replacement{std::move(before), std::move(after)});
    };

    if (followsChangesOf(inputs)) {
        // Only what may have changed since the previous call over this very
        // cache: the meetings changed in it, the meetings with provisional
        // lines then or now, the meeting captured then or now (its elapsed
        // time), and the meetings whose local deletion changed.
        std::unordered_set<SessionID> candidates = std::move(noted_);
        candidates.insert(withProvisional_.begin(), withProvisional_.end());
        for (const auto& entry : pending) candidates.insert(entry.first);
        if (active_) candidates.insert(*active_);
        if (inputs.activeSessionID) candidates.insert(*inputs.activeSessionID);
        if (deleted_ != inputs.locallyDeletedSessions) {
            for (const SessionID& id : deleted_) {
                if (!inputs.locallyDeletedSessions.contains(id)) candidates.insert(id);
            }
            for (const SessionID& id : inputs.locallyDeletedSessions) {
                if (!deleted_.contains(id)) candidates.insert(id);
            }
        }
        for (const SessionID& id : candidates) {
            const auto found = inputs.snapshots.find(id);
            visit(id, found == inputs.snapshots.end() ? nullptr : &found->second);
        }
    } else {
        for (const auto& [id, meeting] : inputs.snapshots) visit(id, &meeting);
        // Meetings gone from the cache are forgotten.
        for (auto it = cache_.begin(); it != cache_.end();) {
            if (it->second.lastCall == call_) {
                ++it;
                continue;
            }
            replaced.push_back(Replacement{it->second.presentation, nullptr});
            withProvisional_.erase(it->first);
            it = cache_.erase(it);
        }
    }

    noted_.clear();
    if (deleted_ != inputs.locallyDeletedSessions) deleted_ = inputs.locallyDeletedSessions;
    active_ = inputs.activeSessionID;
    projectedCache_ = inputs.cache;
    projectedCacheAddress_ = inputs.cache.get() == &inputs.snapshots ? &inputs.snapshots : nullptr;

    // An unchanged call returns the very list it returned before.
    if (replaced.empty()) return published_;
    reorder(replaced);
    published_ = MeetingPresentationList(order_);
    return published_;
}

void MeetingPresentationProjection::reorder(const std::vector<Replacement>& replaced) {
    // Many changes (the first call, a refresh): sort the whole list again.
    if (replaced.size() > 16 || order_.empty()) {
        order_.clear();
        order_.reserve(cache_.size());
        for (const auto& entry : cache_) order_.push_back(entry.second.presentation);
        std::stable_sort(order_.begin(), order_.end(), listsBefore);
        return;
    }
    // A few: each leaves its old place and takes its new one by binary
    // search, the list staying in order all along.
    for (const Replacement& change : replaced) {
        if (change.before) {
            auto at = std::lower_bound(order_.begin(), order_.end(), change.before, listsBefore);
            if (at == order_.end() || *at != change.before) {
                // Not where its key says (a key that orders nothing, such
                // as a creation time that is not a number): look it up.
                at = std::find(order_.begin(), order_.end(), change.before);
            }
            if (at != order_.end() && change.after && change.after->createdAt == change.before->createdAt &&
                change.after->id == change.before->id) {
                // The same place in the list: the usual case of a meeting
                // whose content changed.
                *at = change.after;
                continue;
            }
            if (at != order_.end()) order_.erase(at);
        }
        if (change.after) {
            order_.insert(std::upper_bound(order_.begin(), order_.end(), change.after, listsBefore), change.after);
        }
    }
}

} // namespace nimbra
