/*
 * Runs a single assistant operation directly: a provider stream, readiness check or cancel, a
 * transport call, or a store write, recovery or read. Preparation follows one path: a command is
 * reserved at the gate or, for a cancel, supplied by a request's control, then claimed for a root
 * lease, and the operation is built on it. The resulting call object holds the operation or
 * borrowed role, the command and the root. The caller must call finish() when done, which gives
 * the root lease back to the gate and, except for a cancel, closes the ownership.
 */
#include "application/assistant/AssistantDirectCalls.hpp"

#include "application/context/AssistantRecordPolicy.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

namespace {

using WorkCode = AssistantWorkError::Code;
using CommandPointer = PreparedAssistantCommand::Pointer;

// Claims a freshly prepared command; an unclaimable one is revoked (which
// closes its ownership) before the error goes on.
ApplicationWorkLease claimOrRevoke(const CommandPointer& command) {
    try {
        return command->claim(*command->ownership()->gate());
    } catch (...) {
        command->revokeUnclaimed();
        throw;
    }
}

// A failure after the claim: the ownership is closed and the root returned.
void abandon(const CommandPointer& command, const ApplicationWorkLease& root) noexcept {
    // Same order as in the finish() methods: the ownership closes before the root lease ends. It
    // must not throw, because its callers run it inside a catch block and then rethrow the
    // original error.
    command->ownership()->close();
    command->ownership()->gate()->finish(root);
}

// `reserved` is the request that the gate reservation and the ownership are tied to;
// `requestIdentity` is only recorded in the command. They can differ: a direct write reserves no
// request but still names the record's request in its command.
CommandPointer reserveDirect(const std::shared_ptr<ApplicationWorkGate>& gate, AssistantReservationKind kind,
                             const std::optional<AssistantRequestIdentity>& reserved, bool notesLane,
                             AssistantCommandAction action, std::optional<AssistantRequestIdentity> requestIdentity,
                             AssistantCommandPayload payload) {
    // A new random id for each call, so repeating a call with the same payload still makes a
    // separate command.
    const ApplicationCommandID identity{UUID::random()};
    AssistantGateReservation permit = gate->prepareAssistantReservation(kind, identity, reserved, notesLane, false);
    // Has to be read before the next statement moves the permit into the ownership.
    PrimaryAdmission admission = permit.admission();
    auto ownership = AssistantOwnership::make(gate, std::move(permit), reserved);
    return std::make_shared<PreparedAssistantCommand>(PreparedAssistantCommand::Fields{
        action, std::move(requestIdentity), std::move(ownership), std::move(admission), std::move(payload),
        std::nullopt, std::nullopt, false});
}

// A null token means that the caller offers no way to cancel, and the call goes on.
void throwIfCancelled(const CancellationToken* cancellation) {
    if (cancellation != nullptr) cancellation->throwIfCancelled();
}

} // namespace

// ---- Native calls ------------------------------------------------------------------

DirectNativeAssistantCall::Pointer DirectNativeAssistantCall::prepareStream(
    const std::shared_ptr<ApplicationWorkGate>& gate, const AssistantContextSnapshot& context,
    const AssistantModelConfiguration& configuration, const std::optional<ScreenContextImage>& image) {
    const AssistantContextAssembly assembly{context, AssistantRecordPolicy::encode(context)};
    // Runs before anything is reserved, so a rejected context, configuration or image leaves
    // nothing to give back.
    PreparedAssistantCommand::validateAssembly(assembly, configuration, image);
    const AssistantRequestIdentity request = context.identity();
    // Only note generation asks for the notes lane here; the direct transport and store calls
    // below pass false.
    const bool notesLane = context.action == AssistantAction::generateNotes;
    // The request is passed twice on purpose: once for the reservation and ownership, once for the
    // command itself.
    auto command = reserveDirect(gate, AssistantReservationKind::request, request, notesLane,
                                 AssistantCommandAction::submit, request,
                                 {AssistantCommandPayload::Submit{assembly, configuration, image, std::nullopt}});
    const ApplicationWorkLease root = claimOrRevoke(command);
    // The operation works on the ownership's native attempt, from which its provider roles are
    // borrowed.
    auto operation = AssistantProviderOperation::stream(command->ownership()->native(), context, configuration, image);
    return std::make_shared<DirectNativeAssistantCall>(std::move(operation), command->control(), command, root);
}

DirectNativeAssistantCall::Pointer DirectNativeAssistantCall::prepareStream(
    const std::shared_ptr<ApplicationWorkGate>& gate, const AssistantContextSnapshot& context,
    const AssistantModelConfiguration& configuration, bool background) {
    // The typed empty optional selects the image overload above. Passing a bool here would call
    // this same function again.
    if (!background) return prepareStream(gate, context, configuration, std::optional<ScreenContextImage>{});
    const AssistantContextAssembly assembly{context, AssistantRecordPolicy::encode(context)};
    auto command = PreparedAssistantCommand::prepareBackgroundSubmit(gate, assembly, configuration);
    const ApplicationWorkLease root = claimOrRevoke(command);
    // A background stream carries no image and passes a recap value in addition to the context.
    // The same context also went into the assembly, so the command and the operation describe the
    // same request.
    auto operation = AssistantProviderOperation::stream(command->ownership()->native(), context, configuration,
                                                        std::nullopt, TestingMeetingRecap{std::nullopt, true});
    return std::make_shared<DirectNativeAssistantCall>(std::move(operation), command->control(), command, root);
}

DirectNativeAssistantCall::Pointer DirectNativeAssistantCall::prepareReadiness(
    const std::shared_ptr<ApplicationWorkGate>& gate, const AssistantModelConfiguration& configuration) {
    // A readiness check needs only the model configuration; no context or request identity is
    // handed in.
    auto command = PreparedAssistantCommand::prepareReadiness(gate, configuration);
    const ApplicationWorkLease root = claimOrRevoke(command);
    auto operation = AssistantProviderOperation::readiness(command->ownership()->native(), configuration);
    return std::make_shared<DirectNativeAssistantCall>(std::move(operation), command->control(), command, root);
}

DirectNativeAssistantCall::Pointer DirectNativeAssistantCall::claimCancel(const CommandPointer& command) {
    // Checked before the claim, so a command of another kind is refused while still unclaimed and
    // its holder can go on using it.
    if (command->action() != AssistantCommandAction::cancel) throw AssistantWorkError(WorkCode::invalidPurpose);
    // Claims directly instead of through claimOrRevoke, whose revocation would close the
    // ownership. For a cancel that ownership is shared with the request still running.
    const ApplicationWorkLease root = command->claim(*command->ownership()->gate());
    auto operation = AssistantProviderOperation::cancel(command->ownership()->native());
    return std::make_shared<DirectNativeAssistantCall>(std::move(operation), command->control(), command, root);
}

DirectNativeAssistantCall::Pointer DirectNativeAssistantCall::prepareCancel(const AssistantRequestControl& control) {
    return claimCancel(control.prepareCancel());
}

void DirectNativeAssistantCall::finish() noexcept {
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the lock and the release happens outside it, so the root is
        // finished once even when threads race. A second caller returns at once, possibly before
        // the first has completed the release.
        if (finished_) return;
        finished_ = true;
    }
    // A cancel's ownership belongs to the running request.
    if (command_->action() != AssistantCommandAction::cancel) command_->ownership()->close();
    // The root lease came from this command's own claim, so it is finished for a cancel as well,
    // although the ownership stays open.
    command_->ownership()->gate()->finish(root_);
}

// ---- Transport call ----------------------------------------------------------------

DirectAssistantTransportCall::Pointer DirectAssistantTransportCall::prepare(
    const std::shared_ptr<ApplicationWorkGate>& gate, const AssistantRequestIdentity& identity) {
    auto command = reserveDirect(gate, AssistantReservationKind::request, identity, false,
                                 AssistantCommandAction::submit, identity,
                                 {AssistantCommandPayload::DirectTransport{identity}});
    const ApplicationWorkLease root = claimOrRevoke(command);
    std::shared_ptr<AssistantProviderWorkScope> work;
    try {
        // Can still fail after the claim: transportStream is not a teardown role, so the delivery
        // checks run, and an attempt with exactly two native leases has none for this role. The
        // ownership and root must then be released here, because no call object exists yet to do
        // it.
        work = command->ownership()->native()->borrow(AssistantProviderWorkRole::transportStream);
    } catch (...) {
        abandon(command, root);
        throw;
    }
    auto control = command->control(); // always present: the ownership names a request
    return std::make_shared<DirectAssistantTransportCall>(std::move(work), std::move(control), command, root);
}

void DirectAssistantTransportCall::finish() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
    }
    // The role goes back first, since an attempt with a role on loan cannot settle. The ownership
    // closes next and the root lease ends last.
    work_->finish();
    command_->ownership()->close();
    command_->ownership()->gate()->finish(root_);
}

// ---- Store calls -------------------------------------------------------------------

DirectAssistantStoreCall::Pointer DirectAssistantStoreCall::prepareWrite(const std::shared_ptr<ApplicationWorkGate>& gate,
                                                                         const AssistantRequestRecord& record,
                                                                         const AssistantStoreWriteMode& mode,
                                                                         const CancellationToken* cancellation) {
    // The token is looked at only here, before the reservation, so cancelling at this point leaves
    // nothing to undo. It is not passed on to the operation.
    throwIfCancelled(cancellation);
    // An invalid record is turned away before the gate is asked for a reservation.
    AssistantRecordPolicy::validate(record);
    // Storage work reserves no request, hence the nullopt; the record's identity travels in the
    // command only.
    auto command = reserveDirect(gate, AssistantReservationKind::storage, std::nullopt, false,
                                 AssistantCommandAction::edit, record.identity(),
                                 {AssistantCommandPayload::DirectWrite{record, mode}});
    const ApplicationWorkLease root = claimOrRevoke(command);
    std::shared_ptr<AssistantStoreOperation> operation;
    try {
        // Record and mode appear both in the command's payload and in the operation's; the two
        // must stay equal, or the command would describe a different write from the one carried
        // out.
        operation = AssistantStoreOperation::write({AssistantWritePayload::Request{record, mode}}, command, root);
    } catch (...) {
        abandon(command, root);
        throw;
    }
    return std::make_shared<DirectAssistantStoreCall>(std::move(operation), command, root);
}

DirectAssistantStoreCall::Pointer DirectAssistantStoreCall::prepareRecovery(
    const std::shared_ptr<ApplicationWorkGate>& gate, Date at, AssistantOwnerKind kind,
    const CancellationToken* cancellation) {
    throwIfCancelled(cancellation);
    // The time and owner kind given here are the ones the operation below receives, so both refer
    // to the same recovery.
    auto command = PreparedAssistantCommand::prepareRecovery(gate, at, kind);
    const ApplicationWorkLease root = claimOrRevoke(command);
    std::shared_ptr<AssistantStoreOperation> operation;
    try {
        operation = AssistantStoreOperation::write({AssistantWritePayload::Recovery{at, kind}}, command, root);
    } catch (...) {
        abandon(command, root);
        throw;
    }
    return std::make_shared<DirectAssistantStoreCall>(std::move(operation), command, root);
}

DirectAssistantStoreCall::Pointer DirectAssistantStoreCall::prepareRead(const std::shared_ptr<ApplicationWorkGate>& gate,
                                                                        const AssistantStoreReadPayload& payload,
                                                                        const CancellationToken* cancellation) {
    throwIfCancelled(cancellation);
    // A read is reserved as context work under the history action and names no request, neither
    // for the reservation nor in the command.
    auto command = reserveDirect(gate, AssistantReservationKind::context, std::nullopt, false,
                                 AssistantCommandAction::history, std::nullopt,
                                 {AssistantCommandPayload::DirectRead{payload}});
    const ApplicationWorkLease root = claimOrRevoke(command);
    std::shared_ptr<AssistantStoreOperation> operation;
    try {
        // Needs the root from the claim, so it can only be built afterwards; a failure here goes
        // through abandon, as for writes.
        operation = AssistantStoreOperation::read(payload, command, root);
    } catch (...) {
        abandon(command, root);
        throw;
    }
    return std::make_shared<DirectAssistantStoreCall>(std::move(operation), command, root);
}

void DirectAssistantStoreCall::finish() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
    }
    // The store operation finishes while its ownership is still open and its root still held,
    // because it was built on both.
    operation_->finish();
    command_->ownership()->close();
    command_->ownership()->gate()->finish(root_);
}

// ---- Parallel admission document ---------------------------------------------------

bool TestingParallelAdmission::isValidDocument(std::string_view document) {
    // Accepts two lower-case UUIDs joined by one dot, 36 + 1 + 36 = 73 characters in all. An empty
    // text has no dot and is refused.
    const std::size_t dot = document.find('.');
    // Exactly one dot is allowed: "a.b.c" fails on the second one. A dot at the very end passes
    // this line but leaves an empty second piece, which fails the length test below.
    if (dot == std::string_view::npos || document.find('.', dot + 1) != std::string_view::npos) return false;
    for (std::string_view piece : {document.substr(0, dot), document.substr(dot + 1)}) {
        // 36 is the length of the usual text form, 32 hex digits and four hyphens. The length is
        // tested first, so other sizes never reach the parser.
        if (piece.size() != 36 || !UUID::parse(piece)) return false;
        for (char c : piece) {
            // Refusing capitals leaves one accepted spelling for each UUID, so equal ids also
            // compare equal as text.
            if (c >= 'A' && c <= 'Z') return false;
        }
    }
    return true;
}

} // namespace nimbra
