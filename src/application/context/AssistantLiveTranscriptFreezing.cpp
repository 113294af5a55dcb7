// Freezing the newest provisional line of each audio source for an Assist
// press.

#include <algorithm>
#include <map>
#include <tuple>

#include "application/context/AssistantContextBuilder.hpp"
#include "application/context/AssistantContextBuilderInternal.hpp"
#include "application/context/AssistantRecordPolicy.hpp"

namespace nimbra::AssistantContextBuilder {

using internal::isBlank;
using internal::isFinite;
using internal::textOrderLess;

namespace {

// Later is greater: end offset, then start offset, then id text.
bool endsEarlier(const TranscriptUpdate& a, const TranscriptUpdate& b) {
    if (a.endOffsetMicroseconds != b.endOffsetMicroseconds) return a.endOffsetMicroseconds < b.endOffsetMicroseconds;
    if (a.startOffsetMicroseconds != b.startOffsetMicroseconds) {
        return a.startOffsetMicroseconds < b.startOffsetMicroseconds;
    }
    return textOrderLess(a.id, b.id);
}

} // namespace

// Returns an empty list when nothing qualifies instead of raising an error. Updates are filtered
// one by one, reduced to one per source, then fitted into a shared byte total.
std::vector<AssistantLiveTranscriptContext> freezeLiveTranscript(const MeetingSnapshot& meeting,
                                                                 const std::vector<TranscriptUpdate>& updates,
                                                                 Date capturedAt) {
    const SessionRecord& session = meeting.session;
    // Only while recording, from a bounded list, at a real time.
    if (session.state != SessionState::recording || updates.size() > maximumLiveUpdates || !isFinite(capturedAt)) {
        return {};
    }
    // The newest generation (highest sequence, first on a tie), still open.
    const CaptureGenerationRecord* newest = nullptr;
    for (const CaptureGenerationRecord& g : meeting.generations) {
        if (newest == nullptr || g.sequence > newest->sequence) newest = &g;
    }
    // The newest generation is picked before it is checked, so a closed newest one ends the
    // search; an older generation that is still open is not used in its place.
    if (newest == nullptr || newest->sessionID != session.id || newest->endOffsetMicroseconds) return {};

    // The qualifying updates, the greatest one per source.
    std::map<AudioSourceKind, const TranscriptUpdate*> bySource;
    for (const TranscriptUpdate& u : updates) {
        if (u.isFinal) continue;
        // The start offset must match as well as the id, so an update that names the right
        // generation with a different start is dropped.
        if (u.identity.sessionID != session.id || u.identity.generationID != newest->id ||
            u.identity.startOffsetMicroseconds != newest->startOffsetMicroseconds) {
            continue;
        }
        if (session.configuration.sources.count(u.source) == 0) continue;
        if (u.startOffsetMicroseconds < u.identity.startOffsetMicroseconds ||
            u.endOffsetMicroseconds < u.startOffsetMicroseconds ||
            u.endOffsetMicroseconds > AssistantRecordPolicy::maximumLiveOffsetMicroseconds) {
            continue;
        }
        // A line over the size limit is dropped whole, not shortened.
        if (isBlank(u.text) || u.text.size() > maximumLiveUpdateBytes) continue;
        // The final transcript may already hold this line.
        const bool covered = std::any_of(meeting.segments.begin(), meeting.segments.end(), [&](const auto& s) {
            // Only full cover counts, equal bounds included: a final segment from 0 to 5 covers a
            // line from 1 to 4, but not one from 3 to 6.
            return s.id == u.id || (s.generationID == newest->id && s.source == u.source &&
                                    s.startOffsetMicroseconds <= u.startOffsetMicroseconds &&
                                    s.endOffsetMicroseconds >= u.endOffsetMicroseconds);
        });
        if (covered) continue;
        // emplace leaves an existing entry alone, so the next line has to swap in a later update.
        // Covered lines were dropped before this point and cannot displace one still needed. The
        // stored pointers refer into updates.
        auto [held, inserted] = bySource.emplace(u.source, &u);
        if (!inserted && endsEarlier(*held->second, u)) held->second = &u;
    }

    // Newest first, each taken while the texts fit their total.
    std::vector<const TranscriptUpdate*> survivors;
    for (const auto& [source, u] : bySource) survivors.push_back(u);
    std::sort(survivors.begin(), survivors.end(),
              [](const TranscriptUpdate* a, const TranscriptUpdate* b) { return endsEarlier(*b, *a); });
    std::vector<const TranscriptUpdate*> taken;
    std::size_t remaining = AssistantRecordPolicy::maximumLiveTranscriptBytes;
    for (const TranscriptUpdate* u : survivors) {
        // A line that is too long is passed over and the walk goes on: with 100 bytes left, texts
        // of 80, 30 and 15 bytes yield the first and the third.
        if (u->text.size() > remaining) continue;
        remaining -= u->text.size();
        taken.push_back(u);
    }

    // Oldest first.
    std::reverse(taken.begin(), taken.end());
    std::vector<AssistantLiveTranscriptContext> result;
    for (const TranscriptUpdate* u : taken) {
        // Every entry gets the same capture time, whatever the age of its update.
        result.push_back(AssistantLiveTranscriptContext{u->id, newest->id, u->source, u->startOffsetMicroseconds,
                                                        u->endOffsetMicroseconds, capturedAt, u->text});
    }
    return result;
}

} // namespace nimbra::AssistantContextBuilder
