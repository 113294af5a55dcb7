#pragma once

// Small helpers for the work-gate tests: capture what an operation threw as a
// comparable value, so that tables can name the exact expected error.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>
#include <variant>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"

namespace nimbra {

// What an operation ended with: nothing thrown, or one of the three error
// types the gate raises. Its printing stays in `nimbra`, where GoogleTest's
// printer finds it through the error types.
using GateOutcome = std::variant<std::monostate, ApplicationWorkGateError, CaptureWorkError, CoordinatorError>;

inline std::ostream& operator<<(std::ostream& os, const GateOutcome& outcome) {
    if (std::holds_alternative<std::monostate>(outcome)) return os << "success";
    return std::visit(
        [&](const auto& e) -> std::ostream& {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
                return os;
            } else {
                return os << e.description();
            }
        },
        outcome);
}

inline void PrintTo(const GateOutcome& outcome, std::ostream* os) { *os << outcome; }

// The helpers live in a namespace of their own: the assistant tests have
// helpers of the same names (`outcomeOf`, `gateError`, `leaseCount`), and test
// files compile in batches.
namespace workgatetest {

inline const GateOutcome succeeded{};

inline GateOutcome gateError(ApplicationWorkGateError::Code code) { return ApplicationWorkGateError(code); }
inline GateOutcome capacity(ApplicationWorkCapacity which) { return ApplicationWorkGateError::capacityExceeded(which); }
inline GateOutcome captureError(CaptureWorkError::Code code) { return CaptureWorkError(code); }
inline GateOutcome coordinatorBusy() { return CoordinatorError::busy(); }

template <class F>
GateOutcome outcomeOf(F&& operation) {
    try {
        std::forward<F>(operation)();
    } catch (const ApplicationWorkGateError& e) {
        return e;
    } catch (const CaptureWorkError& e) {
        return e;
    } catch (const CoordinatorError& e) {
        return e;
    }
    return std::monostate{};
}

inline std::int64_t leaseCount(const ApplicationWorkGate& gate) {
    return static_cast<std::int64_t>(gate.snapshot().activeLeaseIDs.size());
}

using GateCode = ApplicationWorkGateError::Code;
using CaptureCode = CaptureWorkError::Code;

// Spins (yielding) until `done` holds, for at most ten seconds; for tests
// whose peers are real threads. False when time ran out.
template <class F>
bool eventually(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace workgatetest
} // namespace nimbra
