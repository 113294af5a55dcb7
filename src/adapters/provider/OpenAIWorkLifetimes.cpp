/*
 * Gives the streaming work three awaitable states: a finish request that ends the event stream, a
 * gate that admits one callback body at a time, and a plain retirement flag. They share one
 * pattern: a change is made under the mutex, the waiters it satisfies are swapped into a local
 * list, and these are resumed after unlocking. A wait tests its condition and joins the list under
 * that same mutex, so no change can slip between the two.
 */
#include "adapters/provider/OpenAIWorkLifetimes.hpp"

#include <cassert>
#include <exception>
#include <utility>

namespace nimbra {
namespace {

// Call with the mutex released, since resumed code may use the same object again.
void resumeAll(std::vector<OneShot<>>& waiters) {
    for (auto& waiter : waiters) waiter.resume();
}

// Under `mutex`: none when `state` is ready, else a new waiter added to its
// list, to be awaited after unlocking.
template <class State, class Ready>
std::optional<OneShot<>> enlist(std::mutex& mutex, State& state, Ready ready) {
    std::lock_guard lock(mutex);
    if (ready(state)) return std::nullopt;
    OneShot<> waiter;
    // The list keeps one copy and the caller awaits the other, so both must refer to the same
    // wait.
    state.waiters.push_back(waiter);
    return waiter;
}

} // namespace

// ---- OpenAIFinishSignal -----------------------------------------------------

OpenAIFinishSignal::OpenAIFinishSignal(std::optional<AssistantProviderEventStream::Continuation> continuation) {
    state_.continuation = std::move(continuation);
}

void OpenAIFinishSignal::request(std::optional<AssistantFailureCode> code) {
    std::optional<AssistantProviderEventStream::Continuation> continuation;
    std::vector<OneShot<>> waiters;
    {
        std::lock_guard lock(mutex_);
        // The first request decides the outcome: after a request without a code, a later
        // `cancelled` is ignored and the stream still ends normally.
        if (state_.finished) return;
        state_.finished = true;
        continuation = state_.continuation; // stays stored until taken
        waiters.swap(state_.waiters);
    }
    // Empty when `takeContinuation` ran first; the waiters are then resumed without the stream
    // being ended here.
    if (continuation) {
        if (code) {
            continuation->finish(std::make_exception_ptr(AssistantProviderFailure(*code)));
        } else {
            continuation->finish();
        }
    }
    resumeAll(waiters);
}

boost::asio::awaitable<void> OpenAIFinishSignal::wait() {
    auto waiter = enlist(mutex_, state_, [](const State& s) { return s.finished; });
    if (waiter) co_await waiter->wait();
}

bool OpenAIFinishSignal::isFinished() const {
    std::lock_guard lock(mutex_);
    return state_.finished;
}

std::optional<AssistantProviderEventStream::Continuation> OpenAIFinishSignal::takeContinuation() {
    std::lock_guard lock(mutex_);
    // Empties the slot, so one caller at most obtains the stored continuation.
    return std::exchange(state_.continuation, std::nullopt);
}

// ---- OpenAICallbackGroup ----------------------------------------------------

bool OpenAICallbackGroup::enter() {
    std::lock_guard lock(mutex_);
    // A refused caller must not call `leave`; only an admitted body is counted.
    if (!state_.accepting) return false;
    if (state_.active != 0) {
        // A body that would overlap a running one is never run, and from now
        // on nobody can prove that no body runs.
        state_.uncertain = true;
        return false;
    }
    state_.active = 1;
    return true;
}

void OpenAICallbackGroup::leave() {
    std::vector<OneShot<>> waiters;
    {
        std::lock_guard lock(mutex_);
        assert(state_.active == 1 && "leave() without an admitted enter()");
        state_.active = 0;
        // Before `close`, a finished body merely makes room for the next, as more may still come.
        if (!state_.accepting && !state_.uncertain) waiters.swap(state_.waiters);
    }
    resumeAll(waiters);
}

void OpenAICallbackGroup::close() {
    std::vector<OneShot<>> waiters;
    {
        std::lock_guard lock(mutex_);
        state_.accepting = false;
        // With a body still running the waiters stay listed, and its `leave` resumes them.
        if (state_.active == 0 && !state_.uncertain) waiters.swap(state_.waiters);
    }
    resumeAll(waiters);
}

boost::asio::awaitable<void> OpenAICallbackGroup::waitUntilDrained() {
    // Closing with one body running gives `active` 1, so the caller waits; `leave` brings it to 0
    // and the wait ends. `uncertain` is never cleared, so after an overlap this condition no
    // longer becomes true.
    auto waiter = enlist(mutex_, state_, [](const State& s) { return !s.accepting && s.active == 0 && !s.uncertain; });
    if (waiter) co_await waiter->wait();
}

OpenAICallbackGroup::State OpenAICallbackGroup::snapshot() const {
    std::lock_guard lock(mutex_);
    // The waiters are left out: a snapshot carries only the flags and the count.
    return State{state_.accepting, state_.active, state_.uncertain, {}};
}

// ---- OpenAIRetirementSignal -------------------------------------------------

void OpenAIRetirementSignal::finish() {
    std::vector<OneShot<>> waiters;
    {
        std::lock_guard lock(mutex_);
        // Repeated calls do no harm: the flag stays set and the list is already empty.
        state_.finished = true;
        waiters.swap(state_.waiters);
    }
    resumeAll(waiters);
}

boost::asio::awaitable<void> OpenAIRetirementSignal::wait() {
    auto waiter = enlist(mutex_, state_, [](const State& s) { return s.finished; });
    if (waiter) co_await waiter->wait();
}

bool OpenAIRetirementSignal::isFinished() const {
    std::lock_guard lock(mutex_);
    return state_.finished;
}

} // namespace nimbra
