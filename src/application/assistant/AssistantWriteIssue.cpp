/*
 * Reads the variant payloads of assistant store work and settles accepted writes in the work gate.
 * An issue keeps no resolution state of its own: each check takes a fresh gate snapshot and looks
 * for the write's id among the unresolved rows. Acknowledging runs under the caller's lease, while
 * an owner's dismissal admits and finishes a root lease itself.
 */
#include "application/assistant/AssistantWriteIssue.hpp"

#include <algorithm>

#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

std::optional<AssistantOwner> AssistantStoreReadPayload::owner() const {
    // One overload per alternative, so adding a kind of read without deciding its owner fails to
    // compile.
    struct Visitor {
        std::optional<AssistantOwner> operator()(const Context& c) const { return c.owner; }
        std::optional<AssistantOwner> operator()(const Request& r) const { return r.identity.owner; }
        std::optional<AssistantOwner> operator()(const History& h) const { return h.owner; }
        std::optional<AssistantOwner> operator()(const LegacyMeetingRequest&) const { return std::nullopt; }
    };
    return std::visit(Visitor{}, value);
}

const AssistantRequestRecord* AssistantWritePayload::record() const noexcept {
    // The returned pointer refers into this payload, so it must not outlive the payload or a
    // change of its alternative.
    const auto* request = std::get_if<Request>(&value);
    return request != nullptr ? &request->record : nullptr;
}

std::optional<AssistantOwnerKind> AssistantWritePayload::recoveryKind() const noexcept {
    const auto* recovery = std::get_if<Recovery>(&value);
    return recovery != nullptr ? std::optional(recovery->kind) : std::nullopt;
}

namespace AssistantWriteIssues {

std::optional<AcceptedWriteIssue> unresolvedRow(const ApplicationWorkGate& gate, const AcceptedWrite& write) {
    const ApplicationWorkGateSnapshot snapshot = gate.snapshot();
    auto row = std::find_if(snapshot.unresolvedWrites.begin(), snapshot.unresolvedWrites.end(),
                            [&](const AcceptedWriteIssue& issue) { return issue.id == write.id(); });
    if (row == snapshot.unresolvedWrites.end()) return std::nullopt;
    // Returned as a copy, because the iterator points into the local snapshot.
    return *row;
}

void resolveByOwner(ApplicationWorkGate& gate, const AcceptedWrite& write) {
    const std::optional<AcceptedWriteIssue> row = unresolvedRow(gate, write);
    // Checked before the root is admitted, so a refusal here leaves no lease to finish.
    if (!row || row->state == AcceptedWriteState::pending) {
        throw AssistantWorkError(AssistantWorkError::Code::receiverNotAcknowledged);
    }
    // The owner's dismissal is its own unit of storage work.
    const ApplicationWorkLease root = gate.admitRoot(ApplicationActivity::storageMutation);
    // The exception is held back so that the root is finished whether or not resolving threw; the
    // caller then still receives the original error.
    std::exception_ptr failure;
    try {
        gate.resolveWrite(write, AcceptedWriteResolution::explicitlyResolvedByOwner, root);
    } catch (...) {
        failure = std::current_exception();
    }
    gate.finish(root);
    if (failure) std::rethrow_exception(failure);
}

} // namespace AssistantWriteIssues

bool AssistantWriteIssue::isUnresolved() const {
    return AssistantWriteIssues::unresolvedRow(*gate_, write_).has_value();
}

void AssistantWriteIssue::acknowledge(const ApplicationWorkLease& lease) const {
    try {
        gate_->resolveWrite(write_, AcceptedWriteResolution::repositoryAcknowledged, lease);
    } catch (const ApplicationWorkGateError& e) {
        if (e.code() != ApplicationWorkGateError::Code::writeUnavailable) throw;
        // Resolved already (by an earlier acknowledgement or a repair): that
        // is the outcome the caller wants.
        if (isUnresolved()) throw;
    }
}

void AssistantWriteIssue::resolveByOwner() const { AssistantWriteIssues::resolveByOwner(*gate_, write_); }

} // namespace nimbra
