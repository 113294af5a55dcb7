// The conversation part of a frozen context: exact JSON, the strict key sets
// of its three records, and the whole-character answer excerpt.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AssistantFixtures.hpp"
#include "domain/AssistantConversationContext.hpp"
#include "domain/DomainJson.hpp"

namespace nimbra {
namespace {

using namespace assistanttest;
using Code = json::JsonError::Code;

TEST(AssistantConversationContextGoldenTest, ScopeWritesExactBytes) {
    // One turn has an image and the other does not, so the text shows both shapes: priorImageID
    // appears in the first and is missing from the second, not null. Object keys are sorted when
    // written, but the turns keep their list order. The excerpt "We decided to ship." is 19 bytes
    // long, which matches a total of 19 with 0 omitted.
    const AssistantConversationContext c = conversationContext({turnEntry(1, true), turnEntry(2)});
    EXPECT_EQ(json::write(c.toJSON()),
              R"({"capturedHistoryRevision":5,"conversationID":"AAAAAAAA-0000-4000-8000-000000000002",)"
              R"("historyCutoffOrdinal":2,"logicalRootRequestID":"AAAAAAAA-0000-4000-8000-000000000003",)"
              R"("omissions":{"excludedIncompleteAttemptCount":1,"historyRequested":true,"omittedByUserCount":0,)"
              R"("omittedForByteBudgetCount":1,"omittedForTurnLimitCount":0,"supersededCompletedAttemptCount":0,)"
              R"("totalAttemptCount":3,"totalEligibleTurnCount":2},)"
              R"("priorTurns":[{"answerExcerpt":"We decided to ship.","completedRevision":4,"createdAt":700000201.5,)"
              R"("logicalRootRequestID":"AAAAAAAA-0000-4000-8000-000000000601","omittedAnswerUTF8Bytes":0,)"
              R"("priorImageID":"AAAAAAAA-0000-4000-8000-000000000701","question":{"text":"What did we decide?"},)"
              R"("sourceRequestID":"AAAAAAAA-0000-4000-8000-000000000601","totalAnswerUTF8Bytes":19,"turnOrdinal":1},)"
              R"({"answerExcerpt":"We decided to ship.","completedRevision":4,"createdAt":700000202.5,)"
              R"("logicalRootRequestID":"AAAAAAAA-0000-4000-8000-000000000602","omittedAnswerUTF8Bytes":0,)"
              R"("question":{"text":"What did we decide?"},)"
              R"("sourceRequestID":"AAAAAAAA-0000-4000-8000-000000000602","totalAnswerUTF8Bytes":19,"turnOrdinal":2}],)"
              R"("turnOrdinal":3})");
}

TEST(AssistantConversationContextRoundTripTest, EveryShapeReadsBackEqual) {
    AssistantConversationContext notRequested = conversationContext();
    // The initialiser is positional, so inserting or reordering members of the struct silently
    // shifts these numbers. The counts are non-zero although the flag is false: they have to
    // survive the round trip, and must not be cleared or refused because history was not
    // requested.
    notRequested.omissions = AssistantConversationHistoryOmissions{false, 3, 0, 0, 3, 0, 0, 3};

    const struct {
        const char* name;
        AssistantConversationContext context;
    } rows[] = {
        {"first turn, no history", conversationContext()},
        {"history not requested", notRequested},
        {"turns with and without an image", conversationContext({turnEntry(1, true), turnEntry(2)})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Going through text, and not just through the json::Value, brings the writer and the
        // parser into the round trip too.
        const std::string text = json::write(row.context.toJSON());
        const AssistantConversationContext back = AssistantConversationContext::fromJSON(parse(text));
        EXPECT_EQ(back, row.context);
        EXPECT_EQ(json::write(back.toJSON()), text);
    }
}

TEST(AssistantConversationContextRoundTripTest, NullPriorImageReadsAsAbsentAndIsNotWritten) {
    const AssistantConversationTurnContext turn = turnEntry(1);
    // priorImageID is the optional key of a turn, so null means the same as leaving it out. A
    // required key such as answerExcerpt fails with missingKey when it is null.
    const AssistantConversationTurnContext fromNull =
        AssistantConversationTurnContext::fromJSON(with(turn.toJSON(), "priorImageID", nullptr));
    EXPECT_EQ(fromNull, turn);
    EXPECT_FALSE(fromNull.priorImageID);
    EXPECT_EQ(fromNull.toJSON().asObject().find("priorImageID"), nullptr);
}

TEST(AssistantConversationContextEqualityTest, FieldByField) {
    const AssistantConversationTurnContext base = turnEntry(1, true);
    AssistantConversationTurnContext decomposed = base;
    // The decomposed spelling takes ten bytes and the composed one eight, yet the turns compare
    // equal. The stored byte counts are left as they were in base, so only the text comparison is
    // tested.
    decomposed.answerExcerpt = "re\xCC\x81sume\xCC\x81";
    AssistantConversationTurnContext composed = base;
    composed.answerExcerpt = "r\xC3\xA9sum\xC3\xA9";
    EXPECT_EQ(composed, decomposed);

    AssistantConversationTurnContext noImage = base;
    noImage.priorImageID.reset();
    EXPECT_NE(base, noImage);

    AssistantConversationContext a = conversationContext({base});
    AssistantConversationContext b = conversationContext({base, base});
    EXPECT_NE(a, b);
    // Removing the extra turn makes the two equal again, so the inequality that follows can only
    // come from the omission count.
    b.priorTurns.pop_back();
    EXPECT_EQ(a, b);
    b.omissions.omittedByUserCount = 1;
    EXPECT_NE(a, b);
}

// These records are stricter than the outer context: leaving out a required key gives
// unsupportedKeys, not missingKey. The missingKey code appears only when the key is there but
// holds null, because the key set is then complete and the failure comes from reading the value.
TEST(AssistantConversationContextStrictnessTest, EveryRecordChecksItsKeySet) {
    const json::Value turn = turnEntry(1, true).toJSON();
    const json::Value omissions = historyOmissions().toJSON();
    const json::Value scope = conversationContext({turnEntry(1)}).toJSON();

    const struct {
        const char* name;
        // The rows call three different decoders, so each one stores a callable. The lambdas hold
        // references to the JSON values above and run in the loop below, while those values are
        // still alive.
        std::function<void()> decode;
        Code code;
    } rows[] = {
        {"turn without question",
         [&] { AssistantConversationTurnContext::fromJSON(without(turn, "question")); }, Code::unsupportedKeys},
        {"turn without omittedAnswerUTF8Bytes",
         [&] { AssistantConversationTurnContext::fromJSON(without(turn, "omittedAnswerUTF8Bytes")); },
         Code::unsupportedKeys},
        {"turn with an extra key",
         [&] { AssistantConversationTurnContext::fromJSON(with(turn, "answer", "full")); }, Code::unsupportedKeys},
        {"omissions without omittedByUserCount",
         [&] { AssistantConversationHistoryOmissions::fromJSON(without(omissions, "omittedByUserCount")); },
         Code::unsupportedKeys},
        {"omissions with an extra key",
         [&] { AssistantConversationHistoryOmissions::fromJSON(with(omissions, "total", 1)); }, Code::unsupportedKeys},
        {"scope without priorTurns",
         [&] { AssistantConversationContext::fromJSON(without(scope, "priorTurns")); }, Code::unsupportedKeys},
        {"scope with a meeting key",
         [&] { AssistantConversationContext::fromJSON(with(scope, "sessionID", "x")); }, Code::unsupportedKeys},
        {"bad turn inside the scope",
         [&] {
             // The shared scope stays untouched, because without() gives a separate value that is
             // then edited. The key is put back with a bad turn in it, so the outer key set is
             // complete and the error has to come from the nested record.
             json::Value s = without(scope, "priorTurns");
             s.asObject().add("priorTurns", json::Array{with(turn, "x", 1)});
             AssistantConversationContext::fromJSON(s);
         },
         Code::unsupportedKeys},
        {"bad omissions inside the scope",
         [&] {
             json::Value s = without(scope, "omissions");
             s.asObject().add("omissions", without(omissions, "historyRequested"));
             AssistantConversationContext::fromJSON(s);
         },
         Code::unsupportedKeys},
        // Past the key check each value is read with its type.
        {"turn ordinal below zero",
         [&] { AssistantConversationTurnContext::fromJSON(with(without(turn, "turnOrdinal"), "turnOrdinal", -1)); },
         Code::numberOutOfRange},
        {"history flag as a number",
         [&] {
             // The number 1 is not accepted as true. The key is removed and added again so that
             // the key set passes and the type check is reached.
             AssistantConversationHistoryOmissions::fromJSON(
                 with(without(omissions, "historyRequested"), "historyRequested", 1));
         },
         Code::typeMismatch},
        {"conversation id that is not a UUID",
         [&] {
             AssistantConversationContext::fromJSON(with(without(scope, "conversationID"), "conversationID", "{x}"));
         },
         Code::invalidValue},
        {"required key that is null",
         [&] {
             AssistantConversationTurnContext::fromJSON(with(without(turn, "answerExcerpt"), "answerExcerpt", nullptr));
         },
         Code::missingKey},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Thrown t = thrownBy(row.decode);
        ASSERT_TRUE(t.threw);
        EXPECT_EQ(t.code, row.code);
        // Only the key set error has its text fixed here. For type, range and value errors the
        // code is enough.
        if (row.code == Code::unsupportedKeys) {
            EXPECT_EQ(t.description, unsupportedOwnershipFieldsText);
        }
    }
}

// The excerpt is the longest prefix of whole characters (grapheme clusters)
// within 4,096 bytes, so a cut never leaves half an accent or half an emoji.
TEST(AssistantConversationExcerptTest, CutsOnlyBetweenWholeCharacters) {
    // The padding decides how much room is left before the 4,096-byte limit: 4,095 letters leave
    // one byte and 4,094 leave two. The character that follows needs more than that, so the
    // excerpt has to end where the padding ends.
    const std::string a4095(4095, 'a');
    const std::string a4094(4094, 'a');
    // Three four-byte emoji joined by two three-byte zero-width joiners, 12 + 6 = 18 bytes, which
    // count as one character and are kept or dropped together.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // 18 bytes
    const std::string flagFR = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";                                      // 8 bytes

    // Two rows sit right at the limit. With 4,093 letters, "e" plus its accent takes three bytes
    // and ends at exactly 4,096, so it is kept. With 4,096 letters followed by an accent, the last
    // letter and the accent form one character that ends at 4,098, so that letter is dropped too
    // and 4,095 bytes remain.
    const struct {
        const char* name;
        std::string answer;
        std::size_t expectedBytes;
    } rows[] = {
        {"empty", "", 0},
        {"short answer whole", "We decided to ship.", 19},
        {"exactly the limit", std::string(4096, 'x'), 4096},
        {"5,000 ASCII bytes", std::string(5000, 'x'), 4096},
        {"two-byte letter across the limit", a4095 + "\xC3\xA9" + std::string(903, 'b'), 4095},
        // A scalar-boundary cut would keep the bare "e" and drop its accent.
        {"combining accent across the limit", a4095 + "e\xCC\x81" + std::string(900, 'b'), 4095},
        {"emoji sequence across the limit", a4094 + family + std::string(900, 'b'), 4094},
        {"flag across the limit", std::string(4093, 'a') + flagFR + std::string(900, 'b'), 4093},
        {"cluster ending exactly at the limit", std::string(4093, 'a') + "e\xCC\x81" + std::string(900, 'b'), 4096},
        {"accent right after the limit", std::string(4096, 'a') + "\xCC\x81" + std::string(10, 'b'), 4095},
        {"long answer", std::string(200'000, 'z'), 4096},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The result is a view and owns no bytes, so it must not outlive the answer it was cut
        // from. Here the answer stays in the table for the whole loop.
        const std::string_view excerpt = AssistantConversationTurnContext::excerptOfAnswer(row.answer);
        EXPECT_EQ(excerpt.size(), row.expectedBytes);
        EXPECT_EQ(excerpt, std::string_view(row.answer).substr(0, row.expectedBytes));
    }
}

TEST(AssistantConversationExcerptTest, OmittedBytesCountTheRestExactly) {
    // 5,000 bytes of three-byte characters: 1,365 whole ones fit (4,095 bytes).
    std::string answer;
    while (answer.size() + 3 <= 5000) answer += "\xE2\x82\xAC"; // €
    // The loop stops after 1,666 characters, at 4,998 bytes, because another three would pass
    // 5,000. Two ASCII letters fill the rest.
    answer += "xx";
    ASSERT_EQ(answer.size(), 5000u);

    AssistantConversationTurnContext turn = turnEntry(1);
    // The view is copied into a string because the turn keeps its own excerpt.
    turn.answerExcerpt = std::string(AssistantConversationTurnContext::excerptOfAnswer(answer));
    turn.totalAnswerUTF8Bytes = static_cast<std::int64_t>(answer.size());
    // The omitted count is measured from the excerpt's real size, not from the 4,096 limit: 5,000
    // - 4,095 = 905. Subtracting the limit would give 904 and miss the byte left unused because
    // the next character did not fit.
    turn.omittedAnswerUTF8Bytes = turn.totalAnswerUTF8Bytes - static_cast<std::int64_t>(turn.answerExcerpt.size());
    EXPECT_EQ(turn.answerExcerpt.size(), 4095u);
    EXPECT_EQ(turn.omittedAnswerUTF8Bytes, 905);
    EXPECT_EQ(AssistantConversationTurnContext::fromJSON(parse(json::write(turn.toJSON()))), turn);
}

} // namespace
} // namespace nimbra
