/*
 * Checks that conversation records and snapshots survive a trip through JSON text, and that
 * malformed text is refused with the expected error code. Two small builders make valid objects
 * from fixed ids and dates, which lets the tests compare whole strings. The refusal tests take the
 * text of a valid object, change one thing in it and hand it to decodeFailure, whose result is an
 * error code, or std::nullopt when the text decodes. No mutable state is shared, so the tests can
 * run in any order.
 */
#include "domain/Conversation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MeetingFixtures.hpp"
#include "domain/DomainJson.hpp"

namespace nimbra {
namespace {

using json::JsonError;
using testing::decodeFailure;
using Code = JsonError::Code;

const ConversationID conversationA(testing::uuid("C0C0C0C0-1111-4222-8333-444455556666"));
constexpr std::string_view conversationAText = "C0C0C0C0-1111-4222-8333-444455556666";

// The fraction .25 is exact in binary floating point, so the date prints as 787000000.25 and the
// golden text can spell it out.
ConversationRecord freshRecord() { return ConversationRecord(conversationA, "Interview prep", Date{787000000.25}); }

// A completed new turn of conversation A, as the n-th request (1-based).
AssistantRequestRecord turnRequest(unsigned n) {
    // Each n gives its own id, 0x501 for the first turn and 0x502 for the second. n must be at
    // least 1: the n - 1 below is unsigned and would wrap to a huge value for 0.
    const RequestID id(testing::numberedUUID(0x500 + n));
    AssistantConversationContext scope;
    scope.conversationID = conversationA;
    scope.logicalRootRequestID = id;
    scope.turnOrdinal = n;
    scope.historyCutoffOrdinal = n - 1;
    // Each earlier turn counts as two history revisions and one omitted attempt. For n = 2 the
    // ordinal is 2, the cutoff 1, the captured revision 2 and the omitted attempts 1.
    scope.capturedHistoryRevision = 2 * (n - 1);
    scope.omissions.totalAttemptCount = n - 1;

    AssistantContextSnapshot context{
        .schemaVersion = 2,
        .requestID = id,
        .scope = AssistantContextScope{scope},
        .createdAt = Date{787000010.5 + n},
        .question = AssistantQuestion{"Question " + std::to_string(n) + "?"},
        .action = AssistantAction::ask,
        .grounding = AssistantContextGrounding::generalQuestion,
        .title = "Interview prep",
        .mode = std::nullopt,
    };
    AssistantModelConfiguration configuration;
    configuration.provider = AssistantProviderKind::managedService;
    configuration.modelIdentifier = "assistant-model";
    configuration.maximumOutputTokens = 2048;
    configuration.timeoutSeconds = 60.5;

    AssistantRequestRecord record(context, configuration, std::nullopt, std::nullopt);
    // These assignments turn the newly built record into a finished one. Its update date lies 10
    // after the creation date: 787000021.5 against 787000011.5 for n = 1.
    record.revision = 1;
    record.state = AssistantRequestState::completed;
    record.updatedAt = Date{787000020.5 + n};
    record.outputText = "Answer " + std::to_string(n) + ".";
    return record;
}

// The record's JSON text with `key` removed, or replaced when `replacement`
// is not empty, or with an extra key when `key` is new.
std::string recordWith(std::string_view key, std::string_view replacement) {
    json::Value v = freshRecord().toJSON();
    json::Object edited;
    for (auto& [k, value] : v.asObject().members()) {
        // A key the record does not have matches nothing here, so all members are kept and the add
        // below makes an eighth one.
        if (k != key) edited.add(k, value);
    }
    // The replacement is JSON text, so a string needs its own quotes. The text "null" is not empty
    // and therefore stores a JSON null, which is a different case from leaving the key out.
    if (!replacement.empty()) edited.add(std::string(key), json::parse(replacement));
    return json::write(json::Value(std::move(edited)));
}

TEST(ConversationRecordTest, FreshRecordHasItsStartingCounters) {
    const ConversationRecord record = freshRecord();
    EXPECT_EQ(record.updatedAt, record.createdAt);
    EXPECT_EQ(record.metadataRevision, 0u);
    EXPECT_EQ(record.historyRevision, 0u);
    EXPECT_EQ(record.nextTurnOrdinal, 1u);
    // Fixes the exact bytes: keys in alphabetical order, no spaces, and the id in upper case.
    // Renaming or reordering a key fails here even if reading and writing still agree with each
    // other.
    EXPECT_EQ(json::write(record.toJSON()),
              R"({"createdAt":787000000.25,"historyRevision":0,"id":")" + std::string(conversationAText) +
                  R"(","metadataRevision":0,"nextTurnOrdinal":1,"title":"Interview prep","updatedAt":787000000.25})");
}

TEST(ConversationRecordTest, RoundTripKeepsEveryField) {
    ConversationRecord renamed = freshRecord();
    renamed.title = "Entretien — préparation / v2";
    renamed.updatedAt = Date{787000999.75};
    renamed.metadataRevision = 3;
    // The largest 64-bit value fits neither a signed 64-bit integer nor a double exactly, so it
    // comes back equal only if the number stays an unsigned integer all the way through.
    renamed.historyRevision = UINT64_MAX;
    renamed.nextTurnOrdinal = 42;
    for (const ConversationRecord& record : {freshRecord(), renamed}) {
        EXPECT_EQ(ConversationRecord::fromJSON(json::parse(json::write(record.toJSON()))), record);
    }
    // Lower-case ids read.
    std::string lower = json::write(freshRecord().toJSON());
    // If the written text did not contain the upper-case id, find would return npos and replace
    // would throw, so this case cannot pass without having changed the text.
    lower.replace(lower.find(conversationAText), conversationAText.size(), "c0c0c0c0-1111-4222-8333-444455556666");
    EXPECT_EQ(ConversationRecord::fromJSON(json::parse(lower)), freshRecord());
}

TEST(ConversationRecordTest, StrictKeysThenTypedValues) {
    const std::string strict(unsupportedOwnershipFieldsText);
    struct Row {
        const char* name;
        std::string text;
        Code expected;
    };
    std::vector<Row> rows;
    for (const char* key :
         {"id", "createdAt", "title", "updatedAt", "metadataRevision", "historyRevision", "nextTurnOrdinal"}) {
        rows.push_back({key, recordWith(key, ""), Code::unsupportedKeys}); // missing key
    }
    rows.push_back({"extra key", recordWith("owner", R"("x")"), Code::unsupportedKeys});
    rows.push_back({"extra null key", recordWith("archived", "null"), Code::unsupportedKeys});
    // The comparison in recordWith is case-sensitive, so this text holds both "id" and "ID", and
    // the second one counts as an unsupported key.
    rows.push_back({"key in another case", recordWith("ID", R"("C0C0C0C0-1111-4222-8333-444455556666")"),
                    Code::unsupportedKeys});
    // A key that is present but null passes the key check and is reported as missingKey, while a
    // key that is absent altogether gives unsupportedKeys.
    rows.push_back({"null title", recordWith("title", "null"), Code::missingKey});
    rows.push_back({"title as a number", recordWith("title", "1"), Code::typeMismatch});
    // Both values are numbers, yet the codes differ: -1 is whole but outside the unsigned range,
    // and 1.5 is not a whole number at all.
    rows.push_back({"negative revision", recordWith("historyRevision", "-1"), Code::numberOutOfRange});
    rows.push_back({"fractional ordinal", recordWith("nextTurnOrdinal", "1.5"), Code::invalidValue});
    rows.push_back({"id not a UUID", recordWith("id", R"("conversation-1")"), Code::invalidValue});
    rows.push_back({"date as a string", recordWith("updatedAt", R"("today")"), Code::typeMismatch});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decodeFailure(row.text, ConversationRecord::fromJSON), row.expected) << row.text;
    }
    // The strict refusals all carry the one sentence.
    try {
        (void)ConversationRecord::fromJSON(json::parse(recordWith("historyRevision", "")));
        ADD_FAILURE() << "decoded without historyRevision";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.description(), strict);
    }
    // The record itself refuses no value: a 0 ordinal and a blank title read.
    EXPECT_EQ(decodeFailure(recordWith("nextTurnOrdinal", "0"), ConversationRecord::fromJSON), std::nullopt);
    EXPECT_EQ(decodeFailure(recordWith("title", R"("  ")"), ConversationRecord::fromJSON), std::nullopt);
}

TEST(ConversationRecordTest, EqualityIsFieldByFieldWithCanonicalTitles) {
    ConversationRecord composed(conversationA, "R\u00e9sum\u00e9", Date{1.5});
    ConversationRecord decomposed(conversationA, "Re\u0301sume\u0301", Date{1.5});
    EXPECT_EQ(composed, decomposed);
    ConversationRecord other = composed;
    other.historyRevision = 1;
    EXPECT_NE(other, composed);
    // Starts again from the original, so that the date is the only difference and the earlier
    // revision change cannot hide a missing comparison.
    other = composed;
    other.updatedAt = Date{2.5};
    EXPECT_NE(other, composed);
    EXPECT_NE(ConversationRecord(ConversationID::make(), "R\u00e9sum\u00e9", Date{1.5}), composed);
}

TEST(ConversationSnapshotTest, RoundTripWithRequests) {
    ConversationRecord record = freshRecord();
    // The counters fit two finished turns in the pattern of turnRequest: two revisions per turn
    // make 4, and the next free ordinal is 3.
    record.historyRevision = 4;
    record.nextTurnOrdinal = 3;
    const ConversationSnapshot snapshot{record, {turnRequest(1), turnRequest(2)}};
    const std::string text = json::write(snapshot.toJSON());
    const ConversationSnapshot back = ConversationSnapshot::fromJSON(json::parse(text));
    EXPECT_EQ(back, snapshot);
    EXPECT_EQ(json::write(back.toJSON()), text); // the same bytes again
    ASSERT_EQ(back.requests.size(), 2u);
    // Checks the array positions: index 1 holds the request built with n = 2, whose id is 0x500 +
    // 2.
    EXPECT_EQ(back.requests[1].id(), RequestID(testing::numberedUUID(0x502)));
    EXPECT_EQ(back.requests[0].owner(), AssistantOwner::conversation(conversationA));

    // Order counts.
    EXPECT_NE((ConversationSnapshot{record, {turnRequest(2), turnRequest(1)}}), snapshot);
}

TEST(ConversationSnapshotTest, EmptySnapshotGoldenAndStrictKeys) {
    const ConversationSnapshot empty{freshRecord(), {}};
    const std::string recordText = json::write(freshRecord().toJSON());
    EXPECT_EQ(json::write(empty.toJSON()), R"({"conversation":)" + recordText + R"(,"requests":[]})");
    EXPECT_EQ(ConversationSnapshot::fromJSON(empty.toJSON()), empty);

    struct Row {
        const char* name;
        std::string text;
        Code expected;
    };
    const std::string request = json::write(turnRequest(1).toJSON());
    std::string requestWithExtra = request;
    // Position 1 is just after the opening brace. The trailing comma keeps the text valid because
    // other members follow, so the refusal comes from the extra key and not from broken syntax.
    requestWithExtra.insert(1, R"("legacy":true,)");
    // Strictness reaches into nested objects too. The request with the extra key comes second,
    // after a valid one, so checking just the first array element would not be enough.
    const Row rows[] = {
        {"no requests", R"({"conversation":)" + recordText + "}", Code::unsupportedKeys},
        {"no conversation", R"({"requests":[]})", Code::unsupportedKeys},
        {"extra key", R"({"conversation":)" + recordText + R"(,"requests":[],"title":"x"})", Code::unsupportedKeys},
        {"null requests", R"({"conversation":)" + recordText + R"(,"requests":null})", Code::missingKey},
        {"requests not an array", R"({"conversation":)" + recordText + R"(,"requests":{}})", Code::typeMismatch},
        {"conversation with an extra key",
         R"({"conversation":)" + recordWith("x", "1") + R"(,"requests":[]})", Code::unsupportedKeys},
        {"request with an extra key",
         R"({"conversation":)" + recordText + R"(,"requests":[)" + request + "," + requestWithExtra + "]}",
         Code::unsupportedKeys},
        {"request that is not an object", R"({"conversation":)" + recordText + R"(,"requests":[7]})",
         Code::typeMismatch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decodeFailure(row.text, ConversationSnapshot::fromJSON), row.expected);
    }
    // The counterpart to the refused rows: the same request without the extra key decodes, so the
    // request text itself was not the cause.
    EXPECT_EQ(decodeFailure(R"({"conversation":)" + recordText + R"(,"requests":[)" + request + "]}",
                            ConversationSnapshot::fromJSON),
              std::nullopt);
}

} // namespace
} // namespace nimbra
