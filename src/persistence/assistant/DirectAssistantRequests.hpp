#pragma once

// The plain request entries of a store that serves admitted operations. Each
// plain call admits its own gate work as a direct call on the store's gate,
// runs the store's admitted operation with the call's operation, finishes the
// call whether that succeeded or failed, and, for a writing call, keeps the
// operation's write issue while the gate still lists it as unresolved. The
// conversation store and the routed store share them.
//
//     DirectAssistantWriteList issues;
//     co_await DirectAssistantRequests::create(store, issues, record, token);
//     for (auto& issue : issues.unresolved()) show(issue);
//
// A failure to prepare the call is passed on and nothing else happens; the
// store's own failure is passed on after the call was finished.
//
// Thread-safety: the list has its own mutex and may be used from any thread;
// the entries run on the caller's executor and reach the store through its
// (actor) port.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/assistant/AssistantPorts.hpp"
#include "foundation/Date.hpp"
#include "foundation/Locked.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

class AssistantStoreOperation;
class AssistantWriteIssue;

// The unresolved writes left by a store's direct calls, in the order they
// arose. No bound and no duplicate test: an issue leaves only once resolved.
class DirectAssistantWriteList {
public:
    // Drops every issue no longer unresolved, keeping the others' order, then
    // appends the operation's issue when it is still unresolved.
    void retain(const AssistantStoreOperation& operation);
    // The same pruning, then the list.
    std::vector<std::shared_ptr<AssistantWriteIssue>> unresolved();

private:
    static void prune(std::vector<std::shared_ptr<AssistantWriteIssue>>& issues);

    Locked<std::vector<std::shared_ptr<AssistantWriteIssue>>> issues_;
};

namespace DirectAssistantRequests {

// `store` answers the admitted operations; `issues` keeps what the writing
// calls leave unresolved. Both must outlive the call (hold them by the
// store's own shared_ptr).
boost::asio::awaitable<void> create(std::shared_ptr<ScopedAssistantRepository> store,
                                    std::shared_ptr<DirectAssistantWriteList> issues, AssistantRequestRecord record,
                                    CancellationToken cancellation);

boost::asio::awaitable<void> save(std::shared_ptr<ScopedAssistantRepository> store,
                                  std::shared_ptr<DirectAssistantWriteList> issues, AssistantRequestRecord record,
                                  std::uint64_t expectedRevision, CancellationToken cancellation);

// invalidPurpose when the store answers with anything but a request.
boost::asio::awaitable<std::optional<AssistantRequestRecord>> load(std::shared_ptr<ScopedAssistantRepository> store,
                                                                   AssistantRequestIdentity identity,
                                                                   CancellationToken cancellation);

// invalidPurpose when the store answers with anything but a history.
boost::asio::awaitable<std::vector<AssistantRequestRecord>> list(std::shared_ptr<ScopedAssistantRepository> store,
                                                                 AssistantOwner owner, CancellationToken cancellation);

// The admitted recovery of one owner kind, as a direct call.
boost::asio::awaitable<AssistantRepositoryRecoveryReport> recover(std::shared_ptr<ScopedAssistantRepository> store,
                                                                  std::shared_ptr<DirectAssistantWriteList> issues,
                                                                  Date at, AssistantOwnerKind kind,
                                                                  CancellationToken cancellation);

} // namespace DirectAssistantRequests

} // namespace nimbra
