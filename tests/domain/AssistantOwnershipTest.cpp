/*
 * Pins the JSON forms, equality, hashing and decoding errors of assistant owners, request
 * identities and questions. The tests build values in memory, compare them with literal JSON text
 * in both directions, then feed malformed text to the decoders and look at the error that comes
 * out. Errors are compared by code through decodeFailure, or by full description through
 * strictFailure where the exact text matters. The constants at the top are shared and never
 * modified, so no test depends on another having run.
 */
#include "domain/AssistantOwnership.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "MeetingFixtures.hpp"
#include "domain/DomainJson.hpp"

namespace nimbra {
namespace {

using json::JsonError;
using testing::decodeFailure;
using Code = JsonError::Code;

// Used for both a meeting and a conversation, so the owner kind is the only thing left that can
// tell the two apart.
const UUID sharedUUID = testing::uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const RequestID requestA(testing::uuid("0A0B0C0D-1111-4222-8333-444455556666"));

// The description a strict decoder fails with, or "" when it decoded.
template <class Decode>
std::string strictFailure(std::string_view text, Decode decode) {
    // Only JsonError is turned into text. An exception of another type leaves the helper and fails
    // the calling test instead of passing for a decoding error.
    try {
        (void)decode(json::parse(text));
    } catch (const JsonError& error) {
        return error.description();
    }
    return "";
}

TEST(AssistantOwnerKindTest, RawValuesAreExact) {
    // ASSERT rather than EXPECT, because the two lines after it index the list and must not run on
    // a shorter one.
    ASSERT_EQ(allAssistantOwnerKindCases.size(), 2u);
    EXPECT_EQ(allAssistantOwnerKindCases[0], AssistantOwnerKind::meeting);
    EXPECT_EQ(allAssistantOwnerKindCases[1], AssistantOwnerKind::conversation);
    EXPECT_EQ(rawValue(AssistantOwnerKind::meeting), "meeting");
    EXPECT_EQ(rawValue(AssistantOwnerKind::conversation), "conversation");
    EXPECT_EQ(assistantOwnerKindFromRaw("conversation"), AssistantOwnerKind::conversation);
    // The lookup is an exact match: a capital letter or an unknown word gives nullopt, with no
    // case folding and no exception.
    EXPECT_EQ(assistantOwnerKindFromRaw("Meeting"), std::nullopt);
    EXPECT_EQ(assistantOwnerKindFromRaw("session"), std::nullopt);
}

TEST(AssistantOwnerTest, CasesWithOneUUIDAreDifferentOwners) {
    const AssistantOwner meeting = AssistantOwner::meeting(SessionID(sharedUUID));
    const AssistantOwner conversation = AssistantOwner::conversation(ConversationID(sharedUUID));

    // Equality has to include the kind, since rawValue returns the same UUID for both owners.
    EXPECT_NE(meeting, conversation);
    EXPECT_EQ(meeting, AssistantOwner::meeting(SessionID(sharedUUID)));
    EXPECT_EQ(meeting.kind(), AssistantOwnerKind::meeting);
    EXPECT_EQ(conversation.kind(), AssistantOwnerKind::conversation);
    EXPECT_EQ(meeting.rawValue(), sharedUUID);
    EXPECT_EQ(conversation.rawValue(), sharedUUID);
    EXPECT_EQ(meeting.sessionID(), SessionID(sharedUUID));
    // Asking for the other kind's ID gives nullopt; the UUID is not handed out under the wrong ID
    // type.
    EXPECT_EQ(meeting.conversationID(), std::nullopt);
    EXPECT_EQ(conversation.sessionID(), std::nullopt);
    EXPECT_EQ(conversation.conversationID(), ConversationID(sharedUUID));

    // Two different map keys, for owners and for request identities.
    EXPECT_NE(std::hash<AssistantOwner>{}(meeting), std::hash<AssistantOwner>{}(conversation));
    // If equality ignored the kind, the second entry would be dropped as a duplicate key and the
    // size would be 1.
    std::unordered_map<AssistantOwner, int> drafts{{meeting, 1}, {conversation, 2}};
    EXPECT_EQ(drafts.size(), 2u);
    // The key is built anew, so the lookup succeeds by value and not by object identity.
    EXPECT_EQ(drafts.at(AssistantOwner::meeting(SessionID(sharedUUID))), 1);
    // Both entries carry requestA, so a request ID alone does not identify a request; the owner is
    // part of the identity.
    std::unordered_set<AssistantRequestIdentity> requests{{meeting, requestA}, {conversation, requestA}};
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.count(AssistantRequestIdentity(meeting, requestA)), 1u);
}

TEST(AssistantOwnerTest, JsonRoundTripAndGolden) {
    struct Row {
        AssistantOwner owner;
        std::string json;
    };
    // json::write puts keys in sorted order, so the text has "id" before "kind" although toJSON
    // adds them the other way round.
    const Row rows[] = {
        {AssistantOwner::meeting(SessionID(sharedUUID)),
         R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"meeting"})"},
        {AssistantOwner::conversation(ConversationID(sharedUUID)),
         R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"conversation"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(json::write(row.owner.toJSON()), row.json);
        EXPECT_EQ(AssistantOwner::fromJSON(json::parse(row.json)), row.owner);
        // The writer's own order is "kind" then "id".
        const json::Value written = row.owner.toJSON();
        const auto& members = written.asObject().members();
        // Guards the two index reads that follow.
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[0].first, "kind");
        EXPECT_EQ(members[1].first, "id");
    }
    // Lower-case ids read and are written back upper case.
    const AssistantOwner lower =
        AssistantOwner::fromJSON(json::parse(R"({"kind":"meeting","id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})"));
    EXPECT_EQ(lower, AssistantOwner::meeting(SessionID(sharedUUID)));
}

TEST(AssistantOwnerTest, StrictKeysThenValues) {
    // There are two kinds of refusal. A wrong set of key names gives the ownership text; a right
    // set with a bad value gives the ordinary invalidValue description, which is the same
    // whichever value was bad.
    const std::string strict(unsupportedOwnershipFieldsText);
    const std::string ordinary = JsonError(Code::invalidValue, "").description();
    const char* id = R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")";
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The rows show that names are checked before values. {"kind":"meeting","id":null} has both
    // names, so it passes the key check and fails on the value, whereas {"kind":"meeting"} stops
    // at the key check.
    const Row rows[] = {
        {"no id", R"({"kind":"meeting"})", strict},
        {"no kind", std::string(R"({"id":)") + id + "}", strict},
        {"extra key", std::string(R"({"kind":"meeting","id":)") + id + R"(,"sessionID":)" + id + "}", strict},
        {"null id counts as present", R"({"kind":"meeting","id":null})", ordinary},
        {"empty object", "{}", strict},
        {"kind in another case", std::string(R"({"kind":"Meeting","id":)") + id + "}", ordinary},
        {"unknown kind", std::string(R"({"kind":"session","id":)") + id + "}", ordinary},
        {"id not a UUID", R"({"kind":"meeting","id":"meeting-1"})", ordinary},
        {"id as a number", R"({"kind":"meeting","id":5})", ordinary},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(strictFailure(row.text, AssistantOwner::fromJSON), row.expected) << row.text;
    }
    // The rows compare against the constant itself and would follow any change to it, so the
    // wording is pinned here as a literal.
    EXPECT_EQ(strict, "Unsupported or mixed assistant ownership fields.");
    EXPECT_EQ(decodeFailure(R"({"kind":"Meeting","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})",
                            AssistantOwner::fromJSON),
              Code::invalidValue);
    EXPECT_EQ(decodeFailure(R"({"kind":"meeting"})", AssistantOwner::fromJSON), Code::unsupportedKeys);
    // An array has no keys to check, so the type error comes first.
    EXPECT_EQ(decodeFailure("[]", AssistantOwner::fromJSON), Code::typeMismatch);
}

TEST(AssistantRequestIdentityTest, LenientItselfStrictOwner) {
    const AssistantRequestIdentity identity(AssistantOwner::conversation(ConversationID(sharedUUID)), requestA);
    const std::string golden =
        R"({"owner":{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"conversation"},)"
        R"("requestID":"0A0B0C0D-1111-4222-8333-444455556666"})";
    EXPECT_EQ(json::write(identity.toJSON()), golden);
    EXPECT_EQ(AssistantRequestIdentity::fromJSON(json::parse(golden)), identity);

    const std::string withExtra =
        R"({"owner":{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"conversation"},)"
        R"("requestID":"0A0B0C0D-1111-4222-8333-444455556666","note":"ignored"})";
    // The outer object ignores unknown keys, unlike the owner nested in it.
    EXPECT_EQ(AssistantRequestIdentity::fromJSON(json::parse(withExtra)), identity);

    const std::string ownerWithExtra =
        R"({"owner":{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"conversation","x":1},)"
        R"("requestID":"0A0B0C0D-1111-4222-8333-444455556666"})";
    // The owner's strict error passes through the lenient outer decoder with its description
    // unchanged.
    EXPECT_EQ(strictFailure(ownerWithExtra, AssistantRequestIdentity::fromJSON), unsupportedOwnershipFieldsText);

    // A missing key in the outer object is reported as missingKey, not as unsupportedKeys, because
    // no key set is enforced at this level.
    EXPECT_EQ(decodeFailure(R"({"owner":{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"meeting"}})",
                            AssistantRequestIdentity::fromJSON),
              Code::missingKey);
    EXPECT_EQ(decodeFailure(R"({"requestID":"0A0B0C0D-1111-4222-8333-444455556666"})",
                            AssistantRequestIdentity::fromJSON),
              Code::missingKey);

    EXPECT_NE(identity, AssistantRequestIdentity(AssistantOwner::meeting(SessionID(sharedUUID)), requestA));
    // Here the owner stays and the request ID changes; the line before does the reverse. Together
    // they show that each half counts by itself.
    EXPECT_NE(identity, AssistantRequestIdentity(identity.owner, RequestID::make()));
}

TEST(AssistantQuestionTest, LenientTextRecord) {
    EXPECT_EQ(json::write(AssistantQuestion{"What did we decide?"}.toJSON()), R"({"text":"What did we decide?"})");
    EXPECT_EQ(AssistantQuestion::fromJSON(json::parse(R"({"text":"Why?","extra":[1,2]})")), AssistantQuestion{"Why?"});
    EXPECT_EQ(AssistantQuestion::fromJSON(json::parse(R"({"text":""})")), AssistantQuestion{""});
    EXPECT_EQ(decodeFailure(R"({})", AssistantQuestion::fromJSON), Code::missingKey);
    // Null in a required field reads as a missing key, while a value of the wrong type, as in the
    // next line, is a type mismatch.
    EXPECT_EQ(decodeFailure(R"({"text":null})", AssistantQuestion::fromJSON), Code::missingKey);
    EXPECT_EQ(decodeFailure(R"({"text":3})", AssistantQuestion::fromJSON), Code::typeMismatch);
    // Text is compared by canonical equivalence: one code point U+00E9 equals "e" followed by the
    // combining accent U+0301, although the bytes differ. Dropping the accent still makes a
    // different text.
    EXPECT_EQ(AssistantQuestion{"r\u00e9sum\u00e9"}, AssistantQuestion{"re\u0301sume\u0301"});
    EXPECT_NE(AssistantQuestion{"resume"}, AssistantQuestion{"re\u0301sume\u0301"});
}

TEST(AssistantRequireKeysTest, AllowedAndRequiredSets) {
    struct Row {
        const char* text;
        bool accepted;
    };
    // Returns whether the key sets accepted the object. A refusal must also carry the ownership
    // error, so a row cannot pass by failing for some other reason.
    auto check = [](const char* text, std::initializer_list<std::string_view> allowed,
                    std::initializer_list<std::string_view> required) {
        try {
            assistantRequireKeys(json::parse(text), allowed, required);
            return true;
        } catch (const JsonError& error) {
            // EXPECT is needed here: ASSERT returns without a value, which does not compile in a
            // lambda that returns bool.
            EXPECT_EQ(error.code(), Code::unsupportedKeys);
            EXPECT_EQ(error.description(), unsupportedOwnershipFieldsText);
            return false;
        }
    };
    // Empty sets accept only the empty object.
    EXPECT_TRUE(check("{}", {}, {}));
    EXPECT_FALSE(check(R"({"a":1})", {}, {}));
    // Optional keys: allowed but not required.
    const Row rows[] = {
        {R"({"a":1})", true},
        {R"({"a":1,"b":null})", true},     // only names count, not values
        {R"({"b":2})", false},             // required "a" missing
        {R"({"a":1,"c":3})", false},       // "c" not allowed
        {R"({"a":1,"b":2,"A":3})", false}, // names are case-sensitive
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Each row runs with "a" required and "b" optional. {"b":2} holds only allowed names and
        // is still refused, so both sets are checked independently.
        EXPECT_EQ(check(row.text, {"a", "b"}, {"a"}), row.accepted);
    }
    // A value that is not an object keeps the ordinary type error.
    try {
        assistantRequireKeys(json::parse("[1]"), {}, {});
        // Without this line, a call that threw nothing would let the test pass.
        ADD_FAILURE() << "accepted an array";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.code(), Code::typeMismatch);
    }
}

} // namespace
} // namespace nimbra
