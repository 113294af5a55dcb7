/*
 * Tells the application through logind's D-Bus interface that the machine is about to sleep or
 * shut down, or that the login session was locked or turned inactive, and holds delay inhibitors
 * so there is time to react. The public object posts steps to a `Watch`, which keeps its bus state
 * on a strand and drives sd-bus from Asio waits. Signals come back as closures posted to the main
 * executor, which check a shared `Delivery` before calling a handler. `setRecording` decides
 * whether sleep is delayed; `stop` is final, and a later `start` does nothing.
 */
#include "adapters/system/LogindSystemInterruptions.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "foundation/log/Log.hpp"

namespace nimbra {
namespace {

namespace asio = boost::asio;

constexpr log::Logger interruptionLog("com.tolvane.Nimbra", "SystemInterruptions");

constexpr const char* loginService = "org.freedesktop.login1";
constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// What `systemd-inhibit --list` shows beside the program's name.
constexpr const char* inhibitReason = "Pausing the meeting being recorded";
constexpr const char* shutdownInhibitReason = "Saving the meeting and notes before quitting";

// The login manager is not on the bus at all (as opposed to refusing one call).
bool isMissingService(const sd_bus_error* error) {
    // With either name the reply callbacks set `loginManagerMissing_`, and no further inhibitor is
    // requested.
    return sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
           sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NameHasNoOwner");
}

std::string errorName(const sd_bus_error* error) { return error && error->name ? error->name : "unknown"; }

// sd-bus reports failures as negative errno values, so the sign is turned first: -13 becomes 13
// (EACCES).
std::string errnoName(int negativeErrno) { return std::strerror(-negativeErrno); }

} // namespace

// Shared by the public object and the closures the watch posts. It has no lock: `start` and `stop`
// write it and the closures read it, so all of them have to run on the main executor's thread.
struct LogindSystemInterruptions::Delivery {
    SystemInterruptionHandlers handlers;
    bool active = false;
};

// The bus connection and everything that follows from it. Strand only, apart
// from construction. Each pending wait holds the watch alive; sd-bus callbacks
// get a raw pointer, which is safe because they run only inside `pump`.
class LogindSystemInterruptions::Watch : public std::enable_shared_from_this<Watch> {
public:
    Watch(asio::any_io_executor actors, asio::any_io_executor main, LogindSystemInterruptionsOptions options,
          std::shared_ptr<Delivery> delivery)
        : strand_(asio::make_strand(actors)), main_(std::move(main)), options_(std::move(options)),
          delivery_(std::move(delivery)), timer_(strand_) {}

    // Covers a watch destroyed without `stop` having run; after `stop` or `lost` nothing is left
    // to close.
    ~Watch() { close(); }

    // The closure owns the watch until the step has run, which is why callers may capture a raw
    // `Watch*`. The strand runs steps one at a time in the order posted.
    void post(std::function<void()> step) {
        asio::post(strand_, [self = shared_from_this(), step = std::move(step)] { step(); });
    }

    void open();
    void setRecording(bool recording);
    void stop();
    void releaseSleepDelay(std::uint64_t epoch);
    // The model asked for a shutdown delay (it quits on a shutdown).
    void holdShutdown() { shutdownWanted_ = true; }
    void releaseShutdownDelay();

private:
    void pump();
    void rearm();
    void close();
    void lost(int result);
    void unavailable(std::string_view reason, const std::string& detail);
    void setupStepEnded();

    // One delay inhibitor: what it holds back, and its descriptor.
    struct Inhibitor {
        // The reply callback gets only the inhibitor, so this is its way back to the watch.
        Watch* watch;
        const char* what;
        const char* reason;
        // -1 when not held. Closing the descriptor is what ends the inhibitor at logind.
        int fd = -1;
        // An Inhibit call is out; keeps `ensure` from asking twice before the reply.
        bool pending = false;
    };
    bool wants(const Inhibitor& inhibitor) const;
    void ensureInhibitor() { ensure(sleepInhibitor_); }
    void closeInhibitor() { closeOne(sleepInhibitor_); }
    void ensure(Inhibitor& inhibitor);
    void closeOne(Inhibitor& inhibitor);
    void deliverPrepareForShutdown();

    void deliverWillSleep(std::uint64_t epoch, bool delays);
    void deliverSessionResigned();
    void noteSessionActive(bool active);

    static int onPrepareForSleep(sd_bus_message* message, void* watch, sd_bus_error* error);
    static int onPrepareForShutdown(sd_bus_message* message, void* watch, sd_bus_error* error);
    static int onInhibitReply(sd_bus_message* message, void* watch, sd_bus_error* error);
    static int onSessionReply(sd_bus_message* message, void* watch, sd_bus_error* error);
    static int onLock(sd_bus_message* message, void* watch, sd_bus_error* error);
    static int onPropertiesChanged(sd_bus_message* message, void* watch, sd_bus_error* error);
    static int onActiveReply(sd_bus_message* message, void* watch, sd_bus_error* error);
    static int onMatchInstalled(sd_bus_message* message, void* watch, sd_bus_error* error);

    void readActive();

    // Declared before `timer_`, which is constructed on it.
    asio::strand<asio::any_io_executor> strand_;
    asio::any_io_executor main_;
    LogindSystemInterruptionsOptions options_;
    std::shared_ptr<Delivery> delivery_; // touched only in closures posted to main_

    // Everything below: strand only.
    sd_bus* bus_ = nullptr;
    std::optional<asio::posix::stream_descriptor> socket_;
    asio::steady_timer timer_;
    // The deadline the timer is armed for; UINT64_MAX when there is none.
    std::uint64_t timerDeadline_ = UINT64_MAX;
    bool readWaiting_ = false;
    bool writeWaiting_ = false;
    // Set by `stop` and `lost` and not cleared again: a watch is not reopened.
    bool stopped_ = false;
    bool unavailableLogged_ = false;
    bool loginManagerMissing_ = false;
    // Replies still due before the watch counts as set up: installed matches, the session lookup
    // and reads of `Active`. Inhibit calls are not counted.
    int setupStepsOpen_ = 0;
    bool watchingAnnounced_ = false;

    bool recording_ = false;
    bool sleeping_ = false;         // between PrepareForSleep(true) and (false)
    std::uint64_t sleepEpoch_ = 0;  // counts PrepareForSleep(true)
    Inhibitor sleepInhibitor_{this, "sleep", inhibitReason};
    // Held from start to the end of the quit's drain while the model quits
    // on a shutdown; taken again when a shutdown is cancelled.
    Inhibitor shutdownInhibitor_{this, "shutdown", shutdownInhibitReason};
    bool shutdownWanted_ = false;
    bool shutdownReleased_ = false;

    std::string sessionPath_;
    // Empty until a first value is known; `noteSessionActive` depends on the difference.
    std::optional<bool> sessionActive_;
};

// Connects, then queues the matches, the session lookup and the inhibitors; `pump` sends them and
// the replies arrive in the static callbacks. When connecting fails, `bus_` ends up null, so later
// steps leave the bus alone.
void LogindSystemInterruptions::Watch::open() {
    if (stopped_ || bus_) return;
    int result = 0;
    if (options_.busAddress) {
        result = sd_bus_new(&bus_);
        if (result >= 0) result = sd_bus_set_address(bus_, options_.busAddress->c_str());
        // Makes sd-bus say Hello to the bus daemon and get a name, which `sd_bus_open_system`
        // arranges by itself.
        if (result >= 0) result = sd_bus_set_bus_client(bus_, 1);
        if (result >= 0) result = sd_bus_start(bus_);
    } else {
        result = sd_bus_open_system(&bus_);
    }
    if (result < 0) {
        bus_ = sd_bus_unref(bus_);
        unavailable("no_system_bus", errnoName(result));
        setupStepEnded();
        return;
    }
    const int fd = sd_bus_get_fd(bus_);
    if (fd < 0) {
        bus_ = sd_bus_flush_close_unref(bus_);
        unavailable("no_system_bus", errnoName(fd));
        setupStepEnded();
        return;
    }
    // The descriptor stays sd-bus's: it is released, never closed, by Asio.
    socket_.emplace(strand_, fd);

    // The sleep match and the session lookup. A wanted shutdown match makes it 3, and
    // `onSessionReply` adds further steps.
    setupStepsOpen_ = 2;
    // Queued ahead of the Inhibit call, so the signal is subscribed before the delay takes effect.
    // With a null slot the match belongs to the bus and goes when the bus does.
    result = sd_bus_match_signal_async(bus_, nullptr, loginService, loginPath, managerInterface, "PrepareForSleep",
                                       &Watch::onPrepareForSleep, &Watch::onMatchInstalled, this);
    if (result < 0) {
        lost(result);
        return;
    }
    if (shutdownWanted_) {
        ++setupStepsOpen_;
        result = sd_bus_match_signal_async(bus_, nullptr, loginService, loginPath, managerInterface,
                                           "PrepareForShutdown", &Watch::onPrepareForShutdown,
                                           &Watch::onMatchInstalled, this);
        if (result < 0) {
            lost(result);
            return;
        }
    }
    // With "auto" logind picks the session, so no session id has to be found first.
    result = sd_bus_call_method_async(bus_, nullptr, loginService, loginPath, managerInterface, "GetSession",
                                      &Watch::onSessionReply, this, "s", "auto");
    if (result < 0) {
        lost(result);
        return;
    }
    // `setRecording` may have run before the bus was open, when `ensure` could only return; the
    // wish left in `recording_` is taken up here.
    ensureInhibitor();
    ensure(shutdownInhibitor_);
    pump();
}

void LogindSystemInterruptions::Watch::setRecording(bool recording) {
    recording_ = recording;
    if (recording) {
        ensureInhibitor();
    } else {
        // This also lets go of a sleep that is being delayed right now.
        closeInhibitor();
    }
    // Outside a callback the queued Inhibit call still has to be sent and the waits renewed.
    pump();
}

void LogindSystemInterruptions::Watch::stop() {
    if (stopped_) return;
    stopped_ = true;
    close();
}

// Example: sleep 1 begins, the machine wakes, and sleep 2 begins before the delay of sleep 1 is
// let go. That release carries epoch 1 while `sleepEpoch_` is 2, so the inhibitor is kept.
void LogindSystemInterruptions::Watch::releaseSleepDelay(std::uint64_t epoch) {
    // A delay of an earlier sleep must not let go of the inhibitor taken after
    // waking up.
    if (sleeping_ && epoch == sleepEpoch_) closeInhibitor();
}

void LogindSystemInterruptions::Watch::releaseShutdownDelay() {
    // Matters when an Inhibit call is still out: `onInhibitReply` then finds the inhibitor no
    // longer wanted and closes its copy at once.
    shutdownReleased_ = true;
    closeOne(shutdownInhibitor_);
}

// May run twice, from `stop` and again from the destructor; what is already gone is skipped. The
// socket is released before the bus is closed, so Asio has let go of the descriptor by the time
// sd-bus closes it.
void LogindSystemInterruptions::Watch::close() {
    closeInhibitor();
    closeOne(shutdownInhibitor_);
    if (socket_) {
        // sd-bus closes its own socket; the waits end with operation_aborted.
        socket_->release();
        socket_.reset();
    }
    timer_.cancel();
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
}

// The connection failed in use. The setup count is cleared because the outstanding replies will
// not come, and setup is then announced as ended all the same.
void LogindSystemInterruptions::Watch::lost(int result) {
    if (!unavailableLogged_) {
        unavailableLogged_ = true;
        interruptionLog.error("system_interruptions_unavailable", {{"reason", "bus_failed"}, {"error", errnoName(result)}});
    }
    stopped_ = true;
    close();
    setupStepsOpen_ = 0;
    setupStepEnded();
}

void LogindSystemInterruptions::Watch::unavailable(std::string_view reason, const std::string& detail) {
    // Logged once per watch: the session lookup and both Inhibit calls can each report the same
    // missing service.
    if (unavailableLogged_) return;
    unavailableLogged_ = true;
    interruptionLog.notice("system_interruptions_unavailable", {{"reason", reason}, {"error", detail}});
}

void LogindSystemInterruptions::Watch::setupStepEnded() {
    if (setupStepsOpen_ > 0) --setupStepsOpen_;
    // Once announced, a later `readActive` takes the count from 0 to 1 and back without a second
    // announcement.
    if (setupStepsOpen_ > 0 || watchingAnnounced_) return;
    watchingAnnounced_ = true;
#if defined(NIMBRA_TESTING_SEAMS)
    if (options_.onWatchingForTesting) asio::post(main_, options_.onWatchingForTesting);
#endif
}

// Runs every callback sd-bus has ready, then waits for what it needs next.
void LogindSystemInterruptions::Watch::pump() {
    // sd-bus handles at most one message per `sd_bus_process`, so the loop runs until it returns
    // 0. That also sends the calls which callbacks queued on the way.
    if (stopped_ || !bus_) return;
    for (;;) {
        const int result = sd_bus_process(bus_, nullptr);
        if (stopped_ || !bus_) return;
        if (result < 0) {
            lost(result);
            return;
        }
        if (result == 0) break;
    }
    rearm();
}

void LogindSystemInterruptions::Watch::rearm() {
    const int events = sd_bus_get_events(bus_);
    if (events < 0) {
        lost(events);
        return;
    }
    // Each pending wait holds the watch, so it stays alive until `close` ends the waits. The two
    // flags allow one wait per direction, however often `pump` runs.
    auto self = shared_from_this();
    if ((events & POLLIN) && !readWaiting_) {
        readWaiting_ = true;
        socket_->async_wait(asio::posix::stream_descriptor::wait_read, [self](const boost::system::error_code& error) {
            self->readWaiting_ = false;
            if (!error) self->pump();
        });
    }
    if ((events & POLLOUT) && !writeWaiting_) {
        writeWaiting_ = true;
        socket_->async_wait(asio::posix::stream_descriptor::wait_write,
                            [self](const boost::system::error_code& error) {
                                self->writeWaiting_ = false;
                                if (!error) self->pump();
                            });
    }
    std::uint64_t deadline = UINT64_MAX;
    if (sd_bus_get_timeout(bus_, &deadline) < 0) deadline = UINT64_MAX;
    // An unchanged deadline leaves the running timer alone.
    if (deadline == timerDeadline_) return;
    timerDeadline_ = deadline;
    timer_.cancel();
    if (deadline == UINT64_MAX) return;
    // sd-bus answers in CLOCK_MONOTONIC microseconds, the steady clock's own
    // time base on Linux.
    timer_.expires_at(asio::steady_timer::time_point(std::chrono::microseconds(deadline)));
    timer_.async_wait([self, deadline](const boost::system::error_code& error) {
        // Cancelling cannot recall a handler already queued as successful, so its deadline is
        // compared too. Otherwise an old handler would mark the newly armed timer as not armed.
        if (error || self->timerDeadline_ != deadline) return;
        self->timerDeadline_ = UINT64_MAX;
        self->pump();
    });
}

// Decides only about taking an inhibitor: one held when a sleep begins stays held until its delay
// is released. None is requested during a sleep; `onPrepareForSleep` asks again on waking.
bool LogindSystemInterruptions::Watch::wants(const Inhibitor& inhibitor) const {
    if (&inhibitor == &shutdownInhibitor_) return shutdownWanted_ && !shutdownReleased_;
    return recording_ && !sleeping_;
}

// Can be called after any change of state, as it does nothing unless the inhibitor is wanted, not
// held and not already asked for.
void LogindSystemInterruptions::Watch::ensure(Inhibitor& inhibitor) {
    if (!wants(inhibitor) || stopped_ || !bus_ || loginManagerMissing_) return;
    if (inhibitor.fd >= 0 || inhibitor.pending) return;
    // A "delay" inhibitor only postpones the sleep or shutdown, and logind goes ahead anyway after
    // its own time limit. The callback gets the inhibitor's address, which is a member of the
    // watch, so one function serves both.
    const int result = sd_bus_call_method_async(bus_, nullptr, loginService, loginPath, managerInterface, "Inhibit",
                                                &Watch::onInhibitReply, &inhibitor, "ssss", inhibitor.what, "Nimbra",
                                                inhibitor.reason, "delay");
    // `pending` stays false here, so the next `ensure` tries again.
    if (result < 0) {
        interruptionLog.error(std::string(inhibitor.what) + "_inhibitor_not_requested", {{"error", errnoName(result)}});
        return;
    }
    inhibitor.pending = true;
}

void LogindSystemInterruptions::Watch::closeOne(Inhibitor& inhibitor) {
    // The member becomes -1 before the descriptor is closed, so a second call cannot close a
    // number since given to another file.
    if (inhibitor.fd < 0) return;
    ::close(std::exchange(inhibitor.fd, -1));
}

int LogindSystemInterruptions::Watch::onInhibitReply(sd_bus_message* message, void* opaque, sd_bus_error*) {
    auto& inhibitor = *static_cast<Inhibitor*>(opaque);
    Watch* watch = inhibitor.watch;
    // Cleared for refusals too, so that a later recording or wake-up can ask again, unless logind
    // is missing.
    inhibitor.pending = false;
    const std::string refused = std::string(inhibitor.what) + "_inhibitor_refused";
    if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
        if (isMissingService(error)) {
            watch->loginManagerMissing_ = true;
            watch->unavailable("no_login_manager", errorName(error));
        } else {
            interruptionLog.error(refused, {{"error", errorName(error)}});
        }
        return 0;
    }
    int received = -1;
    if (sd_bus_message_read(message, "h", &received) < 0 || received < 0) {
        interruptionLog.error(refused, {{"error", "no_descriptor"}});
        return 0;
    }
    // The message owns `received`; the inhibitor lasts as long as our copy.
    const int copy = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
    // Without a copy the inhibitor ends when the message is freed, and nothing is delayed.
    if (copy < 0) {
        interruptionLog.error(refused, {{"error", errnoName(-errno)}});
        return 0;
    }
    // What it was taken for may have ended while the call was out
    // (recording ended, a sleep begun, the quit drained).
    if (!watch->wants(inhibitor) || watch->stopped_ || inhibitor.fd >= 0) {
        ::close(copy);
        watch->ensure(inhibitor);
        return 0;
    }
    inhibitor.fd = copy;
    return 0;
}

int LogindSystemInterruptions::Watch::onPrepareForShutdown(sd_bus_message* message, void* opaque, sd_bus_error*) {
    auto* watch = static_cast<Watch*>(opaque);
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) < 0) return 0;
    if (starting) {
        // The inhibitor is kept here; it goes with `releaseShutdownDelay` or `stop`, once the main
        // side has done its work.
        watch->deliverPrepareForShutdown();
    } else {
        // Cancelled: unless the application has quit (stopped), the next
        // shutdown is held again.
        watch->shutdownReleased_ = false;
        watch->ensure(watch->shutdownInhibitor_);
    }
    return 0;
}

void LogindSystemInterruptions::Watch::deliverPrepareForShutdown() {
    // `active` is checked when the closure runs, not here, because `stop` may come in between.
    asio::post(main_, [delivery = delivery_] {
        if (delivery->active && delivery->handlers.prepareForShutdown) delivery->handlers.prepareForShutdown();
    });
}

int LogindSystemInterruptions::Watch::onPrepareForSleep(sd_bus_message* message, void* opaque, sd_bus_error*) {
    auto* watch = static_cast<Watch*>(opaque);
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) < 0) return 0;
    if (starting) {
        watch->sleeping_ = true;
        ++watch->sleepEpoch_;
        // Only a descriptor already held delays this sleep. If the Inhibit call is still out,
        // `onInhibitReply` closes what it brings while `sleeping_` is set.
        watch->deliverWillSleep(watch->sleepEpoch_, watch->sleepInhibitor_.fd >= 0);
    } else {
        watch->sleeping_ = false;
        // Taken again if recording goes on. If the delay was not released, the old descriptor is
        // still held and simply stays.
        watch->ensureInhibitor();
    }
    return 0;
}

void LogindSystemInterruptions::Watch::deliverWillSleep(std::uint64_t epoch, bool delays) {
    // Stays empty when no inhibitor is held, and the handler then gets a default `SleepDelay`.
    // Otherwise it refers to the watch weakly, so a delay kept for long does not keep the watch
    // alive.
    std::function<void()> release;
    if (delays) {
        // Released on the main thread, carried out on the strand.
        release = [weak = weak_from_this(), epoch] {
            if (auto watch = weak.lock()) watch->post([watch, epoch] {
                watch->releaseSleepDelay(epoch);
                watch->pump();
            });
        };
    }
    asio::post(main_, [delivery = delivery_, release = std::move(release)]() mutable {
        SleepDelay delay = release ? SleepDelay(std::move(release)) : SleepDelay();
        if (!delivery->active || !delivery->handlers.willSleep) return; // `delay` lets go here
        delivery->handlers.willSleep(std::move(delay));
    });
}

// Reached from a lock and from a turn to inactive. A lock does not change `sessionActive_`, so a
// lock followed by a session switch calls the handler twice.
void LogindSystemInterruptions::Watch::deliverSessionResigned() {
    asio::post(main_, [delivery = delivery_] {
        if (delivery->active && delivery->handlers.sessionResignedActive) delivery->handlers.sessionResignedActive();
    });
}

int LogindSystemInterruptions::Watch::onSessionReply(sd_bus_message* message, void* opaque, sd_bus_error*) {
    auto* watch = static_cast<Watch*>(opaque);
    const char* path = nullptr;
    if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
        if (isMissingService(error)) {
            watch->loginManagerMissing_ = true;
            watch->unavailable("no_login_manager", errorName(error));
        } else {
            // Sleep still works; only the session's events are missing.
            interruptionLog.notice("login_session_unavailable", {{"error", errorName(error)}});
        }
    } else if (sd_bus_message_read(message, "o", &path) >= 0 && path != nullptr) {
        watch->sessionPath_ = path;
        sd_bus* bus = watch->bus_;
        // Written out as a rule because `arg0` limits it to changes of the session interface; the
        // path's other interfaces send the same signal.
        const std::string changedRule = std::string("type='signal',sender='") + loginService + "',path='" + path +
                                         "',interface='" + propertiesInterface +
                                         "',member='PropertiesChanged',arg0='" + sessionInterface + "'";
        int result = sd_bus_match_signal_async(bus, nullptr, loginService, path, sessionInterface, "Lock",
                                               &Watch::onLock, &Watch::onMatchInstalled, watch);
        if (result >= 0) {
            ++watch->setupStepsOpen_;
            result = sd_bus_add_match_async(bus, nullptr, changedRule.c_str(), &Watch::onPropertiesChanged,
                                            &Watch::onMatchInstalled, watch);
        }
        if (result >= 0) ++watch->setupStepsOpen_;
        if (result < 0) {
            interruptionLog.error("login_session_unavailable", {{"error", errnoName(result)}});
        } else {
            // Asked for after the match requests are queued, so a change in between is not missed.
            watch->readActive();
        }
    }
    // Taken off after the new steps are added. Going in with 1 open, three more make 4 and this
    // leaves 3; the other way round the count would touch 0 and announce too early.
    watch->setupStepEnded();
    return 0;
}

void LogindSystemInterruptions::Watch::readActive() {
    if (sessionPath_.empty()) return;
    const int result = sd_bus_call_method_async(bus_, nullptr, loginService, sessionPath_.c_str(), propertiesInterface,
                                                "Get", &Watch::onActiveReply, this, "ss", sessionInterface, "Active");
    // A request that failed gets no reply to take the step off again, so it is not counted.
    if (result >= 0) ++setupStepsOpen_;
}

int LogindSystemInterruptions::Watch::onActiveReply(sd_bus_message* message, void* opaque, sd_bus_error*) {
    auto* watch = static_cast<Watch*>(opaque);
    int active = 0;
    // On an error the state stays as it was; if still unknown, it counts as active.
    if (!sd_bus_message_is_method_error(message, nullptr) && sd_bus_message_read(message, "v", "b", &active) >= 0) {
        watch->noteSessionActive(active != 0);
    }
    // Comes after `noteSessionActive`, which needs setup still open to recognise the first
    // reading.
    watch->setupStepEnded();
    return 0;
}

int LogindSystemInterruptions::Watch::onLock(sd_bus_message*, void* opaque, sd_bus_error*) {
    static_cast<Watch*>(opaque)->deliverSessionResigned();
    return 0;
}

// Reads the body in its fixed order: interface name, changed properties with values, then names of
// properties changed without one. sd-bus reads in sequence, so each container is entered, read to
// its end and left before the next.
int LogindSystemInterruptions::Watch::onPropertiesChanged(sd_bus_message* message, void* opaque, sd_bus_error*) {
    auto* watch = static_cast<Watch*>(opaque);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0) return 0;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
    std::optional<bool> active;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(message, "s", &name) < 0) return 0;
        int value = 0;
        if (std::string_view(name) == "Active" && sd_bus_message_read(message, "v", "b", &value) >= 0) {
            active = value != 0;
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return 0;
        }
        // An entry can be left only when its contents are used up, which is why values of other
        // properties are skipped above.
        if (sd_bus_message_exit_container(message) < 0) return 0;
    }
    if (sd_bus_message_exit_container(message) < 0) return 0;
    if (active) {
        watch->noteSessionActive(*active);
        return 0;
    }
    // A property announced only as changed, without its value: ask for it.
    if (sd_bus_message_enter_container(message, 'a', "s") < 0) return 0;
    const char* invalidated = nullptr;
    while (sd_bus_message_read(message, "s", &invalidated) > 0) {
        if (std::string_view(invalidated) == "Active") {
            watch->readActive();
            break;
        }
    }
    return 0;
}

// Unknown to inactive during setup stays silent; after setup, as when the first read failed, it is
// delivered. Active to inactive is delivered, and a repeated inactive is not.
void LogindSystemInterruptions::Watch::noteSessionActive(bool active) {
    // Unknown counts as active: the first report of an inactive session is a
    // turn to inactive, except for the first reading at start.
    const bool wasActive = sessionActive_.value_or(true);
    const bool firstReading = !sessionActive_.has_value() && !watchingAnnounced_;
    sessionActive_ = active;
    if (wasActive && !active && !firstReading) deliverSessionResigned();
}

int LogindSystemInterruptions::Watch::onMatchInstalled(sd_bus_message* message, void* opaque, sd_bus_error*) {
    auto* watch = static_cast<Watch*>(opaque);
    // A refused match is logged and still ends its step, so one missing signal does not hold up
    // setup or the other matches.
    if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
        interruptionLog.error("system_signal_not_watched", {{"error", errorName(error)}});
    }
    watch->setupStepEnded();
    return 0;
}

// ---- the main-thread side ----------------------------------------------

std::shared_ptr<LogindSystemInterruptions> LogindSystemInterruptions::make(asio::any_io_executor actors,
                                                                           asio::any_io_executor main,
                                                                           LogindSystemInterruptionsOptions options) {
    // Both halves get the same `Delivery`, so closures the watch has already posted see what
    // `stop` changes.
    auto delivery = std::make_shared<Delivery>();
    auto watch = std::make_shared<Watch>(std::move(actors), std::move(main), std::move(options), delivery);
    return std::shared_ptr<LogindSystemInterruptions>(
        new LogindSystemInterruptions(std::move(watch), std::move(delivery)));
}

LogindSystemInterruptions::LogindSystemInterruptions(std::shared_ptr<Watch> watch, std::shared_ptr<Delivery> delivery)
    : watch_(std::move(watch)), delivery_(std::move(delivery)) {}

// The posted stop step owns the watch, so the bus is closed on the strand even after this object
// is gone.
LogindSystemInterruptions::~LogindSystemInterruptions() { stop(); }

void LogindSystemInterruptions::start(SystemInterruptionHandlers handlers) {
    if (started_ || stopped_) return;
    started_ = true;
    const bool holdShutdown = static_cast<bool>(handlers.prepareForShutdown);
    delivery_->handlers = std::move(handlers);
    delivery_->active = true;
    watch_->post([watch = watch_.get(), holdShutdown] {
        // Has to come before `open`, which reads the flag to decide on the shutdown match and
        // inhibitor. Without a `prepareForShutdown` handler, shutdown is not delayed.
        if (holdShutdown) watch->holdShutdown();
        watch->open();
    });
}

void LogindSystemInterruptions::releaseShutdownDelay() {
    // Nothing to do after `stop`, whose closing step drops the shutdown inhibitor too.
    if (stopped_) return;
    watch_->post([watch = watch_.get()] { watch->releaseShutdownDelay(); });
}

void LogindSystemInterruptions::setRecording(bool recording) {
    if (stopped_) return;
    watch_->post([watch = watch_.get(), recording] { watch->setRecording(recording); });
}

void LogindSystemInterruptions::stop() {
    if (stopped_) return;
    stopped_ = true;
    // From here on posted closures return early, though the bus itself closes later on the strand.
    // Clearing the handlers frees what they captured, even while a closure still holds the
    // `Delivery`.
    delivery_->active = false;
    delivery_->handlers = {};
    watch_->post([watch = watch_.get()] { watch->stop(); });
}

} // namespace nimbra
