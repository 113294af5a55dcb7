#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "adapters/audio/CaptureStopPoint.hpp"
#include "adapters/audio/NativeCallbackDrain.hpp"
#include "adapters/audio/PulseAudioConnection.hpp"
#include "adapters/audio/PulseSystemAudioStream.hpp"

namespace nimbra {

class RealtimeSystemAudioHandoff;

// One change of the sound server that ends a computer-audio recording: a
// change of the tapped sink's format (the ring's code 2), or the sink's
// removal, a new default sink or the lost connection (code 3).
struct SystemAudioWatch {
    enum class Property { sinkFormat, sinkAlive, defaultSink, connection };
    Property property = Property::sinkFormat;
    // The tapped sink's index (sink properties only).
    std::uint32_t object = 0;
    // True when a change means the format changed, false when the source stopped.
    bool formatChange = false;

    // The watches of one tap, in registration order.
    static std::vector<SystemAudioWatch> forTap(const SystemAudioTap& tap);
    // The ring failure code an event means for this watch, if any.
    std::optional<std::int32_t> failureCode(const PulseServerEvent& event, const SystemAudioTap& tap) const;

    bool operator==(const SystemAudioWatch&) const = default;
};

// One registered watch: on its change it fails the hand-off's ring, inside
// the notifications drain. Removed (never called again) on destruction.
//
// Thread-safety: construct and destroy from any thread except the sound
// server's; the callback runs on the sound server's thread.
class SystemAudioWatchListener {
public:
    SystemAudioWatchListener(std::shared_ptr<PulseAudioConnection> connection, SystemAudioWatch watch,
                             SystemAudioTap tap, std::shared_ptr<RealtimeSystemAudioHandoff> handoff,
                             std::shared_ptr<NativeCallbackDrain> drain);
    ~SystemAudioWatchListener();
    SystemAudioWatchListener(const SystemAudioWatchListener&) = delete;
    SystemAudioWatchListener& operator=(const SystemAudioWatchListener&) = delete;

    const SystemAudioWatch& watch() const noexcept { return watch_; }

private:
    std::shared_ptr<PulseAudioConnection> connection_;
    SystemAudioWatch watch_;
    std::uint64_t token_ = 0;
};

// A started computer-audio recording: stopping it ends the sound server's
// callbacks into the ring.
class SystemAudioTapRecording {
public:
    virtual ~SystemAudioTapRecording() = default;
    // Stops; at the stop point of an earlier `handOnHeld`, if any.
    virtual void stop() = 0;
    // Hands on to the ring whatever the recording still holds back of the
    // audio heard before the stop, before the stop closes the ring; audio
    // heard after it is not handed on.
    virtual void handOnHeld(const CaptureStopPoint&) {}
};

// The sound-server calls behind computer-audio capture, replaceable in tests.
class SystemAudioTapAPI {
public:
    virtual ~SystemAudioTapAPI() = default;
    // The default sink and its monitor; throws.
    virtual SystemAudioTap defaultTap() = 0;
    // Records the tap into the hand-off's ring; its watches enter `notifications`.
    virtual std::unique_ptr<SystemAudioTapRecording> record(const SystemAudioTap& tap,
                                                            std::shared_ptr<RealtimeSystemAudioHandoff> handoff,
                                                            std::shared_ptr<NativeCallbackDrain> notifications) = 0;
};

// The live calls on one sound-server connection: the default sink's monitor.
class PulseSystemAudioTapAPI final : public SystemAudioTapAPI {
public:
    explicit PulseSystemAudioTapAPI(std::shared_ptr<PulseAudioConnection> connection)
        : connection_(std::move(connection)) {}

    SystemAudioTap defaultTap() override;
    std::unique_ptr<SystemAudioTapRecording> record(const SystemAudioTap& tap,
                                                    std::shared_ptr<RealtimeSystemAudioHandoff> handoff,
                                                    std::shared_ptr<NativeCallbackDrain> notifications) override;

private:
    std::shared_ptr<PulseAudioConnection> connection_;
};

// The one process-wide permission to capture computer audio. A release that
// could not be confirmed poisons it: every later start is refused until the
// application restarts.
//
// Thread-safety: every member may be called from any thread.
class SystemAudioCaptureLease {
public:
    static SystemAudioCaptureLease& shared();

    // Throws SystemAudioCaptureError busy (held) or cleanupRequiresRestart (poisoned).
    void acquire();
    void release() noexcept;
    void poison() noexcept;
    bool isPoisoned() const;

private:
    mutable std::mutex mutex_;
    bool held_ = false;     // guarded by mutex_
    bool poisoned_ = false; // guarded by mutex_
};

} // namespace nimbra
