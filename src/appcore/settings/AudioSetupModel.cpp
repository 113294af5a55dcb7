/*
 * Runs an availability check or a preparation as one worker coroutine at a time and turns its
 * outcome into the published readiness, notice and phase. Starting validates the configuration,
 * has the gate prepare a command and spawns the worker, which executes it through the service and
 * reports back to the model. Cancelling, changing the configuration or quitting does not remove a
 * running worker: the delivery epoch is renewed, so its result is ignored, and the phase stays
 * cancelling until it has reported. A check wanted in the meantime is remembered as owed and
 * starts once the phase is idle again.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/settings/AudioSetupModel.hpp"

#include <boost/asio/any_io_executor.hpp>

#include "application/session/CaptureCommands.hpp"
#include "application/session/CaptureSetupPolicy.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"

namespace nimbra {
namespace {

// Missing permission or missing assets do not block, because a preparation can ask for the one and
// fetch the other. A microphone in permissionRequired with transcription in assetsRequired gives
// true; a single source in permissionDenied gives false.
bool allowsPreparing(const CaptureReadiness& readiness) {
    if (readiness.transcription == ReadinessState::unavailable) {
        return false;
    }
    for (const auto& source : readiness.sources) {
        if (source.state == ReadinessState::permissionDenied || source.state == ReadinessState::unavailable ||
            source.state == ReadinessState::permissionRestricted) {
            return false;
        }
    }
    return true;
}

} // namespace

std::shared_ptr<AudioSetupModel> AudioSetupModel::make(MainExecutor& main, std::shared_ptr<CaptureSetupService> service,
                                                       CaptureConfiguration configuration,
                                                       std::shared_ptr<ApplicationWorkGate> workGate) {
    // The cast also gives null for a null service. The model is still built then, and its guards
    // on service_ refuse every check and preparation.
    auto admitted = std::dynamic_pointer_cast<AdmittedCaptureSetupService>(service);
    if (!workGate) {
        workGate = admitted ? admitted->workGate() : nullptr;
    }
    if (!workGate) {
        workGate = std::make_shared<ApplicationWorkGate>(ApplicationWorkGateLimits::standard());
    }
    // Commands prepared in one gate cannot be executed by a service of another.
    if (admitted && admitted->workGate().get() != workGate.get()) {
        admitted.reset();
    }
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr because begin uses weak_from_this and the waiting coroutines use
    // shared_from_this.
    return std::shared_ptr<AudioSetupModel>(
        new AudioSetupModel(main, std::move(admitted), std::move(configuration), std::move(workGate)));
}

AudioSetupModel::AudioSetupModel(MainExecutor& main, std::shared_ptr<AdmittedCaptureSetupService> service,
                                 CaptureConfiguration configuration, std::shared_ptr<ApplicationWorkGate> workGate)
    : main_(main), willChange_(main), configuration_(willChange_, std::move(configuration)),
      workGate_(std::move(workGate)), service_(std::move(service)) {}

// Without a readiness the answer can still be true, so a preparation does not need a check before
// it.
bool AudioSetupModel::canPrepare() const {
    const auto& readiness = readiness_.get();
    return service_ && !quitting_ && enabled_ && phase_.get() == AudioSetupPhase::idle &&
           (!readiness || allowsPreparing(*readiness));
}

void AudioSetupModel::begin(bool preparing) {
    // A check skips the readiness test a preparation must pass; otherwise a denied permission,
    // once recorded, would also block the recheck that could find it granted.
    if (preparing ? !canPrepare() : (!service_ || quitting_ || !enabled_ || phase_.get() != AudioSetupPhase::idle)) {
        return;
    }
    // The configuration must be one the set-up accepts.
    const CaptureConfiguration configuration = configuration_.get();
    // Validation comes before the gate, so an invalid configuration takes no command. The early
    // returns from here on leave the phase idle and the previous readiness in place.
    try {
        CaptureSetupPolicy::validate(configuration);
    } catch (const std::exception&) {
        notice_.set(std::string(invalidConfigurationNotice));
        return;
    }
    // The work gate admits the set-up or the check.
    std::shared_ptr<PreparedCaptureCommand> command;
    try {
        command = preparing ? PreparedCaptureCommand::prepareSetup(workGate_, configuration)
                            : PreparedCaptureCommand::prepareCheck(workGate_, configuration);
    } catch (const ApplicationWorkGateError& error) {
        notice_.set(std::string(error.code() == ApplicationWorkGateError::Code::updateInProgress ? updateInProgressNotice
                                                                                                 : couldNotBeginNotice));
        return;
    } catch (const std::exception&) {
        notice_.set(std::string(couldNotBeginNotice));
        return;
    }
    // The worker's id and the delivery epoch tell its result apart from a later one's.
    const UUID epoch = deliveryEpoch_;
    const UUID id = UUID::random();
    // Set before the worker is spawned, because finish ignores a result whose id does not match
    // this one.
    workerID_ = id;
    // Cleared at the start, so a run that fails or is cancelled leaves no readiness instead of an
    // outdated one.
    readiness_.set(std::nullopt);
    notice_.set(std::nullopt);
    phase_.set(preparing ? AudioSetupPhase::preparing : AudioSetupPhase::checking);
    // The worker holds the model weakly: a released model is not kept alive.
    auto body = [model = weak_from_this(), service = service_, command, id, epoch, configuration,
                 preparing](CancellationToken token) {
        // The coroutine is static and takes its arguments by value, so its frame owns them and
        // does not depend on the captures of this lambda after it suspends.
        return work(model, service, command, id, epoch, configuration, preparing, std::move(token));
    };
    worker_ = spawnTask(main_.executor(), CancellationToken(), std::move(body));
}

// Failures are carried as an exception_ptr instead of leaving the coroutine, so finish is still
// reached and can bring the phase back to idle.
boost::asio::awaitable<void> AudioSetupModel::work(std::weak_ptr<AudioSetupModel> model,
                                                   std::shared_ptr<AdmittedCaptureSetupService> service,
                                                   std::shared_ptr<PreparedCaptureCommand> command, UUID id,
                                                   UUID epoch, CaptureConfiguration configuration, bool preparing,
                                                   CancellationToken token) {
    Outcome outcome;
    std::shared_ptr<CaptureExecution> execution;
    // A cancellation that arrives before the body starts never reaches the service, so the
    // prepared command is revoked here.
    if (token.isCancelled()) {
        (void)command->revokeUnclaimed();
        outcome.failure = std::make_exception_ptr(CancellationError());
    } else {
        try {
            execution = co_await service->executeCapture(command, token);
        } catch (...) {
            (void)command->revokeUnclaimed();
            outcome.failure = std::current_exception();
        }
    }
    if (execution) {
        try {
            if (!execution->succeeded()) {
                outcome.failure = execution->error();
            } else if (execution->projection().isReadiness()) {
                // A readiness that arrives after cancellation is turned into a CancellationError,
                // which finish handles without a notice.
                token.throwIfCancelled();
                const CaptureReadiness& readiness = execution->projection().readinessValue();
                CaptureSetupPolicy::validate(readiness, configuration);
                outcome.readiness = readiness;
            } else {
                throw CaptureWorkError(CaptureWorkError::Code::invalidPurpose);
            }
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        // The claimed call ends in the gate whatever the result.
        execution->finish();
    }
    // The model is held strongly just for the delivery; if it has been released, the outcome is
    // dropped.
    if (auto self = model.lock()) {
        self->finish(id, epoch, configuration, outcome, preparing);
    }
}

void AudioSetupModel::finish(const UUID& id, const UUID& epoch, const CaptureConfiguration& configuration,
                             const Outcome& outcome, bool preparing) {
    // Another worker's result changes nothing.
    if (workerID_ != id) {
        return;
    }
    // Only a current result is applied.
    if (!quitting_ && enabled_ && epoch == deliveryEpoch_ && configuration == configuration_.get()) {
        if (outcome.readiness) {
            readiness_.set(outcome.readiness);
            // A successful check publishes its readiness without a notice; a preparation also says
            // whether a start can be attempted.
            if (preparing) {
                notice_.set(std::string(outcome.readiness->canAttemptStart() ? preparedNotice : preparedPartlyNotice));
            }
        } else {
            // Rethrowing sorts the failure by type: a cancellation stays silent, coordinator and
            // capture failures supply their own text, and anything else gets the general notice.
            try {
                std::rethrow_exception(outcome.failure);
            } catch (const CancellationError&) {
            } catch (const CoordinatorError& error) {
                if (error.code() != CoordinatorError::Code::cancelled) {
                    notice_.set(error.description());
                }
            } catch (const CaptureFailure& failure) {
                notice_.set(failure.message());
            } catch (...) {
                notice_.set(std::string(couldNotFinishNotice));
            }
        }
    }
    // The worker is done: the set-up is idle again.
    workerID_.reset();
    // This runs inside the worker itself. Waiters keep their own copy of the Task, so dropping the
    // handle does not disturb their join.
    worker_.reset();
    phase_.set(AudioSetupPhase::idle);
    if (availabilityCheckPending_) {
        // The flag is cleared before the call, so a check that begin refuses does not stay owed.
        // The phase must already be idle here, or the guard in begin would reject it.
        availabilityCheckPending_ = false;
        begin(false);
    }
}

// Needs a worker, which the callers test for. It just requests the stop; worker_ stays set and the
// phase blocks a new start until finish runs.
void AudioSetupModel::cancelWorker() {
    worker_->cancel();
    phase_.set(AudioSetupPhase::cancelling);
}

void AudioSetupModel::cancel() {
    if (!worker_ || quitting_) {
        return;
    }
    // Without this, finish would start the owed check right after the user cancelled.
    availabilityCheckPending_ = false;
    // With a new epoch finish applies neither readiness nor failure, so the notice set below
    // survives the late result.
    deliveryEpoch_ = UUID::random();
    readiness_.set(std::nullopt);
    cancelWorker();
    notice_.set(std::string(cancelledNotice));
}

void AudioSetupModel::update(CaptureConfiguration configuration, bool enabled, bool recheckOnEnable) {
    // Repeating the same values keeps the readiness and a running worker, and recheckOnEnable is
    // then ignored.
    if (configuration == configuration_.get() && enabled == enabled_) {
        return;
    }
    configuration_.set(std::move(configuration));
    enabled_ = enabled;
    deliveryEpoch_ = UUID::random();
    readiness_.set(std::nullopt);
    notice_.set(std::nullopt);
    // Assigned, not accumulated: disabling also withdraws a check owed from an earlier update.
    availabilityCheckPending_ = enabled && recheckOnEnable;
    if (worker_) {
        cancelWorker(); // the pending check starts when this worker's result is handled
    } else if (enabled && recheckOnEnable) {
        availabilityCheckPending_ = false;
        begin(false);
    }
}

boost::asio::awaitable<void> AudioSetupModel::checkAndWait(CancellationToken token) {
    // Keeps the model alive across the suspensions below, since the worker holds it weakly.
    const auto self = shared_from_this();
    if (token.isCancelled()) {
        co_return;
    }
    if (service_ && !quitting_ && enabled_ && phase_.get() == AudioSetupPhase::idle) {
        // If begin fails on validation or at the gate, no worker exists and the loop below ends at
        // once.
        begin(false);
    } else if (phase_.get() != AudioSetupPhase::checking && !availabilityCheckPending_) {
        co_return;
    }
    while (worker_) {
        // A copy is needed because finish resets worker_ while this coroutine is still waiting on
        // it.
        const Task<void> worker = *worker_;
        {
            // The caller's cancellation reaches the worker, and through it
            // the coordinator.
            CancellationRegistration forward = token.onCancel([worker] { worker.cancel(); });
            co_await worker.join();
        }
        if (token.isCancelled()) {
            co_return;
        }
        // The next worker is awaited only if it is a check or one is owed; a preparation started
        // in between is not.
        if (phase_.get() != AudioSetupPhase::checking && !availabilityCheckPending_) {
            co_return;
        }
    }
}

// Unlike checkAndWait it takes no token and ignores the phase, so preparations and cancelled
// workers are awaited as well.
boost::asio::awaitable<void> AudioSetupModel::waitForWorker() {
    const auto self = shared_from_this();
    // A finished worker may start the owed check; that one is awaited too.
    while (worker_) {
        const Task<void> worker = *worker_;
        co_await worker.join();
    }
}

void AudioSetupModel::quit() {
    if (quitting_) {
        return;
    }
    // Never set back, so begin stays refused for the rest of the model's life.
    quitting_ = true;
    enabled_ = false;
    deliveryEpoch_ = UUID::random();
    readiness_.set(std::nullopt);
    availabilityCheckPending_ = false;
    // The worker is left to end by itself; its finish applies nothing but still clears the handle
    // and sets the phase to idle.
    if (worker_) {
        cancelWorker();
    }
}

} // namespace nimbra
