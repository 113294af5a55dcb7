#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.hpp"

struct pa_threaded_mainloop;
struct pa_context;

namespace nimbra {

// A sound-server failure, with a developer text (capture maps it to the
// user's sentence).
class PulseAudioError final : public Error {
public:
    explicit PulseAudioError(std::string message) : message_(std::move(message)) {}
    std::string description() const override { return message_; }

private:
    std::string message_;
};

// A sink or source as the sound server describes it.
struct PulseDeviceInfo {
    std::uint32_t index = 0;
    std::string name;
    std::string monitorSourceName; // sinks only
    // Sources only: the sink whose monitor this source is, none for an input
    // of its own (a microphone, or a source remapped from one).
    std::optional<std::uint32_t> monitorOfSink;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    int sampleFormat = 0; // pa_sample_format_t
    bool operator==(const PulseDeviceInfo&) const = default;
};

// What the server tells its listeners.
struct PulseServerEvent {
    enum class Kind { defaultsChanged, sinkChanged, sinkRemoved, sourceChanged, sourceRemoved, connectionLost };
    Kind kind = Kind::defaultsChanged;
    std::uint32_t index = 0;                // sink or source events
    std::optional<PulseDeviceInfo> device;  // sinkChanged, sourceChanged
    std::string defaultSinkName;            // defaultsChanged
    std::string defaultSourceName;          // defaultsChanged
};

// One connection to the sound server: a libpulse threaded main loop and its
// context, subscribed to server, sink and source changes. The server address
// is a setting (empty: the user's default server), so tests point it at a
// private daemon.
//
//     auto connection = PulseAudioConnection::connect({.serverAddress = "unix:/run/x/native"});
//     PulseAudioConnection::Defaults d = connection->defaults();
//     auto token = connection->addListener([](const PulseServerEvent& e) { ... });
//
// Thread-safety: `connect`, `defaults`, `sink`, `source`, `addListener` and
// `removeListener` may be called from any thread except the main loop's own.
// Listeners run on the main loop thread with its lock held: they must not
// block or call the blocking queries. A listener removed is never called
// again once `removeListener` returns. A connection the server closed stays
// closed (`isConnected()` false); reconnect by connecting anew.
class PulseAudioConnection {
public:
    struct Settings {
        std::string serverAddress;
        std::string applicationName = "Nimbra";
        std::chrono::milliseconds connectTimeout{5000};
    };
    struct Defaults {
        std::string sinkName;
        std::string sourceName;
    };
    using Listener = std::function<void(const PulseServerEvent&)>;

    // Throws PulseAudioError when the server cannot be reached in time.
    static std::shared_ptr<PulseAudioConnection> connect(const Settings& settings);
    ~PulseAudioConnection();
    PulseAudioConnection(const PulseAudioConnection&) = delete;
    PulseAudioConnection& operator=(const PulseAudioConnection&) = delete;

    // Blocking queries; throw PulseAudioError when the connection is gone.
    Defaults defaults();
    std::optional<PulseDeviceInfo> sink(const std::string& name);
    std::optional<PulseDeviceInfo> source(const std::string& name);
    // Every source the server has, in its order.
    std::vector<PulseDeviceInfo> sources();

    std::uint64_t addListener(Listener listener);
    void removeListener(std::uint64_t token);
    bool isConnected() const;

    // For the record streams: the main loop (lock it around every libpulse
    // call) and its context.
    pa_threaded_mainloop* mainloop() const noexcept { return mainloop_; }
    pa_context* context() const noexcept { return context_; }

    struct Internal; // callbacks' view of the connection

private:
    PulseAudioConnection() = default;
    // One sink or source query by name (Info: pa_sink_info or pa_source_info).
    template <class Info, class Start>
    std::optional<PulseDeviceInfo> device(const std::string& name, Start start);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::unique_ptr<Internal> internal_;
};

// Holds the main loop's lock for a scope (not on the main loop thread).
class PulseMainloopLock {
public:
    explicit PulseMainloopLock(pa_threaded_mainloop* mainloop);
    ~PulseMainloopLock();
    PulseMainloopLock(const PulseMainloopLock&) = delete;
    PulseMainloopLock& operator=(const PulseMainloopLock&) = delete;

private:
    pa_threaded_mainloop* mainloop_;
};

} // namespace nimbra
