#include "adapters/capture/NativeAudioCapture.hpp"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/audio/NativeCallbackDrain.hpp"
#include "adapters/audio/PulseMicrophoneStream.hpp"
#include "adapters/audio/SystemAudioCaptureError.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace {

using Role = NativeCaptureWorkRole;

// The user's sentence for a computer-audio start failure; the work
// authority's own refusals pass unchanged.
std::exception_ptr mappedComputerFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SystemAudioCaptureError& e) {
        if (e.code() == SystemAudioCaptureError::Code::cleanupRequiresRestart)
            return std::make_exception_ptr(CaptureFailure(
                "Computer audio could not release its native resources safely. Restart Nimbra before recording "
                "again."));
    } catch (const CancellationError&) {
        return failure;
    } catch (const CoordinatorError& e) {
        if (e.code() == CoordinatorError::Code::cancelled) return failure;
    } catch (const CaptureWorkError&) {
        return failure;
    } catch (const ApplicationWorkGateError&) {
        return failure;
    } catch (...) {
    }
    return std::make_exception_ptr(
        CaptureFailure("Computer audio could not start. Check that the sound server is running and an output device "
                       "is selected, then try again."));
}

} // namespace

std::shared_ptr<NativeAudioCapture> NativeAudioCapture::make(boost::asio::any_io_executor work, CaptureClock clock,
                                                             std::shared_ptr<NativeCaptureRunScope> run,
                                                             PulseAudioConnection::Settings settings,
                                                             MicrophoneRestartPolicy::Budget restartBudget) {
    return std::make_shared<NativeAudioCapture>(std::move(work), clock, std::move(run), std::move(settings),
                                                restartBudget);
}

NativeAudioCapture::NativeAudioCapture(boost::asio::any_io_executor work, CaptureClock clock,
                                       std::shared_ptr<NativeCaptureRunScope> run,
                                       PulseAudioConnection::Settings settings,
                                       MicrophoneRestartPolicy::Budget restartBudget)
    : Actor(work), work_(std::move(work)), clock_(clock), run_(std::move(run)), settings_(std::move(settings)),
      restartBudget_(restartBudget) {}

NativeAudioCapture::~NativeAudioCapture() = default;

boost::asio::awaitable<void> NativeAudioCapture::start(std::set<AudioSourceKind> sources,
                                                       std::map<AudioSourceKind, std::shared_ptr<AudioMailbox>> mailboxes) {
    return callOnActor(strand(), shared_from_this(), &NativeAudioCapture::startOnActor, std::move(sources),
                       std::move(mailboxes));
}

boost::asio::awaitable<void> NativeAudioCapture::stop() {
    return callOnActor(strand(), shared_from_this(), &NativeAudioCapture::stopOnActor);
}

void NativeAudioCapture::setAvailabilityHandler(AvailabilityHandler handler) {
    std::lock_guard lock(handlerMutex_);
    availability_ = std::move(handler);
}

std::function<void()> NativeAudioCapture::changeRequest(UUID token) {
    std::weak_ptr<NativeAudioCapture> weak = weak_from_this();
    auto policy = state_.policy;
    Strand strand = this->strand();
    // On the sound server's thread: only coalesce and hop to the actor.
    return [weak, policy, token, strand] {
        if (!policy->request()) return;
        boost::asio::post(strand, [weak, token] {
            if (auto self = weak.lock()) self->scheduleMicrophoneRestart(token);
        });
    };
}

std::unique_ptr<PulseMicrophoneStream> NativeAudioCapture::openMicrophone(const std::shared_ptr<AudioMailbox>& mailbox,
                                                                          UUID token, const PulseDeviceInfo& input) {
    return std::make_unique<PulseMicrophoneStream>(state_.connection, input, mailbox, clock_, state_.microphoneDrain,
                                                   changeRequest(token));
}

void NativeAudioCapture::closeMicrophone(std::optional<CaptureStopPoint> at) {
    auto& s = state_;
    if (!s.microphone) return;
    // The stop hands on the audio the stream still held: read where the
    // captured audio ends after it.
    s.microphone->stop(at.value_or(CaptureStopPoint::startingNow()));
    if (auto until = s.microphone->capturedUntil()) s.microphoneCapturedUntil = until;
    s.microphone.reset();
}

void NativeAudioCapture::microphoneAway() {
    auto& s = state_;
    closeMicrophone();
    if (s.microphoneAwaySince) return;
    const bool capturedBefore = s.microphoneCapturedUntil.has_value();
    s.microphoneAwaySince = s.microphoneCapturedUntil.value_or(clock_.sessionStartMicroseconds);
    // Any source that appears, or a new default, may be an input again.
    auto request = changeRequest(s.activationToken);
    auto drain = s.microphoneDrain;
    auto mailbox = s.mailboxes.at(AudioSourceKind::microphone);
    s.awayListener = s.connection->addListener([request, drain, mailbox](const PulseServerEvent& event) {
        using Kind = PulseServerEvent::Kind;
        if (!drain->enter()) return;
        if (event.kind == Kind::connectionLost) {
            mailbox->finish(AudioMailboxFailure::sourceStopped());
        } else if (event.kind == Kind::sourceChanged || event.kind == Kind::defaultsChanged) {
            request();
        }
        drain->leave();
    });
    std::lock_guard lock(handlerMutex_);
    if (availability_) availability_(AudioSourceKind::microphone, SourceAway{*s.microphoneAwaySince, capturedBefore});
}

void NativeAudioCapture::microphoneBack() {
    auto& s = state_;
    if (!s.microphoneAwaySince) return;
    s.microphoneAwaySince.reset();
    if (s.awayListener != 0) s.connection->removeListener(std::exchange(s.awayListener, 0));
    std::lock_guard lock(handlerMutex_);
    if (availability_) availability_(AudioSourceKind::microphone, std::nullopt);
}

boost::asio::awaitable<void> NativeAudioCapture::startOnActor(
    std::set<AudioSourceKind> sources, std::map<AudioSourceKind, std::shared_ptr<AudioMailbox>> mailboxes) {
    auto& s = state_;
    run_->validateAcquisition();
    if (s.hasStarted || run_->isRetiring() || sources != run_->configuration().sources)
        throw CaptureWorkError(CaptureWorkError::Code::invalidPurpose);
    s.audioResource = run_->borrow(Role::plain(Role::Kind::audioResources));
    s.hasStarted = true;
    const UUID token = s.activationToken;
    s.mailboxes = std::move(mailboxes);

    const auto microphone = s.mailboxes.find(AudioSourceKind::microphone);
    const auto computer = s.mailboxes.find(AudioSourceKind::systemAudio);
    const bool wantsMicrophone = sources.contains(AudioSourceKind::microphone) && microphone != s.mailboxes.end();
    const bool wantsComputer = sources.contains(AudioSourceKind::systemAudio) && computer != s.mailboxes.end();
    if (wantsMicrophone || wantsComputer) {
        try {
            s.connection = PulseAudioConnection::connect(settings_);
        } catch (...) {
            // The microphone reports the server's own sentence ("The sound
            // server is not running."); computer audio alone reports its own.
            if (wantsMicrophone) throw;
            std::rethrow_exception(mappedComputerFailure(std::current_exception()));
        }
    }

    if (wantsMicrophone) {
        s.microphoneResource = run_->borrow(Role::plain(Role::Kind::microphoneResources));
        s.microphoneDrain = std::make_shared<NativeCallbackDrain>();
        run_->validateAcquisition();
        s.policy = std::make_shared<MicrophoneRestartPolicy>(restartBudget_);
        const std::optional<PulseDeviceInfo> input = PulseMicrophoneStream::chooseInput(*s.connection);
        if (!input) throw PulseAudioError("The sound server has no microphone input.");
        s.microphone = openMicrophone(microphone->second, token, *input);
    }

    if (wantsComputer) {
        s.computer = std::make_shared<NativeSystemAudioCapture>(
            run_, std::make_shared<PulseSystemAudioTapAPI>(s.connection), SystemAudioCaptureLease::shared(), work_);
        auto computerAudio = s.computer;
        std::exception_ptr failure;
        try {
            co_await computerAudio->start(computer->second, clock_);
        } catch (...) {
            failure = mappedComputerFailure(std::current_exception());
        }
        if (failure) std::rethrow_exception(failure);
        run_->validateAcquisition();
        if (s.activationToken != token) {
            computerAudio->requestStop();
            try {
                co_await computerAudio->stop();
            } catch (...) {
            }
            throw CancellationError();
        }
    }
}

void NativeAudioCapture::scheduleMicrophoneRestart(UUID token) {
    auto& s = state_;
    if (token != s.activationToken || (!s.microphone && !s.microphoneAwaySince) ||
        (s.microphoneRestartTask.isValid() && !s.microphoneRestartTask.isFinished()))
        return;
    std::weak_ptr<NativeAudioCapture> weak = weak_from_this();
    auto body = [weak, token](CancellationToken cancellation) -> boost::asio::awaitable<void> {
        std::chrono::nanoseconds pause = std::chrono::milliseconds(250);
        for (;;) {
            try {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
                auto registration = cancellation.onCancel([&timer] { timer.cancel(); });
                co_await timer.async_wait(boost::asio::use_awaitable);
            } catch (...) {
                // A cancelled pause goes on at once.
            }
            auto self = weak.lock();
            if (!self || cancellation.isCancelled() || token != self->state_.activationToken) co_return;
            const std::optional<double> retry = self->restartMicrophone();
            if (!retry) co_return;
            // The budget refused: the microphone waits away until it allows.
            pause = std::max(std::chrono::nanoseconds(std::chrono::milliseconds(10)),
                             std::chrono::nanoseconds(static_cast<std::int64_t>(*retry * 1e9)));
        }
    };
    s.microphoneRestartTask = spawnTask(strand(), CancellationToken(), std::move(body));
}

std::optional<double> NativeAudioCapture::restartMicrophone() {
    auto& s = state_;
    auto found = s.mailboxes.find(AudioSourceKind::microphone);
    if ((!s.microphone && !s.microphoneAwaySince) || found == s.mailboxes.end() || !s.microphoneDrain ||
        run_->isRetiring())
        return std::nullopt;
    const auto& mailbox = found->second;
    std::optional<PulseDeviceInfo> input;
    try {
        input = PulseMicrophoneStream::chooseInput(*s.connection);
    } catch (...) {
        // The server is gone: nothing can be recorded on this connection.
        s.policy->withdraw();
        closeMicrophone();
        mailbox->finish(AudioMailboxFailure::sourceStopped());
        return std::nullopt;
    }
    if (!input) {
        // Only sinks' monitors are left: they would record the speakers.
        s.policy->withdraw();
        microphoneAway();
        return std::nullopt;
    }
    if (s.microphone && s.microphone->keepsRecording(*input)) {
        // Several server events announce one change (an input that returns
        // is a new source and then the default again): the first restart
        // already records the input now chosen, and another would cut a
        // hole into its audio.
        s.policy->withdraw();
        return std::nullopt;
    }
    const double now = hostSecondsNow();
    if (!s.policy->begin(now)) {
        // The budget holds off a device that comes and goes, not the
        // meeting: the microphone waits away, as without an input, while
        // the computer audio records on, and tries again once it may.
        microphoneAway();
        postponed_.fetch_add(1);
        return s.policy->allowedAt(now) - now;
    }
    closeMicrophone();
    try {
        s.microphone = openMicrophone(mailbox, s.activationToken, *input);
        restarts_.fetch_add(1);
    } catch (...) {
        mailbox->finish(AudioMailboxFailure::sourceStopped());
        return std::nullopt;
    }
    microphoneBack();
    return std::nullopt;
}

boost::asio::awaitable<void> NativeAudioCapture::stopOnActor() {
    auto& s = state_;
    if (Task<void> running = s.shutdownTask; running.isValid()) {
        co_await running.join();
        co_return;
    }
    if (!s.audioResource) co_return;
    auto call = s.audioResource->fork(Role::plain(Role::Kind::audioShutdownCall));
    auto body = [self = shared_from_this(), call](CancellationToken) -> boost::asio::awaitable<void> {
        std::exception_ptr failure;
        try {
            co_await self->performStop();
        } catch (...) {
            failure = std::current_exception();
        }
        call->finish();
        self->state_.audioResource->finish();
        if (failure) std::rethrow_exception(failure);
    };
    s.shutdownTask = spawnTask(strand(), CancellationToken(), std::move(body));
    Task<void> task = s.shutdownTask;
    co_await task.join();
}

boost::asio::awaitable<void> NativeAudioCapture::performStop() {
    auto& s = state_;
    s.activationToken = UUID::random();
    // A stop caused by a lost server (one source noticed first) must not end
    // the other sources quietly: each of them lost the server too, and ends
    // with its own failure, whichever callback would have told it. The
    // connection is marked lost before any stream hears of it.
    const std::optional<AudioMailboxFailure> ending =
        s.connection && !s.connection->isConnected() ? std::optional(AudioMailboxFailure::sourceStopped())
                                                     : std::nullopt;
    // One stop for both sources: each keeps what was heard until now and
    // nothing after, and their waits for audio still on its way from the
    // server end together, whatever holds the server up, so the decoders
    // keep their time within the finalization's deadline.
    const CaptureStopPoint stopPoint = CaptureStopPoint::startingNow();
    Task<void> restart = s.microphoneRestartTask;
    if (restart.isValid()) restart.cancel();
    auto computer = std::exchange(s.computer, nullptr);
    if (computer) computer->requestStop(stopPoint);
    // The microphone stream goes first: the audio it still held (a stream
    // holds its first seconds while its timing settles) was heard before the
    // stop and reaches the mailbox before its end.
    closeMicrophone(stopPoint);
    if (s.microphoneDrain) s.microphoneDrain->closeAdmission();
    if (auto found = s.mailboxes.find(AudioSourceKind::microphone); found != s.mailboxes.end())
        found->second->finish(ending);
    if (s.awayListener != 0) s.connection->removeListener(std::exchange(s.awayListener, 0));
    if (restart.isValid()) {
        try {
            co_await restart.join();
        } catch (...) {
        }
    }
    if (auto drain = s.microphoneDrain) co_await drain->waitUntilDrained();
    if (s.microphoneResource) std::exchange(s.microphoneResource, nullptr)->finish();
    s.microphoneDrain.reset();

    std::exception_ptr failure;
    if (computer) {
        try {
            co_await computer->stop();
        } catch (...) {
            failure = std::make_exception_ptr(
                CaptureFailure("Computer audio did not shut down cleanly. Restart Nimbra before recording again."));
        }
    }
    for (auto& [source, mailbox] : s.mailboxes) mailbox->finish(ending);
    s.mailboxes.clear();
    if (failure) std::rethrow_exception(failure);
}

} // namespace nimbra
