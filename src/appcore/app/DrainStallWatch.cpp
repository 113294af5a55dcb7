/*
 * Gives each watched step a number and lets only the current number act. Beginning a step finishes
 * the previous one, sets a clock alarm and returns a handle carrying the number. The alarm posts
 * to the main executor, where a stall is reported; the handle's end reaches the same shared state.
 * Alarms and handles hold that state weakly, so they do nothing once the watch is gone.
 */
#include "appcore/app/DrainStallWatch.hpp"

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "foundation/Clock.hpp"

namespace nimbra {

struct DrainStallWatch::State : std::enable_shared_from_this<State> {
    State(const Clock& c, boost::asio::any_io_executor m, std::string d, Hooks h, std::chrono::nanoseconds l,
          log::Logger lg)
        : clock(c), main(std::move(m)), drain(std::move(d)), hooks(std::move(h)), limit(l), logger(lg) {}

    const Clock& clock;
    const boost::asio::any_io_executor main;
    const std::string drain;
    const Hooks hooks;
    const std::chrono::nanoseconds limit;
    const log::Logger logger;

    // The step being watched; main executor only.
    std::uint64_t current = 0; // 0: none
    // Only grows, so no number is reused: once step 2 has begun, a late alarm or handle carrying 1
    // cannot match `current`.
    std::uint64_t lastNumber = 0;
    std::string name;
    std::optional<std::uint64_t> alarm;
    bool stalled = false;

    void start(std::string_view stepName) {
        finish(current);
        current = ++lastNumber;
        name = std::string(stepName);
        stalled = false;
        // The alarm rings on the clock's thread: it only posts, and the post
        // checks that the step it was set for is still the current one.
        std::weak_ptr<State> weak = shared_from_this();
        const std::uint64_t number = current;
        auto mainExecutor = main;
        alarm = clock.scheduleAlarm(clock.continuousTime() + limit, [weak, number, mainExecutor] {
            boost::asio::post(mainExecutor, [weak, number] {
                if (const auto state = weak.lock()) state->limitReached(number);
            });
        });
    }

    void limitReached(std::uint64_t number) {
        // Cancelling the alarm cannot recall a post already queued, so a post for an ended step is
        // dropped here.
        if (number != current || stalled) return;
        alarm.reset();
        stalled = true;
        const std::string open = hooks.openWork ? hooks.openWork() : std::string("unknown");
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        logger.notice("drain_waiting", {{"drain", drain}, {"step", name}, {"waited_ms", waited}, {"open", open}});
        if (hooks.stalled) hooks.stalled();
    }

    // With step 2 current, a late end of step 1 changes nothing and leaves the alarm of 2 set.
    // Zero means no step, so the first `start` passes through.
    void finish(std::uint64_t number) {
        if (number == 0 || number != current) return;
        if (alarm) clock.cancelAlarm(*std::exchange(alarm, std::nullopt));
        current = 0;
        name.clear();
        // The step is already forgotten and the flag lowered when the hook runs, so the hook finds
        // no current step.
        if (std::exchange(stalled, false) && hooks.cleared) hooks.cleared();
    }
};

DrainStallWatch::DrainStallWatch(const Clock& clock, const boost::asio::any_io_executor& main, std::string drain,
                                 Hooks hooks, std::chrono::nanoseconds limit, log::Logger logger)
    : state_(std::make_shared<State>(clock, main, std::move(drain), std::move(hooks), limit, logger)) {}

DrainStallWatch::~DrainStallWatch() { state_->finish(state_->current); }

DrainStallWatch::Step& DrainStallWatch::Step::operator=(Step&& other) noexcept {
    if (this != &other) {
        // In `step = watch.begin("b")` the new step is already current here; the old handle ends
        // by its own number and cannot stop it.
        end();
        watch_ = std::exchange(other.watch_, {});
        number_ = other.number_;
    }
    return *this;
}

void DrainStallWatch::Step::end() {
    if (const auto state = std::exchange(watch_, {}).lock()) state->finish(number_);
}

DrainStallWatch::Step DrainStallWatch::begin(std::string_view name) {
    state_->start(name);
    return Step(state_, state_->current);
}

std::string DrainStallWatch::currentStep() const { return state_->name; }

bool DrainStallWatch::isStalled() const { return state_->stalled; }

} // namespace nimbra
