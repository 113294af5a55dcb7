#pragma once

// Prepared assistant commands: every assistant action (ask, Assist, notes
// generation, retry, edit of generated notes, history, context preview,
// readiness check, recovery, repair of a write, cancel) runs in two steps. A
// synchronous `prepare…` factory checks its input and reserves, in one step,
// every lease the command will need; the coordinator later claims the command
// exactly once, runs it and hands back an AssistantCommandExecution, which its
// receiver finishes exactly once. A command that is never claimed is revoked.
//
//     auto command = PreparedAssistantCommand::preparePreview(gate, assembly);
//     ApplicationWorkLease root = command->claim(*gate);      // or command->revokeUnclaimed()
//     …
//     execution->finish();
//
// AssistantOwnership owns one reservation with what lends its leases: the
// credit bank (core leases) and the attempt scope (native leases by role).
// Closing it closes the bank, retires the attempt and closes the reservation,
// in that order. Destroying a command, an ownership or an execution releases
// nothing in the gate.
//
// Thread-safety: factories, claim, revokeUnclaimed, prepareCancel and the
// editor calls are synchronous, take the gate lock once per gate step, and may
// run on any thread. An execution's finish() is safe against concurrent
// calls: its own mutex makes exactly one caller close and finish.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "application/assistant/AssistantCredits.hpp"
#include "application/assistant/AssistantWriteIssue.hpp"
#include "application/context/AssistantContextAssembly.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Date.hpp"

namespace nimbra {

// ---- Ownership ------------------------------------------------------------------

class AssistantOwnership : public std::enable_shared_from_this<AssistantOwnership> {
public:
    // The bank starts with the permit's core leases, the attempt with its
    // native leases; with a request identity the attempt gets an identity
    // with a fresh random nonce; the attempt receives a weak reference back
    // to the new ownership. Never fails (but for memory).
    static std::shared_ptr<AssistantOwnership> make(std::shared_ptr<ApplicationWorkGate> gate,
                                                    AssistantGateReservation permit,
                                                    const std::optional<AssistantRequestIdentity>& request);

    const std::shared_ptr<ApplicationWorkGate>& gate() const noexcept { return gate_; }
    const AssistantGateReservation& permit() const noexcept { return permit_; }
    const std::shared_ptr<AssistantCreditBank>& core() const noexcept { return core_; }
    const std::shared_ptr<AssistantAttemptScope>& native() const noexcept { return native_; }
    const std::optional<AssistantAttemptIdentity>& identity() const noexcept { return native_->identity(); }

    // Closes the bank, retires the attempt and closes the reservation. Harmless twice.
    void close() noexcept;

    struct Private {};
    AssistantOwnership(Private, std::shared_ptr<ApplicationWorkGate> gate, AssistantGateReservation permit,
                       std::shared_ptr<AssistantCreditBank> core, std::shared_ptr<AssistantAttemptScope> native)
        : gate_(std::move(gate)), permit_(std::move(permit)), core_(std::move(core)), native_(std::move(native)) {}

private:
    const std::shared_ptr<ApplicationWorkGate> gate_;
    const AssistantGateReservation permit_;
    const std::shared_ptr<AssistantCreditBank> core_;
    const std::shared_ptr<AssistantAttemptScope> native_;
};

// ---- Command vocabulary -----------------------------------------------------------

enum class AssistantCommandAction { submit, retry, cancel, edit, history, preview, readiness, recovery, repair };

// What a command carries.
struct AssistantCommandPayload {
    struct Submit {
        AssistantContextAssembly assembly;
        AssistantModelConfiguration configuration;
        std::optional<ScreenContextImage> image;
        std::optional<RequestID> retryOfRequestID;
    };
    struct Retry {
        AssistantRequestIdentity identity;
        std::optional<AssistantRequestRecord> record;
    };
    struct Edit {
        AssistantRequestIdentity identity;
        std::string text;
        std::optional<AssistantRequestRecord> record;
    };
    struct History { AssistantOwner owner; };
    struct Preview { AssistantContextAssembly assembly; };
    struct Readiness { AssistantModelConfiguration configuration; };
    struct Recovery {
        Date at;
        AssistantOwnerKind kind;
    };
    struct Repair { std::shared_ptr<AssistantWriteIssue> issue; };
    struct DirectRead { AssistantStoreReadPayload payload; };
    struct DirectWrite {
        AssistantRequestRecord record;
        AssistantStoreWriteMode mode;
    };
    struct DirectTransport { AssistantRequestIdentity identity; };
    struct Cancel {};

    std::variant<Submit, Retry, Edit, History, Preview, Readiness, Recovery, Repair, DirectRead, DirectWrite,
                 DirectTransport, Cancel>
        value;
};

class AssistantRequestControl;

// ---- Prepared command ----------------------------------------------------------------

class PreparedAssistantCommand : public std::enable_shared_from_this<PreparedAssistantCommand> {
public:
    using Pointer = std::shared_ptr<PreparedAssistantCommand>;
    using GatePointer = std::shared_ptr<ApplicationWorkGate>;

    // --- Factories: each checks its input, then reserves; a refused factory
    //     leaves nothing in the gate.

    static Pointer prepareSubmit(const GatePointer& gate, const AssistantContextAssembly& assembly,
                                 const AssistantModelConfiguration& configuration,
                                 const std::optional<ScreenContextImage>& image,
                                 const std::optional<ApplicationEditorRegistration>& editor,
                                 std::optional<std::uint64_t> editorRevision, bool acknowledgesEditor);
    static Pointer prepareEdit(const GatePointer& gate, const AssistantRequestRecord& original, const std::string& text,
                               const std::optional<ApplicationEditorRegistration>& editor,
                               std::optional<std::uint64_t> editorRevision, bool acknowledgesEditor);
    static Pointer preparePreview(const GatePointer& gate, const AssistantContextAssembly& assembly);
    static Pointer prepareRepair(const GatePointer& gate, const std::shared_ptr<AssistantWriteIssue>& issue);
    static Pointer prepareRecovery(const GatePointer& gate, Date at, AssistantOwnerKind kind);
    static Pointer prepareReadiness(const GatePointer& gate, const AssistantModelConfiguration& configuration);
    static Pointer prepareHistory(const GatePointer& gate, const AssistantOwner& owner);
    static Pointer prepareEdit(const GatePointer& gate, const AssistantRequestIdentity& identity, const std::string& text);
    static Pointer prepareBackgroundSubmit(const GatePointer& gate, const AssistantContextAssembly& assembly,
                                           const AssistantModelConfiguration& configuration);
    static Pointer prepareDirectSubmit(const GatePointer& gate, const AssistantContextAssembly& assembly,
                                       const AssistantModelConfiguration& configuration,
                                       std::optional<RequestID> retryOfRequestID,
                                       const std::optional<ScreenContextImage>& image);
    static Pointer prepareRetry(const GatePointer& gate, const AssistantRequestRecord& original, Date createdAt,
                                const std::optional<ApplicationEditorRegistration>& editor,
                                std::optional<std::uint64_t> editorRevision);
    // The cancel command of a running request, on its ownership. Reserves nothing.
    static Pointer cancel(std::shared_ptr<AssistantOwnership> ownership, PrimaryAdmission admission);

    // --- Shared checks

    // A non-blank model of at most 128 bytes, 1…4096 output tokens and a
    // finite time-out of 1…180 seconds.
    static bool validConfiguration(const AssistantModelConfiguration& configuration);
    // invalidInput for a context, configuration or encoding that does not
    // hold; ScreenContextFailure(invalidImage) for an image that may not go
    // with it.
    static void validateAssembly(const AssistantContextAssembly& assembly,
                                 const AssistantModelConfiguration& configuration,
                                 const std::optional<ScreenContextImage>& image);

    // --- Claim

    // incompatibleGate unless `gate` is the ownership's gate; then the
    // reservation's admission is claimed once and its root lease returned.
    [[nodiscard]] ApplicationWorkLease claim(const ApplicationWorkGate& gate);
    // Withdraws an unclaimed command; a revoked non-cancel command closes its ownership.
    PrimaryAdmissionRevocation revokeUnclaimed() noexcept;
    std::shared_ptr<AssistantRequestControl> control() const;

    ApplicationCommandID identity() const noexcept { return admission_.identity(); }
    AssistantCommandAction action() const noexcept { return action_; }
    const std::optional<AssistantRequestIdentity>& requestIdentity() const noexcept { return requestIdentity_; }
    const std::shared_ptr<AssistantOwnership>& ownership() const noexcept { return ownership_; }
    const PrimaryAdmission& admission() const noexcept { return admission_; }
    const AssistantCommandPayload& payload() const noexcept { return payload_; }
    const std::optional<ApplicationEditorRegistration>& editor() const noexcept { return editor_; }
    std::optional<std::uint64_t> editorRevision() const noexcept { return editorRevision_; }
    bool acknowledgesEditor() const noexcept { return acknowledgesEditor_; }

    struct Fields {
        AssistantCommandAction action;
        std::optional<AssistantRequestIdentity> requestIdentity;
        std::shared_ptr<AssistantOwnership> ownership;
        PrimaryAdmission admission;
        AssistantCommandPayload payload;
        std::optional<ApplicationEditorRegistration> editor;
        std::optional<std::uint64_t> editorRevision;
        bool acknowledgesEditor = false;
    };
    explicit PreparedAssistantCommand(Fields fields);

private:
    const AssistantCommandAction action_;
    const std::optional<AssistantRequestIdentity> requestIdentity_;
    const std::shared_ptr<AssistantOwnership> ownership_;
    const PrimaryAdmission admission_;
    const AssistantCommandPayload payload_;
    const std::optional<ApplicationEditorRegistration> editor_;
    const std::optional<std::uint64_t> editorRevision_;
    const bool acknowledgesEditor_;
};

// The handle on a running request.
class AssistantRequestControl {
public:
    AssistantRequestControl(AssistantAttemptIdentity identity, std::shared_ptr<AssistantOwnership> ownership)
        : identity_(std::move(identity)), ownership_(std::move(ownership)) {}

    const AssistantAttemptIdentity& identity() const noexcept { return identity_; }
    const std::shared_ptr<AssistantOwnership>& ownership() const noexcept { return ownership_; }

    // A cancel command for the request, on the reservation's idle cancel
    // lease. Fails with the gate's refusal (unavailable while a cancel is
    // pending or the request is closing).
    PreparedAssistantCommand::Pointer prepareCancel() const;
    // True once the request's reservation is gone from the gate.
    bool isRetired() const;

private:
    AssistantAttemptIdentity identity_;
    std::shared_ptr<AssistantOwnership> ownership_;
};

// ---- Execution ----------------------------------------------------------------------

struct AssistantCommandResult {
    struct Cancelled {};
    std::variant<AssistantRequestRecord, std::vector<AssistantRequestRecord>, AssistantContextAssembly,
                 AssistantProviderReadiness, AssistantRepositoryRecoveryReport, Cancelled>
        value;

    // The record of the `record` case, otherwise nullptr.
    const AssistantRequestRecord* record() const noexcept { return std::get_if<AssistantRequestRecord>(&value); }
};

// Success with a result, or failure with an error.
using AssistantCommandOutcome = std::variant<AssistantCommandResult, std::exception_ptr>;

class AssistantCommandExecution {
public:
    struct Fields {
        AssistantCommandOutcome result;
        std::vector<std::shared_ptr<AssistantWriteIssue>> issues;
        std::optional<AssistantStoreReadResult> ownerProjection;
        std::optional<std::string> projectionError;
        PreparedAssistantCommand::Pointer command;
        ApplicationWorkLease root;
        bool closesOwnership = false;
    };
    explicit AssistantCommandExecution(Fields fields) : fields_(std::move(fields)) {}

    ApplicationCommandID identity() const noexcept { return fields_.command->identity(); }
    const AssistantCommandOutcome& result() const noexcept { return fields_.result; }
    const std::vector<std::shared_ptr<AssistantWriteIssue>>& issues() const noexcept { return fields_.issues; }
    const std::optional<AssistantStoreReadResult>& ownerProjection() const noexcept { return fields_.ownerProjection; }
    const std::optional<std::string>& projectionError() const noexcept { return fields_.projectionError; }
    const PreparedAssistantCommand::Pointer& command() const noexcept { return fields_.command; }
    const ApplicationWorkLease& root() const noexcept { return fields_.root; }
    bool closesOwnership() const noexcept { return fields_.closesOwnership; }
    std::shared_ptr<AssistantRequestControl> control() const { return fields_.command->control(); }

    // Closes the ownership when asked to, then returns the root lease. Once.
    void finish() noexcept;
    // After success, marks the command's editor clean at the next revision;
    // nothing when the user typed again meanwhile (revision moved) or there is
    // nothing to acknowledge. Rethrows the command's own failure.
    std::optional<std::uint64_t> acknowledgeEditor();
    // Keeps the editor dirty at the next revision after `expectedRevision`.
    std::optional<std::uint64_t> preserveEditorDirty(std::uint64_t expectedRevision);

private:
    const Fields fields_;
    std::mutex mutex_;
    bool finished_ = false; // guarded by mutex_
};

} // namespace nimbra
