/*
 * Connects sound server events to the capture ring and guards the process-wide right to capture. A
 * tap yields four watches; each listener runs its watch on every event it receives and fails the
 * ring when the watch returns a code. The live API wraps a stream as a recording, while the lease
 * keeps its held and poisoned flags under one mutex.
 */
#include "adapters/audio/SystemAudioTapAPI.hpp"

#include "adapters/audio/RealtimeSystemAudioHandoff.hpp"
#include "adapters/audio/SystemAudioCaptureError.hpp"

namespace nimbra {

std::vector<SystemAudioWatch> SystemAudioWatch::forTap(const SystemAudioTap& tap) {
    return {
        {Property::sinkFormat, tap.sinkIndex, true},
        {Property::sinkAlive, tap.sinkIndex, false},
        {Property::defaultSink, 0, false},
        {Property::connection, 0, false},
    };
}

std::optional<std::int32_t> SystemAudioWatch::failureCode(const PulseServerEvent& event,
                                                          const SystemAudioTap& tap) const {
    using Kind = PulseServerEvent::Kind;
    const std::int32_t code = formatChange ? NBRealtimeAudioFailureInvalidFormat : NBRealtimeAudioFailureSourceStopped;
    switch (property) {
    case Property::sinkFormat:
        // An event without device details is ignored, as is a change that leaves all three values
        // alone. A tap at 48,000 Hz whose sink reports 44,100 Hz gives the invalid format code.
        if (event.kind == Kind::sinkChanged && event.index == object && event.device &&
            (event.device->sampleRate != tap.sampleRate || event.device->channels != tap.sinkChannels ||
             event.device->sampleFormat != tap.sinkSampleFormat))
            return code;
        break;
    case Property::sinkAlive:
        if (event.kind == Kind::sinkRemoved && event.index == object) return code;
        break;
    case Property::defaultSink:
        // Compared by name, so a defaults event that keeps the same sink ends nothing.
        if (event.kind == Kind::defaultsChanged && event.defaultSinkName != tap.sinkName) return code;
        break;
    case Property::connection:
        if (event.kind == Kind::connectionLost) return code;
        break;
    }
    return std::nullopt;
}

SystemAudioWatchListener::SystemAudioWatchListener(std::shared_ptr<PulseAudioConnection> connection,
                                                   SystemAudioWatch watch, SystemAudioTap tap,
                                                   std::shared_ptr<RealtimeSystemAudioHandoff> handoff,
                                                   std::shared_ptr<NativeCallbackDrain> drain)
    : connection_(std::move(connection)), watch_(watch) {
    // The callback owns copies and shared pointers instead of using this object, so the hand-off
    // and drain live as long as the callback does.
    token_ = connection_->addListener([watch, tap = std::move(tap), handoff = std::move(handoff),
                                       drain = std::move(drain)](const PulseServerEvent& event) {
        const auto code = watch.failureCode(event, tap);
        // Events that mean nothing never enter the drain. Once it refuses entry the ring is left
        // untouched, and leave is called only after a successful enter.
        if (!code || !drain->enter()) return;
        handoff->failRing(*code);
        drain->leave();
    });
}

SystemAudioWatchListener::~SystemAudioWatchListener() { connection_->removeListener(token_); }

namespace {

class PulseTapRecording final : public SystemAudioTapRecording {
public:
    explicit PulseTapRecording(std::unique_ptr<PulseSystemAudioStream> stream) : stream_(std::move(stream)) {}
    void stop() override { stream_->stop(); }
    void handOnHeld(const CaptureStopPoint& at) override { stream_->handOnHeld(at); }

private:
    std::unique_ptr<PulseSystemAudioStream> stream_;
};

} // namespace

SystemAudioTap PulseSystemAudioTapAPI::defaultTap() { return PulseSystemAudioStream::resolveDefaultTap(*connection_); }

std::unique_ptr<SystemAudioTapRecording> PulseSystemAudioTapAPI::record(
    const SystemAudioTap& tap, std::shared_ptr<RealtimeSystemAudioHandoff> handoff,
    std::shared_ptr<NativeCallbackDrain> notifications) {
    return std::make_unique<PulseTapRecording>(
        std::make_unique<PulseSystemAudioStream>(connection_, tap, std::move(handoff), std::move(notifications)));
}

SystemAudioCaptureLease& SystemAudioCaptureLease::shared() {
    static SystemAudioCaptureLease lease;
    return lease;
}

void SystemAudioCaptureLease::acquire() {
    std::lock_guard lock(mutex_);
    // Poison is tested first, so a lease both held and poisoned asks for a restart rather than
    // reporting busy.
    if (poisoned_) throw SystemAudioCaptureError(SystemAudioCaptureError::Code::cleanupRequiresRestart);
    if (held_) throw SystemAudioCaptureError(SystemAudioCaptureError::Code::busy);
    held_ = true;
}

void SystemAudioCaptureLease::release() noexcept {
    std::lock_guard lock(mutex_);
    // The poisoned flag stays as it is, so releasing a poisoned lease does not allow another
    // start.
    held_ = false;
}

void SystemAudioCaptureLease::poison() noexcept {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
}

bool SystemAudioCaptureLease::isPoisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
}

} // namespace nimbra
