// Conversation context assembly: the earlier completed turns of a chat,
// newest kept first, within the conversation cap and the request's budget.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "application/context/AssistantContextBuilder.hpp"
#include "application/context/AssistantContextBuilderInternal.hpp"
#include "application/context/AssistantModePolicy.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/context/AssistantRecordPolicy.hpp"

namespace nimbra::AssistantContextBuilder {

using internal::fail;
using internal::isBlank;
using internal::isFinite;
using internal::require;
using Code = AssistantContextError::Code;

namespace {

// Reads the conversation scope without a null check, so the caller must pass a request known to
// have one. assemble does: it requires a scope before a request can enter its list of turns.
AssistantConversationTurnContext turnOf(const AssistantRequestRecord& record) {
    const AssistantConversationContext& scope = *record.context().conversation();
    AssistantConversationTurnContext turn;
    turn.logicalRootRequestID = scope.logicalRootRequestID;
    turn.sourceRequestID = record.context().requestID;
    turn.turnOrdinal = scope.turnOrdinal;
    turn.completedRevision = record.revision;
    turn.createdAt = record.context().createdAt;
    turn.question = record.context().question;
    turn.answerExcerpt = AssistantRecordPolicy::graphemePrefix(
        record.outputText, static_cast<std::int64_t>(AssistantRecordPolicy::maximumTurnTextBytes));
    turn.totalAnswerUTF8Bytes = static_cast<std::int64_t>(record.outputText.size());
    // The two sizes let a reader see how much was cut: a 5000-byte answer with a 4000-byte excerpt
    // records 1000 omitted bytes, and an answer kept whole records 0.
    turn.omittedAnswerUTF8Bytes = turn.totalAnswerUTF8Bytes - static_cast<std::int64_t>(turn.answerExcerpt.size());
    if (record.imageMetadata()) turn.priorImageID = record.imageMetadata()->id;
    return turn;
}

bool ordinalLess(const AssistantConversationTurnContext& a, const AssistantConversationTurnContext& b) {
    return a.turnOrdinal < b.turnOrdinal;
}

} // namespace

// Builds the snapshot without prior turns first, then adds turns one at a time and encodes each
// trial in full, so the budget is tested against real sizes and not estimates. Failures before
// that point are reported by code, and the first failing check decides which.
AssistantContextAssembly assemble(const ConversationSnapshot& conversation, RequestID requestID,
                                  const AssistantQuestion& question, bool includeHistory,
                                  const AssistantContextLimits& limits, Date createdAt,
                                  const std::optional<AssistantModeContextSnapshot>& mode) {
    const ConversationRecord& record = conversation.conversation;
    // Limits and question: every conversation request is a question.
    require(limits.isValid(), Code::invalidLimits);
    require(question.text.size() <= AssistantRecordPolicy::maximumQuestionBytes, Code::questionTooLarge);
    require(!isBlank(question.text), Code::questionRequired);
    // The conversation: a real date, room for one more turn, a fresh
    // request id, and a history that passes the record policy.
    require(isFinite(createdAt) && record.nextTurnOrdinal != std::numeric_limits<std::uint64_t>::max(),
            Code::invalidConversation);
    // The new turn uses requestID as its own logical root further down, so an id already present
    // in the history cannot be accepted.
    for (const AssistantRequestRecord& r : conversation.requests) {
        require(r.context().requestID != requestID, Code::invalidConversation);
    }
    // The policy can raise either of two exception types for a bad history. Both become the same
    // code here; other exceptions pass through unchanged.
    try {
        AssistantRecordPolicy::validateConversation(conversation);
    } catch (const AssistantRepositoryError&) {
        fail(Code::invalidConversation);
    } catch (const json::JsonError&) {
        fail(Code::invalidConversation);
    }
    // The mode, and the budget it sets.
    if (mode) {
        try {
            AssistantModePolicy::validateContext(*mode);
        } catch (const AssistantModePolicyError&) {
            fail(Code::invalidMode);
        }
    }
    const std::int64_t budget = AssistantContextLimits::encodedBudget(mode, limits.maximumEncodedBytes);

    // Completed questions; a later attempt of a turn replaces an earlier one.
    std::vector<const AssistantRequestRecord*> turns;
    // Maps a logical root to its slot in turns, so a replacement lands in place. Completed
    // attempts A1, B1, A2 give the slots A2, B1, with three eligible attempts and two turns.
    std::unordered_map<RequestID, std::size_t> turnOfRoot;
    std::int64_t eligibleCount = 0;
    for (const AssistantRequestRecord& r : conversation.requests) {
        // Requests dropped here, whether unfinished or not a question, end up together in
        // excludedIncompleteAttemptCount, which is the total minus the eligible ones.
        if (r.state != AssistantRequestState::completed || r.context().action != AssistantAction::ask) continue;
        const AssistantConversationContext* scope = r.context().conversation();
        require(scope != nullptr, Code::invalidConversation);
        ++eligibleCount;
        const auto [it, inserted] = turnOfRoot.emplace(scope->logicalRootRequestID, turns.size());
        if (inserted) {
            turns.push_back(&r);
        } else {
            // Later means later in conversation.requests; neither dates nor revisions are
            // compared, so the order of that list decides which attempt wins.
            turns[it->second] = &r;
        }
    }
    // In turn order; with history, the newest six are the candidates.
    std::stable_sort(turns.begin(), turns.end(), [](const AssistantRequestRecord* a, const AssistantRequestRecord* b) {
        return a->context().conversation()->turnOrdinal < b->context().conversation()->turnOrdinal;
    });
    const auto turnCount = static_cast<std::int64_t>(turns.size());
    const std::int64_t candidateCount =
        includeHistory ? std::min<std::int64_t>(turnCount, AssistantRecordPolicy::maximumPriorTurns) : 0;

    AssistantConversationContext scope;
    scope.conversationID = record.id;
    scope.logicalRootRequestID = requestID;
    scope.turnOrdinal = record.nextTurnOrdinal;
    // With a next ordinal of 8, this turn is number 8 and its history reaches up to 7.
    scope.historyCutoffOrdinal = record.nextTurnOrdinal - 1;
    scope.capturedHistoryRevision = record.historyRevision;
    AssistantConversationHistoryOmissions& om = scope.omissions;
    om.historyRequested = includeHistory;
    om.totalAttemptCount = static_cast<std::int64_t>(conversation.requests.size());
    om.excludedIncompleteAttemptCount = om.totalAttemptCount - eligibleCount;
    om.supersededCompletedAttemptCount = eligibleCount - turnCount;
    om.totalEligibleTurnCount = turnCount;
    // Only one of these two counts can be above zero. Nine turns with history and a cap of six
    // give 3 for the limit; without history all 9 count as omitted by the user.
    om.omittedForTurnLimitCount = includeHistory ? turnCount - candidateCount : 0;
    om.omittedByUserCount = includeHistory ? 0 : turnCount;

    AssistantContextSnapshot snapshot;
    snapshot.schemaVersion = 2;
    snapshot.requestID = requestID;
    snapshot.createdAt = createdAt;
    snapshot.question = question;
    snapshot.action = AssistantAction::ask;
    snapshot.grounding = AssistantContextGrounding::generalQuestion;
    snapshot.title = record.title;
    snapshot.mode = mode;
    // Works on a copy of scope, so a rejected trial leaves nothing behind. The byte budget count
    // is the candidates minus the turns given, so candidates skipped for a blank excerpt are
    // counted there too.
    const auto withTurns = [&](std::vector<AssistantConversationTurnContext> priorTurns) {
        AssistantConversationContext s = scope;
        s.omissions.omittedForByteBudgetCount = candidateCount - static_cast<std::int64_t>(priorTurns.size());
        s.priorTurns = std::move(priorTurns);
        return s;
    };
    // Measuring overwrites snapshot.scope with the trial. After the last call the snapshot may
    // hold a rejected selection, which is why the scope is set again before the final encoding.
    const auto encodedSize = [&](AssistantConversationContext s) {
        snapshot.scope = AssistantContextScope{std::move(s)};
        return static_cast<std::int64_t>(AssistantRecordPolicy::encode(snapshot).size());
    };

    // The base without turns; the title gives way first.
    if (encodedSize(withTurns({})) > budget) {
        // A title dropped here stays dropped, even if the selection later leaves room for it.
        snapshot.title.reset();
        require(encodedSize(withTurns({})) <= budget, Code::payloadBudgetTooSmall);
    }

    // Turns newest first; a turn that does not fit is skipped and older
    // ones are still tried.
    std::vector<AssistantConversationTurnContext> kept;
    // The index must be signed: with six turns and six candidates it runs from 5 to 0 and stops at
    // -1. Without history the candidate count is 0 and the body does not run.
    for (std::int64_t i = turnCount - 1; i >= turnCount - candidateCount; --i) {
        AssistantConversationTurnContext turn = turnOf(*turns[static_cast<std::size_t>(i)]);
        if (isBlank(turn.answerExcerpt)) continue;
        std::vector<AssistantConversationTurnContext> tentative = kept;
        tentative.push_back(std::move(turn));
        std::stable_sort(tentative.begin(), tentative.end(), ordinalLess);
        const AssistantConversationContext part = withTurns(tentative);
        // The conversation part has a size cap of its own, whatever the request's budget allows.
        // It is tested before the larger encoding of the whole snapshot.
        if (AssistantRecordPolicy::encode(part).size() > AssistantConversationContext::maximumEncodedBytes) continue;
        if (encodedSize(part) > budget) continue;
        kept = std::move(tentative);
    }

    // The final context passes the record policy, as stored and sent.
    snapshot.scope = AssistantContextScope{withTurns(std::move(kept))};
    AssistantRecordPolicy::validateContext(snapshot);
    // Encoded after validation and before the snapshot is moved out, so the payload and the
    // returned snapshot describe the same context.
    std::string payload = AssistantRecordPolicy::encode(snapshot);
    return AssistantContextAssembly{std::move(snapshot), std::move(payload)};
}

} // namespace nimbra::AssistantContextBuilder
