#pragma once

// Helpers shared by the application model's files. With the batched build
// every name here is seen by the whole folder: keep them prefixed.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "domain/Account.hpp"
#include "domain/Meeting.hpp"
#include "foundation/Error.hpp"

namespace nimbra::appmodel {

// Notes drafts of one workspace.
inline constexpr int maximumNotesDrafts = 32;

// The bare id of a meeting a capture command ends, as the command keeps it.
inline std::optional<UUID> endingSessionOf(const std::optional<SessionID>& meeting) {
    return meeting ? std::optional<UUID>(meeting->rawValue) : std::nullopt;
}

// A linked continuation whose meeting, audio choice or selection went stale
// between the request and the start.
inline constexpr std::string_view recoveryChangedNotice =
    "The interrupted meeting or audio selection changed. Review it and choose Start linked session again.";

// The capture configuration every audio setup model starts with: the
// microphone alone, "en-US", 4-second buffers. The model's own choice
// (`AppModel::configuration()`) reaches it through the first availability
// update.
inline CaptureConfiguration microphoneConfiguration() {
    CaptureConfiguration configuration;
    configuration.sources = {AudioSourceKind::microphone};
    configuration.localeIdentifier = "en-US";
    configuration.bufferDurationSeconds = 4.0;
    return configuration;
}

// The user text of a failure: our errors' own sentence, else the library's.
inline std::string userText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "An unexpected error occurred.";
    }
}

// Whether the rollout profile of the service configuration turns on the
// switch `uses`; false without a configuration or a profile.
inline bool rolloutUses(const std::optional<ManagedServiceConfiguration>& configuration,
                        bool (*uses)(ManagedNativeOptimizationProfile) noexcept) {
    if (!configuration) return false;
    const std::optional<ManagedNativeOptimizationProfile> profile = configuration->nativeOptimizationProfile();
    return profile && uses(*profile);
}

} // namespace nimbra::appmodel
