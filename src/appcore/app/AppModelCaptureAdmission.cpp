// Capture commands as an application without them answers: nothing is
// prepared, so no pause or stop runs (a system sleep pauses nothing, a
// sign-out stops no capture). The capture commands themselves take this
// file's place when they are built.

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreads Asio's coroutine frame allocator (docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "appcore/app/AppModel.hpp"

namespace nimbra {

bool AppModel::canConfigureAudio() const { return false; }
bool AppModel::canStartSession() const { return false; }
bool AppModel::canPauseOrResumeCapture() const { return false; }
bool AppModel::canStopOrCancelCapture() const { return false; }
bool AppModel::canCancelSessionPreparation() const { return false; }
std::string AppModel::captureStatusLabel() const { return {}; }
void AppModel::dispatchStartSession() {}
void AppModel::dispatchOverlayStartSession() {}
void AppModel::dispatchPauseOrResume() {}
void AppModel::dispatchStopSession(bool) {}

bool AppModel::sessionIsUnavailable(SessionID id) const {
    return locallyDeletedSessions_.get().contains(id) || deletingSessionIDs_.get().contains(id);
}

boost::asio::awaitable<void> AppModel::refreshAfterCommand(std::optional<SessionID>) { co_return; }

std::optional<AppModel::CaptureCommand> AppModel::preparePauseOrResume() { return std::nullopt; }

std::optional<AppModel::CaptureCommand> AppModel::prepareStopSession(bool, bool) { return std::nullopt; }

void AppModel::revokeCaptureCommand(const CaptureCommand& command) {
    // A command that never runs gives its admission back.
    if (command.core) (void)command.core->revokeUnclaimed();
    if (const auto& prepared = preparedCaptureCommand_.get(); prepared && prepared->id == command.id) {
        preparedCaptureCommand_.set(std::nullopt);
    }
}

boost::asio::awaitable<void> AppModel::executeCaptureCommand(CaptureCommand command) {
    // Nothing carries a command out yet: its admission is withdrawn.
    revokeCaptureCommand(command);
    co_return;
}

} // namespace nimbra
