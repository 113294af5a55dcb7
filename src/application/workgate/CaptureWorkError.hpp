#pragma once

#include <string>

#include "foundation/Error.hpp"

namespace nimbra {

// Failure of the admission of capture work (audio commands, their credits and
// their meeting writes). A user-facing error: its description is the exact
// text shown. Compared by case.
//
//     throw CaptureWorkError(CaptureWorkError::Code::unavailable);
class CaptureWorkError : public Error {
public:
    enum class Code {
        incompatibleGate,
        unavailable,
        invalidPurpose,
        alreadyClaimed,
        retiring,
        creditUnavailable,
        receiverNotAcknowledged,
    };

    explicit CaptureWorkError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override;

    bool operator==(const CaptureWorkError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

} // namespace nimbra
