#pragma once

// What the closing step of a keyboard Assist press does, decided from what
// the press holds when its handler leaves, and the outcome line it writes.
// The handler (in the application model) gathers the inputs, asks for the
// plan and carries it out in the plan's order, without suspending:
//
//     const auto plan = AssistPressOutcomePolicy::closing({...});
//     if (plan.outcome) AssistPressOutcomePolicy::write(*plan.outcome);
//     if (plan.discardScreenImage) handoff->discard(*imageID);
//     if (plan.dropLatencyFlight) … remove the latency flight of the identity …
//     plan.release == GateRelease::finishLease ? gate->finish(*lease) : (void)gate->revokeUnclaimedPrimary(admission);
//     if (plan.endFlight) { overlayAssistFlight.reset(); overlayAssistPreparing = false; }
//
// Every release the plan names is unconditional, so the step cannot fail;
// the outcome line goes only to the live-recap log, and only while the model
// holds a live-recap store.
//
// Thread-safety: pure functions; `write` may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "appcore/app/MeetingRecapLog.hpp"
#include "foundation/Clock.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra::AssistPressOutcomePolicy {

// The outcome line's values.
struct OutcomeRecord {
    std::int64_t pressNumber = 0;
    std::int64_t outcomeCode = 0; // 0: the request was started
    double elapsedMilliseconds = 0;

    bool operator==(const OutcomeRecord&) const = default;
};

// Milliseconds from the key-down to `now` on the continuous clock, from the
// whole seconds and the rest as the clock counts them; 0 when `now` is
// earlier than the key-down.
double elapsedMilliseconds(ContinuousInstant acceptedAt, ContinuousInstant now);

// The shortest decimal text that reads back to the same value, always with
// a fraction: "412.5", "1000.0", "0.0", "0.000001". A negative, non-finite
// or negative-zero value is written "0.0".
std::string millisecondsText(double milliseconds);

// "assist_press_outcome press=7 started=1 reason=0 elapsed_ms=412.5"
std::string line(const OutcomeRecord& record);

// Writes `line(record)` at the default (notice) level to `logger`.
void write(const OutcomeRecord& record, const log::Logger& logger = meetingRecapLogger);

enum class GateRelease {
    finishLease,     // the admission was claimed: its lease goes back
    revokeAdmission, // never claimed: the admission is withdrawn
};

// The Assist flight the model holds when the press ends.
struct HeldFlight {
    bool ofThisPress = false; // its intent has the press's command identifier
    bool submitting = false;

    bool operator==(const HeldFlight&) const = default;
};

struct ClosingInput {
    bool hasMeetingRecapStore = false;
    std::int64_t pressNumber = 0;
    std::int64_t outcomeCode = 0;
    ContinuousInstant acceptedAt{};
    ContinuousInstant now{};
    bool hasScreenImageID = false;   // the press published a screen image
    bool hasScreenImageHandoff = false;
    bool hasRequestIdentity = false; // an identity was chosen for its request
    std::optional<HeldFlight> flight{};
    bool hasLease = false;           // the admission was claimed
};

struct ClosingPlan {
    std::optional<OutcomeRecord> outcome;
    bool discardScreenImage = false;
    bool dropLatencyFlight = false;
    GateRelease release = GateRelease::revokeAdmission;
    bool endFlight = false;

    bool operator==(const ClosingPlan&) const = default;
};

ClosingPlan closing(const ClosingInput& input);

} // namespace nimbra::AssistPressOutcomePolicy
