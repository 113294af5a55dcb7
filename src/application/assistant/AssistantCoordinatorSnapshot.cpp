/*
 * Builds a record's sort key from its context and compares two keys field by field, moving to the
 * next field only on a tie, so the order does not depend on how the records were stored.
 */
#include "application/assistant/AssistantCoordinatorSnapshot.hpp"

namespace nimbra::AssistantSnapshotPolicy {

OrderKey orderKey(const AssistantRequestRecord& record) {
    const AssistantContextSnapshot& context = record.context();
    return OrderKey{context.createdAt, context.requestID, context.owner()};
}

// Two equal keys give false both ways, as ordered containers require.
bool precedes(const OrderKey& a, const OrderKey& b) noexcept {
    if (a.createdAt != b.createdAt) return b.createdAt < a.createdAt;
    // Byte order of a UUID is the order of its upper-case hex string.
    if (a.requestID.rawValue != b.requestID.rawValue) return a.requestID.rawValue < b.requestID.rawValue;
    const std::string_view aKind = rawValue(a.owner.kind());
    const std::string_view bKind = rawValue(b.owner.kind());
    if (aKind != bKind) return aKind < bKind;
    return a.owner.rawValue() < b.owner.rawValue();
}

} // namespace nimbra::AssistantSnapshotPolicy
