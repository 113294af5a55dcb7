#pragma once

// The rules a capture configuration and a readiness report must satisfy
// before any capture work starts. Applied when a command is prepared, when a
// readiness report comes back from the capture service and when a capture
// preparation ends. Failures are CoordinatorError::invalidInput with one of
// three fixed texts.
//
//     CaptureSetupPolicy::validate(configuration);
//     CaptureSetupPolicy::validate(readiness, configuration);

#include <cstddef>
#include <string_view>

#include "application/session/SessionPorts.hpp"
#include "domain/Meeting.hpp"

namespace nimbra::CaptureSetupPolicy {

inline constexpr std::size_t maximumLocaleBytes = 64;
inline constexpr std::size_t maximumDetailBytes = 4096;
inline constexpr std::size_t maximumSourceDetailBytes = 2048;

inline constexpr std::string_view noSourceText = "Select at least one audio source.";
inline constexpr std::string_view unsupportedConfigurationText = "The audio or language configuration is not supported.";
inline constexpr std::string_view invalidReadinessText =
    "Audio setup returned an invalid readiness observation. No recording was started.";

// A text that could mislead or hide what it says: a control or format
// character, or a bidirectional embedding, override or isolate. `detail`
// allows the tab and the line feed.
bool isUnreadable(std::string_view text, bool detail);

void validate(const CaptureConfiguration& configuration);
void validate(const CaptureReadiness& readiness, const CaptureConfiguration& configuration);

} // namespace nimbra::CaptureSetupPolicy
