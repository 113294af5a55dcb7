#pragma once

// The latch through which a request task hands its creation outcome (the
// created record, or why it was not created) to whoever submitted it.
//
//     auto latch = std::make_shared<AssistantCreationLatch>();
//     spawn(request task … latch->complete(outcome));
//     AssistantCreationOutcome outcome = co_await latch->wait();
//
// The first outcome wins; later ones are ignored. Every waiter is resumed
// exactly once with that outcome, however many wait and whether they came
// before or after it.
//
// Thread-safety: every member may be called from any thread. One mutex guards
// the outcome and the parked waiters; waiters are resumed after it is
// released, each by a post to its own executor.

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/assistant/AssistantWriteIssue.hpp"
#include "domain/AssistantRuntime.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

struct AssistantCreationOutcome {
    // The created record, or the failure.
    std::variant<AssistantRequestRecord, std::exception_ptr> result;
    std::optional<AssistantStoreReadResult> projection;
    std::optional<std::string> projectionError;
};

class AssistantCreationLatch {
public:
    // The stored outcome at once, or parks until complete().
    boost::asio::awaitable<AssistantCreationOutcome> wait();
    // Stores the first outcome and resumes every parked waiter with it.
    void complete(AssistantCreationOutcome outcome);

    bool isCompleted() const;
    std::size_t parkedWaiterCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<AssistantCreationOutcome> result_;         // guarded by mutex_
    std::vector<OneShot<AssistantCreationOutcome>> waiters_; // guarded by mutex_
};

} // namespace nimbra
