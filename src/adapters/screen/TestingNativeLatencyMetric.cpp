/*
 * Turns elapsed durations into non-negative milliseconds and converts phases to and from their
 * names, with both conversions reading the same table.
 */
#include "adapters/screen/TestingNativeLatencyMetric.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace nimbra {
namespace {

using Phase = TestingNativeLatencyMetric::Phase;

// The size is written out, so a new phase needs both a row and a higher count. A count raised
// without a row would add a captureEnumeration entry with an empty name.
constexpr std::array<std::pair<Phase, std::string_view>, 9> phaseNames{{
    {Phase::captureEnumeration, "captureEnumeration"},
    {Phase::capturePixels, "capturePixels"},
    {Phase::captureCodec, "captureCodec"},
    {Phase::captureTotal, "captureTotal"},
    {Phase::screenValidation, "screenValidation"},
    {Phase::screenOCR, "screenOCR"},
    {Phase::accountCredential, "accountCredential"},
    {Phase::requestConstruction, "requestConstruction"},
    {Phase::firstProviderText, "firstProviderText"},
}};

} // namespace

double TestingNativeLatencyMetric::millisecondsOf(std::chrono::nanoseconds elapsed) noexcept {
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    // A negative duration gives 0: −2,500,000 ns is −2.5 ms and becomes 0, while 1,500,000 ns
    // gives 1.5.
    return std::isfinite(ms) && ms > 0 ? ms : 0;
}

std::string_view rawValue(TestingNativeLatencyMetric::Phase phase) noexcept {
    for (const auto& [p, name] : phaseNames)
        if (p == phase) return name;
    return {};
}

std::optional<TestingNativeLatencyMetric::Phase> testingNativeLatencyPhaseFromRaw(std::string_view raw) noexcept {
    for (const auto& [p, name] : phaseNames)
        if (name == raw) return p;
    return std::nullopt;
}

} // namespace nimbra
