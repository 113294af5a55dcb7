#pragma once

#include <array>
#include <string>

#include "foundation/Error.hpp"

namespace nimbra {

// Refusal of the assistant request coordinator, and of the work gate when an
// assistant reservation or command cannot be admitted. A user-facing error:
// its description is the exact text shown. No case carries a payload, so two
// errors are equal exactly when their codes are.
//
//     throw AssistantCoordinatorError::busy();
//     catch (const AssistantCoordinatorError& e) { show(e.description()); }
class AssistantCoordinatorError : public Error {
public:
    enum class Code { busy, notInitialized, sessionUnavailable, requestUnavailable, invalidInput, editLimit };

    static constexpr std::array allCodes{Code::busy,           Code::notInitialized, Code::sessionUnavailable,
                                         Code::requestUnavailable, Code::invalidInput,   Code::editLimit};

    explicit AssistantCoordinatorError(Code code) noexcept : code_(code) {}

    // Another assistant request, readiness check or key command holds what
    // this one needs.
    static AssistantCoordinatorError busy() noexcept { return AssistantCoordinatorError(Code::busy); }
    // Start-up recovery of the request history has not finished.
    static AssistantCoordinatorError notInitialized() noexcept {
        return AssistantCoordinatorError(Code::notInitialized);
    }
    // The meeting or conversation was deleted.
    static AssistantCoordinatorError sessionUnavailable() noexcept {
        return AssistantCoordinatorError(Code::sessionUnavailable);
    }
    static AssistantCoordinatorError requestUnavailable() noexcept {
        return AssistantCoordinatorError(Code::requestUnavailable);
    }
    static AssistantCoordinatorError invalidInput() noexcept { return AssistantCoordinatorError(Code::invalidInput); }
    static AssistantCoordinatorError editLimit() noexcept { return AssistantCoordinatorError(Code::editLimit); }

    Code code() const noexcept { return code_; }

    std::string description() const override;

    bool operator==(const AssistantCoordinatorError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

} // namespace nimbra
