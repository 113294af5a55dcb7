#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "application/session/CaptureOwnership.hpp"
#include "foundation/Error.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// The outcome of a native deadline race that is not the operation's own.
// No user text: callers map it to their own failures.
class NativeDeadlineError final : public Error {
public:
    enum class Code { timedOut, invalidDuration };

    explicit NativeDeadlineError(Code code) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    std::string description() const override;
    bool operator==(const NativeDeadlineError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

// An operation raced against a timer; both run under work scopes forked from
// the caller's scope, so native work that outlives its deadline stays visible
// to the capture run until it really ends.
using NativeDeadlineOperation =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<NativeCaptureWorkScope> worker, CancellationToken lost)>;

// Runs `operation` against a timer of `seconds` (host clock) and returns when
// the operation has succeeded; throws the operation's error,
// NativeDeadlineError timedOut or invalidDuration, CancellationError when
// `cancellation` fires first, or the work scopes' errors. The loser keeps
// running unobserved: its token `lost` is cancelled, its result dropped, and
// its scope returned only when it ends.
//
//     co_await withNativeDeadline(3.0, scope, NativeCaptureDeadlineRole::systemShutdown,
//                                 cleanup, token, pool);
//
// The operation and the timer run as two tasks on `executor`. For the
// systemStartup role a cancelled caller fails before anything is borrowed;
// the teardown roles start their operation even for a cancelled caller.
//
// Thread-safety: may be awaited from any executor; the race is settled once
// under its own lock, and nobody is resumed while it is held.
boost::asio::awaitable<void> withNativeDeadline(double seconds, std::shared_ptr<NativeCaptureWorkScope> parent,
                                                NativeCaptureDeadlineRole role, NativeDeadlineOperation operation,
                                                CancellationToken cancellation, boost::asio::any_io_executor executor);

} // namespace nimbra
