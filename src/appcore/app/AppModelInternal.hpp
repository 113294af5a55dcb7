#pragma once

// Helpers shared by the application model's files. With the batched build
// every name here is seen by the whole folder: keep them prefixed.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "application/session/SessionCoordinator.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "domain/Account.hpp"
#include "domain/Meeting.hpp"
#include "foundation/Error.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra::appmodel {

// Notes drafts of one workspace.
inline constexpr int maximumNotesDrafts = 32;

// The bare id of a meeting a capture command ends, as the command keeps it.
inline std::optional<UUID> endingSessionOf(const std::optional<SessionID>& meeting) {
    return meeting ? std::optional<UUID>(meeting->rawValue) : std::nullopt;
}

// A capture command's worker: it hands `core` to the coordinator under the
// worker's own token. A start or control worker checks that token first; a
// stop's worker ignores it and runs to its end.
inline Task<std::shared_ptr<CaptureExecution>> spawnCaptureWorker(const boost::asio::any_io_executor& executor,
                                                                   std::shared_ptr<SessionCoordinator> coordinator,
                                                                   std::shared_ptr<PreparedCaptureCommand> core,
                                                                   bool cancellable) {
    return spawnTask(executor, CancellationToken(),
                     [coordinator = std::move(coordinator), core = std::move(core), cancellable](
                         CancellationToken token) -> boost::asio::awaitable<std::shared_ptr<CaptureExecution>> {
                         const CancellationToken used = cancellable ? token : CancellationToken();
                         used.throwIfCancelled();
                         co_return co_await coordinator->executeCapture(core, used);
                     });
}

// The error a capture command's answer stands for: the coordinator's
// failure, or a readiness answer (or none) where a meeting was expected;
// none for a meeting snapshot.
inline std::exception_ptr captureOutcomeError(const std::shared_ptr<CaptureExecution>& execution) {
    if (execution && !execution->succeeded()) return execution->error();
    if (!execution || !execution->projection().isSession()) {
        return std::make_exception_ptr(CaptureWorkError(CaptureWorkError::Code::invalidPurpose));
    }
    return nullptr;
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
