/*
 * Converts the conversation part of an assistant request to and from JSON, and cuts a long answer
 * down to a bounded excerpt. The scope object holds a list of turns and one omissions record, and
 * its toJSON and fromJSON pass these to the nested types' own methods, so decoding checks the keys
 * at each level before reading the fields there. Key names are spelled out in the writer, in the
 * key check and in the reader, and the three have to change together. Decoding takes the stored
 * excerpt as it is and does not cut it again.
 */
#include "domain/AssistantConversationContext.hpp"

#include <initializer_list>
#include <utility>

#include "domain/DomainJson.hpp"
#include "domain/TextEquality.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace dj = domainjson;

// ---- AssistantConversationTurnContext ---------------------------------------

std::string_view AssistantConversationTurnContext::excerptOfAnswer(std::string_view answer) {
    // An answer of exactly 4096 bytes comes back whole; 4097 bytes is the first size that reaches
    // the search below. Either way the result is a view into the caller's bytes, so the answer's
    // storage must outlive it.
    if (answer.size() <= maximumAnswerExcerptBytes) return answer;
    // Whether a cluster ends at a given byte depends on the text before it and
    // on the one scalar after it, so a window reaching one scalar past the
    // limit decides every boundary at or below the limit, however long the
    // answer is. (The window's own end is not a real boundary; it lies past
    // the limit and is never chosen.)
    const std::string_view window = text::prefixWithinBytes(answer, maximumAnswerExcerptBytes + 4);
    // Binary search on the number of clusters to keep, which works because adding a cluster never
    // makes the prefix shorter. If the first cluster alone is over the limit, `low` stays 0 and
    // the excerpt is empty.
    std::size_t low = 0; // clusters known to fit
    std::size_t high = text::graphemeClusterCount(window);
    while (low < high) {
        // Rounding up keeps the loop moving: with low 3 and high 4, mid is 4, so either low
        // becomes 4 or high becomes 3. Rounding down would give mid 3, and `low = mid` could then
        // repeat forever. Because mid is at least 1, `mid - 1` cannot wrap around.
        const std::size_t mid = low + (high - low + 1) / 2;
        if (text::prefixGraphemeClusters(window, mid).size() <= maximumAnswerExcerptBytes) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    // The window starts where the answer starts, so a byte length measured in the window is also a
    // valid cut position in the answer.
    return answer.substr(0, text::prefixGraphemeClusters(window, low).size());
}

json::Value AssistantConversationTurnContext::toJSON() const {
    json::Object o;
    o.reserve(10);
    o.add("logicalRootRequestID", dj::encodeID(logicalRootRequestID));
    o.add("sourceRequestID", dj::encodeID(sourceRequestID));
    o.add("turnOrdinal", json::Value(turnOrdinal));
    o.add("completedRevision", json::Value(completedRevision));
    o.add("createdAt", dj::encodeDate(createdAt));
    o.add("question", question.toJSON());
    o.add("answerExcerpt", answerExcerpt);
    o.add("totalAnswerUTF8Bytes", json::Value(totalAnswerUTF8Bytes));
    o.add("omittedAnswerUTF8Bytes", json::Value(omittedAnswerUTF8Bytes));
    // The nine keys above are written unconditionally; this one belongs to an optional field,
    // which is why it appears in only one of the two key lists in fromJSON.
    dj::addOptional(o, "priorImageID", priorImageID, dj::encodeUUID);
    return json::Value(std::move(o));
}

AssistantConversationTurnContext AssistantConversationTurnContext::fromJSON(const json::Value& value) {
    // The first list names the keys that are allowed, the second those that must be present. A
    // field added to toJSON but not to the first list would make this check refuse the record's
    // own output.
    assistantRequireKeys(value,
                         {"logicalRootRequestID", "sourceRequestID", "turnOrdinal", "completedRevision", "createdAt",
                          "question", "answerExcerpt", "totalAnswerUTF8Bytes", "omittedAnswerUTF8Bytes",
                          "priorImageID"},
                         {"logicalRootRequestID", "sourceRequestID", "turnOrdinal", "completedRevision", "createdAt",
                          "question", "answerExcerpt", "totalAnswerUTF8Bytes", "omittedAnswerUTF8Bytes"});
    json::ObjectReader r(value);
    AssistantConversationTurnContext c;
    c.logicalRootRequestID = dj::decodeID<RequestKind>(r.required("logicalRootRequestID"));
    c.sourceRequestID = dj::decodeID<RequestKind>(r.required("sourceRequestID"));
    c.turnOrdinal = json::getUInt64(r.required("turnOrdinal"));
    c.completedRevision = json::getUInt64(r.required("completedRevision"));
    c.createdAt = dj::decodeDate(r.required("createdAt"));
    c.question = AssistantQuestion::fromJSON(r.required("question"));
    c.answerExcerpt = json::getString(r.required("answerExcerpt"));
    // The two byte counts are read independently. Nothing here compares them with each other or
    // with the length of the excerpt.
    c.totalAnswerUTF8Bytes = json::getInt64(r.required("totalAnswerUTF8Bytes"));
    c.omittedAnswerUTF8Bytes = json::getInt64(r.required("omittedAnswerUTF8Bytes"));
    c.priorImageID = dj::decodeOptional<UUID>(r, "priorImageID", dj::decodeUUID);
    return c;
}

// Written out by hand because the excerpt is compared through domaintext::same instead of
// std::string's own equality. A new field has to be added here too, or turns differing only in it
// compare equal; the defaulted equality of the whole scope relies on this operator for
// `priorTurns`.
bool AssistantConversationTurnContext::operator==(const AssistantConversationTurnContext& other) const {
    return logicalRootRequestID == other.logicalRootRequestID && sourceRequestID == other.sourceRequestID &&
           turnOrdinal == other.turnOrdinal && completedRevision == other.completedRevision &&
           createdAt == other.createdAt && question == other.question &&
           domaintext::same(answerExcerpt, other.answerExcerpt) &&
           totalAnswerUTF8Bytes == other.totalAnswerUTF8Bytes &&
           omittedAnswerUTF8Bytes == other.omittedAnswerUTF8Bytes && priorImageID == other.priorImageID;
}

// ---- AssistantConversationHistoryOmissions ----------------------------------

json::Value AssistantConversationHistoryOmissions::toJSON() const {
    json::Object o;
    o.reserve(8);
    o.add("historyRequested", historyRequested);
    o.add("totalAttemptCount", json::Value(totalAttemptCount));
    o.add("excludedIncompleteAttemptCount", json::Value(excludedIncompleteAttemptCount));
    o.add("supersededCompletedAttemptCount", json::Value(supersededCompletedAttemptCount));
    o.add("totalEligibleTurnCount", json::Value(totalEligibleTurnCount));
    o.add("omittedForTurnLimitCount", json::Value(omittedForTurnLimitCount));
    o.add("omittedForByteBudgetCount", json::Value(omittedForByteBudgetCount));
    o.add("omittedByUserCount", json::Value(omittedByUserCount));
    return json::Value(std::move(o));
}

AssistantConversationHistoryOmissions AssistantConversationHistoryOmissions::fromJSON(const json::Value& value) {
    // One list serves as both the allowed and the required keys, so all eight must be there and
    // nothing else may be. The named variable keeps the list's backing array alive until the check
    // has run.
    const std::initializer_list<std::string_view> keys{
        "historyRequested",         "totalAttemptCount",         "excludedIncompleteAttemptCount",
        "supersededCompletedAttemptCount", "totalEligibleTurnCount", "omittedForTurnLimitCount",
        "omittedForByteBudgetCount", "omittedByUserCount"};
    assistantRequireKeys(value, keys, keys);
    json::ObjectReader r(value);
    AssistantConversationHistoryOmissions c;
    c.historyRequested = json::getBool(r.required("historyRequested"));
    c.totalAttemptCount = json::getInt64(r.required("totalAttemptCount"));
    c.excludedIncompleteAttemptCount = json::getInt64(r.required("excludedIncompleteAttemptCount"));
    c.supersededCompletedAttemptCount = json::getInt64(r.required("supersededCompletedAttemptCount"));
    c.totalEligibleTurnCount = json::getInt64(r.required("totalEligibleTurnCount"));
    c.omittedForTurnLimitCount = json::getInt64(r.required("omittedForTurnLimitCount"));
    c.omittedForByteBudgetCount = json::getInt64(r.required("omittedForByteBudgetCount"));
    c.omittedByUserCount = json::getInt64(r.required("omittedByUserCount"));
    return c;
}

// ---- AssistantConversationContext -------------------------------------------

json::Value AssistantConversationContext::toJSON() const {
    json::Object o;
    o.reserve(7);
    o.add("conversationID", dj::encodeID(conversationID));
    o.add("logicalRootRequestID", dj::encodeID(logicalRootRequestID));
    o.add("turnOrdinal", json::Value(turnOrdinal));
    o.add("historyCutoffOrdinal", json::Value(historyCutoffOrdinal));
    o.add("capturedHistoryRevision", json::Value(capturedHistoryRevision));
    o.add("priorTurns",
          dj::encodeList(priorTurns, [](const AssistantConversationTurnContext& t) { return t.toJSON(); }));
    o.add("omissions", omissions.toJSON());
    return json::Value(std::move(o));
}

AssistantConversationContext AssistantConversationContext::fromJSON(const json::Value& value) {
    const std::initializer_list<std::string_view> keys{
        "conversationID",          "logicalRootRequestID", "turnOrdinal", "historyCutoffOrdinal",
        "capturedHistoryRevision", "priorTurns",           "omissions"};
    assistantRequireKeys(value, keys, keys);
    json::ObjectReader r(value);
    AssistantConversationContext c;
    c.conversationID = dj::decodeID<ConversationKind>(r.required("conversationID"));
    c.logicalRootRequestID = dj::decodeID<RequestKind>(r.required("logicalRootRequestID"));
    c.turnOrdinal = json::getUInt64(r.required("turnOrdinal"));
    // Read from its own key, not worked out as `turnOrdinal` - 1, so the stored value survives a
    // round trip unchanged.
    c.historyCutoffOrdinal = json::getUInt64(r.required("historyCutoffOrdinal"));
    c.capturedHistoryRevision = json::getUInt64(r.required("capturedHistoryRevision"));
    // Passing the turn's own fromJSON applies the strict key check to each element; the check
    // above covers only the names at the top level.
    c.priorTurns = dj::decodeList<AssistantConversationTurnContext>(r.required("priorTurns"),
                                                                     AssistantConversationTurnContext::fromJSON);
    c.omissions = AssistantConversationHistoryOmissions::fromJSON(r.required("omissions"));
    return c;
}

} // namespace nimbra
