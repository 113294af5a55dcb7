#pragma once

// The failure and status values of the assistant's ports: what the AI
// provider, the request stores and the personal-key store report to the
// coordinator and the work gate.
//
//     throw AssistantProviderFailure(AssistantFailureCode::rateLimited);
//     throw AssistantRepositoryError::backendUnavailable(AssistantOwnerKind::conversation);
//     if (readiness == AssistantProviderReadiness::ready) …
//
// Thread-safety: plain values; copies travel freely between threads.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/AssistantOwnership.hpp"
#include "domain/AssistantRuntime.hpp"
#include "foundation/Error.hpp"

namespace nimbra {

// ---- AssistantProviderFailure ----------------------------------------------

// A refusal of the AI provider side: one failure code with a fixed user text
// per code. Equal when the codes are equal.
class AssistantProviderFailure : public Error {
public:
    explicit AssistantProviderFailure(AssistantFailureCode code) noexcept : code_(code) {}

    AssistantFailureCode code() const noexcept { return code_; }

    std::string description() const override;

    bool operator==(const AssistantProviderFailure& other) const noexcept { return code_ == other.code_; }

private:
    AssistantFailureCode code_;
};

// The user text of a failure code, as AssistantProviderFailure describes it.
std::string_view userText(AssistantFailureCode code) noexcept;

// ---- AssistantRepositoryError ----------------------------------------------

// A failure of a request store. It has no user text: a component that shows
// it uses its own wording, and description() is a short developer text.
// Equal when the codes are and, for backendUnavailable, the owner kinds.
class AssistantRepositoryError : public Error {
public:
    enum class Code {
        // No usable store serves the owner kind (carried as the payload).
        backendUnavailable,
        // The meeting or conversation a request belongs to does not exist.
        parentMissing,
        // A request to be saved does not exist.
        requestMissing,
        // A request with the same identity exists already.
        duplicateRequest,
        // The stored revision differs from the save's expected revision.
        revisionConflict,
        // A record, context or stored document fails validation, or a result
        // does not match what the operation asked for.
        invalidRecord,
    };

    static AssistantRepositoryError backendUnavailable(AssistantOwnerKind kind) noexcept {
        return AssistantRepositoryError(Code::backendUnavailable, kind);
    }
    static AssistantRepositoryError parentMissing() noexcept { return AssistantRepositoryError(Code::parentMissing); }
    static AssistantRepositoryError requestMissing() noexcept { return AssistantRepositoryError(Code::requestMissing); }
    static AssistantRepositoryError duplicateRequest() noexcept {
        return AssistantRepositoryError(Code::duplicateRequest);
    }
    static AssistantRepositoryError revisionConflict() noexcept {
        return AssistantRepositoryError(Code::revisionConflict);
    }
    static AssistantRepositoryError invalidRecord() noexcept { return AssistantRepositoryError(Code::invalidRecord); }

    Code code() const noexcept { return code_; }
    // The owner kind of backendUnavailable; nothing for the other cases.
    std::optional<AssistantOwnerKind> kind() const noexcept { return kind_; }

    std::string description() const override;

    bool operator==(const AssistantRepositoryError& other) const noexcept {
        return code_ == other.code_ && kind_ == other.kind_;
    }

private:
    explicit AssistantRepositoryError(Code code, std::optional<AssistantOwnerKind> kind = std::nullopt) noexcept
        : code_(code), kind_(kind) {}

    Code code_;
    std::optional<AssistantOwnerKind> kind_;
};

// ---- AssistantMeetingContextPending ----------------------------------------

// The meeting store cannot attach a new request yet because the meeting's own
// document is still being written.
class AssistantMeetingContextPending : public Error {
public:
    std::string description() const override;

    bool operator==(const AssistantMeetingContextPending&) const noexcept { return true; }
};

// ---- Status values ---------------------------------------------------------

// Whether the provider can take requests with a given model configuration.
enum class AssistantProviderReadiness { ready, notConfigured, credentialUnavailable };

inline constexpr std::array allAssistantProviderReadinessCases{
    AssistantProviderReadiness::ready, AssistantProviderReadiness::notConfigured,
    AssistantProviderReadiness::credentialUnavailable};

// The state of the personal provider key.
enum class AssistantCredentialStatus { available, notConfigured, unavailable };

inline constexpr std::array allAssistantCredentialStatusCases{
    AssistantCredentialStatus::available, AssistantCredentialStatus::notConfigured,
    AssistantCredentialStatus::unavailable};

// ---- AssistantRepositoryRecoveryReport -------------------------------------

// The outcome of the start-up pass that ends requests left active by an
// earlier run: per owner kind, how many requests it marked interrupted, and
// which kinds' stores were unavailable (their requests stayed as they were).
struct AssistantRepositoryRecoveryReport {
    std::map<AssistantOwnerKind, std::int64_t> recoveredCounts;
    std::set<AssistantOwnerKind> unavailableKinds;

    // The sum of all counts; 0 for an empty map. Saturates instead of
    // wrapping (a count is never near the limit in practice).
    std::int64_t recoveredCount() const noexcept;

    bool operator==(const AssistantRepositoryRecoveryReport&) const = default;
};

} // namespace nimbra
