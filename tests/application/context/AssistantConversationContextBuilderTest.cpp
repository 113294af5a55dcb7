/*
 * Checks how a stored conversation and a new question become an assistant context: which earlier
 * turns are carried, how their answers are cut, what is counted as left out, and which inputs are
 * refused. A ConversationBuilder collects turns and attempts, its snapshot goes through Ask::run
 * to AssistantContextBuilder::assemble, and the assertions read the assembly through scopeOf and
 * questionsOf. Refusals are read as error codes through failure. Tests share no mutable state, but
 * within a test the attempts must be stored before the snapshot that is meant to contain them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application/context/AssistantContextBuilder.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/context/AssistantPolicyFixtures.hpp"
#include "foundation/Text.hpp"

namespace nimbra::assistantconversationcontextbuildertest {
namespace {

using Code = AssistantContextError::Code;
using policytest::ConversationBuilder;

constexpr Date askedAt{900'000'000.5};

// The inputs of one request, with defaults that are accepted, so a test changes just the field it
// is about. The first limit is the byte budget of the encoded payload.
struct Ask {
    std::string question = "And the salary range?";
    bool includeHistory = true;
    AssistantContextLimits limits{98'304, 100, 20};
    Date createdAt = askedAt;
    std::optional<AssistantModeContextSnapshot> mode;
    std::optional<RequestID> requestID;

    AssistantContextAssembly run(const ConversationSnapshot& c) const {
        // Without a fixed id a run makes a fresh one, so repeated runs on one snapshot do not
        // collide with stored requests or with each other. An id already in the conversation is
        // refused.
        return AssistantContextBuilder::assemble(c, requestID.value_or(RequestID::make()), AssistantQuestion{question},
                                                 includeHistory, limits, createdAt, mode);
    }
};

// Dereferences without a check, so the assembly must carry a conversation. Callers keep the
// assembly in a named variable for as long as they use the result.
const AssistantConversationContext& scopeOf(const AssistantContextAssembly& a) { return *a.snapshot.conversation(); }

std::vector<std::string> questionsOf(const AssistantContextAssembly& a) {
    std::vector<std::string> q;
    for (const auto& t : scopeOf(a).priorTurns) q.push_back(t.question.text);
    return q;
}

// An empty result means that nothing was thrown. An exception of another type is not caught here
// and fails the test instead of passing as a refusal.
std::optional<Code> failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const AssistantContextError& e) {
        return e.code();
    }
    return std::nullopt;
}

TEST(AssistantConversationContextBuilderTest, FreshConversation) {
    ConversationBuilder b;
    // The empty answer leaves this attempt incomplete: it counts as an attempt but yields no turn,
    // hence one attempt and zero eligible turns below.
    b.store(b.firstAttempt("failed one"), "");
    const AssistantContextAssembly a = Ask{}.run(b.snapshot());
    const auto& s = scopeOf(a);
    EXPECT_TRUE(s.priorTurns.empty());
    EXPECT_EQ(s.turnOrdinal, b.snapshot().conversation.nextTurnOrdinal);
    // History ends just before the turn being asked, so the new turn can't count as its own
    // history.
    EXPECT_EQ(s.historyCutoffOrdinal, s.turnOrdinal - 1);
    EXPECT_EQ(s.capturedHistoryRevision, b.snapshot().conversation.historyRevision);
    // A question that is not a retry is the root of its own chain of attempts.
    EXPECT_EQ(s.logicalRootRequestID, a.snapshot.requestID);
    EXPECT_EQ(s.omissions.totalAttemptCount, 1);
    EXPECT_EQ(s.omissions.excludedIncompleteAttemptCount, 1);
    EXPECT_EQ(s.omissions.totalEligibleTurnCount, 0);
    EXPECT_EQ(a.snapshot.action, AssistantAction::ask);
    EXPECT_EQ(a.snapshot.grounding, AssistantContextGrounding::generalQuestion);
    EXPECT_EQ(a.snapshot.title, "Interview prep");
    // Encoding the snapshot again must give the same bytes as the payload, so the sizes measured
    // on the payload hold for the snapshot too.
    EXPECT_EQ(AssistantRecordPolicy::encode(a.snapshot), a.encodedPayload);
}

TEST(AssistantConversationContextBuilderTest, AttemptsTurnsAndLimits) {
    // Three attempts of one turn, two of them completed: the later completed
    // one supplies the turn.
    ConversationBuilder b;
    const AssistantRequestRecord first = b.ask("Q1", "first answer");
    // retryOf only prepares the attempt; it joins the conversation when it is stored with its
    // answer on the next line.
    const AssistantRequestRecord retry = b.retryOf(first);
    b.store(retry, "better answer");
    b.store(b.retryOf(first), "");
    for (int i = 2; i <= 9; ++i) b.ask("Q" + std::to_string(i), "answer " + std::to_string(i));

    const AssistantContextAssembly with = Ask{}.run(b.snapshot());
    const auto& om = scopeOf(with).omissions;
    // Three attempts of Q1 plus one for each of Q2 to Q9 make 11. One is superseded and one
    // incomplete, which leaves 9 turns; the newest 6 are kept and 3 omitted.
    EXPECT_EQ(om.totalAttemptCount, 11);
    EXPECT_EQ(om.supersededCompletedAttemptCount, 1);
    EXPECT_EQ(om.excludedIncompleteAttemptCount, 1);
    EXPECT_EQ(om.totalEligibleTurnCount, 9);
    EXPECT_EQ(om.omittedForTurnLimitCount, 3);
    EXPECT_EQ(om.omittedForByteBudgetCount, 0);
    EXPECT_EQ(om.omittedByUserCount, 0);
    // The newest turns are chosen, yet they are listed from oldest to newest.
    EXPECT_EQ(questionsOf(with), (std::vector<std::string>{"Q4", "Q5", "Q6", "Q7", "Q8", "Q9"}));

    Ask without;
    without.includeHistory = false;
    const AssistantContextAssembly none = without.run(b.snapshot());
    EXPECT_TRUE(scopeOf(none).priorTurns.empty());
    // All nine turns go to the user's choice and none to the other two counters, so no turn is
    // counted twice.
    EXPECT_EQ(scopeOf(none).omissions.omittedByUserCount, 9);
    EXPECT_EQ(scopeOf(none).omissions.omittedForTurnLimitCount, 0);
    EXPECT_EQ(scopeOf(none).omissions.omittedForByteBudgetCount, 0);

    // Fewer turns: the retried one comes with the better answer.
    ConversationBuilder small;
    const AssistantRequestRecord q1 = small.ask("Q1", "first answer");
    const AssistantRequestRecord again = small.retryOf(q1);
    small.store(again, "better answer");
    const AssistantContextAssembly a = Ask{}.run(small.snapshot());
    ASSERT_EQ(scopeOf(a).priorTurns.size(), 1u);
    EXPECT_EQ(scopeOf(a).priorTurns[0].answerExcerpt, "better answer");
    // The turn points at the attempt whose answer it shows, here the retry and not the first
    // request.
    EXPECT_EQ(scopeOf(a).priorTurns[0].sourceRequestID, again.context().requestID);
}

TEST(AssistantConversationContextBuilderTest, ExcerptsAndSkips) {
    ConversationBuilder b;
    // 4,095 ASCII bytes then a family emoji cluster: the excerpt stops before
    // the cluster rather than splitting it.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // The cluster takes 18 bytes (three emoji of 4 and two joiners of 3), but only one byte is
    // left of the 4,096. The total is 4,913 bytes, of which 18 + 800 = 818 are omitted.
    const std::string long_answer = std::string(4'095, 'a') + family + std::string(800, 'b');
    // Stored without history of their own, so their contexts stay valid.
    b.ask("Q1", "short and kept", false);
    // Its first 4 KiB are only white space: a blank excerpt.
    b.ask("Q2", std::string(5'000, ' ') + "late words", false);
    b.ask("Q3", long_answer, false);
    const AssistantContextAssembly a = Ask{}.run(b.snapshot());
    // Has to stop the test on a mismatch, because the next line reads the second turn.
    ASSERT_EQ(questionsOf(a), (std::vector<std::string>{"Q1", "Q3"}));
    const auto& t = scopeOf(a).priorTurns[1];
    EXPECT_EQ(t.answerExcerpt, std::string(4'095, 'a'));
    EXPECT_EQ(t.totalAnswerUTF8Bytes, static_cast<std::int64_t>(long_answer.size()));
    EXPECT_EQ(t.omittedAnswerUTF8Bytes, static_cast<std::int64_t>(long_answer.size() - 4'095));
    EXPECT_EQ(scopeOf(a).omissions.omittedForByteBudgetCount, 1) << "the blank excerpt";
}

TEST(AssistantConversationContextBuilderTest, NewestTurnTooLargeAnOlderOneStillFits) {
    ConversationBuilder b;
    b.ask("Q1", "tiny");
    b.ask("Q2", std::string(4'000, 'x'));
    Ask tight;
    // Measures the payload without history, so the budget below leaves a known 1,000 bytes for
    // turns whatever the fixed parts take up.
    const std::size_t base = [&] {
        Ask probe;
        probe.includeHistory = false;
        return probe.run(b.snapshot()).encodedPayload.size();
    }();
    tight.limits = {static_cast<std::int64_t>(base + 1'000), 100, 20};
    const AssistantContextAssembly a = tight.run(b.snapshot());
    // Q2 with 4,000 bytes can't fit in the spare 1,000, but Q1 can: a turn that is too large is
    // skipped and the search goes on to older ones.
    EXPECT_EQ(questionsOf(a), std::vector<std::string>{"Q1"});
    EXPECT_EQ(scopeOf(a).omissions.omittedForByteBudgetCount, 1);
    EXPECT_LE(a.encodedPayload.size(), base + 1'000);
}

TEST(AssistantConversationContextBuilderTest, ConversationPartCapOf16KiB) {
    // Six answers of 4 KiB each do not fit 16,384 bytes of conversation part
    // even in a large budget: the oldest give way.
    ConversationBuilder b;
    for (int i = 1; i <= 6; ++i) {
        b.ask("Q" + std::to_string(i), std::string(4'000, static_cast<char>('a' + i)), false);
    }
    const AssistantContextAssembly a = Ask{}.run(b.snapshot());
    // Four answers would take 16,000 bytes and leave 384 for the rest of the part, which is too
    // little, so three remain.
    EXPECT_EQ(questionsOf(a), (std::vector<std::string>{"Q4", "Q5", "Q6"}));
    EXPECT_LE(AssistantRecordPolicy::encode(scopeOf(a)).size(), 16'384u);
}

TEST(AssistantConversationContextBuilderTest, Refusals) {
    ConversationBuilder b;
    const AssistantRequestRecord& done = b.ask("Q1", "A1");
    const RequestID used = done.context().requestID;
    struct Row {
        const char* name;
        std::function<void(Ask&, ConversationSnapshot&)> change;
        std::optional<Code> expected;
    };
    // Each row starts from a fresh ask and a fresh copy of the snapshot, so its changes are the
    // only difference from the valid row.
    const std::vector<Row> rows{
        {"valid", [](auto&, auto&) {}, std::nullopt},
        {"limits", [](auto& a, auto&) { a.limits = {98'304, 101, 20}; }, Code::invalidLimits},
        {"question of 4,097 bytes", [](auto& a, auto&) { a.question = std::string(4'097, 'q'); },
         Code::questionTooLarge},
        {"question of spaces", [](auto& a, auto&) { a.question = "   "; }, Code::questionRequired},
        {"infinite date", [](auto& a, auto&) { a.createdAt = Date{1.0 / 0.0}; }, Code::invalidConversation},
        {"turn ordinal at its maximum",
         [](auto&, auto& c) { c.conversation.nextTurnOrdinal = UINT64_MAX; }, Code::invalidConversation},
        {"request id in use", [&](auto& a, auto&) { a.requestID = used; }, Code::invalidConversation},
        {"conversation that fails validation", [](auto&, auto& c) { c.conversation.title = " "; },
         Code::invalidConversation},
        {"question alone over the budget",
         [](auto& a, auto&) {
             // 4,000 bytes stay under the question's own limit of 4,096, so it is the 2,000-byte
             // budget that refuses it.
             a.question = std::string(4'000, 'q');
             a.limits = {2'000, 100, 20};
         },
         Code::payloadBudgetTooSmall},
    };
    for (const Row& row : rows) {
        ConversationSnapshot c = b.snapshot();
        Ask a;
        row.change(a, c);
        EXPECT_EQ(failure([&] { (void)a.run(c); }), row.expected) << row.name;
    }
    // A title that alone overflows the budget gives way.
    ConversationSnapshot c = b.snapshot();
    c.conversation.title = std::string(512, 't');
    Ask a;
    a.includeHistory = false;
    const std::size_t titled = a.run(c).encodedPayload.size();
    // The budget is 100 bytes short of the titled payload. Dropping the 512-byte title frees more
    // than that, so the request succeeds without a title instead of being refused.
    a.limits = {static_cast<std::int64_t>(titled) - 100, 100, 20};
    const AssistantContextAssembly untitled = a.run(c);
    EXPECT_FALSE(untitled.snapshot.title.has_value());
    EXPECT_LE(untitled.encodedPayload.size(), titled - 100);
}

} // namespace
} // namespace nimbra::assistantconversationcontextbuildertest
