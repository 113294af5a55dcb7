#pragma once

// How the meeting store's own files read a failure they caught: the
// workspace error's code, when it is one.
//
//     if (workspaceCode(failure) == CloudWorkspaceError::Code::missing) …  // already gone
//
// Thread-safety: stateless.

#include <exception>
#include <optional>

#include "application/workspace/CloudWorkspaceError.hpp"

namespace nimbra::MeetingStoreFailures {

// The code of a CloudWorkspaceError; none for any other failure.
inline std::optional<CloudWorkspaceError::Code> workspaceCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& error) {
        return error.code();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace nimbra::MeetingStoreFailures
