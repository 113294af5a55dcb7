// The context half of the record policy: the internal consistency of a frozen
// context, and the agreement of conversation requests with the conversation
// they belong to.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "application/context/AssistantContextAssembly.hpp"
#include "application/context/AssistantModePolicy.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/context/AssistantRecordPolicyInternal.hpp"
#include "domain/TextEquality.hpp"

namespace nimbra::AssistantRecordPolicy {

using internal::isBlank;
using internal::refuse;
using internal::require;

namespace {

bool isFinite(Date date) { return std::isfinite(date.secondsSinceReferenceDate); }

// `start` minus each of `parts` in turn, refusing a negative part or a
// remainder below zero; returns what is left.
std::int64_t remainderAfter(std::int64_t start, std::initializer_list<std::int64_t> parts) {
    require(start >= 0);
    std::int64_t left = start;
    for (std::int64_t part : parts) {
        require(part >= 0 && part <= left);
        left -= part;
    }
    return left;
}

// Adds to an unsigned running total, refusing instead of wrapping.
std::uint64_t checkedAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    require(!__builtin_add_overflow(a, b, &sum));
    return sum;
}

// ---- Conversation scope --------------------------------------------------------

void validateConversationScope(const AssistantContextSnapshot& context, const AssistantConversationContext& conv) {
    // A chat request is always a general question.
    require(context.schemaVersion == 2 && context.action == AssistantAction::ask &&
            context.grounding == AssistantContextGrounding::generalQuestion && !isBlank(context.question.text));

    // The turn sits after the history it was frozen with.
    require(conv.turnOrdinal != 0 && conv.historyCutoffOrdinal < conv.turnOrdinal);

    // A handful of distinct earlier turns, oldest first.
    require(conv.priorTurns.size() <= maximumPriorTurns);
    {
        std::unordered_set<RequestID> roots;
        std::unordered_set<RequestID> sources;
        std::unordered_set<std::uint64_t> ordinals;
        for (const AssistantConversationTurnContext& turn : conv.priorTurns) {
            require(roots.insert(turn.logicalRootRequestID).second);
            require(sources.insert(turn.sourceRequestID).second);
            require(ordinals.insert(turn.turnOrdinal).second);
        }
        for (std::size_t i = 1; i < conv.priorTurns.size(); ++i) {
            require(conv.priorTurns[i - 1].turnOrdinal < conv.priorTurns[i].turnOrdinal);
        }
    }

    // The conversation part, measured on its own as it was when frozen.
    require(encode(conv).size() <= maximumConversationScopeBytes);

    // Each earlier turn is another, completed question with a consistent
    // excerpt of its answer.
    for (const AssistantConversationTurnContext& turn : conv.priorTurns) {
        require(turn.logicalRootRequestID != conv.logicalRootRequestID);
        require(turn.sourceRequestID != context.requestID);
        require(turn.turnOrdinal >= 1 && turn.turnOrdinal <= conv.historyCutoffOrdinal);
        require(turn.completedRevision != 0);
        require(isFinite(turn.createdAt));
        require(turn.question.text.size() <= maximumTurnTextBytes && !isBlank(turn.question.text));
        require(turn.answerExcerpt.size() <= maximumTurnTextBytes && !isBlank(turn.answerExcerpt));
        require(turn.totalAnswerUTF8Bytes >= 1 && turn.totalAnswerUTF8Bytes <= maximumTurnAnswerBytes);
        require(turn.omittedAnswerUTF8Bytes <= turn.totalAnswerUTF8Bytes);
        // A stored omitted count may be any integer; a huge negative one must
        // be refused, not wrap the subtraction.
        std::int64_t keptBytes = 0;
        require(!__builtin_sub_overflow(turn.totalAnswerUTF8Bytes, turn.omittedAnswerUTF8Bytes, &keptBytes) &&
                keptBytes == static_cast<std::int64_t>(turn.answerExcerpt.size()));
    }

    // The history counts add up.
    const AssistantConversationHistoryOmissions& om = conv.omissions;
    require(om.totalAttemptCount >= 0 && om.totalAttemptCount <= maximumCountedAttempts);
    std::uint64_t counted = static_cast<std::uint64_t>(om.totalAttemptCount);
    for (const AssistantConversationTurnContext& turn : conv.priorTurns) {
        counted = checkedAdd(counted, turn.completedRevision);
    }
    require(counted <= conv.capturedHistoryRevision);

    require(om.totalEligibleTurnCount >= 0);
    require(remainderAfter(om.totalAttemptCount, {om.excludedIncompleteAttemptCount,
                                                  om.supersededCompletedAttemptCount}) == om.totalEligibleTurnCount);
    require(remainderAfter(om.totalEligibleTurnCount,
                           {om.omittedForTurnLimitCount, om.omittedForByteBudgetCount, om.omittedByUserCount}) ==
            static_cast<std::int64_t>(conv.priorTurns.size()));
    if (om.historyRequested) {
        require(om.omittedByUserCount == 0);
    } else {
        require(conv.priorTurns.empty() && om.omittedByUserCount == om.totalEligibleTurnCount &&
                om.omittedForTurnLimitCount == 0 && om.omittedForByteBudgetCount == 0);
    }
}

// ---- Meeting scope ---------------------------------------------------------------

// A live entry already covered by final transcript would be sent twice.
bool coveredByFinalSegment(const AssistantLiveTranscriptContext& entry,
                           const std::vector<AssistantTranscriptContext>& segments) {
    for (const AssistantTranscriptContext& segment : segments) {
        if (segment.segmentID == entry.segmentID) return true;
        if (segment.generationID == entry.generationID && segment.source == entry.source &&
            segment.startOffsetMicroseconds <= entry.startOffsetMicroseconds &&
            entry.endOffsetMicroseconds <= segment.endOffsetMicroseconds) {
            return true;
        }
    }
    return false;
}

void validateMeetingScope(const AssistantContextSnapshot& context, const AssistantMeetingContext& m) {
    const AssistantContextOmissions& o = m.omissions;

    // The title is either there or counted as left out.
    require(o.titleOmitted == !context.title.has_value());

    // Bounded evidence, each item once.
    require(m.segments.size() <= maximumContextSegments && m.gaps.size() <= maximumContextGaps);
    {
        std::unordered_set<SegmentID> segmentIDs;
        for (const AssistantTranscriptContext &segment : m.segments)
            require(segmentIDs.insert(segment.segmentID).second);
        std::unordered_set<UUID> gapIDs;
        for (const AssistantCoverageGapContext& gap : m.gaps) require(gapIDs.insert(gap.gapID).second);
    }

    // Notes and their revision go together; missing notes say why.
    if (!m.notes) {
        require(!m.noteRevision && o.notesOmission.has_value());
    } else {
        require(m.noteRevision == m.notes->revision && !o.notesOmission);
    }

    // The omission counts account for every segment and gap.
    require(remainderAfter(o.totalSegmentCount, {o.omittedEmptySegmentCount, o.omittedForSegmentLimitCount,
                                                 o.omittedForByteBudgetCount}) ==
            static_cast<std::int64_t>(m.segments.size()));
    require(remainderAfter(o.totalGapCount, {o.omittedForGapLimitCount, o.omittedGapsForByteBudgetCount}) ==
            static_cast<std::int64_t>(m.gaps.size()));

    // The live transcript travels only with an Assist press while recording.
    if (m.liveTranscript) {
        const std::vector<AssistantLiveTranscriptContext>& live = *m.liveTranscript;
        require(context.schemaVersion == 2 && context.action == AssistantAction::ask &&
                context.question.text == assistQuestion && m.sessionState == SessionState::recording);
        require(!live.empty() && live.size() <= maximumLiveEntries);
        std::size_t totalBytes = 0;
        std::set<AudioSourceKind> sources;
        std::unordered_set<SegmentID> segmentIDs;
        for (const AssistantLiveTranscriptContext& entry : live) {
            totalBytes += entry.text.size();
            require(sources.insert(entry.source).second);
            require(segmentIDs.insert(entry.segmentID).second);
        }
        require(totalBytes <= maximumLiveTranscriptBytes);
        for (const AssistantLiveTranscriptContext& entry : live) {
            require(!isBlank(entry.text));
            require(entry.startOffsetMicroseconds >= 0 &&
                    entry.endOffsetMicroseconds >= entry.startOffsetMicroseconds &&
                    entry.endOffsetMicroseconds <= maximumLiveOffsetMicroseconds);
            require(isFinite(entry.capturedAt) && entry.capturedAt <= context.createdAt);
            require(!coveredByFinalSegment(entry, m.segments));
        }
    }

    // The grounding says whether there is evidence, and only a question
    // may do without it; notes are generated only for a finished meeting.
    const bool hasEvidence = !m.segments.empty() || m.notes.has_value() || !context.liveTranscript().empty();
    require(context.grounding == (hasEvidence ? AssistantContextGrounding::meetingEvidence
                                              : AssistantContextGrounding::generalQuestion));
    if (context.action == AssistantAction::ask) {
        require(!isBlank(context.question.text));
    } else {
        require(hasEvidence);
        if (context.action == AssistantAction::generateNotes) require(!isActive(m.sessionState));
    }

    // Segments.
    for (const AssistantTranscriptContext& segment : m.segments) {
        require(segment.startOffsetMicroseconds >= 0 &&
                segment.endOffsetMicroseconds >= segment.startOffsetMicroseconds);
        require(isFinite(segment.finalizedAt));
        require(!isBlank(segment.text));
        require(segment.correctionID.has_value() == segment.correctionRevision.has_value());
        require(!segment.correctionRevision || *segment.correctionRevision != 0);
    }

    // Gaps; an open gap has no end yet.
    for (const AssistantCoverageGapContext& gap : m.gaps) {
        require(gap.startOffsetMicroseconds >= 0);
        require(!gap.endOffsetMicroseconds || *gap.endOffsetMicroseconds >= gap.startOffsetMicroseconds);
    }

    // Notes.
    if (m.notes) {
        require(m.notes->revision != 0);
        require(m.notes->text.size() <= maximumNotesBytes && !isBlank(m.notes->text));
        require(isFinite(m.notes->createdAt));
    }
}

// ---- Conversation walk helpers ---------------------------------------------------

const AssistantRequestRecord* findRequest(const std::vector<const AssistantRequestRecord*>& requests, RequestID id) {
    for (const AssistantRequestRecord* request : requests) {
        if (request->context().requestID == id) return request;
    }
    return nullptr;
}

} // namespace

// ---- Frozen context ----------------------------------------------------------------

void validateContext(const AssistantContextSnapshot& context) {
    // Version 1 exists only for stored meeting requests.
    require(context.schemaVersion == 2 || (context.schemaVersion == 1 && context.scope.isMeeting()));

    // Common limits.
    require(isFinite(context.createdAt));
    require(context.question.text.size() <= maximumQuestionBytes);
    require(!context.title || context.title->size() <= maximumTitleBytes);

    // A mode shapes an answer, never generated notes.
    if (context.mode) {
        require(context.action != AssistantAction::generateNotes);
        require(internal::modeContextIsValid(*context.mode));
    }

    if (const AssistantConversationContext* conv = context.conversation()) {
        validateConversationScope(context, *conv);
    } else {
        validateMeetingScope(context, *context.meeting());
    }

    // The whole context within its mode's budget.
    const std::int64_t budget = AssistantContextLimits::encodedBudget(context.mode, maximumContextBytes);
    require(static_cast<std::int64_t>(encode(context).size()) <= budget);
}

// ---- Conversations -------------------------------------------------------------------

namespace internal {

void validateConversationContext(const AssistantRequestRecord& record, const ConversationSnapshot& conversation,
                                 const std::vector<const AssistantRequestRecord*>& preceding) {
    const AssistantContextSnapshot& context = record.context();
    const AssistantConversationContext* conv = context.conversation();

    // The record belongs to this conversation.
    require(conv != nullptr && conv->conversationID == conversation.conversation.id);
    const AssistantConversationHistoryOmissions& om = conv->omissions;

    // It cannot have seen more history than exists before it.
    require(conv->capturedHistoryRevision <= conversation.conversation.historyRevision);
    require(om.totalAttemptCount <= static_cast<std::int64_t>(preceding.size()));

    if (!record.retryOfRequestID()) {
        // A first attempt starts its own turn after everything before it.
        require(conv->logicalRootRequestID == context.requestID);
        require(om.totalAttemptCount == static_cast<std::int64_t>(preceding.size()));
        require(conv->historyCutoffOrdinal == conv->turnOrdinal - 1);
    } else {
        // A retry repeats a finished earlier attempt exactly.
        const AssistantRequestRecord* retried = findRequest(preceding, *record.retryOfRequestID());
        require(retried != nullptr);
        const AssistantContextSnapshot& original = retried->context();
        require(!isActive(retried->state) && retried->owner() == record.owner());
        require(original.scope == context.scope && original.schemaVersion == context.schemaVersion &&
                original.question == context.question && original.action == context.action &&
                original.grounding == context.grounding && domaintext::same(original.title, context.title) &&
                original.mode == context.mode);
        require(retried->configuration() == record.configuration() && !retried->imageMetadata());
    }

    // Every cited turn is a completed question stored before, and its
    // excerpt is exactly the whole-character prefix of that answer.
    for (const AssistantConversationTurnContext& turn : conv->priorTurns) {
        const AssistantRequestRecord* source = findRequest(preceding, turn.sourceRequestID);
        require(source != nullptr);
        require(source->owner() == record.owner());
        require(source->state == AssistantRequestState::completed);
        const AssistantContextSnapshot& cited = source->context();
        require(cited.action == AssistantAction::ask);
        const AssistantConversationContext* citedScope = cited.conversation();
        require(citedScope != nullptr && citedScope->logicalRootRequestID == turn.logicalRootRequestID &&
                citedScope->turnOrdinal == turn.turnOrdinal);
        require(source->revision == turn.completedRevision);
        require(cited.createdAt == turn.createdAt && cited.question == turn.question);
        require(static_cast<std::int64_t>(source->outputText.size()) == turn.totalAnswerUTF8Bytes &&
                source->outputText.compare(0, turn.answerExcerpt.size(), turn.answerExcerpt) == 0);
        const std::optional<UUID> imageID =
            source->imageMetadata() ? std::optional<UUID>(source->imageMetadata()->id) : std::nullopt;
        require(imageID == turn.priorImageID);
        require(graphemePrefix(source->outputText, static_cast<std::int64_t>(maximumTurnTextBytes)) ==
                turn.answerExcerpt);
    }
}

} // namespace internal

void validateConversation(const ConversationSnapshot& conversation) {
    const ConversationRecord& record = conversation.conversation;

    // The conversation's own fields.
    require(!isBlank(record.title) && record.title.size() <= maximumConversationTitleBytes);
    require(isFinite(record.createdAt) && isFinite(record.updatedAt));
    require(record.nextTurnOrdinal != 0);

    // Bounded, each request once.
    require(conversation.requests.size() <= maximumConversationRequests);
    {
        std::unordered_set<RequestID> ids;
        for (const AssistantRequestRecord& request : conversation.requests) {
            require(ids.insert(request.context().requestID).second);
        }
    }

    // Each request against the ones stored before it; first attempts take
    // the turn ordinals 1, 2, 3 … in stored order.
    std::vector<const AssistantRequestRecord*> preceding;
    preceding.reserve(conversation.requests.size());
    std::uint64_t revisionTotal = 0;
    std::uint64_t expectedOrdinal = 1;
    for (const AssistantRequestRecord& request : conversation.requests) {
        validate(request);
        revisionTotal = checkedAdd(checkedAdd(revisionTotal, 1), request.revision);
        internal::validateConversationContext(request, conversation, preceding);
        const AssistantConversationContext* conv = request.context().conversation();
        require(conv != nullptr);
        if (!request.retryOfRequestID()) {
            require(conv->turnOrdinal == expectedOrdinal);
            expectedOrdinal += 1;
        }
        preceding.push_back(&request);
    }

    // The counters reflect every request and every save.
    require(record.nextTurnOrdinal == expectedOrdinal);
    require(record.historyRevision >= revisionTotal);
}

void validateConversationCreation(const AssistantRequestRecord& record, const ConversationSnapshot& conversation) {
    // Both sides on their own.
    validateInitial(record);
    validateConversation(conversation);

    // A request id is used once.
    const RequestID requestID = record.context().requestID;
    for (const AssistantRequestRecord& stored : conversation.requests) {
        if (stored.context().requestID == requestID) throw AssistantRepositoryError::duplicateRequest();
    }

    // It is this conversation's request.
    const AssistantConversationContext* conv = record.context().conversation();
    require(conv != nullptr && conv->conversationID == conversation.conversation.id);
    const AssistantConversationHistoryOmissions& om = conv->omissions;
    const bool firstAttempt = !record.retryOfRequestID();

    // A first attempt must have been frozen against the conversation as
    // it stands now; anything older is a conflict the caller can retry.
    if (firstAttempt) {
        if (conv->turnOrdinal != conversation.conversation.nextTurnOrdinal ||
            conv->capturedHistoryRevision != conversation.conversation.historyRevision) {
            throw AssistantRepositoryError::revisionConflict();
        }
        require(conv->logicalRootRequestID == requestID);
        require(conv->historyCutoffOrdinal == conv->turnOrdinal - 1);
        require(om.totalAttemptCount == static_cast<std::int64_t>(conversation.requests.size()));
    }

    // The frozen history against everything stored.
    std::vector<const AssistantRequestRecord*> stored;
    stored.reserve(conversation.requests.size());
    for (const AssistantRequestRecord& request : conversation.requests) stored.push_back(&request);
    internal::validateConversationContext(record, conversation, stored);

    if (!firstAttempt) return;

    // A first attempt's history agrees with the conversation's current
    // turns: the latest completed attempt of each root, the newest six.
    // Turns in order of first appearance of their root.
    std::vector<const AssistantRequestRecord*> turns;
    std::unordered_map<RequestID, std::size_t> turnOfRoot;
    std::int64_t completed = 0;
    for (const AssistantRequestRecord& request : conversation.requests) {
        if (request.state != AssistantRequestState::completed) continue;
        const AssistantConversationContext* scope = request.context().conversation();
        require(scope != nullptr);
        completed += 1;
        auto [it, inserted] = turnOfRoot.try_emplace(scope->logicalRootRequestID, turns.size());
        if (inserted) {
            turns.push_back(&request);
        } else {
            turns[it->second] = &request;
        }
    }
    const auto turnCount = static_cast<std::int64_t>(turns.size());

    // The counts of the frozen history.
    require(om.totalEligibleTurnCount == turnCount);
    require(om.excludedIncompleteAttemptCount == static_cast<std::int64_t>(conversation.requests.size()) - completed);
    require(om.supersededCompletedAttemptCount == completed - turnCount);

    // The window: the six turns with the highest ordinals.
    std::vector<const AssistantRequestRecord*> byOrdinal = turns;
    std::stable_sort(byOrdinal.begin(), byOrdinal.end(),
                     [](const AssistantRequestRecord* a, const AssistantRequestRecord* b) {
                         return a->context().conversation()->turnOrdinal < b->context().conversation()->turnOrdinal;
                     });
    const std::size_t windowStart = byOrdinal.size() > maximumPriorTurns ? byOrdinal.size() - maximumPriorTurns : 0;
    std::unordered_set<RequestID> window;
    for (std::size_t i = windowStart; i < byOrdinal.size(); ++i) window.insert(byOrdinal[i]->context().requestID);

    // Only the current turn of each root, and only from the window.
    for (const AssistantConversationTurnContext& turn : conv->priorTurns) {
        auto it = turnOfRoot.find(turn.logicalRootRequestID);
        require(it != turnOfRoot.end());
        const RequestID current = turns[it->second]->context().requestID;
        require(current == turn.sourceRequestID && window.count(current) != 0);
    }

    // Turns beyond the window are counted as left out for the limit.
    const auto limit = static_cast<std::int64_t>(maximumPriorTurns);
    const std::int64_t expectedTurnLimit = om.historyRequested && turnCount >= limit ? turnCount - limit : 0;
    require(om.omittedForTurnLimitCount == expectedTurnLimit);
}

// ---- Mode contexts -----------------------------------------------------------------

namespace internal {

bool modeContextIsValid(const AssistantModeContextSnapshot& mode) {
    try {
        AssistantModePolicy::validateContext(mode);
        return true;
    } catch (const AssistantModePolicyError&) {
        return false;
    }
}

} // namespace internal

} // namespace nimbra::AssistantRecordPolicy
