#pragma once

// What the assistant coordinator publishes: one consistent view of its
// requests, the controls to cancel the running ones, the owner projections it
// last read and the store writes still waiting for an outcome.
//
//     AssistantCoordinatorUpdates updates = coordinator->updates();
//     while (auto snapshot = co_await updates.next()) {
//         for (const auto& record : snapshot->records) show(*record);
//     }
//
// Records are shared, immutable copies: a snapshot costs a pointer per
// record, never a copy of a record's context or output.
//
// Thread-safety: a snapshot is an immutable value once built; copies travel
// freely between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "application/assistant/AssistantWriteIssue.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/AssistantRuntime.hpp"

namespace nimbra {

class AssistantRequestControl;

struct AssistantCoordinatorSnapshot {
    std::uint64_t revision = 0;
    // Newest first (see AssistantSnapshotPolicy::precedes).
    std::vector<std::shared_ptr<const AssistantRequestRecord>> records;
    std::unordered_set<AssistantRequestIdentity> activeRequestIDs;
    AssistantRepositoryRecoveryReport recoveryReport;
    std::optional<std::string> lastError;
    // One control per running request whose reservation is still held.
    std::unordered_map<AssistantRequestIdentity, std::shared_ptr<AssistantRequestControl>> controls;
    std::unordered_map<AssistantOwner, AssistantStoreReadResult> ownerProjections;
    // Unresolved writes the gate still lists, by write id (upper-case string order).
    std::vector<std::shared_ptr<AssistantWriteIssue>> writeIssues;
};

// The order of published records, a pure rule over their frozen contexts.
namespace AssistantSnapshotPolicy {

// The fields the order reads, fixed for a record's life.
struct OrderKey {
    Date createdAt;
    RequestID requestID;
    AssistantOwner owner;
};

OrderKey orderKey(const AssistantRequestRecord& record);

// True when `a` is published before `b`: newer creation first; then the
// request id's upper-case string, ascending; then the owner kind's name
// ("conversation" before "meeting"); then the owner id's upper-case string.
bool precedes(const OrderKey& a, const OrderKey& b) noexcept;

// A strict weak order for ordered containers keyed by OrderKey.
struct Before {
    bool operator()(const OrderKey& a, const OrderKey& b) const noexcept { return precedes(a, b); }
};

} // namespace AssistantSnapshotPolicy

} // namespace nimbra
