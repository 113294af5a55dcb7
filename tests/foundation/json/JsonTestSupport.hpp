#pragma once

// Helpers shared by the JSON codec tests: readable error codes in failure
// messages, and the error code a call throws.

#include <optional>
#include <ostream>

#include "foundation/json/Json.hpp"

namespace nimbra::json {

inline const char* codeName(JsonError::Code code) {
    switch (code) {
    case JsonError::Code::syntax: return "syntax";
    case JsonError::Code::invalidUTF8: return "invalidUTF8";
    case JsonError::Code::duplicateKey: return "duplicateKey";
    case JsonError::Code::tooDeep: return "tooDeep";
    case JsonError::Code::numberOutOfRange: return "numberOutOfRange";
    case JsonError::Code::typeMismatch: return "typeMismatch";
    case JsonError::Code::missingKey: return "missingKey";
    case JsonError::Code::invalidValue: return "invalidValue";
    case JsonError::Code::unsupportedKeys: return "unsupportedKeys";
    case JsonError::Code::nonFinite: return "nonFinite";
    }
    return "?";
}

// Found by GoogleTest through argument-dependent lookup.
inline void PrintTo(JsonError::Code code, std::ostream* os) { *os << codeName(code); }

} // namespace nimbra::json

namespace nimbra::json::testing {

// The code of the JsonError that `f` throws; nullopt when it returns normally.
template <class F>
std::optional<JsonError::Code> errorOf(F&& f) {
    try {
        f();
    } catch (const JsonError& e) {
        return e.code();
    }
    return std::nullopt;
}

} // namespace nimbra::json::testing
