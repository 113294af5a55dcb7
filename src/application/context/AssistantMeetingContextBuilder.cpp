// Meeting context assembly: the checks of a meeting and its live lines, the
// candidate windows, and the newest-first selection under an exactly
// predicted encoded size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "application/context/AssistantContextBuilder.hpp"
#include "application/context/AssistantContextBuilderInternal.hpp"
#include "application/context/AssistantModePolicy.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::AssistantContextBuilder {

using internal::fail;
using internal::isBlank;
using internal::isFinite;
using internal::require;
using internal::textOrderLess;
using Code = AssistantContextError::Code;
namespace Limits = AssistantRecordPolicy;

namespace {

// True when no two of `keys` are equal. Sorts its argument.
template <class T>
bool allDistinct(std::vector<T>& keys) {
    // The sorted order is left behind on purpose for callers: validateMeeting reads the highest
    // note revision from the end of its list after this check.
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// Binary search through an index list that must already be sorted by generation id with
// textOrderLess. The result points into generations, or is null when the id is unknown.
const CaptureGenerationRecord* generationNamed(const std::vector<CaptureGenerationRecord>& generations,
                                               const std::vector<std::uint32_t>& byID, const GenerationID& id) {
    const auto it = std::lower_bound(byID.begin(), byID.end(), id, [&](std::uint32_t index, const GenerationID& key) {
        return textOrderLess(generations[index].id, key);
    });
    // lower_bound stops at the first id not below the key, which may be a different one, so
    // equality still has to be tested.
    if (it == byID.end() || generations[*it].id != id) return nullptr;
    return &generations[*it];
}

// The meeting agrees with itself: unique identities, everything owned by the
// session, offsets in order, segments inside their generations, finite dates,
// and the newest notes revision matching the session's.
void validateMeeting(const MeetingSnapshot& meeting) {
    constexpr Code bad = Code::invalidMeeting;
    const SessionRecord& session = meeting.session;
    const std::vector<CaptureGenerationRecord>& generations = meeting.generations;
    const std::vector<TranscriptSegment>& segments = meeting.segments;
    const std::vector<CoverageGap>& gaps = meeting.gaps;
    const std::vector<NoteRevision>& notes = meeting.notes;
    require(isFinite(session.createdAt), bad);

    // One scratch buffer for every identity check keeps the cost to one
    // allocation of the largest list.
    std::vector<UUID> ids;
    ids.reserve(std::max({generations.size(), segments.size(), gaps.size(), notes.size()}));
    const auto distinct = [&ids](const auto& items, auto idOf) {
        // clear keeps the reserved capacity, which is what lets the four checks share one buffer.
        ids.clear();
        for (const auto& item : items) ids.push_back(idOf(item));
        return allDistinct(ids);
    };
    require(distinct(generations, [](const CaptureGenerationRecord& g) { return g.id.rawValue; }), bad);
    require(distinct(segments, [](const TranscriptSegment& s) { return s.id.rawValue; }), bad);
    require(distinct(gaps, [](const CoverageGap& g) { return g.id; }), bad);
    require(distinct(notes, [](const NoteRevision& n) { return n.id; }), bad);
    std::vector<std::int64_t> sequences;
    sequences.reserve(generations.size());
    for (const CaptureGenerationRecord& g : generations) sequences.push_back(g.sequence);
    require(allDistinct(sequences), bad);
    std::vector<std::uint64_t> noteNumbers;
    noteNumbers.reserve(notes.size());
    for (const NoteRevision& n : notes) noteNumbers.push_back(n.revision);
    require(allDistinct(noteNumbers), bad);
    // Relies on allDistinct having just sorted the numbers, so the last is the highest. Revisions
    // 1, 3, 2 need a session revision of 3, and a meeting without notes needs 0.
    require((noteNumbers.empty() ? 0 : noteNumbers.back()) == session.notesRevision, bad);

    for (const CaptureGenerationRecord& g : generations) {
        require(g.sessionID == session.id && g.sequence >= 0 && g.startOffsetMicroseconds >= 0, bad);
        // A generation without an end is still open and passes; a closed one may have zero length.
        require(!g.endOffsetMicroseconds || *g.endOffsetMicroseconds >= g.startOffsetMicroseconds, bad);
    }
    // Sorts indexes and leaves the records in place, so that each segment below finds its
    // generation by binary search instead of a scan.
    std::vector<std::uint32_t> generationsByID(generations.size());
    for (std::uint32_t i = 0; i < generationsByID.size(); ++i) generationsByID[i] = i;
    std::sort(generationsByID.begin(), generationsByID.end(),
              [&](std::uint32_t a, std::uint32_t b) { return textOrderLess(generations[a].id, generations[b].id); });

    ids.clear();
    for (const TranscriptSegment& s : segments) {
        require(s.sessionID == session.id, bad);
        const CaptureGenerationRecord* g = generationNamed(generations, generationsByID, s.generationID);
        require(g != nullptr, bad);
        // Touching the bounds is allowed. In an open generation only the lower bound applies,
        // since there is no end to compare with.
        require(s.startOffsetMicroseconds >= g->startOffsetMicroseconds &&
                    s.endOffsetMicroseconds >= s.startOffsetMicroseconds &&
                    (!g->endOffsetMicroseconds || s.endOffsetMicroseconds <= *g->endOffsetMicroseconds),
                bad);
        require(isFinite(s.finalizedAt), bad);
        for (std::size_t i = 0; i < s.corrections.size(); ++i) {
            const TranscriptCorrection& c = s.corrections[i];
            require(c.revision != 0 && isFinite(c.createdAt), bad);
            // Revisions need to be unique only inside one segment, so two segments may each have a
            // revision 1. The ids gathered below are checked across all segments after the loop.
            for (std::size_t j = 0; j < i; ++j) require(s.corrections[j].revision != c.revision, bad);
            ids.push_back(c.id);
        }
    }
    // Correction ids are unique across the whole meeting.
    require(allDistinct(ids), bad);

    for (const CoverageGap& g : gaps) {
        // Gaps are tied to the session only; unlike segments they are not matched against a
        // generation.
        require(g.sessionID == session.id && g.startOffsetMicroseconds >= 0, bad);
        require(!g.endOffsetMicroseconds || *g.endOffsetMicroseconds >= g.startOffsetMicroseconds, bad);
    }
    for (const NoteRevision& n : notes) {
        require(n.sessionID == session.id && n.revision != 0 && isFinite(n.createdAt), bad);
    }
}

// Provisional lines travel only with an Assist press during recording, at
// most one per source, each on the open generation and not yet covered by
// the final transcript.
void validateLiveTranscript(const MeetingSnapshot& meeting, const std::vector<AssistantLiveTranscriptContext>& live,
                            AssistantAction action, const AssistantQuestion& question, Date createdAt) {
    constexpr Code bad = Code::invalidMeeting;
    const SessionRecord& session = meeting.session;
    // The question must equal the Assist text exactly. Any other wording fails the whole request
    // when live lines are present.
    require(action == AssistantAction::ask && question.text == Limits::assistQuestion, bad);
    require(live.size() <= Limits::maximumLiveEntries && session.state == SessionState::recording, bad);
    std::size_t textBytes = 0;
    // The limit applies to all lines together, so the sum is taken before any single line is
    // examined.
    for (const AssistantLiveTranscriptContext& entry : live) textBytes += entry.text.size();
    require(textBytes <= Limits::maximumLiveTranscriptBytes, bad);
    for (std::size_t i = 0; i < live.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // Each pair must differ in both source and segment id; sharing either one is enough to
            // fail.
            require(live[i].source != live[j].source && live[i].segmentID != live[j].segmentID, bad);
        }
    }
    for (const AssistantLiveTranscriptContext& entry : live) {
        // A line captured at the same moment as the request passes, but one captured after it does
        // not.
        require(isFinite(entry.capturedAt) && entry.capturedAt <= createdAt && !isBlank(entry.text), bad);
        require(entry.startOffsetMicroseconds >= 0 && entry.startOffsetMicroseconds <= entry.endOffsetMicroseconds &&
                    entry.endOffsetMicroseconds <= Limits::maximumLiveOffsetMicroseconds,
                bad);
        require(session.configuration.sources.count(entry.source) != 0, bad);
        // The generation must be open and must have started no later than the line. One that has
        // been closed since the line was captured no longer matches.
        const auto open = std::find_if(meeting.generations.begin(), meeting.generations.end(), [&](const auto& g) {
            return g.id == entry.generationID && g.sessionID == session.id && !g.endOffsetMicroseconds &&
                   g.startOffsetMicroseconds <= entry.startOffsetMicroseconds;
        });
        require(open != meeting.generations.end(), bad);
        for (const TranscriptSegment& s : meeting.segments) {
            // The same cover rule as in freezeLiveTranscript, but here a covered line fails the
            // request instead of being left out. A caller must therefore freeze lines against the
            // same state of the meeting that it passes in.
            const bool covers = s.generationID == entry.generationID && s.source == entry.source &&
                                s.startOffsetMicroseconds <= entry.startOffsetMicroseconds &&
                                s.endOffsetMicroseconds >= entry.endOffsetMicroseconds;
            require(s.id != entry.segmentID && !covers, bad);
        }
    }
}

// The text comes from segment.text(); the loop over corrections only finds which one to name
// beside it. The highest revision counts, not the last in the list, and without corrections both
// correction fields keep their defaults.
AssistantTranscriptContext contextOf(const TranscriptSegment& segment) {
    AssistantTranscriptContext c;
    c.segmentID = segment.id;
    c.generationID = segment.generationID;
    c.source = segment.source;
    c.startOffsetMicroseconds = segment.startOffsetMicroseconds;
    c.endOffsetMicroseconds = segment.endOffsetMicroseconds;
    c.finalizedAt = segment.finalizedAt;
    const TranscriptCorrection* latest = nullptr;
    for (const TranscriptCorrection& correction : segment.corrections) {
        if (latest == nullptr || correction.revision > latest->revision) latest = &correction;
    }
    c.text = segment.text();
    if (latest != nullptr) {
        c.correctionID = latest->id;
        c.correctionRevision = latest->revision;
    }
    return c;
}

AssistantCoverageGapContext contextOf(const CoverageGap& gap) {
    return AssistantCoverageGapContext{gap.id, gap.source, gap.reason, gap.startOffsetMicroseconds,
                                       gap.endOffsetMicroseconds};
}

// Counts the digits of a number that is zero or more: 0 and 9 give 1, 10 gives 2, 100 gives 3. The
// size prediction uses it to see when a count gets shorter.
std::int64_t decimalDigits(std::int64_t n) {
    std::int64_t count = 1;
    for (; n >= 10; n /= 10) ++count;
    return count;
}

// Gives the size in the canonical profile. The prediction holds only while this agrees with what
// AssistantRecordPolicy::encode writes, and assemble compares the two at its end.
std::int64_t encodedLength(const json::Value& value) {
    return static_cast<std::int64_t>(json::encodedSize(value, json::Profile::canonical));
}

// For types with toJSON. The inner call picks the overload above, because a plain function is
// preferred to a template on an equal match, so this does not call itself.
template <class T>
std::int64_t encodedLength(const T& value) {
    return encodedLength(json::Value(value.toJSON()));
}

} // namespace

// Returns positions in meeting.segments from oldest to newest, without blank segments. They stay
// valid only while that list is unchanged. Using positions avoids copying texts that may not be
// selected.
std::vector<std::uint32_t> orderedUsableSegmentIndexes(const MeetingSnapshot& meeting, bool recentEndOrder) {
    const std::vector<TranscriptSegment>& segments = meeting.segments;
    std::vector<std::uint32_t> usable;
    usable.reserve(segments.size());
    for (std::uint32_t i = 0; i < segments.size(); ++i) {
        if (!isBlank(segments[i].text())) usable.push_back(i);
    }
    std::sort(usable.begin(), usable.end(), [&](std::uint32_t ia, std::uint32_t ib) {
        const TranscriptSegment& a = segments[ia];
        const TranscriptSegment& b = segments[ib];
        // The two orders differ when segments overlap. With A from 0 to 10 and B from 2 to 5,
        // start order makes B the newest, while end order makes A the newest.
        if (recentEndOrder && a.endOffsetMicroseconds != b.endOffsetMicroseconds) {
            return a.endOffsetMicroseconds < b.endOffsetMicroseconds;
        }
        if (a.startOffsetMicroseconds != b.startOffsetMicroseconds) {
            return a.startOffsetMicroseconds < b.startOffsetMicroseconds;
        }
        return textOrderLess(a.id, b.id);
    });
    return usable;
}

std::vector<TranscriptSegment> orderedUsableSegments(const MeetingSnapshot& meeting, bool recentEndOrder) {
    std::vector<TranscriptSegment> result;
    const std::vector<std::uint32_t> indexes = orderedUsableSegmentIndexes(meeting, recentEndOrder);
    result.reserve(indexes.size());
    for (std::uint32_t i : indexes) result.push_back(meeting.segments[i]);
    return result;
}

// Moves the start of the window in whole blocks, so it stays put while new segments arrive. With a
// block of 10 and a limit of 80, 95 usable segments are 15 too many and start at 20; the start
// stays 20 up to 100 segments and becomes 30 at 101.
std::int64_t anchoredStart(std::int64_t usableCount, std::int64_t maximumSegments) {
    if (maximumSegments < anchoredTranscriptBlock || maximumSegments >= usableCount) return 0;
    const std::int64_t excess = usableCount - maximumSegments;
    // Integer division after adding block minus one rounds up. As the limit is at least one block
    // here, the result stays below usableCount and at least one segment remains.
    return (excess + anchoredTranscriptBlock - 1) / anchoredTranscriptBlock * anchoredTranscriptBlock;
}

// Checks everything first, then narrows segments and gaps to candidate windows, measures a base
// without either, and adds items by predicted size. The whole selection is encoded only once, at
// the end, instead of once for each trial.
AssistantContextAssembly assemble(const MeetingSnapshot& meeting, RequestID requestID,
                                  const AssistantQuestion& question, AssistantAction action, bool includeNotes,
                                  const AssistantContextLimits& limits, Date createdAt,
                                  const std::optional<AssistantModeContextSnapshot>& mode,
                                  const std::vector<AssistantLiveTranscriptContext>& liveTranscript,
                                  std::optional<ManagedNativeOptimizationProfile> productionOptimizationProfile) {
    // Limits, question and date.
    require(limits.isValid(), Code::invalidLimits);
    require(question.text.size() <= Limits::maximumQuestionBytes, Code::questionTooLarge);
    // Only a question needs text; the other actions may come with a blank one.
    require(action != AssistantAction::ask || !isBlank(question.text), Code::questionRequired);
    require(isFinite(createdAt), Code::invalidMeeting);
    // A mode shapes answers, never generated notes.
    if (mode) {
        require(action != AssistantAction::generateNotes, Code::invalidMode);
        try {
            AssistantModePolicy::validateContext(*mode);
        } catch (const AssistantModePolicyError&) {
            fail(Code::invalidMode);
        }
    }
    // A large mode grows the budget instead of crowding out the transcript.
    const std::int64_t budget = AssistantContextLimits::encodedBudget(mode, limits.maximumEncodedBytes);
    // The meeting, and the live lines of an Assist press.
    validateMeeting(meeting);
    if (!liveTranscript.empty()) validateLiveTranscript(meeting, liveTranscript, action, question, createdAt);
    const bool hasLive = !liveTranscript.empty();

    // The candidate window over the usable segments, as indexes.
    const bool isAssistPress = action == AssistantAction::ask && question.text == Limits::assistQuestion;
    // Affects which segments fall in the window and the order in which they are tried. The kept
    // ones are put back in start order before the snapshot is built.
    const bool recentEndOrder = productionOptimizationProfile &&
                                ManagedOptimizationSwitches::usesTranscriptFreshness(*productionOptimizationProfile) &&
                                isAssistPress;
    const std::vector<TranscriptSegment>& segments = meeting.segments;
    const std::vector<std::uint32_t> usable = orderedUsableSegmentIndexes(meeting, recentEndOrder);
    const auto usableCount = static_cast<std::int64_t>(usable.size());
    // With 500 usable segments and a limit of 400 the window starts at 100; when all fit it starts
    // at 0.
    std::int64_t windowStart = std::max<std::int64_t>(0, usableCount - limits.maximumSegments);
    // The size conditions matter even though anchoredStart tests them too. It returns 0 for a
    // limit smaller than a block, and using that here would open the window to every segment and
    // ignore the limit.
    if (productionOptimizationProfile &&
        ManagedOptimizationSwitches::usesAnchoredTranscript(*productionOptimizationProfile) &&
        limits.maximumSegments >= anchoredTranscriptBlock && usableCount > limits.maximumSegments) {
        windowStart = anchoredStart(usableCount, limits.maximumSegments);
    }
    const std::int64_t candidateCount = usableCount - windowStart;

    // The candidate gap window.
    const std::vector<CoverageGap>& gaps = meeting.gaps;
    std::vector<std::uint32_t> gapOrder(gaps.size());
    for (std::uint32_t i = 0; i < gapOrder.size(); ++i) gapOrder[i] = i;
    // Equal starts are settled by id, so the window does not depend on the order in which the gaps
    // were stored.
    std::sort(gapOrder.begin(), gapOrder.end(), [&](std::uint32_t ia, std::uint32_t ib) {
        const CoverageGap& a = gaps[ia];
        const CoverageGap& b = gaps[ib];
        if (a.startOffsetMicroseconds != b.startOffsetMicroseconds) {
            return a.startOffsetMicroseconds < b.startOffsetMicroseconds;
        }
        return textOrderLess(a.id, b.id);
    });
    const auto gapCount = static_cast<std::int64_t>(gaps.size());
    const std::int64_t gapWindowStart = std::max<std::int64_t>(0, gapCount - limits.maximumGaps);
    const std::int64_t candidateGapCount = gapCount - gapWindowStart;

    // The title, unless it is over its limit.
    std::optional<std::string> title;
    // A title over the limit is left out, not shortened, and snapshotOf then reports it as
    // omitted.
    if (meeting.session.title.size() <= Limits::maximumTitleBytes) title = meeting.session.title;

    // The newest notes, when asked for.
    std::optional<AssistantNoteContext> notes;
    std::optional<AssistantNotesOmission> notesOmission;
    // From here on exactly one of notes and notesOmission is set, and the budget step below keeps
    // it so by changing both together.
    if (!includeNotes) {
        notesOmission = AssistantNotesOmission::notRequested;
    } else {
        const NoteRevision* latest = nullptr;
        for (const NoteRevision& n : meeting.notes) {
            if (latest == nullptr || n.revision > latest->revision) latest = &n;
        }
        // Only the highest revision is considered. If it is blank or too long, an older one is not
        // used instead.
        if (latest == nullptr || isBlank(latest->text)) {
            notesOmission = AssistantNotesOmission::empty;
        } else if (latest->text.size() > Limits::maximumNotesBytes) {
            notesOmission = AssistantNotesOmission::notesLimit;
        } else {
            notes = AssistantNoteContext{latest->id, latest->revision, latest->createdAt, latest->text};
        }
    }

    AssistantContextOmissions omissions;
    // Every segment ends in one place: empty, beyond the limit, over the byte budget, or kept. Of
    // 120 segments with 110 usable and a window of 100, keeping 70 gives 10, 10, 30 and 70.
    omissions.totalSegmentCount = static_cast<std::int64_t>(segments.size());
    omissions.omittedEmptySegmentCount = omissions.totalSegmentCount - usableCount;
    omissions.omittedForSegmentLimitCount = windowStart;
    omissions.totalGapCount = gapCount;
    omissions.omittedForGapLimitCount = gapWindowStart;

    // The snapshot of a selection, from everything decided so far.
    const auto snapshotOf = [&](std::vector<AssistantTranscriptContext> kept,
                                std::vector<AssistantCoverageGapContext> keptGaps) {
        // title, notes and notesOmission are read by reference at each call, so a call made after
        // one of them is dropped reflects the change. The counts are adjusted on a copy.
        AssistantContextOmissions o = omissions;
        o.omittedForByteBudgetCount = candidateCount - static_cast<std::int64_t>(kept.size());
        o.omittedGapsForByteBudgetCount = candidateGapCount - static_cast<std::int64_t>(keptGaps.size());
        o.notesOmission = notesOmission;
        o.titleOmitted = !title.has_value();
        // Gaps alone are not evidence: a selection with nothing but gaps is still marked as a
        // general question.
        const bool evidence = !kept.empty() || notes.has_value() || hasLive;
        return AssistantContextSnapshot::makeMeeting(
            2, requestID, meeting.session.id, meeting.session.state, createdAt, meeting.session.transcriptRevision,
            notes ? std::optional<std::uint64_t>(notes->revision) : std::nullopt, question, action,
            evidence ? AssistantContextGrounding::meetingEvidence : AssistantContextGrounding::generalQuestion, title,
            std::move(kept), std::move(keptGaps), notes, o, mode,
            hasLive ? std::optional<std::vector<AssistantLiveTranscriptContext>>(liveTranscript) : std::nullopt);
    };

    // The base: everything but segments and gaps. Title, then notes, give
    // way when even that does not fit.
    std::int64_t baseSize = encodedLength(snapshotOf({}, {}));
    if (baseSize > budget && title) {
        // Once dropped, the title does not come back, even if the notes are dropped as well and
        // leave space for it.
        title.reset();
        baseSize = encodedLength(snapshotOf({}, {}));
    }
    if (baseSize > budget && notes) {
        notes.reset();
        notesOmission = AssistantNotesOmission::payloadBudget;
        baseSize = encodedLength(snapshotOf({}, {}));
    }
    require(baseSize <= budget, Code::payloadBudgetTooSmall);

    // Size prediction. Keeping items shortens the omitted counts, which
    // may lose a digit (10 → 9); the first kept segment may change the
    // grounding's name; array elements are separated by commas.
    std::vector<std::int64_t> segmentDigits(static_cast<std::size_t>(candidateCount) + 1);
    // Entry k is the change in digits after keeping k items, measured from the base, where all
    // candidates count as omitted. With 100 candidates, k = 1 leaves 99 and gives -1, k = 91
    // leaves 9 and gives -2.
    for (std::int64_t k = 0; k <= candidateCount; ++k) {
        segmentDigits[static_cast<std::size_t>(k)] = decimalDigits(candidateCount - k) - decimalDigits(candidateCount);
    }
    std::vector<std::int64_t> gapDigits(static_cast<std::size_t>(candidateGapCount) + 1);
    // The same table for gaps, kept apart because their omitted count is a separate number in the
    // snapshot.
    for (std::int64_t g = 0; g <= candidateGapCount; ++g) {
        gapDigits[static_cast<std::size_t>(g)] = decimalDigits(candidateGapCount - g) - decimalDigits(candidateGapCount);
    }
    // With notes or live lines the base already has the evidence grounding, so keeping a segment
    // changes nothing. Otherwise the difference between the two names is added once, as soon as
    // one segment is kept.
    const std::int64_t groundingCorrection =
        (notes || hasLive) ? 0
                           : static_cast<std::int64_t>(rawValue(AssistantContextGrounding::meetingEvidence).size()) -
                                 static_cast<std::int64_t>(rawValue(AssistantContextGrounding::generalQuestion).size());
    // Three segments of 200 bytes and two gaps of 50 add 600 + 2 + 100 + 1 = 703 bytes to the
    // base, before the digit and grounding corrections. A list of zero or one item has no comma.
    const auto selectionBytes = [&](std::int64_t k, std::int64_t segmentBytes, std::int64_t g, std::int64_t gapBytes) {
        return baseSize + segmentBytes + std::max<std::int64_t>(0, k - 1) + gapBytes +
               std::max<std::int64_t>(0, g - 1) + segmentDigits[static_cast<std::size_t>(k)] +
               gapDigits[static_cast<std::size_t>(g)] + (k > 0 ? groundingCorrection : 0);
    };

    // Segments, newest first. A skip does not end the walk: an older,
    // shorter segment may still fit.
    std::vector<AssistantTranscriptContext> kept;
    std::int64_t keptBytes = 0;
    for (std::int64_t i = usableCount - 1; i >= windowStart; --i) {
        const TranscriptSegment& segment = segments[usable[static_cast<std::size_t>(i)]];
        // A text longer than the whole budget cannot fit, so it is passed over before the cost of
        // copying and measuring it.
        if (static_cast<std::int64_t>(segment.text().size()) > budget) continue;
        AssistantTranscriptContext context = contextOf(segment);
        const std::int64_t length = encodedLength(context);
        const auto count = static_cast<std::int64_t>(kept.size());
        // Gaps are given as zero because they are chosen afterwards, which gives segments first
        // claim on the space.
        if (selectionBytes(count + 1, keptBytes + length, 0, 0) > budget) continue;
        kept.push_back(std::move(context));
        keptBytes += length;
    }
    // Counted now because the list is moved into the snapshot before the final size check, which
    // still needs the number.
    const auto keptCount = static_cast<std::int64_t>(kept.size());

    // Gaps, newest first, in what the segments left.
    std::vector<AssistantCoverageGapContext> keptGaps;
    std::int64_t keptGapBytes = 0;
    for (std::int64_t i = gapCount - 1; i >= gapWindowStart; --i) {
        AssistantCoverageGapContext context = contextOf(gaps[gapOrder[static_cast<std::size_t>(i)]]);
        const std::int64_t length = encodedLength(context);
        const auto count = static_cast<std::int64_t>(keptGaps.size());
        // The segment part is fixed by now, so a gap can use what is left but cannot push a
        // segment out.
        if (selectionBytes(keptCount, keptBytes, count + 1, keptGapBytes + length) > budget) continue;
        keptGaps.push_back(std::move(context));
        keptGapBytes += length;
    }
    // Kept gaps do not help in the check that follows: an action other than a question fails with
    // emptyContext if it has gaps but neither segments nor notes.
    const auto keptGapCount = static_cast<std::int64_t>(keptGaps.size());

    // Only a question may go without evidence.
    require(action == AssistantAction::ask || keptCount > 0 || notes.has_value(), Code::emptyContext);

    // Start order.
    std::sort(kept.begin(), kept.end(), [](const AssistantTranscriptContext& a, const AssistantTranscriptContext& b) {
        // The list was filled newest first, possibly by end offset, so it has to be sorted again.
        // Reordering does not change the encoded size, so the prediction still holds.
        if (a.startOffsetMicroseconds != b.startOffsetMicroseconds) {
            return a.startOffsetMicroseconds < b.startOffsetMicroseconds;
        }
        return textOrderLess(a.segmentID, b.segmentID);
    });
    std::sort(keptGaps.begin(), keptGaps.end(),
              [](const AssistantCoverageGapContext& a, const AssistantCoverageGapContext& b) {
                  if (a.startOffsetMicroseconds != b.startOffsetMicroseconds) {
                      return a.startOffsetMicroseconds < b.startOffsetMicroseconds;
                  }
                  return textOrderLess(a.gapID, b.gapID);
              });

    // The one full encoding must be exactly what was predicted.
    AssistantContextSnapshot snapshot = snapshotOf(std::move(kept), std::move(keptGaps));
    std::string payload = AssistantRecordPolicy::encode(snapshot);
    const auto payloadSize = static_cast<std::int64_t>(payload.size());
    // A mismatch fails even if the payload would fit. Any field of the snapshot whose encoded
    // length depends on the selection must therefore also be accounted for in selectionBytes.
    require(payloadSize == selectionBytes(keptCount, keptBytes, keptGapCount, keptGapBytes) && payloadSize <= budget,
            Code::payloadBudgetTooSmall);
    // The payload was encoded before this move, so the two halves of the result belong to the same
    // selection.
    return AssistantContextAssembly{std::move(snapshot), std::move(payload)};
}

} // namespace nimbra::AssistantContextBuilder
