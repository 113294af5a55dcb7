/*
 * Turns the result of an operation into a value: outcomeOf runs a callable and catches what it
 * throws, and outcomeOfException sorts the exception into one alternative of a variant, with the
 * empty alternative for success. Tests compare that value with the ones built by the short factory
 * functions, and the stream operator words it for failure messages. The remaining helpers build
 * ids for requests and commands and check at a test's end that a gate holds nothing.
 */
#pragma once

// Helpers for the assistant work-capability tests: what an operation threw,
// as a comparable value, and small builders of request identities.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <variant>

#include "application/context/AssistantPortTypes.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra::assistanttest {

using Outcome = std::variant<std::monostate, ApplicationWorkGateError, AssistantWorkError, AssistantCoordinatorError,
                             CancellationError, AssistantProviderFailure, ScreenContextFailure>;

inline const Outcome ok{};
inline Outcome work(AssistantWorkError::Code code) { return AssistantWorkError(code); }
inline Outcome gateError(ApplicationWorkGateError::Code code) { return ApplicationWorkGateError(code); }
inline Outcome capacity(ApplicationWorkCapacity which) { return ApplicationWorkGateError::capacityExceeded(which); }
inline Outcome busy() { return AssistantCoordinatorError::busy(); }
inline Outcome coordinator(AssistantCoordinatorError::Code code) { return AssistantCoordinatorError(code); }
inline Outcome cancelled() { return CancellationError(); }
inline Outcome authentication() { return AssistantProviderFailure(AssistantFailureCode::authentication); }
inline Outcome screen(ScreenContextFailure::Code code) { return ScreenContextFailure(code); }

// The error must not be null, since rethrow_exception has no defined result for that. A type
// outside the list is not caught here and travels on to the caller, so it cannot pass for a known
// outcome.
inline Outcome outcomeOfException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApplicationWorkGateError& e) {
        return e;
    } catch (const AssistantWorkError& e) {
        return e;
    } catch (const AssistantCoordinatorError& e) {
        return e;
    } catch (const CancellationError& e) {
        return e;
    } catch (const AssistantProviderFailure& e) {
        return e;
    } catch (const ScreenContextFailure& e) {
        return e;
    }
}

// The operation's own return value is dropped; finishing without a throw is what counts as
// success.
template <class F>
Outcome outcomeOf(F&& operation) {
    try {
        std::forward<F>(operation)();
    } catch (...) {
        return outcomeOfException(std::current_exception());
    }
    return std::monostate{};
}

inline std::ostream& operator<<(std::ostream& os, const Outcome& outcome) {
    return std::visit(
        [&](const auto& e) -> std::ostream& {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
                return os << "success";
            } else if constexpr (std::is_same_v<std::decay_t<decltype(e)>, ApplicationWorkGateError>) {
                return os << "gate error " << static_cast<int>(e.code());
            } else {
                return os << e.description();
            }
        },
        outcome);
}

inline void PrintTo(const Outcome& outcome, std::ostream* os) { *os << outcome; }

// Bytes 6 and 8 carry the version 4 and variant marks of a standard UUID, and the last byte tells
// ids apart: 3 gives 00000000-0000-4000-8000-000000000003.
inline UUID uuidOf(std::uint8_t n) {
    UUID::Bytes bytes{};
    bytes[15] = n;
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    return UUID(bytes);
}

// Owners 1, 2, …; requests 1, 2, … of each.
inline AssistantRequestIdentity meetingRequest(std::uint8_t owner, std::uint8_t request) {
    // Adding 100 keeps request ids clear of small owner ids: request 2 ends in byte 102. The sum
    // is cut to eight bits, so request 156 would wrap to 0.
    return AssistantRequestIdentity(AssistantOwner::meeting(SessionID{uuidOf(owner)}),
                                    RequestID{uuidOf(static_cast<std::uint8_t>(100 + request))});
}

inline ApplicationCommandID freshCommand() { return ApplicationCommandID{UUID::random()}; }

inline std::int64_t leaseCount(const ApplicationWorkGate& gate) {
    return static_cast<std::int64_t>(gate.snapshot().activeLeaseIDs.size());
}

// Nothing of any reservation, lease, admission, write or waiter remains.
inline void expectEmptyGate(const ApplicationWorkGate& gate) {
    // One snapshot serves the first four checks, while the last two ask the gate again, so call
    // this once other threads have stopped.
    const ApplicationWorkGateSnapshot snapshot = gate.snapshot();
    EXPECT_TRUE(snapshot.activeLeaseIDs.empty());
    EXPECT_TRUE(snapshot.activePrimaryCommandIDs.empty());
    EXPECT_TRUE(snapshot.unresolvedWrites.empty());
    EXPECT_EQ(snapshot.settlementWaiterCount, 0);
    EXPECT_EQ(gate.assistantReservationCountForTesting(), 0);
    EXPECT_EQ(gate.keyRemovalWaiterCountForTesting(), 0);
}

} // namespace nimbra::assistanttest
