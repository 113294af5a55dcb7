#pragma once

#include <string>

#include "foundation/Error.hpp"

namespace nimbra {

// Refusal of screen capture and of an attached screen image. A user-facing
// error: its description is the exact text shown. Compared by case.
//
//     throw ScreenContextFailure(ScreenContextFailure::Code::invalidImage);
class ScreenContextFailure : public Error {
public:
    enum class Code { permissionUnavailable, sourceUnavailable, ownWindow, invalidImage, limitExceeded, expired, busy };

    explicit ScreenContextFailure(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override;

    bool operator==(const ScreenContextFailure& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

} // namespace nimbra
