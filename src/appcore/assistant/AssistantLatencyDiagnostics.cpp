/*
 * Keeps a start time and the set of stages already reported for each request being measured, and
 * turns a mark into elapsed milliseconds for the emitter. begin has to come first, because a mark
 * for a request without a flight is ignored. observe derives the last two stages from a record,
 * and a finished mark or a discard closes the flight and frees its slot.
 */
#include "appcore/assistant/AssistantLatencyDiagnostics.hpp"

#include <chrono>
#include <cmath>
#include <utility>

namespace nimbra {

AssistantLatencyDiagnostics::AssistantLatencyDiagnostics(const Clock& clock, Emit emit)
    : clock_(clock), emit_(std::move(emit)) {}

void AssistantLatencyDiagnostics::begin(const AssistantRequestIdentity& identity,
                                        std::optional<ContinuousInstant> started) {
    // A full table leaves the new request unmeasured and displaces nothing: with 4 flights open, a
    // fifth begin has no effect and its later marks are ignored.
    if (flights_.contains(identity) || flights_.size() >= maximumFlights) return;
    flights_.emplace(identity, Flight{started.value_or(clock_.continuousTime()), {}});
}

void AssistantLatencyDiagnostics::mark(Stage stage, const AssistantRequestIdentity& identity) {
    auto found = flights_.find(identity);
    if (found == flights_.end()) return;
    if (found->second.emitted.contains(stage)) return;
    const std::chrono::nanoseconds elapsed = clock_.continuousTime() - found->second.started;
    const double milliseconds = std::chrono::duration<double, std::milli>(elapsed).count();
    // A stage whose time cannot be stated stays unmeasured.
    if (!std::isfinite(milliseconds)) return;
    // Recorded before the emitter runs, so marking the same stage again from inside it does
    // nothing.
    found->second.emitted.insert(stage);
    // A start later than the clock's reading is reported as zero: started at 10 ms and marked at 8
    // ms gives -2, emitted as 0.
    if (emit_) emit_(Measurement{stage, milliseconds < 0 ? 0.0 : milliseconds});
    // Erased by key, not through the iterator, which is invalid if the emitter has discarded this
    // flight.
    if (stage == Stage::finished) flights_.erase(identity);
}

void AssistantLatencyDiagnostics::observe(const AssistantRequestRecord& record) {
    if (flights_.empty()) return; // the common case: a streamed record nobody measures
    const AssistantRequestIdentity identity = record.identity();
    // Has to precede the finished mark, which removes the flight; a record first seen already
    // ended with text still reports both stages.
    if (!record.outputText.empty()) mark(Stage::firstTextPublished, identity);
    if (!isActive(record.state)) mark(Stage::finished, identity);
}

void AssistantLatencyDiagnostics::discard(const AssistantOwner& owner) {
    std::erase_if(flights_, [&](const auto& entry) { return entry.first.owner == owner; });
}

void AssistantLatencyDiagnostics::discard(const AssistantRequestIdentity& identity) { flights_.erase(identity); }

void AssistantLatencyDiagnostics::discardAll() { flights_.clear(); }

std::string_view rawValue(AssistantLatencyDiagnostics::Stage stage) noexcept {
    using Stage = AssistantLatencyDiagnostics::Stage;
    switch (stage) {
    case Stage::captureStarted: return "captureStarted";
    case Stage::captureReady: return "captureReady";
    case Stage::submissionStarted: return "submissionStarted";
    case Stage::admissionAcknowledged: return "admissionAcknowledged";
    case Stage::firstTextPublished: return "firstTextPublished";
    case Stage::finished: return "finished";
    }
    return "finished";
}

} // namespace nimbra
