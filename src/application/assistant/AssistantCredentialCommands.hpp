#pragma once

// The personal-key commands: saving, removing and checking the user's
// personal AI provider key are admitted commands of the work gate like every
// other assistant command, so that the key is never removed while a request,
// a readiness check or another key command may still read it, and so that a
// save whose outcome the key store never confirmed stays visible as an
// unresolved write.
//
//     auto command = PreparedAssistantCredentialCommand::prepareSave(gate, std::move(key), configuration,
//                                                                    editor, revision);
//     auto execution = AssistantCredentialExecution::begin(command, *gate);    // or command->revokeUnclaimed()
//     AssistantCredentialReply reply = co_await execution->execute(store, cancellation);
//     auto readiness = co_await execution->readiness(provider, cancellation);
//     execution->acknowledgeEditor();
//     execution->finish();                                                      // every path
//
// The key store claims the operation it is handed once and works through the
// receipt (keyForSave, validateCredentialAccess before touching the keyring,
// awaitKeyRemovalReady for a removal, acknowledge, finish on every path).
//
// The key travels as an AssistantPersonalKey: never printed, never in an
// error text, wiped when the command is released.
//
// Thread-safety: any thread may call every member. The execution's and the
// operation's states each have their own mutex, held only to read or flip
// flags; a claim holds the operation's mutex while it calls the credit bank
// and the gate (lock order operation, bank, gate). Nothing holds a lock
// across a suspension.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantPersonalKey.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

class ScopedAssistantProvider;

enum class AssistantCredentialAction { save, remove, check };

// What the key store answers.
struct AssistantCredentialReply {
    struct Saved { bool operator==(const Saved&) const = default; };
    struct Removed { bool operator==(const Removed&) const = default; };
    std::variant<AssistantCredentialStatus, Saved, Removed> value;

    static AssistantCredentialReply status(AssistantCredentialStatus status) { return {status}; }
    static AssistantCredentialReply saved() { return {Saved{}}; }
    static AssistantCredentialReply removed() { return {Removed{}}; }

    bool operator==(const AssistantCredentialReply&) const = default;
};

// A key write the gate accepted whose outcome is unresolved.
class AssistantCredentialWriteIssue {
public:
    AssistantCredentialWriteIssue(AssistantCredentialAction action, std::shared_ptr<ApplicationWorkGate> gate,
                                  AcceptedWrite write)
        : action_(action), gate_(std::move(gate)), write_(write) {}

    AssistantCredentialAction action() const noexcept { return action_; }
    const std::shared_ptr<ApplicationWorkGate>& gate() const noexcept { return gate_; }
    const AcceptedWrite& write() const noexcept { return write_; }
    AcceptedWriteID id() const noexcept { return write_.id(); }
    bool isUnresolved() const;
    // The user dismisses a write the store has answered; receiverNotAcknowledged
    // while it is still pending or gone.
    void resolveByOwner() const;

private:
    AssistantCredentialAction action_;
    std::shared_ptr<ApplicationWorkGate> gate_;
    AcceptedWrite write_;
};

class PreparedAssistantCredentialCommand {
public:
    using Pointer = std::shared_ptr<PreparedAssistantCredentialCommand>;

    // Checks, in order, with nothing reserved on a failure: the key's form
    // (AssistantProviderFailure(authentication)), the configuration
    // (invalidCommand), the editor pairing (invalidCommand, invalidPurpose
    // unless credentialDraft, the gate's editor errors); then reserves a
    // `credential` reservation.
    static Pointer prepareSave(const std::shared_ptr<ApplicationWorkGate>& gate, AssistantPersonalKey key,
                               const AssistantModelConfiguration& configuration,
                               const std::optional<ApplicationEditorRegistration>& editor,
                               std::optional<std::uint64_t> editorRevision);
    static Pointer prepareRemove(const std::shared_ptr<ApplicationWorkGate>& gate,
                                 const AssistantModelConfiguration& configuration);
    static Pointer prepareCheck(const std::shared_ptr<ApplicationWorkGate>& gate,
                                const AssistantModelConfiguration& configuration);

    PrimaryAdmissionRevocation revokeUnclaimed() noexcept;

    ApplicationCommandID identity() const noexcept { return admission_.identity(); }
    AssistantCredentialAction action() const noexcept { return action_; }
    const AssistantModelConfiguration& configuration() const noexcept { return configuration_; }
    const std::optional<AssistantPersonalKey>& key() const noexcept { return key_; }
    const std::shared_ptr<AssistantOwnership>& ownership() const noexcept { return ownership_; }
    const PrimaryAdmission& admission() const noexcept { return admission_; }
    const std::optional<ApplicationEditorRegistration>& editor() const noexcept { return editor_; }
    std::optional<std::uint64_t> revision() const noexcept { return revision_; }

    PreparedAssistantCredentialCommand(AssistantCredentialAction action, AssistantModelConfiguration configuration,
                                       std::optional<AssistantPersonalKey> key,
                                       std::shared_ptr<AssistantOwnership> ownership, PrimaryAdmission admission,
                                       std::optional<ApplicationEditorRegistration> editor,
                                       std::optional<std::uint64_t> revision);

private:
    const AssistantCredentialAction action_;
    const AssistantModelConfiguration configuration_;
    const std::optional<AssistantPersonalKey> key_;
    const std::shared_ptr<AssistantOwnership> ownership_;
    const PrimaryAdmission admission_;
    const std::optional<ApplicationEditorRegistration> editor_;
    const std::optional<std::uint64_t> revision_;
};

class AssistantCredentialReceipt;

// The admitted key-store call of one execution, claimed once by the store.
class AssistantCredentialOperation : public std::enable_shared_from_this<AssistantCredentialOperation> {
public:
    AssistantCredentialOperation(PreparedAssistantCredentialCommand::Pointer command, ApplicationWorkLease root,
                                 std::shared_ptr<AssistantCreditScope> operation,
                                 std::shared_ptr<AssistantCredentialWriteIssue> issue)
        : command_(std::move(command)), root_(root), operation_(std::move(operation)), issue_(std::move(issue)) {}

    AssistantCredentialAction action() const noexcept { return command_->action(); }
    const PreparedAssistantCredentialCommand::Pointer& command() const noexcept { return command_; }
    const std::shared_ptr<AssistantCredentialWriteIssue>& issue() const noexcept { return issue_; }

    // incompatibleGate, the continuation's errors, the credit's errors
    // (unavailable, invalidLease), unavailable or retiring from the
    // credential check, alreadyClaimed, or the receiver's loan errors.
    std::shared_ptr<AssistantCredentialReceipt> claim(const ApplicationWorkGate& gate);

private:
    friend class AssistantCredentialReceipt;
    friend class AssistantCredentialExecution;

    void acknowledge(const AssistantCreditScope& receiver);
    void receiverReturned(const AssistantCreditScope& receiver) noexcept;
    void finish() noexcept;
    bool isAcknowledged() const;

    const PreparedAssistantCredentialCommand::Pointer command_;
    const ApplicationWorkLease root_;
    const std::shared_ptr<AssistantCreditScope> operation_;
    const std::shared_ptr<AssistantCredentialWriteIssue> issue_;
    mutable std::mutex mutex_;
    bool claimed_ = false;      // guarded by mutex_
    bool returned_ = false;     // guarded by mutex_
    bool acknowledged_ = false; // guarded by mutex_
};

class AssistantCredentialReceipt {
public:
    AssistantCredentialReceipt(std::shared_ptr<AssistantCredentialOperation> operation,
                               std::shared_ptr<AssistantCreditScope> receiver)
        : operation_(std::move(operation)), receiver_(std::move(receiver)) {}

    AssistantCredentialAction action() const noexcept { return operation_->action(); }
    const std::shared_ptr<AssistantCreditScope>& receiver() const noexcept { return receiver_; }

    void validate() const;
    // Call before touching the keyring: unavailable when the command's
    // reservation closed, retiring while another command removes the key.
    void validateCredentialAccess() const;
    // A removal only: waits until no other assistant work may use the key.
    boost::asio::awaitable<void> awaitKeyRemovalReady(CancellationToken cancellation) const;
    // A removal only: busy while another key user is reserved.
    void validateKeyRemovalReady() const;
    // A save only: the key to write.
    const AssistantPersonalKey& keyForSave() const;
    // The reply must fit the action (save → saved, remove → removed, check →
    // a status), else invalidPurpose; resolves the key write as acknowledged.
    AssistantCredentialReply acknowledge(const AssistantCredentialReply& reply);
    void finish() noexcept;

private:
    std::shared_ptr<AssistantCredentialOperation> operation_;
    std::shared_ptr<AssistantCreditScope> receiver_;
};

// The port of the personal-key store that takes admitted operations.
class ScopedAssistantCredentialManaging {
public:
    virtual ~ScopedAssistantCredentialManaging() = default;
    virtual std::shared_ptr<ApplicationWorkGate> workGate() const = 0;
    // Claims the operation once, does the key work through the receipt and
    // answers the reply it acknowledged.
    virtual boost::asio::awaitable<AssistantCredentialReply> executeAssistantCredential(
        std::shared_ptr<AssistantCredentialOperation> operation, CancellationToken cancellation) = 0;
};

// A running personal-key command.
class AssistantCredentialExecution : public std::enable_shared_from_this<AssistantCredentialExecution> {
public:
    // incompatibleGate unless `gate` is the command's gate; then claims it.
    static std::shared_ptr<AssistantCredentialExecution> begin(PreparedAssistantCredentialCommand::Pointer command,
                                                               const ApplicationWorkGate& gate);

    // Runs the command against the store, at most once. receiverNotAcknowledged
    // when the store answered without acknowledging its receipt.
    boost::asio::awaitable<AssistantCredentialReply> execute(std::shared_ptr<ScopedAssistantCredentialManaging> store,
                                                             CancellationToken cancellation);
    // The provider's readiness under this reservation, after an acknowledged
    // store call and before finish().
    boost::asio::awaitable<AssistantProviderReadiness> readiness(std::shared_ptr<ScopedAssistantProvider> provider,
                                                                 CancellationToken cancellation);
    std::optional<std::uint64_t> acknowledgeEditor();
    std::optional<std::uint64_t> preserveEditorDirty(std::uint64_t expectedRevision);
    // Closes the ownership and returns the root lease. Once.
    void finish() noexcept;

    ApplicationCommandID identity() const noexcept { return command_->identity(); }
    AssistantCredentialAction action() const noexcept { return command_->action(); }
    const AssistantModelConfiguration& configuration() const noexcept { return command_->configuration(); }
    const PreparedAssistantCredentialCommand::Pointer& command() const noexcept { return command_; }
    const ApplicationWorkLease& root() const noexcept { return root_; }
    std::shared_ptr<AssistantCredentialWriteIssue> issue() const;
    bool isAcknowledged() const;

    AssistantCredentialExecution(PreparedAssistantCredentialCommand::Pointer command, ApplicationWorkLease root)
        : command_(std::move(command)), root_(root) {}

private:
    std::optional<std::uint64_t> setEditor(bool dirty, std::uint64_t revision);

    const PreparedAssistantCredentialCommand::Pointer command_;
    const ApplicationWorkLease root_;
    mutable std::mutex mutex_;
    bool used_ = false;                                   // guarded by mutex_
    bool finished_ = false;                               // guarded by mutex_
    bool acknowledged_ = false;                           // guarded by mutex_
    std::shared_ptr<AssistantCredentialWriteIssue> issue_; // guarded by mutex_
};

} // namespace nimbra
