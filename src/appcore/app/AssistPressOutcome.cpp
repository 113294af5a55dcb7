#include "appcore/app/AssistPressOutcome.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>

namespace nimbra::AssistPressOutcomePolicy {

namespace {

constexpr std::string_view outcomeEvent = "assist_press_outcome";

} // namespace

double elapsedMilliseconds(ContinuousInstant acceptedAt, ContinuousInstant now) {
    const std::chrono::nanoseconds elapsed = now - acceptedAt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const std::chrono::nanoseconds rest = elapsed - seconds;
    const double milliseconds = static_cast<double>(seconds.count()) * 1'000.0 + static_cast<double>(rest.count()) / 1e6;
    return milliseconds > 0 ? milliseconds : 0.0;
}

std::string millisecondsText(double milliseconds) {
    // `!(x > 0)` also catches NaN and negative zero.
    if (!std::isfinite(milliseconds) || !(milliseconds > 0)) return "0.0";
    char buffer[400]; // the longest finite double in fixed form fits
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, milliseconds, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string line(const OutcomeRecord& record) {
    return log::formatLine(outcomeEvent, {{"press", record.pressNumber},
                                          {"started", record.outcomeCode == 0 ? 1 : 0},
                                          {"reason", record.outcomeCode},
                                          {"elapsed_ms", millisecondsText(record.elapsedMilliseconds)}});
}

void write(const OutcomeRecord& record, const log::Logger& logger) {
    logger.notice(outcomeEvent, {{"press", record.pressNumber},
                                 {"started", record.outcomeCode == 0 ? 1 : 0},
                                 {"reason", record.outcomeCode},
                                 {"elapsed_ms", millisecondsText(record.elapsedMilliseconds)}});
}

ClosingPlan closing(const ClosingInput& input) {
    ClosingPlan plan;
    // The outcome line, only beside a live-recap store.
    if (input.hasMeetingRecapStore) {
        plan.outcome = OutcomeRecord{input.pressNumber, input.outcomeCode,
                                     elapsedMilliseconds(input.acceptedAt, input.now)};
    }
    // A published screen image is dropped from the hand-off.
    plan.discardScreenImage = input.hasScreenImageID && input.hasScreenImageHandoff;
    // Latency of a request that was never submitted is forgotten; a
    // flight still submitting will report its own stages.
    plan.dropLatencyFlight = input.hasRequestIdentity && (!input.flight || !input.flight->submitting);
    // Exactly one of the two gate releases on every exit.
    plan.release = input.hasLease ? GateRelease::finishLease : GateRelease::revokeAdmission;
    // Only this press's own flight ends: a newer press keeps its flight
    // and its preparing flag.
    plan.endFlight = input.flight && input.flight->ofThisPress;
    return plan;
}

} // namespace nimbra::AssistPressOutcomePolicy
