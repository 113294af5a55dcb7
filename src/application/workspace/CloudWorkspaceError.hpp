#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/Error.hpp"

namespace nimbra {

// The failures of the cloud document store, one fixed sentence per case.
// Repositories pass them through unchanged; the user reads `description()`.
// Compared and hashed by case.
//
//     throw CloudWorkspaceError(CloudWorkspaceError::Code::conflict);
//
// A plain value: copies pass freely between threads.
class CloudWorkspaceError : public Error {
public:
    enum class Code {
        signedOut,          // no active account; the service refused the access token
        accountChanged,     // the caller's scope, the token or the reply belongs to another activation
        conflict,           // the expected revision no longer matches
        missing,            // the document does not exist
        busy,               // another writer holds the document; the store is suspended for an update
        invalid,            // a check failed, or a reply to a read, lease or release could not be understood
        unavailable,        // no reply arrived, or the service said it is unavailable
        limit,              // a capacity or size limit was reached
        outcomeUnknown,     // a write whose result could not be established
        parentChanged,      // an admission's parent meeting is no longer at the given revision
        temporarilyLimited, // the service asked the client to slow down
    };

    explicit CloudWorkspaceError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override { return std::string(descriptionOf(code_)); }
    // The sentence of one case; never empty.
    static std::string_view descriptionOf(Code code) noexcept;

    bool operator==(const CloudWorkspaceError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

// Every case, in declaration order.
inline constexpr CloudWorkspaceError::Code allCloudWorkspaceErrorCodes[] = {
    CloudWorkspaceError::Code::signedOut,      CloudWorkspaceError::Code::accountChanged,
    CloudWorkspaceError::Code::conflict,       CloudWorkspaceError::Code::missing,
    CloudWorkspaceError::Code::busy,           CloudWorkspaceError::Code::invalid,
    CloudWorkspaceError::Code::unavailable,    CloudWorkspaceError::Code::limit,
    CloudWorkspaceError::Code::outcomeUnknown, CloudWorkspaceError::Code::parentChanged,
    CloudWorkspaceError::Code::temporarilyLimited,
};

// The case name as written in code ("outcomeUnknown"), for test output and
// diagnostics; never shown to users.
std::string_view caseName(CloudWorkspaceError::Code code) noexcept;

} // namespace nimbra

template <>
struct std::hash<nimbra::CloudWorkspaceError> {
    std::size_t operator()(const nimbra::CloudWorkspaceError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.code()));
    }
};
