#pragma once

// How long the steps of an assistant request take as the user sees them:
// from the moment the request began (an accepted Assist key press, or the
// start of the submission's execution) to the screen capture, the submission,
// its admission, the first reply text and the end. Each request measured is a
// flight; each stage is measured once per flight, in milliseconds since the
// flight started, and handed to the emitter. At most 4 flights at a time.
//
//     AssistantLatencyDiagnostics latency(clock, [](auto m) { log(m); });
//     latency.begin(identity, std::nullopt);
//     latency.mark(AssistantLatencyDiagnostics::Stage::submissionStarted, identity);
//     latency.observe(record);                     // first text, finished
//
// Thread-safety: main executor only; the clock and the emitter are called
// synchronously.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "domain/AssistantOwnership.hpp"
#include "domain/AssistantRuntime.hpp"
#include "foundation/Clock.hpp"

namespace nimbra {

class AssistantLatencyDiagnostics {
public:
    enum class Stage { captureStarted, captureReady, submissionStarted, admissionAcknowledged, firstTextPublished, finished };

    struct Measurement {
        Stage stage;
        double milliseconds = 0; // never negative
        bool operator==(const Measurement&) const = default;
    };

    using Emit = std::function<void(const Measurement&)>;

    static constexpr std::size_t maximumFlights = 4;

    // Reads `clock`'s continuous time. Without an emitter, measurements are
    // computed and dropped.
    explicit AssistantLatencyDiagnostics(const Clock& clock = SystemClock::shared(), Emit emit = {});

    // Opens a flight unless the request has one (the first start wins) or 4
    // are open; `started` defaults to now.
    void begin(const AssistantRequestIdentity& identity, std::optional<ContinuousInstant> started);
    void mark(Stage stage, const AssistantRequestIdentity& identity);
    // First text when the output is not empty, then finished when the state
    // is no longer active.
    void observe(const AssistantRequestRecord& record);
    void discard(const AssistantOwner& owner);
    void discard(const AssistantRequestIdentity& identity);
    void discardAll();

#if defined(NIMBRA_TESTING_SEAMS)
    std::size_t flightCountForTesting() const { return flights_.size(); }
#endif

private:
    struct Flight {
        ContinuousInstant started;
        std::unordered_set<Stage> emitted;
    };

    std::unordered_map<AssistantRequestIdentity, Flight> flights_;
    const Clock& clock_;
    const Emit emit_;
};

std::string_view rawValue(AssistantLatencyDiagnostics::Stage stage) noexcept;

} // namespace nimbra
