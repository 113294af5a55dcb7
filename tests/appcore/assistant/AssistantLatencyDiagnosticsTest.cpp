/*
 * Drives the latency recorder with a hand-moved clock, so every expected millisecond figure can be
 * worked out exactly. Each test begins a flight for a request identity, moves the clock, then
 * marks stages directly or feeds in assistant records. The recorder reports through a callback
 * that appends to a list on the fixture, which the tests compare as text. What is checked is as
 * much silence as output: repeated stages, refused flights and discarded flights must add nothing.
 */
#include "appcore/assistant/AssistantLatencyDiagnostics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "application/context/AssistantPolicyFixtures.hpp"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using Stage = AssistantLatencyDiagnostics::Stage;

class AssistantLatencyDiagnosticsTest : public ::testing::Test {
protected:
    static AssistantRequestIdentity meetingRequest(std::uint8_t n, std::uint8_t meeting = 1) {
        return {AssistantOwner::meeting(SessionID{policytest::uuid(meeting)}), RequestID{policytest::uuid(n)}};
    }
    // The emitted measurements as "stage=ms" lines.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // The cast drops any fraction of a millisecond, so comparisons are on whole milliseconds.
        for (const auto& m : emitted) out.push_back(std::string(rawValue(m.stage)) + "=" + std::to_string(static_cast<long long>(m.milliseconds)));
        return out;
    }

    ManualClock clock{Date{}, HostInstant{}, ContinuousInstant{10s}};
    std::vector<AssistantLatencyDiagnostics::Measurement> emitted;
    // Declared last because it is built from the clock and its callback writes to the list, so
    // both must exist first and outlive it.
    AssistantLatencyDiagnostics latency{clock, [this](const auto& m) { emitted.push_back(m); }};
};

TEST_F(AssistantLatencyDiagnosticsTest, EachStageIsMeasuredOnceSinceTheFlightBegan) {
    const auto request = meetingRequest(1);
    latency.mark(Stage::submissionStarted, request); // no flight yet: nothing
    latency.begin(request, std::nullopt);
    clock.advance(250ms);
    latency.mark(Stage::submissionStarted, request);
    clock.advance(250ms);
    latency.mark(Stage::submissionStarted, request); // twice: once
    latency.mark(Stage::admissionAcknowledged, request);
    // Both figures count from begin, not from the previous stage: admission is 250 + 250 = 500,
    // and the repeated mark at 500 leaves the first 250 in place.
    EXPECT_EQ(lines(), (std::vector<std::string>{"submissionStarted=250", "admissionAcknowledged=500"}));
    // Measured in continuous time: a suspend counts.
    clock.suspend(1s);
    latency.mark(Stage::captureReady, request);
    EXPECT_EQ(lines().back(), "captureReady=1500");
}

TEST_F(AssistantLatencyDiagnosticsTest, TheFirstStartWinsAndAFutureStartMeasuresZero) {
    const auto assist = meetingRequest(1);
    latency.begin(assist, clock.continuousTime()); // the key press
    clock.advance(2s);
    latency.begin(assist, std::nullopt); // the submission: keeps the key press
    latency.mark(Stage::submissionStarted, assist);

    const auto future = meetingRequest(2);
    // Measured plainly, this start would give -5000 ms; the expected result is 0.
    latency.begin(future, clock.continuousTime() + 5s);
    latency.mark(Stage::captureStarted, future);
    EXPECT_EQ(lines(), (std::vector<std::string>{"submissionStarted=2000", "captureStarted=0"}));
}

TEST_F(AssistantLatencyDiagnosticsTest, AtMostFourFlightsAndFinishingFreesASlot) {
    // The fifth begin is turned away and the oldest flight is not evicted, which is why request 1
    // can still report finished below.
    for (std::uint8_t n = 1; n <= 5; ++n) latency.begin(meetingRequest(n), std::nullopt);
    EXPECT_EQ(latency.flightCountForTesting(), 4u);
    latency.mark(Stage::captureStarted, meetingRequest(5)); // the fifth was refused
    EXPECT_TRUE(emitted.empty());

    latency.mark(Stage::finished, meetingRequest(1));
    EXPECT_EQ(latency.flightCountForTesting(), 3u);
    latency.begin(meetingRequest(5), std::nullopt);
    latency.mark(Stage::captureStarted, meetingRequest(5));
    EXPECT_EQ(lines(), (std::vector<std::string>{"finished=0", "captureStarted=0"}));
}

TEST_F(AssistantLatencyDiagnosticsTest, ObservedRecordsMarkFirstTextThenFinished) {
    policytest::MeetingFixture meeting;
    struct Row {
        std::vector<AssistantRequestState> states;
        std::vector<std::string> expected;
    };
    // The clock moves 1 ms before each record, so a figure equals the record's position in the
    // row: first streaming is second, completed is fourth. A second streaming record adds nothing,
    // and a request that fails before streaming reports no first text.
    const std::vector<Row> rows = {
        {{AssistantRequestState::submitted, AssistantRequestState::streaming, AssistantRequestState::streaming,
          AssistantRequestState::completed},
         {"firstTextPublished=2", "finished=4"}},
        {{AssistantRequestState::submitted, AssistantRequestState::failed}, {"finished=2"}},
    };
    for (const Row& row : rows) {
        emitted.clear();
        const AssistantContextSnapshot context = meeting.context();
        latency.begin(context.identity(), std::nullopt);
        for (AssistantRequestState state : row.states) {
            clock.advance(1ms);
            latency.observe(policytest::recordIn(state, context));
        }
        EXPECT_EQ(lines(), row.expected);
        // Completed and failed both release the flight, so no row leaves one behind for the next.
        EXPECT_EQ(latency.flightCountForTesting(), 0u);
    }
}

TEST_F(AssistantLatencyDiagnosticsTest, DiscardingByOwnerKeepsOtherOwnersFlights) {
    // Shares its uuid with the meeting discarded below, so the discard has to tell owner kinds
    // apart and not just compare ids.
    const AssistantRequestIdentity chat{AssistantOwner::conversation(ConversationID{policytest::uuid(1)}),
                                        RequestID{policytest::uuid(3)}};
    latency.begin(meetingRequest(1, 1), std::nullopt);
    latency.begin(meetingRequest(2, 2), std::nullopt);
    latency.begin(chat, std::nullopt);
    latency.discard(AssistantOwner::meeting(SessionID{policytest::uuid(1)}));
    latency.mark(Stage::captureStarted, meetingRequest(1, 1));
    latency.mark(Stage::captureStarted, meetingRequest(2, 2));
    latency.mark(Stage::captureStarted, chat);
    EXPECT_EQ(emitted.size(), 2u);
    // Discarding by request identity removes just this flight; meeting 2's remains until
    // discardAll.
    latency.discard(chat);
    EXPECT_EQ(latency.flightCountForTesting(), 1u);
    latency.discardAll();
    EXPECT_EQ(latency.flightCountForTesting(), 0u);
}

} // namespace
} // namespace nimbra
