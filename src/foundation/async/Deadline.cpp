/*
 * Filters the failures of losing race sides, dropping null and cancellations, and passes the rest
 * to one process-wide hook guarded by a mutex, or to standard error while that hook is empty.
 */
#include "foundation/async/Deadline.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace nimbra {
namespace {

struct LoserHook {
    std::mutex mutex;
    std::function<void(std::exception_ptr)> hook; // guarded by mutex
};

// Built on first use, so a hook can be set even during static initialisation.
LoserHook& loserHook() {
    static LoserHook instance;
    return instance;
}

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

// `failure` must not be null, since rethrowing a null pointer is undefined; the caller tests that
// first.
bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (const boost::system::system_error& e) {
        // Asio's own waits end with this code when cancelled, not with `CancellationError`.
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

} // namespace

void setDeadlineLoserFailureHook(std::function<void(std::exception_ptr)> hook) {
    auto& shared = loserHook();
    std::lock_guard lock(shared.mutex);
    shared.hook = std::move(hook);
}

namespace detail {

void reportDeadlineLoserFailure(std::exception_ptr failure) noexcept {
    if (!failure || isCancellation(failure)) return;
    std::function<void(std::exception_ptr)> hook;
    {
        auto& shared = loserHook();
        std::lock_guard lock(shared.mutex);
        // Copied so the call happens unlocked: a hook may then replace itself without deadlocking.
        hook = shared.hook;
    }
    if (hook) {
        hook(failure);
        return;
    }
    std::fprintf(stderr, "withDeadline: the losing side failed: %s\n", describe(failure).c_str());
}

} // namespace detail
} // namespace nimbra
