#pragma once

#include <atomic>
#include <exception>
#include <string>

namespace nimbra {

// Base of every typed failure in Nimbra. Each use case or adapter derives one
// class per error type, with a `Code` enum for its cases; `description()` is
// the exact sentence shown to the user (or, for internal errors that never
// reach a user, a short developer text).
//
// Equality is defined by each subclass (by code and payload), never by text.
//
// Thread-safety: one stored exception may be rethrown to several waiters at
// once (joiners of one task), so `what()` may run on several threads for the
// same object; its cache is published with one atomic exchange.
class Error : public std::exception {
public:
    Error() noexcept = default;
    Error(const Error&) noexcept : std::exception() {}
    Error& operator=(const Error&) noexcept { return *this; }
    ~Error() override;

    // The user-facing text of this failure.
    virtual std::string description() const = 0;

    // std::exception's view of the same text, computed on first use and kept
    // for the error's lifetime.
    const char* what() const noexcept override;

private:
    mutable std::atomic<const std::string*> whatCache_{nullptr}; // owned; set once
};

} // namespace nimbra
