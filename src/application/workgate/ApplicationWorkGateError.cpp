/*
 * Builds the work gate's errors and turns each into a short developer text. Codes that carry data
 * come from the three static factories, which store the matching payload type beside the code; the
 * public constructor takes the remaining codes and leaves the payload empty. description() relies
 * on that pairing, because it reads the capacity payload with no null check.
 */
#include "application/workgate/ApplicationWorkGateError.hpp"

#include <cassert>

namespace nimbra {

ApplicationWorkGateError::ApplicationWorkGateError(Code code) : code_(code) {
    // Keeps the payload codes out of this constructor: a capacityExceeded built here would hold no
    // capacity, and description() would dereference a null pointer.
    assert(code != Code::capacityExceeded && code != Code::reservationBlocked && code != Code::settlementFailed);
}

ApplicationWorkGateError ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity capacity) {
    // The in-place tag selects the private constructor template and names the variant alternative
    // to build.
    return {Code::capacityExceeded, std::in_place_type<ApplicationWorkCapacity>, capacity};
}

ApplicationWorkGateError ApplicationWorkGateError::reservationBlocked(UpdateReservationBlockers blockers) {
    return {Code::reservationBlocked, std::in_place_type<UpdateReservationBlockers>, std::move(blockers)};
}

ApplicationWorkGateError ApplicationWorkGateError::settlementFailed(UpdateSettlement settlement) {
    return {Code::settlementFailed, std::in_place_type<UpdateSettlement>, std::move(settlement)};
}

std::string ApplicationWorkGateError::description() const {
    switch (code_) {
    case Code::capacityExceeded: {
        // Doubles as the text for `work`, whose case just breaks. With `waiters` the result reads
        // "work gate: capacity of settlement waiters exceeded".
        const char* which = "work leases";
        switch (*capacity()) {
        case ApplicationWorkCapacity::work: break;
        case ApplicationWorkCapacity::editors: which = "editors"; break;
        case ApplicationWorkCapacity::writes: which = "unresolved writes"; break;
        case ApplicationWorkCapacity::waiters: which = "settlement waiters"; break;
        }
        return std::string("work gate: capacity of ") + which + " exceeded";
    }
    case Code::reservationBlocked: return "work gate: update reservation blocked by capture work, editors or writes";
    case Code::settlementFailed: return "work gate: update settlement is not settled";
    case Code::invalidLimits: return "work gate: a limit is outside its range";
    case Code::updateInProgress: return "work gate: a software update is reserved";
    case Code::invalidLease: return "work gate: lease is foreign or no longer registered";
    case Code::editorUnavailable: return "work gate: editor is foreign or no longer registered";
    case Code::editorRevisionConflict: return "work gate: editor revision conflict";
    case Code::writeUnavailable: return "work gate: accepted write is unavailable";
    case Code::reservationUnavailable: return "work gate: update reservation is not the one held";
    case Code::adapterUnavailable: return "work gate: update adapter is not the registered one";
    case Code::invalidPhase: return "work gate: update step does not fit the reservation's stage";
    case Code::staleNativeEvent: return "work gate: update outcome out of sequence";
    case Code::invalidPrimaryAdmission: return "work gate: admission is not the prepared one";
    case Code::primaryAdmissionMismatch: return "work gate: admission presented with another activity or identity";
    case Code::primaryAlreadyClaimed: return "work gate: admission already claimed";
    case Code::primaryIdentityInUse: return "work gate: command identity still in use";
    }
    // Reached only when code_ holds a value outside the enumerators, since each enumerator returns
    // above.
    return "work gate: failure";
}

} // namespace nimbra
