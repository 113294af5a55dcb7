#pragma once

#include <string>

#include "foundation/Error.hpp"

namespace nimbra {

// Failure of the admission of assistant work: prepared commands, their
// credits and work roles, store and provider operations, and the personal-key
// commands. A user-facing error: its description is the exact text shown.
// Compared by case; two pairs of cases share a text.
//
//     throw AssistantWorkError(AssistantWorkError::Code::creditUnavailable);
class AssistantWorkError : public Error {
public:
    enum class Code {
        incompatibleGate,
        invalidCommand,
        invalidPurpose,
        unavailable,
        alreadyClaimed,
        creditUnavailable,
        retiring,
        receiverNotAcknowledged,
        invalidReconciliation,
    };

    explicit AssistantWorkError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override;

    bool operator==(const AssistantWorkError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

} // namespace nimbra
