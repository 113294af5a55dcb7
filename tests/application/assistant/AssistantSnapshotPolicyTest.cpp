/*
 * Pins down the order of assistant records: newest first, then request id text, conversations
 * before meetings, and owner id text last. One test compares pairs in both directions, the other
 * sorts a mixed list with Before.
 */
#include "application/assistant/AssistantCoordinatorSnapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nimbra::assistantsnapshotpolicytest {
namespace {

using AssistantSnapshotPolicy::OrderKey;
using AssistantSnapshotPolicy::precedes;

// Dereferences the parse result unchecked, so the text must be a valid UUID; the constants below
// are.
UUID id(const char* text) { return *UUID::parse(text); }

OrderKey meetingKey(double createdAt, const char* request, const char* owner) {
    return {Date{createdAt}, RequestID{id(request)}, AssistantOwner::meeting(SessionID{id(owner)})};
}
OrderKey conversationKey(double createdAt, const char* request, const char* owner) {
    return {Date{createdAt}, RequestID{id(request)}, AssistantOwner::conversation(ConversationID{id(owner)})};
}

constexpr const char* a = "0A000000-0000-4000-8000-000000000000";
constexpr const char* b = "0B000000-0000-4000-8000-000000000000";
// Hex letters sort after digits in the upper-case text: "A…" after "9…".
constexpr const char* nine = "90000000-0000-4000-8000-000000000000";
constexpr const char* letter = "A0000000-0000-4000-8000-000000000000";

TEST(AssistantSnapshotPolicyTest, RecordsAreOrderedByEachKeyInTurn) {
    struct Case {
        const char* why;
        OrderKey first;
        OrderKey second;
    };
    // Later keys pull the other way where they can: in the first row the newer record has the
    // larger ids, in the fourth the conversation has the larger owner id, so a skipped key would
    // flip the answer.
    const std::vector<Case> cases{
        {"newer creation first", meetingKey(20, b, b), meetingKey(10, a, a)},
        {"same instant: request id text ascending", meetingKey(10, a, b), meetingKey(10, b, a)},
        {"digits before letters in the id text", meetingKey(10, nine, a), meetingKey(10, letter, a)},
        {"same date and id: conversation before meeting", conversationKey(10, a, b), meetingKey(10, a, a)},
        {"same date, id and kind: owner id text ascending", meetingKey(10, a, a), meetingKey(10, a, b)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(precedes(c.first, c.second));
        EXPECT_FALSE(precedes(c.second, c.first));
        // A key must not precede itself, or std::sort would have undefined behaviour.
        EXPECT_FALSE(precedes(c.first, c.first));
    }
}

TEST(AssistantSnapshotPolicyTest, SortingAMixedListGivesThePublishedOrder) {
    // The two keys dated 30 lead, and request a puts the meeting ahead of the conversation with
    // request b. The three dated 10 share request a, so kind and then owner decide.
    std::vector<OrderKey> keys{meetingKey(10, a, a), conversationKey(30, b, a), meetingKey(30, a, b),
                               conversationKey(10, a, a), meetingKey(10, a, b)};
    std::sort(keys.begin(), keys.end(), AssistantSnapshotPolicy::Before{});
    const std::vector<OrderKey> expected{meetingKey(30, a, b), conversationKey(30, b, a), conversationKey(10, a, a),
                                         meetingKey(10, a, a), meetingKey(10, a, b)};
    ASSERT_EQ(keys.size(), expected.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(keys[i].createdAt, expected[i].createdAt);
        EXPECT_EQ(keys[i].requestID, expected[i].requestID);
        EXPECT_EQ(keys[i].owner, expected[i].owner);
    }
}

} // namespace
} // namespace nimbra::assistantsnapshotpolicytest
