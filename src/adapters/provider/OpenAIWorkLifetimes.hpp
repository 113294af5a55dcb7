#pragma once

// Three small signals through which the pieces of one assistant request stop
// each other exactly once and wait for each other without polling:
//
// - OpenAIFinishSignal, one per provider flight: the first stop request ends
//   the request's event stream (normally, or with a failure code) and wakes
//   the flight's clean-up worker.
// - OpenAICallbackGroup, one per provider flight: admits the stream's
//   termination handler, counts it while it runs, and lets the clean-up worker
//   wait until none runs and none can start any more.
// - OpenAIRetirementSignal, one per HTTP exchange: marks the exchange retired
//   and lets cancellation paths wait for it.
//
//     auto signal = std::make_shared<OpenAIFinishSignal>(continuation);
//     signal->request(AssistantFailureCode::timeout);   // any thread; the first call wins
//     co_await signal->wait();                          // the clean-up worker
//
// Its users never wait on one object from two places at once, but should a
// second waiter come (two cancels of one exchange), it waits for the same
// moment as the first, without disturbing it.
//
// Thread-safety: every member may be called from any thread. Each object
// keeps one mutex around its State; it is held only to read and write
// fields. Streams are ended and waiters resumed after unlocking, and no
// operation takes two of these locks.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/assistant/AssistantPorts.hpp"
#include "domain/AssistantRuntime.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

class OpenAIFinishSignal final {
public:
    struct State {
        bool finished = false;
        std::vector<OneShot<>> waiters;
        std::optional<AssistantProviderEventStream::Continuation> continuation;
    };

    explicit OpenAIFinishSignal(std::optional<AssistantProviderEventStream::Continuation> continuation);

    OpenAIFinishSignal(const OpenAIFinishSignal&) = delete;
    OpenAIFinishSignal& operator=(const OpenAIFinishSignal&) = delete;

    // Asks the request to stop; no code is a normal end. Only the first call
    // has an effect: it ends the stream (finished, or failed with
    // AssistantProviderFailure(code)) and resumes the waiter.
    void request(std::optional<AssistantFailureCode> code);
    // Returns once the signal is finished (at once when it is).
    boost::asio::awaitable<void> wait();
    bool isFinished() const;
    // Moves the stored continuation out; a second call returns none.
    std::optional<AssistantProviderEventStream::Continuation> takeContinuation();

private:
    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
};

class OpenAICallbackGroup final {
public:
    struct State {
        bool accepting = true;
        std::int64_t active = 0;
        bool uncertain = false;
        std::vector<OneShot<>> waiters;
    };

    OpenAICallbackGroup() = default;

    OpenAICallbackGroup(const OpenAICallbackGroup&) = delete;
    OpenAICallbackGroup& operator=(const OpenAICallbackGroup&) = delete;

    // Admits one body: true means run it and then call `leave()`; false means
    // skip it. A body arriving while another runs is refused and makes the
    // group uncertain for good (it never reports drained again).
    bool enter();
    // Ends the admitted body.
    void leave();
    // Stops admitting bodies.
    void close();
    // Returns once the group is closed, no body runs and it is not uncertain.
    boost::asio::awaitable<void> waitUntilDrained();

    // For inspection.
    State snapshot() const;

private:
    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
};

class OpenAIRetirementSignal final {
public:
    struct State {
        bool finished = false;
        std::vector<OneShot<>> waiters;
    };

    OpenAIRetirementSignal() = default;

    OpenAIRetirementSignal(const OpenAIRetirementSignal&) = delete;
    OpenAIRetirementSignal& operator=(const OpenAIRetirementSignal&) = delete;

    // Marks the exchange retired and resumes the waiter; later calls do nothing.
    void finish();
    // Returns once retired (at once when it is).
    boost::asio::awaitable<void> wait();
    bool isFinished() const;

private:
    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
};

} // namespace nimbra
