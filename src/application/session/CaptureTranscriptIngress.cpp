/*
 * Filters and trims the recognised updates of one generation, then merges the newest of them into
 * a single piece of text per source on request. Receiving keeps the retained list sorted oldest to
 * newest, and reading depends on that order to find the newest update of a source at the back of
 * its group. Reading changes nothing that is retained, so the same list can be checked against a
 * later meeting snapshot with more saved segments. The recognition timing at the end is
 * independent of this list.
 */
#include "application/session/CaptureTranscriptIngress.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "foundation/Text.hpp"

namespace nimbra {

namespace {

// Ascending end, start, then the id's upper-case text.
bool updateOrder(const TranscriptUpdate& a, const TranscriptUpdate& b) {
    if (a.endOffsetMicroseconds != b.endOffsetMicroseconds) return a.endOffsetMicroseconds < b.endOffsetMicroseconds;
    if (a.startOffsetMicroseconds != b.startOffsetMicroseconds) {
        return a.startOffsetMicroseconds < b.startOffsetMicroseconds;
    }
    // Settles ties between equal time ranges, so the order of updates with different ids does not
    // depend on their arrival.
    return a.id.description() < b.id.description();
}

bool covers(const TranscriptSegment& segment, const TranscriptUpdate& update, const CaptureIdentity& identity) {
    if (segment.sessionID != identity.sessionID || segment.generationID != identity.generationID ||
        segment.source != update.source) {
        return false;
    }
    // A matching id is enough whatever the times are; otherwise the segment must contain the whole
    // range. A segment from 10 to 20 covers an update from 12 to 20, but not one from 15 to 22.
    return segment.id == update.id || (segment.startOffsetMicroseconds <= update.startOffsetMicroseconds &&
                                       segment.endOffsetMicroseconds >= update.endOffsetMicroseconds);
}

} // namespace

void CaptureTranscriptIngress::receive(TranscriptUpdate update) {
    // Only well-formed updates of this generation.
    if (!(update.identity == identity_) || !sources_.contains(update.source) ||
        update.startOffsetMicroseconds < identity_.startOffsetMicroseconds ||
        update.endOffsetMicroseconds < update.startOffsetMicroseconds ||
        update.endOffsetMicroseconds > maximumEndOffsetMicroseconds || text::trimmedWhitespace(update.text).empty() ||
        update.text.size() > maximumUpdateBytes) {
        return;
    }
    // A final result is never overwritten; a provisional one is replaced.
    auto same = std::find_if(retained_.begin(), retained_.end(), [&](const TranscriptUpdate& kept) {
        return kept.id == update.id && kept.source == update.source;
    });
    if (same != retained_.end()) {
        // A provisional entry may be replaced by another provisional one or by the final one. The
        // replacement can carry new offsets, which is why the list is sorted again afterwards.
        if (same->isFinal) return;
        *same = std::move(update);
    } else {
        retained_.push_back(std::move(update));
    }
    // Update order.
    std::stable_sort(retained_.begin(), retained_.end(), updateOrder);
    // The newest 8 of each source.
    std::map<AudioSourceKind, std::size_t> counts;
    std::vector<bool> keep(retained_.size(), false);
    // Walks from the newest end, so the counts favour recent updates. With nine updates of one
    // source, the oldest is counted ninth, 9 <= 8 fails, and it is dropped.
    for (std::size_t i = retained_.size(); i-- > 0;) {
        keep[i] = ++counts[retained_[i].source] <= maximumUpdatesPerSource;
    }
    std::vector<TranscriptUpdate> kept;
    kept.reserve(retained_.size());
    for (std::size_t i = 0; i < retained_.size(); ++i) {
        if (keep[i]) kept.push_back(std::move(retained_[i]));
    }
    retained_ = std::move(kept);
    // At most 65,536 bytes of text, the oldest given up first.
    std::size_t total = 0;
    for (const auto& kept : retained_) total += kept.text.size();
    // Drops across sources, purely by age. Five updates of 16,384 bytes total 81,920; dropping the
    // first leaves 65,536, which is not above the limit, so the loop stops with drop at 1.
    std::size_t drop = 0;
    while (total > maximumRetainedBytes && drop < retained_.size()) total -= retained_[drop++].text.size();
    retained_.erase(retained_.begin(), retained_.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::vector<TranscriptUpdate> CaptureTranscriptIngress::liveTranscriptUpdates(const MeetingSnapshot& meeting) const {
    // Only for the generation that is recording now.
    if (meeting.session.state != SessionState::recording || meeting.session.id != identity_.sessionID ||
        meeting.session.configuration.sources != sources_ || meeting.generations.empty()) {
        return {};
    }
    // The latest generation is the one with the highest sequence, whatever its position in the
    // list. It is non-null after the loop because an empty list has already returned.
    const CaptureGenerationRecord* latest = nullptr;
    for (const auto& generation : meeting.generations) {
        if (latest == nullptr || generation.sequence > latest->sequence) latest = &generation;
    }
    if (latest->sessionID != identity_.sessionID || latest->id != identity_.generationID ||
        latest->startOffsetMicroseconds != identity_.startOffsetMicroseconds || latest->endOffsetMicroseconds) {
        return {};
    }
    // What no saved segment covers, grouped by source in update order.
    std::map<AudioSourceKind, std::vector<const TranscriptUpdate*>> groups;
    // The groups hold pointers into retained_, which this const method leaves unchanged. A group
    // is created only when an update is added to it, so calling back() on one below is valid.
    for (const auto& update : retained_) {
        const bool covered = std::any_of(meeting.segments.begin(), meeting.segments.end(),
                                         [&](const TranscriptSegment& s) { return covers(s, update, identity_); });
        if (!covered) groups[update.source].push_back(&update);
    }
    // First pass: the newest update of each source, in update order.
    std::size_t budget = maximumLiveBytes;
    std::vector<const TranscriptUpdate*> newest;
    for (const auto& [source, group] : groups) newest.push_back(group.back());
    std::sort(newest.begin(), newest.end(), [](auto* a, auto* b) { return updateOrder(*a, *b); });
    std::map<AudioSourceKind, std::vector<const TranscriptUpdate*>> selected; // newest first
    std::map<AudioSourceKind, std::size_t> cursor;                              // index of the next older piece
    for (const TranscriptUpdate* update : newest) {
        // A source whose newest update does not fit is left out entirely, older pieces included,
        // because it gets no cursor. With newest texts of 5,000 and then 4,000 bytes, 3,192 remain
        // after the first and the second is skipped.
        if (update->text.size() > budget) continue;
        budget -= update->text.size();
        selected[update->source].push_back(update);
        const auto& group = groups[update->source];
        if (group.size() > 1) cursor[update->source] = group.size() - 2;
    }
    // Second pass: the newest remaining piece among the candidates, each
    // costing its bytes and the line break that joins it.
    while (!cursor.empty()) {
        auto best = cursor.begin();
        for (auto it = cursor.begin(); it != cursor.end(); ++it) {
            if (updateOrder(*groups[best->first][best->second], *groups[it->first][it->second])) best = it;
        }
        // Source and index are copied out first, because erasing invalidates the iterator.
        const AudioSourceKind source = best->first;
        const std::size_t index = best->second;
        cursor.erase(best);
        const TranscriptUpdate* piece = groups[source][index];
        const std::size_t cost = piece->text.size() + 1;
        // The cursor is already erased, so a piece that does not fit ends its source. Older,
        // smaller pieces are not tried, and the merged text never skips over an uncovered piece in
        // the middle.
        if (cost > budget) continue;
        budget -= cost;
        selected[source].push_back(piece);
        if (index > 0) cursor[source] = index - 1;
    }
    // One merged, not final update per source.
    std::vector<TranscriptUpdate> merged;
    for (auto& [source, pieces] : selected) {
        TranscriptUpdate update;
        // The merged update takes the id of its newest piece.
        update.id = pieces.front()->id;
        update.identity = identity_;
        update.source = source;
        update.startOffsetMicroseconds = pieces.front()->startOffsetMicroseconds;
        update.endOffsetMicroseconds = pieces.front()->endOffsetMicroseconds;
        // Pieces were collected newest first, so the reverse walk joins them oldest first. Pieces
        // "a" from 0 to 4 and "b" from 3 to 6 give a range of 0 to 6 and the text "a", a line
        // break, then "b".
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
            const TranscriptUpdate* piece = *it;
            update.startOffsetMicroseconds = std::min(update.startOffsetMicroseconds, piece->startOffsetMicroseconds);
            update.endOffsetMicroseconds = std::max(update.endOffsetMicroseconds, piece->endOffsetMicroseconds);
            if (it != pieces.rbegin()) update.text += '\n';
            update.text += piece->text;
        }
        update.isFinal = false;
        merged.push_back(std::move(update));
    }
    // In update order.
    std::sort(merged.begin(), merged.end(), updateOrder);
    return merged;
}

std::optional<std::int64_t> CaptureRecognitionTiming::medianLag() const {
    if (recentLags.empty()) return std::nullopt;
    // Sorts a copy, leaving recentLags in its own order. Nothing is averaged: lags of 30, 10, 20
    // and 40 sort to 10, 20, 30, 40, and index 2 answers 30.
    std::vector<std::int64_t> sorted = recentLags;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

} // namespace nimbra
