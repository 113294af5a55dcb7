#pragma once

#include <string>
#include <variant>

#include "application/workgate/ApplicationWorkGateValues.hpp"
#include "foundation/Error.hpp"

namespace nimbra {

// The single failure type of the work gate. It has no user text: callers that
// show a failure map it to their own error first; description() is a short
// developer text. Equal when the codes and the payloads are equal.
//
//     try { gate.admitRoot(ApplicationActivity::exportFile); }
//     catch (const ApplicationWorkGateError& e) {
//         if (e == ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::work)) …
//     }
class ApplicationWorkGateError : public Error {
public:
    enum class Code {
        capacityExceeded,
        reservationBlocked,
        settlementFailed,
        invalidLimits,
        updateInProgress,
        invalidLease,
        editorUnavailable,
        editorRevisionConflict,
        writeUnavailable,
        reservationUnavailable,
        adapterUnavailable,
        invalidPhase,
        staleNativeEvent,
        invalidPrimaryAdmission,
        primaryAdmissionMismatch,
        primaryAlreadyClaimed,
        primaryIdentityInUse,
    };

    // A case without payload (every code but the first three).
    explicit ApplicationWorkGateError(Code code);

    static ApplicationWorkGateError capacityExceeded(ApplicationWorkCapacity capacity);
    static ApplicationWorkGateError reservationBlocked(UpdateReservationBlockers blockers);
    static ApplicationWorkGateError settlementFailed(UpdateSettlement settlement);

    Code code() const noexcept { return code_; }
    // The payloads; null unless the code carries one.
    const ApplicationWorkCapacity* capacity() const noexcept { return std::get_if<ApplicationWorkCapacity>(&payload_); }
    const UpdateReservationBlockers* blockers() const noexcept { return std::get_if<UpdateReservationBlockers>(&payload_); }
    const UpdateSettlement* settlement() const noexcept { return std::get_if<UpdateSettlement>(&payload_); }

    std::string description() const override;

    bool operator==(const ApplicationWorkGateError& other) const { return code_ == other.code_ && payload_ == other.payload_; }

private:
    using Payload = std::variant<std::monostate, ApplicationWorkCapacity, UpdateReservationBlockers, UpdateSettlement>;
    // Builds the payload in place: moving a whole variant here trips a false
    // maybe-uninitialized warning in g++ 12.
    template <class T>
    ApplicationWorkGateError(Code code, std::in_place_type_t<T> kind, T value)
        : code_(code), payload_(kind, std::move(value)) {}

    Code code_;
    Payload payload_;
};

} // namespace nimbra
