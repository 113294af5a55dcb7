#pragma once

// Direct assistant calls: the plain entries of the AI provider, its HTTP
// transport and the request stores (called by code that holds no prepared
// command, such as recap and title requests) reserve the gate work
// themselves. A prepare reserves, builds the matching prepared command,
// claims it at once and builds the capability the admitted path expects; the
// entry runs that path and finishes the call on every path.
//
//     auto call = DirectAssistantStoreCall::prepareRead(gate, payload);
//     auto result = co_await store->executeAssistantRead(call->operation(), cancellation);
//     call->finish();                                 // on success and on failure
//
// After a successful prepare the command is claimed and its root lease live;
// a prepare that throws leaves nothing reserved and nothing claimed.
// finish() returns every lease of the call; a write the store did not
// acknowledge stays an unresolved write issue.
//
// Thread-safety: prepares are synchronous and may run on any thread. Each
// call's `finished` flag has its own mutex, so concurrent finish() calls (a
// streaming flight and an error path) return the leases exactly once.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"

namespace nimbra {

class CancellationToken;

class DirectNativeAssistantCall {
public:
    using Pointer = std::shared_ptr<DirectNativeAssistantCall>;

    // A foreground stream, optionally with a screen image.
    static Pointer prepareStream(const std::shared_ptr<ApplicationWorkGate>& gate,
                                 const AssistantContextSnapshot& context,
                                 const AssistantModelConfiguration& configuration,
                                 const std::optional<ScreenContextImage>& image);
    // With `background` false as above without an image; with true a
    // background stream (an `ask` of a meeting, beside no other request).
    static Pointer prepareStream(const std::shared_ptr<ApplicationWorkGate>& gate,
                                 const AssistantContextSnapshot& context,
                                 const AssistantModelConfiguration& configuration, bool background);
    static Pointer prepareReadiness(const std::shared_ptr<ApplicationWorkGate>& gate,
                                    const AssistantModelConfiguration& configuration);
    // Wraps a prepared cancel command of a running request; invalidPurpose
    // for any other command. Never closes the running request's ownership.
    static Pointer claimCancel(const PreparedAssistantCommand::Pointer& command);
    static Pointer prepareCancel(const AssistantRequestControl& control);

    const std::shared_ptr<AssistantProviderOperation>& operation() const noexcept { return operation_; }
    const std::shared_ptr<AssistantRequestControl>& control() const noexcept { return control_; }
    const PreparedAssistantCommand::Pointer& command() const noexcept { return command_; }
    const ApplicationWorkLease& root() const noexcept { return root_; }

    void finish() noexcept;

    DirectNativeAssistantCall(std::shared_ptr<AssistantProviderOperation> operation,
                              std::shared_ptr<AssistantRequestControl> control, PreparedAssistantCommand::Pointer command,
                              ApplicationWorkLease root)
        : operation_(std::move(operation)), control_(std::move(control)), command_(std::move(command)), root_(root) {}

private:
    const std::shared_ptr<AssistantProviderOperation> operation_;
    const std::shared_ptr<AssistantRequestControl> control_;
    const PreparedAssistantCommand::Pointer command_;
    const ApplicationWorkLease root_;
    std::mutex mutex_;
    bool finished_ = false; // guarded by mutex_
};

class DirectAssistantTransportCall {
public:
    using Pointer = std::shared_ptr<DirectAssistantTransportCall>;

    // The gate work of one plain HTTP exchange for `identity`.
    static Pointer prepare(const std::shared_ptr<ApplicationWorkGate>& gate, const AssistantRequestIdentity& identity);

    const std::shared_ptr<AssistantAttemptScope>& scope() const noexcept { return command_->ownership()->native(); }
    const std::shared_ptr<AssistantProviderWorkScope>& work() const noexcept { return work_; }
    const std::shared_ptr<AssistantRequestControl>& control() const noexcept { return control_; }
    const PreparedAssistantCommand::Pointer& command() const noexcept { return command_; }
    const ApplicationWorkLease& root() const noexcept { return root_; }

    void finish() noexcept;

    DirectAssistantTransportCall(std::shared_ptr<AssistantProviderWorkScope> work,
                                 std::shared_ptr<AssistantRequestControl> control,
                                 PreparedAssistantCommand::Pointer command, ApplicationWorkLease root)
        : work_(std::move(work)), control_(std::move(control)), command_(std::move(command)), root_(root) {}

private:
    const std::shared_ptr<AssistantProviderWorkScope> work_;
    const std::shared_ptr<AssistantRequestControl> control_;
    const PreparedAssistantCommand::Pointer command_;
    const ApplicationWorkLease root_;
    std::mutex mutex_;
    bool finished_ = false; // guarded by mutex_
};

class DirectAssistantStoreCall {
public:
    using Pointer = std::shared_ptr<DirectAssistantStoreCall>;

    // Each throws CancellationError first when `cancellation` is cancelled.
    static Pointer prepareWrite(const std::shared_ptr<ApplicationWorkGate>& gate, const AssistantRequestRecord& record,
                                const AssistantStoreWriteMode& mode, const CancellationToken* cancellation = nullptr);
    static Pointer prepareRecovery(const std::shared_ptr<ApplicationWorkGate>& gate, Date at, AssistantOwnerKind kind,
                                   const CancellationToken* cancellation = nullptr);
    static Pointer prepareRead(const std::shared_ptr<ApplicationWorkGate>& gate, const AssistantStoreReadPayload& payload,
                               const CancellationToken* cancellation = nullptr);

    const std::shared_ptr<AssistantStoreOperation>& operation() const noexcept { return operation_; }
    const PreparedAssistantCommand::Pointer& command() const noexcept { return command_; }
    const ApplicationWorkLease& root() const noexcept { return root_; }

    void finish() noexcept;

    DirectAssistantStoreCall(std::shared_ptr<AssistantStoreOperation> operation,
                             PreparedAssistantCommand::Pointer command, ApplicationWorkLease root)
        : operation_(std::move(operation)), command_(std::move(command)), root_(root) {}

private:
    const std::shared_ptr<AssistantStoreOperation> operation_;
    const PreparedAssistantCommand::Pointer command_;
    const ApplicationWorkLease root_;
    std::mutex mutex_;
    bool finished_ = false; // guarded by mutex_
};

} // namespace nimbra
