#pragma once

#include <exception>
#include <string>

namespace nimbra {

// Base of every typed failure in Nimbra. Each use case or adapter derives one
// class per error type, with a `Code` enum for its cases; `description()` is
// the exact sentence shown to the user (or, for internal errors that never
// reach a user, a short developer text).
//
// Equality is defined by each subclass (by code and payload), never by text.
class Error : public std::exception {
public:
    ~Error() override = default;

    // The user-facing text of this failure.
    virtual std::string description() const = 0;

    // std::exception's view of the same text. The string is computed once on
    // first use so that what() stays valid for the error's lifetime.
    const char* what() const noexcept override;

private:
    mutable std::string whatCache_;
};

} // namespace nimbra
