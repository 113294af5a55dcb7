// How the capture tests read a failure: as the error type they expect, or as
// the text a user would see.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "foundation/Error.hpp"

namespace nimbra::testing {

template <class E>
std::optional<E> errorOf(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

inline std::string messageOf(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

} // namespace nimbra::testing
