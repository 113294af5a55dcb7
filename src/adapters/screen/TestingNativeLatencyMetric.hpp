#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace nimbra {

// One latency sample of an assistant request or of the screen capture that
// feeds it: the stage and how long it took. Optional diagnostics: recorders
// compute a sample only when a sink was given to them, and call the sink at
// once, on the thread that finished the stage.
//
//     if (sink) sink({TestingNativeLatencyMetric::Phase::captureTotal,
//                     TestingNativeLatencyMetric::milliseconds(clock.continuousTime() - start)});
//
// Plain value.
struct TestingNativeLatencyMetric {
    enum class Phase {
        captureEnumeration,
        capturePixels,
        captureCodec,
        captureTotal,
        screenValidation,
        screenOCR,
        accountCredential,
        requestConstruction,
        firstProviderText,
    };

    Phase phase = Phase::captureTotal;
    double milliseconds = 0;

    // Milliseconds of an elapsed duration; 0 for a negative one (an end read
    // before its start).
    static double millisecondsOf(std::chrono::nanoseconds elapsed) noexcept;

    bool operator==(const TestingNativeLatencyMetric&) const = default;
};

// The case names are the raw values; any other text (letter case included)
// gives no phase.
std::string_view rawValue(TestingNativeLatencyMetric::Phase phase) noexcept;
std::optional<TestingNativeLatencyMetric::Phase> testingNativeLatencyPhaseFromRaw(std::string_view raw) noexcept;

using TestingNativeLatencySink = std::function<void(const TestingNativeLatencyMetric&)>;

} // namespace nimbra
