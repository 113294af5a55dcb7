/*
 * Records one PulseAudio source, places each fragment on the capture clock and offers it,
 * downmixed, to the mailbox. The constructor registers a server listener and then opens the record
 * stream; both lead to configurationChanged, and a lost server leads to connectionLost. Those
 * reports and the fragments pass through drain_, so its owner can refuse new ones and wait for
 * those inside. changeReported_ ties the reports together, so a replacement is asked for once.
 */
#include "adapters/audio/PulseMicrophoneStream.hpp"

#include "application/session/SessionPorts.hpp"

#include <cmath>

namespace nimbra {

std::optional<PulseDeviceInfo> PulseMicrophoneStream::chooseInput(PulseAudioConnection& connection) {
    // Two blocking queries follow each other here, so this must not run on the main loop thread.
    const std::string defaultSource = connection.defaults().sourceName;
    return MicrophoneInputPolicy::choose(defaultSource, connection.sources());
}

PulseMicrophoneStream::PulseMicrophoneStream(std::shared_ptr<PulseAudioConnection> connection,
                                             PulseDeviceInfo source, std::shared_ptr<AudioMailbox> mailbox,
                                             CaptureClock clock, std::shared_ptr<NativeCallbackDrain> drain,
                                             std::function<void()> onConfigurationChange)
    : connection_(std::move(connection)), mailbox_(std::move(mailbox)), clock_(clock), drain_(std::move(drain)),
      onConfigurationChange_(std::move(onConfigurationChange)) {
    sourceName_ = source.name;
    // Thrown before the listener exists, so there is nothing to undo.
    if (source.sampleRate < 8000 || source.channels < 1)
        throw CaptureFailure("The selected microphone has no usable input format.");
    sampleRate_ = source.sampleRate;
    // At most eight channels are requested: a stereo source keeps 2, a source with 12 is recorded
    // as 8.
    const auto channels = static_cast<std::uint8_t>(std::min<unsigned>(source.channels, 8));
    const std::uint32_t sourceIndex = source.index;
    sourceIndex_ = sourceIndex;

    // Registered before the stream opens, so a change during opening is not missed. The listener
    // reads sourceName_, which therefore has to be set first.
    listenerToken_ = connection_->addListener([this, sourceIndex](const PulseServerEvent& event) {
        using Kind = PulseServerEvent::Kind;
        if (event.kind == Kind::connectionLost) {
            connectionLost();
            return;
        }
        // While recording mic_a, a new default of mic_b counts as a change; an event that still
        // names mic_a, such as a new default sink, does not.
        const bool changed = (event.kind == Kind::defaultsChanged && event.defaultSourceName != sourceName_) ||
                             (event.kind == Kind::sourceRemoved && event.index == sourceIndex);
        if (changed) configurationChanged();
    });
    PulseRecordStream::Options options{sourceName_, source.sampleRate, channels, 2048, "Nimbra microphone", std::nullopt};
    try {
        stream_ = std::make_unique<PulseRecordStream>(connection_, options, &PulseMicrophoneStream::onFragment, this,
                                                      [this](PulseRecordStream::StateChange change) {
                                                          if (change == PulseRecordStream::StateChange::failed)
                                                              configurationChanged();
                                                      });
    } catch (...) {
        // The destructor does not run when a constructor throws, so the listener, which holds
        // this, has to be removed here.
        connection_->removeListener(listenerToken_);
        throw;
    }
}

PulseMicrophoneStream::~PulseMicrophoneStream() { stop(); }

std::optional<std::int64_t> PulseMicrophoneStream::capturedUntil() const noexcept {
    // A negative value means that no end time is known yet. The acquire pairs with the release
    // store in onFragment.
    const std::int64_t until = capturedUntil_.load(std::memory_order_acquire);
    if (until < 0) return std::nullopt;
    return until;
}

bool PulseMicrophoneStream::keepsRecording(const PulseDeviceInfo& input) const noexcept {
    // False once a change was reported, even for the same source, because this stream is then due
    // to be replaced.
    return input.index == sourceIndex_ && input.name == sourceName_ && !changeReported_.load();
}

void PulseMicrophoneStream::stop() { stop(CaptureStopPoint::startingNow()); }

void PulseMicrophoneStream::stop(const CaptureStopPoint& at) {
    // Clearing the token lets stop run again from the destructor without a second removal. The
    // listener goes before the stream, so server events no longer arrive while it stops.
    if (listenerToken_ != 0) {
        connection_->removeListener(listenerToken_);
        listenerToken_ = 0;
    }
    if (stream_) stream_->stop(at);
}

void PulseMicrophoneStream::configurationChanged() {
    // One stream reports one change: its owner replaces it (a lost
    // connection also fails the stream, which must not ask twice).
    if (changeReported_) return;
    // A closed drain means the owner is already tearing down, so the change is dropped and the
    // flag stays unset.
    if (!drain_->enter()) return;
    changeReported_ = true;
    if (onConfigurationChange_) {
        onConfigurationChange_();
    } else {
        // With no callback nobody would open a replacement, so the recording ends here.
        mailbox_->finish(AudioMailboxFailure::sourceStopped());
    }
    drain_->leave();
}

void PulseMicrophoneStream::connectionLost() {
    // The server is gone: no new stream can be opened on this connection, so
    // the microphone ends here with its own failure, whatever else stops the
    // run first (a restart already asked for finds the mailbox closed).
    if (!drain_->enter()) return;
    // Set without testing it first: an earlier change report must not keep the mailbox open, and
    // the stream's own failure is then not reported as a change.
    changeReported_ = true;
    mailbox_->finish(AudioMailboxFailure::sourceStopped());
    drain_->leave();
}

void PulseMicrophoneStream::onFragment(void* context, const float* samples, std::uint32_t frames,
                                       std::uint8_t channels, std::uint64_t hostTime) {
    auto* self = static_cast<PulseMicrophoneStream*>(context);
    if (!self->drain_->enter()) return;
    const std::optional<std::int64_t> start = self->clock_.offset(hostSeconds(hostTime));
    std::optional<AudioPacket> packet;
    if (start) packet = NativePCM::copyInterleaved(samples, frames, channels, self->sampleRate_, *start);
    // Reached when the clock gives no offset for the host time as well as when the samples cannot
    // be copied.
    if (!packet) {
        self->mailbox_->finish(AudioMailboxFailure::invalidFormat());
    } else {
        // The end in microseconds: 480 frames at 48000 Hz last 10000, so a start of 2000000 gives
        // 2010000. It is stored only if the mailbox takes the packet, so capturedUntil does not
        // cover refused audio.
        const auto until = *start + static_cast<std::int64_t>(std::llround(frames * 1e6 / self->sampleRate_));
        // A refused offer needs nothing here: the mailbox closed itself.
        if (self->mailbox_->offer(self->downmix_.process(std::move(*packet))))
            self->capturedUntil_.store(until, std::memory_order_release);
    }
    // Both branches reach this line. A return without leaving would keep a wait on the drain from
    // ending.
    self->drain_->leave();
}

} // namespace nimbra
