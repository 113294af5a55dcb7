#pragma once

// What the work gate reserves at once for each kind of assistant command:
// the activity of its leases, how many core leases it lends to store work,
// how many native leases the provider connection borrows, whether an idle
// cancel lease is kept, and how many write slots are held in reserve.

#include "domain/WorkGate.hpp"

namespace nimbra {

// Compared by case; no raw values.
enum class AssistantReservationKind {
    request,           // a question, Assist, notes generation, retry or background request
    storage,           // an edit or plain save of a request record, a recovery
    repair,            // saving an unresolved write again
    context,           // a context preview, a history or plain read
    readiness,         // a provider readiness check
    credential,        // saving or checking the personal AI key
    credentialRemoval, // removing the personal AI key
};

inline constexpr AssistantReservationKind allAssistantReservationKinds[] = {
    AssistantReservationKind::request,   AssistantReservationKind::storage,
    AssistantReservationKind::repair,    AssistantReservationKind::context,
    AssistantReservationKind::readiness, AssistantReservationKind::credential,
    AssistantReservationKind::credentialRemoval,
};

struct AssistantReservationShape {
    ApplicationActivity activity;
    int coreLeases;
    int nativeLeases;
    bool idleCancelLease;
    int reservedWriteSlots;

    // Admission root + core + native + idle cancel lease.
    constexpr int totalLeases() const noexcept { return 1 + coreLeases + nativeLeases + (idleCancelLease ? 1 : 0); }
};

namespace AssistantReservationPolicy {

constexpr AssistantReservationShape shape(AssistantReservationKind kind) noexcept {
    switch (kind) {
    case AssistantReservationKind::request: return {ApplicationActivity::assistant, 4, 10, true, 2};
    case AssistantReservationKind::storage: return {ApplicationActivity::storageMutation, 2, 0, false, 1};
    case AssistantReservationKind::repair: return {ApplicationActivity::storageMutation, 2, 0, false, 2};
    case AssistantReservationKind::context: return {ApplicationActivity::contextRead, 2, 0, false, 0};
    case AssistantReservationKind::readiness: return {ApplicationActivity::contextRead, 0, 2, false, 0};
    case AssistantReservationKind::credential: return {ApplicationActivity::credentialAccess, 2, 2, false, 1};
    case AssistantReservationKind::credentialRemoval: return {ApplicationActivity::credentialAccess, 2, 2, false, 1};
    }
    return {ApplicationActivity::assistant, 0, 0, false, 0};
}

// Kinds whose work may read or write the personal key: a key removal waits
// until none of them is left.
constexpr bool usesCredential(AssistantReservationKind kind) noexcept {
    return kind == AssistantReservationKind::request || kind == AssistantReservationKind::readiness ||
           kind == AssistantReservationKind::credential;
}

} // namespace AssistantReservationPolicy

} // namespace nimbra
