#pragma once

// Tells when a drain step has been waiting too long. The sign-out drain
// awaits running work without a time-out (dropping it would lose data), so a
// step that does not end must at least say so: once one step has lasted the
// limit (10 s of continuous time, which counts through a suspend), the watch
// writes one log line naming the drain, the step and the work still open,
// and calls `stalled`; when that step ends (the drain moves on, fails, or
// its coroutine is destroyed) it calls `cleared`. A step that ends within
// the limit leaves no trace.
//
//     DrainStallWatch watch(clock, main.executor(), "signOut", {
//         .openWork = [weak] { … AccountMutationTracking::describe(tracking.openAccountWork()) … },
//         .stalled = [weak] { … cloudWorkspaceNotice = signOutStallNotice … },
//         .cleared = [weak] { … clear that notice if it still shows … }});
//     {
//         auto step = watch.begin("accountMutations");
//         co_await tracking.waitForAccountMutations();
//     }                                                   // step over: the notice goes
//     co_await watch.around("cloudClientIdle", client->waitForIdle());   // the same, in one line
//
// One step is watched at a time: beginning a step ends the one before it.
// Each step gets its own limit from its own start; a step that lasts much
// longer still writes only one line.
//
// Thread-safety: main executor only; the hooks run there, with no lock held,
// and may run from a step's destructor or the watch's. The clock's alarm
// only posts to the main executor; a step that ended before the post runs is
// not reported. The clock must outlive the watch.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "foundation/log/Log.hpp"

namespace boost::asio {
class any_io_executor;
} // namespace boost::asio

namespace nimbra {

class Clock;

// What the cloud workspace notice says while a sign-out step is stalled.
inline constexpr std::string_view signOutStallNotice = "Signing out is waiting for running work to finish.";

class DrainStallWatch {
    struct State; // shared with the clock's alarms and the steps

public:
    struct Hooks {
        // The work still open, as one short text for the log line.
        std::function<std::string()> openWork{};
        // The current step has lasted the limit.
        std::function<void()> stalled{};
        // A step that had stalled has ended.
        std::function<void()> cleared{};
    };

    static constexpr std::chrono::seconds standardLimit{10};
    // Where the lines go unless the owner names another logger.
    static constexpr log::Logger standardLogger{"com.tolvane.Nimbra", "AccountTransition"};

    DrainStallWatch(const Clock& clock, const boost::asio::any_io_executor& main, std::string drain, Hooks hooks,
                    std::chrono::nanoseconds limit = standardLimit, log::Logger logger = standardLogger);
    // Ends the current step (calling `cleared` if it had stalled).
    ~DrainStallWatch();
    DrainStallWatch(const DrainStallWatch&) = delete;
    DrainStallWatch& operator=(const DrainStallWatch&) = delete;

    // One watched step; ends when destroyed or by `end()`, once.
    class Step {
    public:
        Step() = default;
        Step(Step&& other) noexcept : watch_(std::exchange(other.watch_, {})), number_(other.number_) {}
        Step& operator=(Step&& other) noexcept;
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;
        ~Step() { end(); }

        void end();

    private:
        friend class DrainStallWatch;
        Step(std::weak_ptr<State> watch, std::uint64_t number) : watch_(std::move(watch)), number_(number) {}

        std::weak_ptr<State> watch_;
        std::uint64_t number_ = 0;
    };

    // Starts watching the step `name`, ending the step before it.
    [[nodiscard]] Step begin(std::string_view name);

    // Awaits `work` as the step `name`: the step ends however `work` ends.
    template <class T>
    boost::asio::awaitable<T> around(std::string name, boost::asio::awaitable<T> work) {
        const Step step = begin(name);
        co_return co_await std::move(work);
    }

    // The step being watched now, and whether it has stalled; for tests and
    // diagnostics ("" when none).
    std::string currentStep() const;
    bool isStalled() const;

private:
    std::shared_ptr<State> state_;
};

} // namespace nimbra
