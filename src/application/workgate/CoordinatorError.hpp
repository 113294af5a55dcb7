#pragma once

#include <string>

#include "foundation/Error.hpp"

namespace nimbra {

// Failure of the meeting session coordinator. A user-facing error: its
// description is the exact text shown. `invalidInput` and `notReady` carry
// their own text; the other cases have a fixed one.
//
//     throw CoordinatorError::busy();
//     throw CoordinatorError::invalidInput("Select at least one audio source.");
class CoordinatorError : public Error {
public:
    enum class Code { invalidInput, notReady, busy, noSession, invalidState, cancelled };

    static CoordinatorError invalidInput(std::string text) { return {Code::invalidInput, std::move(text)}; }
    static CoordinatorError notReady(std::string text) { return {Code::notReady, std::move(text)}; }
    static CoordinatorError busy() { return CoordinatorError{Code::busy, {}}; }
    static CoordinatorError noSession() { return CoordinatorError{Code::noSession, {}}; }
    static CoordinatorError invalidState() { return CoordinatorError{Code::invalidState, {}}; }
    static CoordinatorError cancelled() { return CoordinatorError{Code::cancelled, {}}; }

    Code code() const noexcept { return code_; }
    // The carried text of `invalidInput` and `notReady`; empty for the others.
    const std::string& text() const noexcept { return text_; }

    std::string description() const override;

    // Same case and, for the two cases with a text, canonically equivalent text.
    bool operator==(const CoordinatorError& other) const;

private:
    CoordinatorError(Code code, std::string text) : code_(code), text_(std::move(text)) {}

    Code code_;
    std::string text_;
};

} // namespace nimbra
