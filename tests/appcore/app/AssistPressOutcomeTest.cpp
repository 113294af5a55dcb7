// The closing step of a keyboard Assist press: the outcome line and its
// milliseconds, and what the step releases for each way a press can end.

#include "appcore/app/AssistPressOutcome.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "foundation/log/Log.hpp"

namespace nimbra::assistoutcometest {
namespace {

using namespace std::chrono_literals;
namespace Policy = AssistPressOutcomePolicy;
using Policy::GateRelease;
using Policy::HeldFlight;

// Zero, negative, NaN and infinite inputs share the text "0.0", and negative zero loses its sign.
// Finite positive values keep as many digits as they need and at least one after the point.
TEST(AssistPressOutcomeTest, MillisecondsAreTheShortestTextWithAFraction) {
    struct Row {
        double value;
        const char* text;
    };
    // The sum 0.1 + 0.2 is not the double nearest to 0.3, so its text needs all seventeen digits.
    // At the large end, 1e16 is written out in full with ".0" added, where a general number format
    // would switch to an exponent.
    const Row rows[] = {
        {412.5, "412.5"},
        {1000.0, "1000.0"},
        {0.0, "0.0"},
        {-0.0, "0.0"},
        {-3.5, "0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "0.0"},
        {std::numeric_limits<double>::infinity(), "0.0"},
        {0.000001, "0.000001"}, // one nanosecond: no exponent
        {0.1 + 0.2, "0.30000000000000004"},
        {1234567.891, "1234567.891"},
        {1e16, "10000000000000000.0"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Policy::millisecondsText(row.value), row.text) << row.value;
        // The text reads back to the same value.
        if (std::isfinite(row.value) && row.value > 0) {
            // Exact equality is intended: a text one digit too short, such as "0.3" for 0.1 + 0.2,
            // parses to a different double and fails here.
            EXPECT_EQ(std::stod(row.text), row.value);
        }
    }
}

TEST(AssistPressOutcomeTest, ElapsedTimeIsCountedOnTheContinuousClock) {
    const ContinuousInstant accepted{5s};
    struct Row {
        std::chrono::nanoseconds after;
        double milliseconds;
    };
    // Nanoseconds are divided by a million with the fraction kept, so 412,500,000 ns gives 412.5
    // and a single nanosecond gives 0.000001. A reading 2 ms before the accepted instant gives
    // 0.0, not -2.
    const Row rows[] = {
        {412'500'000ns, 412.5}, {1s, 1000.0}, {0ns, 0.0}, {-2ms, 0.0}, {1ns, 0.000001}, {61s + 7ms, 61007.0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Policy::elapsedMilliseconds(accepted, accepted + row.after), row.milliseconds) << row.after.count();
    }
}

TEST(AssistPressOutcomeTest, TheLineAndWhatIsLoggedAgree) {
    struct Row {
        Policy::OutcomeRecord record;
        const char* line;
    };
    // The record has no started field; the line derives it from the outcome code. Code 0 gives
    // started=1, while 4 and -1 give started=0 and appear as the reason. The -8.0 of the last row
    // is held at 0.0 when the line is built.
    const Row rows[] = {
        {{7, 0, 412.5}, "assist_press_outcome press=7 started=1 reason=0 elapsed_ms=412.5"},
        {{1, 4, 1000.0}, "assist_press_outcome press=1 started=0 reason=4 elapsed_ms=1000.0"},
        {{12, -1, -8.0}, "assist_press_outcome press=12 started=0 reason=-1 elapsed_ms=0.0"},
    };
    auto sink = std::make_shared<log::RecordingSink>();
    // The sink has to be installed before the loop writes, because the records checked below are
    // the ones it collects.
    log::ScopedSink installed(sink);
    for (const auto& row : rows) {
        EXPECT_EQ(Policy::line(row.record), row.line);
        Policy::write(row.record);
    }
    const auto records = sink->records();
    // This has to stop the test on a mismatch: the loop below runs over the records but also
    // indexes rows, so a surplus record would read past the end of the array.
    ASSERT_EQ(records.size(), std::size(rows));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].subsystem, "com.tolvane.Nimbra.testing");
        EXPECT_EQ(records[i].category, "MeetingRecap");
        EXPECT_EQ(records[i].level, log::Level::notice);
        EXPECT_EQ(records[i].line, rows[i].line);
    }
}

TEST(AssistPressOutcomeTest, TheClosingPlanForEachWayAPressEnds) {
    const ContinuousInstant accepted{100s};
    // A press whose request started: everything it held, its own flight.
    Policy::ClosingInput started;
    // This is the baseline that the rows below vary. Changing a value here changes the meaning of
    // each row that does not override it.
    started.hasMeetingRecapStore = true;
    started.pressNumber = 3;
    started.outcomeCode = 0;
    started.acceptedAt = accepted;
    started.now = accepted + 412'500'000ns;
    started.hasScreenImageID = true;
    started.hasScreenImageHandoff = true;
    started.hasRequestIdentity = true;
    started.flight = HeldFlight{.ofThisPress = true, .submitting = true};
    started.hasLease = true;

    struct Row {
        const char* name;
        Policy::ClosingInput input;
        Policy::ClosingPlan plan;
    };
    // Works on a copy of the baseline, so a change made for one row does not leak into the next.
    const auto with = [&](auto change) {
        Policy::ClosingInput input = started;
        change(input);
        return input;
    };
    // The plan's values are the outcome, discardScreenImage, dropLatencyFlight, release and
    // endFlight. The latency flight is dropped when a request identity exists but no submitting
    // flight is held, and endFlight needs a flight of this press.
    const Row rows[] = {
        {"the request started", started,
         {Policy::OutcomeRecord{3, 0, 412.5}, true, false, GateRelease::finishLease, true}},
        {"failed before the admission was claimed",
         with([](auto& in) {
             // Without a lease the release becomes revokeAdmission. The hand-off flag stays set,
             // yet no image is discarded because the image id is gone, and without an identity
             // there is no latency flight to drop.
             in.outcomeCode = 2;
             in.hasLease = false;
             in.hasScreenImageID = false;
             in.hasRequestIdentity = false;
             in.flight = HeldFlight{.ofThisPress = true, .submitting = false};
         }),
         {Policy::OutcomeRecord{3, 2, 412.5}, false, false, GateRelease::revokeAdmission, true}},
        {"a newer press owns the flight", with([](auto& in) { in.flight = HeldFlight{.ofThisPress = false, .submitting = true}; }),
         {Policy::OutcomeRecord{3, 0, 412.5}, true, false, GateRelease::finishLease, false}},
        {"an identity chosen but never submitted",
         with([](auto& in) {
             // The flight is still this press's own, so it is ended, but as it is not submitting,
             // the latency flight for the chosen identity is dropped too.
             in.outcomeCode = 5;
             in.flight = HeldFlight{.ofThisPress = true, .submitting = false};
         }),
         {Policy::OutcomeRecord{3, 5, 412.5}, true, true, GateRelease::finishLease, true}},
        {"no flight left at all", with([](auto& in) { in.flight.reset(); }),
         {Policy::OutcomeRecord{3, 0, 412.5}, true, true, GateRelease::finishLease, false}},
        {"no live-recap store: no line, the rest still runs", with([](auto& in) { in.hasMeetingRecapStore = false; }),
         {std::nullopt, true, false, GateRelease::finishLease, true}},
        {"an image id without a hand-off", with([](auto& in) { in.hasScreenImageHandoff = false; }),
         {Policy::OutcomeRecord{3, 0, 412.5}, false, false, GateRelease::finishLease, true}},
        {"a clock reading before the key-down", with([&](auto& in) { in.now = accepted - 1s; }),
         {Policy::OutcomeRecord{3, 0, 0.0}, true, false, GateRelease::finishLease, true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto plan = Policy::closing(row.input);
        EXPECT_EQ(plan.outcome, row.plan.outcome);
        EXPECT_EQ(plan.discardScreenImage, row.plan.discardScreenImage);
        EXPECT_EQ(plan.dropLatencyFlight, row.plan.dropLatencyFlight);
        EXPECT_EQ(plan.release, row.plan.release);
        EXPECT_EQ(plan.endFlight, row.plan.endFlight);
    }
    // The clock reading before the key-down is written as 0.0.
    EXPECT_EQ(Policy::line(*Policy::closing(with([&](auto& in) { in.now = accepted - 1s; })).outcome),
              "assist_press_outcome press=3 started=1 reason=0 elapsed_ms=0.0");
}

} // namespace
} // namespace nimbra::assistoutcometest
