#pragma once

// Helpers shared by the mode library model's files; not for other users.
//
// Thread-safety: main executor only, like the model.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "application/context/AssistantModePolicy.hpp"
#include "application/context/ModeDocumentReading.hpp"
#include "application/context/ModeLibraryRepository.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/AssistantModes.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra::modesupport {

// The first mode of `library` with `id`; null without such a mode.
inline const AssistantModeRecord* savedMode(const AssistantModeLibrary& library, const UUID& id) {
    for (const auto& mode : library.modes) {
        if (mode.id == id) return &mode;
    }
    return nullptr;
}
inline const AssistantModeRecord* savedMode(const std::optional<AssistantModeLibrary>& library, const UUID& id) {
    return library ? savedMode(*library, id) : nullptr;
}
// A plain library must never bind to the optional overload through a
// temporary copy: the pointer would outlive it.
const AssistantModeRecord* savedMode(AssistantModeLibrary&& library, const UUID& id) = delete;

// The error's own sentence only for the store's, the reader's and the
// policy's errors; anything else shows `fallback`.
inline std::string safeMessage(const std::exception_ptr& error, std::string_view fallback) {
    try {
        std::rethrow_exception(error);
    } catch (const ModeLibraryRepositoryError& e) {
        return e.description();
    } catch (const ModeDocumentReadFailure& e) {
        return e.description();
    } catch (const AssistantModePolicyError& e) {
        return e.description();
    } catch (...) {
        return std::string(fallback);
    }
}

// Returns a lease to the gate when the scope ends, on every path.
struct LeaseReturn {
    ApplicationWorkGate& gate;
    ApplicationWorkLease lease;
    ~LeaseReturn() { gate.finish(lease); }
};

// Joins `task`; a cancellation of the caller's `token` meanwhile cancels the
// task too (the join still waits for its end).
template <class T>
boost::asio::awaitable<T> joinCancelling(Task<T> task, CancellationToken token) {
    CancellationRegistration forward = token.onCancel([task] { task.cancel(); });
    co_return co_await task.join();
}

// Waits for the end of `task`, whatever its outcome.
template <class T>
boost::asio::awaitable<void> joinQuietly(Task<T> task) {
    try {
        co_await task.join();
    } catch (...) {
    }
}

} // namespace nimbra::modesupport
