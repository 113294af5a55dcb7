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

// Whether a workspace refusal concerns one document alone (its write was
// proved not made, or its content broke a record or merge rule), not the
// account or the connection: a recovery pass skips that document and goes on.
inline bool concernsOneDocument(CloudWorkspaceError::Code code) noexcept {
    using Code = CloudWorkspaceError::Code;
    switch (code) {
    case Code::conflict:
    case Code::missing:
    case Code::busy:
    case Code::invalid:
    case Code::limit:
        return true;
    default:
        return false;
    }
}

} // namespace nimbra::MeetingStoreFailures
