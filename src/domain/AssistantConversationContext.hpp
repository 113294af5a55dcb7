#pragma once

// The conversation part of a frozen assistant context: which turn a request
// is, up to which history revision it was captured, which earlier completed
// turns travel with it (each with a bounded excerpt of its answer), and how
// many attempts and turns were left out and why.
//
// A new turn is captured with `turnOrdinal` = the conversation's next turn
// ordinal and `historyCutoffOrdinal` = `turnOrdinal` - 1; a retry keeps the
// context of the request it retries, ordinals included. The relations between
// the counts are kept by the context builder and checked by the record
// policy; decoding checks none of them.
//
// All three records decode strictly: every key required (only
// "priorImageID" may be missing or null), no other key allowed.
//
// Thread-safety: plain values; copies are independent and travel freely.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/AssistantOwnership.hpp"
#include "domain/Identity.hpp"
#include "foundation/Date.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// One earlier completed turn as frozen into a request.
struct AssistantConversationTurnContext {
    // Bytes of a source request's answer that travel with a later turn.
    static constexpr std::size_t maximumAnswerExcerptBytes = 4096;

    // The request that started the turn; a retry shares it with the request
    // it retries.
    RequestID logicalRootRequestID;
    // The completed request whose question and answer are used.
    RequestID sourceRequestID;
    std::uint64_t turnOrdinal = 0;
    // The source request's record revision when it was frozen.
    std::uint64_t completedRevision = 0;
    // Creation time of the source request's frozen context.
    Date createdAt;
    AssistantQuestion question;
    // The longest whole-character prefix of the answer within
    // `maximumAnswerExcerptBytes` (see `excerptOfAnswer`).
    std::string answerExcerpt;
    std::int64_t totalAnswerUTF8Bytes = 0;
    std::int64_t omittedAnswerUTF8Bytes = 0;
    // The screen image attached to the source request, if any.
    std::optional<UUID> priorImageID;

    // The longest prefix of `answer` made of whole grapheme clusters that fits
    // in `maximumAnswerExcerptBytes` UTF-8 bytes: a cut never splits an
    // accented letter or a combined emoji. `answer` must be valid UTF-8.
    static std::string_view excerptOfAnswer(std::string_view answer);

    json::Value toJSON() const;
    static AssistantConversationTurnContext fromJSON(const json::Value& value);

    bool operator==(const AssistantConversationTurnContext& other) const;
};

// What of the conversation's history a request does not carry.
struct AssistantConversationHistoryOmissions {
    // Only this many of the most recent eligible turns are considered.
    static constexpr std::size_t maximumConsideredTurns = 6;

    bool historyRequested = false;
    // Every stored attempt of the conversation, retries included.
    std::int64_t totalAttemptCount = 0;
    // Attempts that are not completed questions (running, failed, cancelled,
    // interrupted, or another action).
    std::int64_t excludedIncompleteAttemptCount = 0;
    // Completed questions replaced by a later completed attempt of their turn.
    std::int64_t supersededCompletedAttemptCount = 0;
    std::int64_t totalEligibleTurnCount = 0;
    std::int64_t omittedForTurnLimitCount = 0;
    // Considered turns whose excerpt was blank or that did not fit the budget.
    std::int64_t omittedForByteBudgetCount = 0;
    // Eligible turns left out because history was not requested.
    std::int64_t omittedByUserCount = 0;

    json::Value toJSON() const;
    static AssistantConversationHistoryOmissions fromJSON(const json::Value& value);

    bool operator==(const AssistantConversationHistoryOmissions&) const = default;
};

// The conversation scope of a frozen context.
struct AssistantConversationContext {
    // The whole scope, written canonically, stays within this many bytes.
    static constexpr std::size_t maximumEncodedBytes = 16384;

    ConversationID conversationID;
    // The first attempt of this turn: the request's own id for a new turn,
    // the retried request's root for a retry.
    RequestID logicalRootRequestID;
    std::uint64_t turnOrdinal = 0;
    std::uint64_t historyCutoffOrdinal = 0;
    std::uint64_t capturedHistoryRevision = 0;
    // Earlier turns sent with the request, oldest first.
    std::vector<AssistantConversationTurnContext> priorTurns;
    AssistantConversationHistoryOmissions omissions;

    json::Value toJSON() const;
    static AssistantConversationContext fromJSON(const json::Value& value);

    bool operator==(const AssistantConversationContext&) const = default;
};

} // namespace nimbra
