/*
 * Builds one-shot provider operations and turns each into a receipt when a provider claims it. The
 * three builders store a payload in a variant, and kind() reads the purpose back from the
 * alternative held. A claim method takes mutex_, lets claimWork() run the checks and borrow a work
 * scope from the attempt, then builds a receipt around that scope. claimed_ is set last, after the
 * checks and the borrow, so a refused claim can be followed by a correct one.
 */
#include "application/assistant/AssistantProviderOperation.hpp"

#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

using WorkCode = AssistantWorkError::Code;

std::shared_ptr<AssistantProviderOperation> AssistantProviderOperation::readiness(
    std::shared_ptr<AssistantAttemptScope> scope, AssistantModelConfiguration configuration) {
    return std::make_shared<AssistantProviderOperation>(std::move(scope), std::in_place_type<Readiness>,
                                                        Readiness{std::move(configuration)});
}

std::shared_ptr<AssistantProviderOperation> AssistantProviderOperation::stream(
    std::shared_ptr<AssistantAttemptScope> scope, AssistantContextSnapshot context,
    AssistantModelConfiguration configuration, std::optional<ScreenContextImage> image,
    TestingMeetingRecap meetingRecap, TestingParallelAdmission parallelAdmission) {
    return std::make_shared<AssistantProviderOperation>(
        std::move(scope), std::in_place_type<Stream>,
        Stream{std::move(context), std::move(configuration), std::move(image), std::move(meetingRecap),
               std::move(parallelAdmission)});
}

std::shared_ptr<AssistantProviderOperation> AssistantProviderOperation::cancel(
    std::shared_ptr<AssistantAttemptScope> scope) {
    return std::make_shared<AssistantProviderOperation>(std::move(scope), std::in_place_type<Cancel>, Cancel{});
}

AssistantProviderOperationKind AssistantProviderOperation::kind() const noexcept {
    // The index follows the order of alternatives in Payload: Readiness is 0, Stream is 1, Cancel
    // is 2. Reordering that variant without changing these cases would report the wrong kind.
    // payload_ is const, so no lock is needed.
    switch (payload_.index()) {
    case 0: return AssistantProviderOperationKind::readiness;
    case 1: return AssistantProviderOperationKind::stream;
    default: return AssistantProviderOperationKind::cancel;
    }
}

bool AssistantProviderOperation::isClaimed() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}

// The caller must hold mutex_, which makes the test of claimed_ and its update one step when two
// threads claim at once.
std::shared_ptr<AssistantProviderWorkScope> AssistantProviderOperation::claimWork(const ApplicationWorkGate& gate,
                                                                                 AssistantProviderOperationKind kind) {
    // Gates are compared by address, so a separate gate object is refused whatever its state.
    if (&gate != scope_->gate().get()) throw AssistantWorkError(WorkCode::incompatibleGate);
    if (this->kind() != kind) throw AssistantWorkError(WorkCode::invalidPurpose);
    if (claimed_) throw AssistantWorkError(WorkCode::alreadyClaimed);
    if (const auto* stream = std::get_if<Stream>(&payload_)) {
        // A provider may never stream a context under another request's leases.
        const auto& identity = scope_->identity();
        // An attempt without an identity is refused too, because there is nothing to match the
        // context against.
        if (!identity || !(identity->request == stream->context.identity())) {
            throw AssistantWorkError(WorkCode::invalidCommand);
        }
    }
    // Readiness checks and streams share the apiReceiver role; a cancel borrows under
    // cancelReceiver.
    const AssistantProviderWorkRole role = kind == AssistantProviderOperationKind::cancel
                                               ? AssistantProviderWorkRole::cancelReceiver
                                               : AssistantProviderWorkRole::apiReceiver;
    // If borrow() throws, claimed_ is still false, so the operation stays claimable.
    auto work = scope_->borrow(role);
    claimed_ = true;
    return work;
}

std::shared_ptr<AssistantProviderReadinessReceipt> AssistantProviderOperation::claimReadiness(
    const ApplicationWorkGate& gate) {
    std::lock_guard lock(mutex_);
    auto work = claimWork(gate, AssistantProviderOperationKind::readiness);
    return std::make_shared<AssistantProviderReadinessReceipt>(std::get<Readiness>(payload_).configuration,
                                                               std::move(work));
}

std::shared_ptr<AssistantProviderStreamReceipt> AssistantProviderOperation::claimStream(const ApplicationWorkGate& gate) {
    std::lock_guard lock(mutex_);
    auto work = claimWork(gate, AssistantProviderOperationKind::stream);
    // payload_ is const, so the receipt gets its own copies and does not depend on the operation
    // staying alive.
    const Stream& stream = std::get<Stream>(payload_);
    return std::make_shared<AssistantProviderStreamReceipt>(stream.context, stream.configuration, stream.image,
                                                            std::move(work), stream.meetingRecap,
                                                            stream.parallelAdmission);
}

std::shared_ptr<AssistantProviderCancelReceipt> AssistantProviderOperation::claimCancel(const ApplicationWorkGate& gate) {
    std::lock_guard lock(mutex_);
    return std::make_shared<AssistantProviderCancelReceipt>(claimWork(gate, AssistantProviderOperationKind::cancel));
}

} // namespace nimbra
