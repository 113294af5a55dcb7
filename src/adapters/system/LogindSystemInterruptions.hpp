#pragma once

// System interruptions from systemd-logind over the system bus (sd-bus).
//
//     auto interruptions = LogindSystemInterruptions::make(actors, main.executor());
//     interruptions->start(handlers);          // as SystemInterruptions says
//     interruptions->setRecording(true);       // a "sleep" delay inhibitor is now held
//
// One system-bus connection, driven from a strand of its own on the actors'
// executor: the strand waits for the connection's socket and its timeout
// with Asio and hands each event to sd_bus_process (no thread of its own).
// - Sleep: logind's `PrepareForSleep(true)` calls `willSleep`. While the
//   model records, a delay inhibitor (`Inhibit("sleep", "Nimbra", …,
//   "delay")`) holds the sleep back until the handler's `SleepDelay` is
//   released; after `PrepareForSleep(false)` a new one is taken while the
//   model still records.
// - Session: `Lock`, or `Active` turning false, on the session that
//   `GetSession("auto")` names (the caller's, else the user's display
//   session) calls `sessionResignedActive`.
// - Shutdown: while a `prepareForShutdown` handler is installed, a delay
//   inhibitor (`Inhibit("shutdown", "Nimbra", …, "delay")`) is held from
//   `start` on; `PrepareForShutdown(true)` calls the handler, and the
//   shutdown goes on once `releaseShutdownDelay()` (the quit has drained) or
//   `stop()` let go of it. `PrepareForShutdown(false)` (cancelled) takes it
//   again unless the adapter was stopped.
// Without a system bus or a login manager one line is logged
// ("system_interruptions_unavailable") and nothing is delivered.
//
// Thread-safety: the SystemInterruptions members are called on the main
// thread (the executor given as `main`), where the handlers run too. The bus
// is touched only on the adapter's strand.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "application/system/SystemInterruptions.hpp"

namespace nimbra {

struct LogindSystemInterruptionsOptions {
    // The bus to use instead of the system bus (a D-Bus address such as
    // "unix:path=/tmp/bus"); tests point it at a private bus.
    std::optional<std::string> busAddress{};
#if defined(NIMBRA_TESTING_SEAMS)
    // Runs on the main executor once the sleep and session signals are being
    // watched (or watching has failed), so a test signals only after that.
    std::function<void()> onWatchingForTesting{};
#endif
};

class LogindSystemInterruptions final : public SystemInterruptions {
public:
    // `actors` may be any executor; the adapter makes a strand of its own on
    // it. Nothing is opened before `start`.
    static std::shared_ptr<LogindSystemInterruptions> make(boost::asio::any_io_executor actors,
                                                           boost::asio::any_io_executor main,
                                                           LogindSystemInterruptionsOptions options = {});
    // Stops (see `stop`).
    ~LogindSystemInterruptions() override;

    LogindSystemInterruptions(const LogindSystemInterruptions&) = delete;
    LogindSystemInterruptions& operator=(const LogindSystemInterruptions&) = delete;

    void start(SystemInterruptionHandlers handlers) override;
    void setRecording(bool recording) override;
    void stop() override;
    void releaseShutdownDelay() override;

    class Watch; // the strand side; defined in the .cpp
    struct Delivery;

private:
    LogindSystemInterruptions(std::shared_ptr<Watch> watch, std::shared_ptr<Delivery> delivery);

    std::shared_ptr<Watch> watch_;
    std::shared_ptr<Delivery> delivery_; // main thread only
    bool started_ = false;               // main thread only
    bool stopped_ = false;               // main thread only
};

} // namespace nimbra
