/*
 * Pins down how typed identifiers behave: their size and type separation at compile time, then
 * creation, hashing, text form and JSON reading at run time. A typed id wraps a UUID, and decodeID
 * is told through its template argument which kind to produce. Reading accepts either letter case,
 * while writing gives upper case, so text may change in case across a round trip though the id
 * stays equal.
 */
#include "domain/Identity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <unordered_set>

#include "MeetingFixtures.hpp"
#include "domain/DomainJson.hpp"

namespace nimbra {
namespace {

using Code = json::JsonError::Code;

// Identifiers are 16 bytes inline and kinds do not mix.
static_assert(sizeof(SessionID) == 16);
static_assert(std::is_trivially_copyable_v<SegmentID>);
// Passing a session id where a conversation id is expected must not compile. An implicit
// conversion between kinds would fail the build here.
static_assert(!std::is_convertible_v<SessionID, ConversationID>);
static_assert(!std::is_convertible_v<UUID, SessionID>); // wrapping is explicit

TEST(IdentifierTest, FreshIdentifiersDifferAndWrappedOnesMatch) {
    std::unordered_set<RequestID> seen;
    // insert returns false in second when the value is already in the set, so a single repeat
    // among the 1000 ids fails the test.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(RequestID::make()).second);

    const UUID raw = testing::uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(SessionID(raw), SessionID(raw));
    // The wrapper must add nothing to the hash of the UUID it holds.
    EXPECT_EQ(std::hash<SessionID>{}(SessionID(raw)), std::hash<UUID>{}(raw));

    // Version 4, variant 10xx.
    const UUID fresh = SessionID::make().rawValue;
    // The version is the high half of byte 6 and the variant the top two bits of byte 8. In the id
    // above these bytes are 0x49 and 0x93, which shift down to 4 and 2.
    EXPECT_EQ(fresh.bytes()[6] >> 4, 4);
    EXPECT_EQ(fresh.bytes()[8] >> 6, 2);
}

TEST(IdentifierTest, TextIsCanonicalUpperCase) {
    const SessionID id(testing::uuid("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    EXPECT_EQ(id.description(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(json::write(domainjson::encodeID(id)), "\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"");
}

TEST(IdentifierTest, JsonReadsAnyLetterCaseAndNothingElse) {
    const SessionID upper = domainjson::decodeID<SessionKind>(json::Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    const SessionID lower = domainjson::decodeID<SessionKind>(json::Value("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    const SessionID mixed = domainjson::decodeID<SessionKind>(json::Value("e621E1F8-c36c-495A-93fc-0C247A3E6E5F"));
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(upper, mixed);

    struct Row {
        const char* name;
        json::Value value;
        Code expected;
    };
    // Strings that are not a plain hyphenated UUID give invalidValue, and values that are not
    // strings give typeMismatch. Null belongs to the second group here, because decodeID gets the
    // bare value and not a member of an object.
    const Row rows[] = {
        {"empty string", json::Value(""), Code::invalidValue},
        {"no hyphens", json::Value("E621E1F8C36C495A93FC0C247A3E6E5F"), Code::invalidValue},
        {"braces", json::Value("{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}"), Code::invalidValue},
        {"surrounding space", json::Value(" E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), Code::invalidValue},
        {"one digit short", json::Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5"), Code::invalidValue},
        {"not hexadecimal", json::Value("G621E1F8-C36C-495A-93FC-0C247A3E6E5F"), Code::invalidValue},
        {"number", json::Value(12), Code::typeMismatch},
        {"null", json::Value(nullptr), Code::typeMismatch},
        {"object", json::Value(json::Object{}), Code::typeMismatch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            (void)domainjson::decodeID<SessionKind>(row.value);
            // Reached only when decoding did not throw; without it, a wrongly accepted value would
            // pass unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const json::JsonError& error) {
            EXPECT_EQ(error.code(), row.expected);
        }
    }
}

} // namespace
} // namespace nimbra
