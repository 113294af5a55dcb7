/*
 * Builds assistant commands and settles them afterwards. A factory first checks its input without
 * touching the gate's reservations, then reserves through one shared helper that ties the permit,
 * its ownership and the payload into an immutable command. The command is then claimed or revoked
 * through its ownership's gate, and the execution that follows updates the editor and finally
 * returns the root lease. A cancel is the exception: it shares the running request's ownership and
 * brings only a new admission. The editor calls use the root lease, so they belong before
 * finish().
 */
#include "application/assistant/AssistantCommands.hpp"

#include <cmath>

#include "application/context/AssistantRecordPolicy.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace {

using Pointer = PreparedAssistantCommand::Pointer;
using WorkCode = AssistantWorkError::Code;

// All five limits are inclusive, and the sizes count bytes, not characters: an edit of 65,536
// bytes passes and one of 65,537 is refused.
constexpr std::size_t maximumModelIdentifierBytes = 128;
constexpr std::int64_t maximumOutputTokens = 4096;
constexpr double maximumTimeoutSeconds = 180;
constexpr std::size_t maximumEncodedPayloadBytes = 98'304;
constexpr std::size_t maximumEditTextBytes = 65'536;

// The configuration a context preview is checked against.
AssistantModelConfiguration previewConfiguration() {
    // Serves only to satisfy validateAssembly(), since a preview's payload holds the assembly
    // alone. The values must stay within validConfiguration() (2048 of 4096 tokens, 90 of 180
    // seconds), or each preview would fail with invalidInput.
    AssistantModelConfiguration configuration;
    configuration.provider = AssistantProviderKind::openAI;
    configuration.modelIdentifier = "gpt-6.1-sol";
    configuration.maximumOutputTokens = 2048;
    configuration.timeoutSeconds = 90;
    return configuration;
}

// Blank after Unicode white space and line breaks are trimmed (a no-break or
// ideographic space is as empty as an ASCII one).
bool isBlank(const std::string& text) { return text::trimmedWhitespace(text).empty(); }

// The editor rules shared by the factories that take one: without a revision
// no editor; with a revision an editor of an allowed purpose at exactly that
// revision.
void checkEditor(const ApplicationWorkGate& gate, const std::optional<ApplicationEditorRegistration>& editor,
                 std::optional<std::uint64_t> revision) {
    // Editor and revision come as a pair or not at all; one without the other is invalidCommand.
    if (!revision) {
        if (editor) throw AssistantWorkError(WorkCode::invalidCommand);
        return;
    }
    if (!editor) throw AssistantWorkError(WorkCode::invalidCommand);
    // This checks the revision at this moment but does not freeze the text. The user may type on
    // while the command runs, which is why setEditor() handles a revision conflict later.
    gate.validateEditor(*editor, *revision);
}

// What a factory asks of the gate. `request` is separate from the identity the command reports: an
// edit of a loaded record leaves it empty, yet its command still names the request. When it is
// empty the attempt has no identity, and control() answers null.
struct Reservation {
    AssistantReservationKind kind;
    std::optional<AssistantRequestIdentity> request; // for the gate and the ownership
    bool notesLane = false;
    bool background = false;
};

// The common tail of every factory: a fresh command identity, the
// reservation (the last step, so a refused factory leaves nothing), the
// ownership and the command.
Pointer reserveAndBuild(const std::shared_ptr<ApplicationWorkGate>& gate, const Reservation& reservation,
                        AssistantCommandAction action, std::optional<AssistantRequestIdentity> requestIdentity,
                        AssistantCommandPayload payload,
                        std::optional<ApplicationEditorRegistration> editor = std::nullopt,
                        std::optional<std::uint64_t> editorRevision = std::nullopt, bool acknowledgesEditor = false) {
    const ApplicationCommandID identity{UUID::random()};
    // A refusal by the gate throws here, before an ownership or a command exists, so there is
    // nothing to undo.
    AssistantGateReservation permit = gate->prepareAssistantReservation(
        reservation.kind, identity, reservation.request, reservation.notesLane, reservation.background);
    // Taken before the next line moves the permit away; the command keeps its own admission beside
    // the ownership.
    PrimaryAdmission admission = permit.admission();
    auto ownership = AssistantOwnership::make(gate, std::move(permit), reservation.request);
    return std::make_shared<PreparedAssistantCommand>(PreparedAssistantCommand::Fields{
        action, std::move(requestIdentity), std::move(ownership), std::move(admission), std::move(payload),
        std::move(editor), editorRevision, acknowledgesEditor});
}

} // namespace

// ---- Ownership ------------------------------------------------------------------

std::shared_ptr<AssistantOwnership> AssistantOwnership::make(std::shared_ptr<ApplicationWorkGate> gate,
                                                             AssistantGateReservation permit,
                                                             const std::optional<AssistantRequestIdentity>& request) {
    // The bank and the attempt scope are built from the gate and the permit while both are still
    // intact; the ownership takes them by move afterwards. Changing this order would hand the
    // lenders moved-from values.
    auto core = std::make_shared<AssistantCreditBank>(gate, permit.core());
    std::optional<AssistantAttemptIdentity> identity;
    // The random part tells two attempts at the same request apart.
    if (request) identity = AssistantAttemptIdentity{*request, UUID::random()};
    auto native = std::make_shared<AssistantAttemptScope>(gate, permit, std::move(identity));
    auto ownership = std::make_shared<AssistantOwnership>(Private{}, std::move(gate), std::move(permit),
                                                          std::move(core), native);
    // The link back can be set only now, because the scope is itself a constructor argument of the
    // ownership. It has to stay weak: the ownership holds the scope strongly, and a strong link
    // back would keep both alive for good.
    native->setControlOwner(ownership);
    return ownership;
}

// The two lenders are shut before the reservation whose leases they lend. There is no closed flag
// here, so a second call repeats all three steps and relies on each of them to tolerate that.
void AssistantOwnership::close() noexcept {
    core_->close();
    native_->retire();
    gate_->closeAssistantReservation(permit_);
}

// ---- Shared checks ------------------------------------------------------------------

bool PreparedAssistantCommand::validConfiguration(const AssistantModelConfiguration& configuration) {
    // The identifier's length is measured in UTF-8 bytes, so 128 ASCII letters pass while 64
    // characters of three bytes each (192) do not.
    return !isBlank(configuration.modelIdentifier) &&
           configuration.modelIdentifier.size() <= maximumModelIdentifierBytes &&
           configuration.maximumOutputTokens >= 1 && configuration.maximumOutputTokens <= maximumOutputTokens &&
           std::isfinite(configuration.timeoutSeconds) && configuration.timeoutSeconds >= 1 &&
           configuration.timeoutSeconds <= maximumTimeoutSeconds;
}

// The factories that carry an assembly call this before they reserve. The context is checked
// first, then the configuration, the encoding and the image, so a bad context is reported as
// invalidInput even when the image is wrong too.
void PreparedAssistantCommand::validateAssembly(const AssistantContextAssembly& assembly,
                                                const AssistantModelConfiguration& configuration,
                                                const std::optional<ScreenContextImage>& image) {
    try {
        AssistantRecordPolicy::validateContext(assembly.snapshot);
    } catch (...) {
        // Whatever the policy threw is replaced, so callers see one error for a bad context and
        // not the policy's own.
        throw AssistantCoordinatorError::invalidInput();
    }
    if (!validConfiguration(configuration)) throw AssistantCoordinatorError::invalidInput();
    std::string encoded;
    try {
        encoded = AssistantRecordPolicy::encode(assembly.snapshot);
    } catch (...) {
        throw AssistantCoordinatorError::invalidInput();
    }
    // The stored bytes are what is measured, stored and sent: they must be
    // exactly the snapshot's own encoding.
    if (encoded != assembly.encodedPayload) throw AssistantCoordinatorError::invalidInput();
    // The payload equals the fresh encoding by now, so this measures the real size: 98,304 bytes
    // pass, 98,305 do not.
    if (assembly.encodedPayload.size() > maximumEncodedPayloadBytes) throw AssistantCoordinatorError::invalidInput();
    if (!image) return;
    const ScreenContextFailure invalidImage(ScreenContextFailure::Code::invalidImage);
    // Notes generation takes no screen image, whatever the image's own state.
    if (assembly.snapshot.action == AssistantAction::generateNotes) throw invalidImage;
    // An image captured for one owner must not go out with the context of another.
    if (!(image->metadata.owner == assembly.snapshot.owner())) throw invalidImage;
    if (!ScreenContextLimits::accepts(image->metadata)) throw invalidImage;
    // The stated count is signed and size() is not, so the size is converted to compare like with
    // like. Metadata that says 5,000 bytes over 4,999 bytes of data is refused.
    if (image->metadata.byteCount != static_cast<std::int64_t>(image->jpegData.size())) throw invalidImage;
}

// ---- Factories ----------------------------------------------------------------------

Pointer PreparedAssistantCommand::prepareSubmit(const GatePointer& gate, const AssistantContextAssembly& assembly,
                                                const AssistantModelConfiguration& configuration,
                                                const std::optional<ScreenContextImage>& image,
                                                const std::optional<ApplicationEditorRegistration>& editor,
                                                std::optional<std::uint64_t> editorRevision, bool acknowledgesEditor) {
    validateAssembly(assembly, configuration, image);
    // The purpose is tested before the revision, so an editor of the wrong kind gives
    // invalidPurpose even when its revision is missing or stale.
    if (editor && editor->purpose() != ApplicationEditorPurpose::assistantDraft) {
        throw AssistantWorkError(WorkCode::invalidPurpose);
    }
    const AssistantRequestIdentity request = assembly.snapshot.identity();
    // Only a typed question clears its draft on success.
    const bool acknowledges = assembly.snapshot.action == AssistantAction::ask && acknowledgesEditor;
    checkEditor(*gate, editor, editorRevision);
    const bool notesLane = assembly.snapshot.action == AssistantAction::generateNotes;
    return reserveAndBuild(gate, {AssistantReservationKind::request, request, notesLane, false},
                           AssistantCommandAction::submit, request,
                           {AssistantCommandPayload::Submit{assembly, configuration, image, std::nullopt}}, editor,
                           editorRevision, acknowledges);
}

Pointer PreparedAssistantCommand::prepareEdit(const GatePointer& gate, const AssistantRequestRecord& original,
                                              const std::string& text,
                                              const std::optional<ApplicationEditorRegistration>& editor,
                                              std::optional<std::uint64_t> editorRevision, bool acknowledgesEditor) {
    // The limit is tested before the record is validated. Requests owned by a conversation share
    // the same editLimit error, however short the text is.
    if (text.size() > maximumEditTextBytes || original.owner().kind() == AssistantOwnerKind::conversation) {
        throw AssistantCoordinatorError::editLimit();
    }
    if (editor && editor->purpose() != ApplicationEditorPurpose::generatedNotes) {
        throw AssistantWorkError(WorkCode::invalidPurpose);
    }
    // Unlike in validateAssembly(), the policy's own error passes to the caller unchanged.
    AssistantRecordPolicy::validate(original);
    const AssistantRequestIdentity request = original.identity();
    checkEditor(*gate, editor, editorRevision);
    // The reservation is for storage and names no request, so this command has no request control.
    // The payload carries the whole original, which spares the runner from having only an identity
    // to work with.
    return reserveAndBuild(gate, {AssistantReservationKind::storage, std::nullopt, false, false},
                           AssistantCommandAction::edit, request,
                           {AssistantCommandPayload::Edit{request, text, original}}, editor, editorRevision,
                           acknowledgesEditor);
}

// No image and no editor take part, and the reservation is of the context kind without a request,
// so a preview cannot be cancelled through a control.
Pointer PreparedAssistantCommand::preparePreview(const GatePointer& gate, const AssistantContextAssembly& assembly) {
    validateAssembly(assembly, previewConfiguration(), std::nullopt);
    return reserveAndBuild(gate, {AssistantReservationKind::context, std::nullopt, false, false},
                           AssistantCommandAction::preview, assembly.snapshot.identity(),
                           {AssistantCommandPayload::Preview{assembly}});
}

Pointer PreparedAssistantCommand::prepareRepair(const GatePointer& gate,
                                                const std::shared_ptr<AssistantWriteIssue>& issue) {
    const AssistantWorkError mismatch(WorkCode::invalidReconciliation);
    // The null test must come first, as the second half reads the issue. Gates are compared by
    // address: an issue raised under another gate cannot be repaired with leases from this one.
    if (!issue || issue->gate().get() != gate.get()) throw mismatch;
    // An issue that was resolved in the meantime has nothing left to save.
    if (!issue->isUnresolved()) throw mismatch;
    // A recovery write is not saved again; its owner resolves it.
    const AssistantRequestRecord* record = issue->record();
    if (record == nullptr) throw mismatch;
    return reserveAndBuild(gate, {AssistantReservationKind::repair, std::nullopt, false, false},
                           AssistantCommandAction::repair, record->identity(),
                           {AssistantCommandPayload::Repair{issue}});
}

Pointer PreparedAssistantCommand::prepareRecovery(const GatePointer& gate, Date at, AssistantOwnerKind kind) {
    // Keeps a NaN or infinite date out of the payload, and does so before anything is reserved.
    if (!std::isfinite(at.secondsSinceReferenceDate)) throw AssistantWorkError(WorkCode::invalidCommand);
    return reserveAndBuild(gate, {AssistantReservationKind::storage, std::nullopt, false, false},
                           AssistantCommandAction::recovery, std::nullopt, {AssistantCommandPayload::Recovery{at, kind}});
}

Pointer PreparedAssistantCommand::prepareReadiness(const GatePointer& gate,
                                                   const AssistantModelConfiguration& configuration) {
    // The same limits as for a submit, so a configuration refused there is refused here with the
    // same error.
    if (!validConfiguration(configuration)) throw AssistantCoordinatorError::invalidInput();
    return reserveAndBuild(gate, {AssistantReservationKind::readiness, std::nullopt, false, false},
                           AssistantCommandAction::readiness, std::nullopt,
                           {AssistantCommandPayload::Readiness{configuration}});
}

// Nothing is checked here, so a refusal can come only from the gate. The reservation is of the
// same kind as a preview's.
Pointer PreparedAssistantCommand::prepareHistory(const GatePointer& gate, const AssistantOwner& owner) {
    return reserveAndBuild(gate, {AssistantReservationKind::context, std::nullopt, false, false},
                           AssistantCommandAction::history, std::nullopt, {AssistantCommandPayload::History{owner}});
}

// Edits by identity alone, so the payload's record stays empty. Here the identity also goes into
// the reservation, which gives the command a request control, unlike the overload that takes a
// record.
Pointer PreparedAssistantCommand::prepareEdit(const GatePointer& gate, const AssistantRequestIdentity& identity,
                                              const std::string& text) {
    if (text.size() > maximumEditTextBytes) throw AssistantCoordinatorError::editLimit();
    return reserveAndBuild(gate, {AssistantReservationKind::storage, identity, false, false},
                           AssistantCommandAction::edit, identity,
                           {AssistantCommandPayload::Edit{identity, text, std::nullopt}});
}

Pointer PreparedAssistantCommand::prepareBackgroundSubmit(const GatePointer& gate,
                                                          const AssistantContextAssembly& assembly,
                                                          const AssistantModelConfiguration& configuration) {
    validateAssembly(assembly, configuration, std::nullopt);
    // Only a question within a meeting may run in the background. The reservation below sets the
    // background flag and leaves the notes lane unset, which fits because the action can only be
    // ask.
    if (assembly.snapshot.action != AssistantAction::ask || !assembly.snapshot.scope.isMeeting()) {
        throw AssistantWorkError(WorkCode::invalidCommand);
    }
    const AssistantRequestIdentity request = assembly.snapshot.identity();
    return reserveAndBuild(gate, {AssistantReservationKind::request, request, false, true},
                           AssistantCommandAction::submit, request,
                           {AssistantCommandPayload::Submit{assembly, configuration, std::nullopt, std::nullopt}});
}

// A submit without an editor. Even when it names the request it retries, its action stays submit;
// the earlier id travels in the payload. The image rule comes first, so a retry with an image
// fails with invalidImage before the assembly is looked at.
Pointer PreparedAssistantCommand::prepareDirectSubmit(const GatePointer& gate, const AssistantContextAssembly& assembly,
                                                      const AssistantModelConfiguration& configuration,
                                                      std::optional<RequestID> retryOfRequestID,
                                                      const std::optional<ScreenContextImage>& image) {
    // A retry never reuses a screen image.
    if (image && retryOfRequestID) throw ScreenContextFailure(ScreenContextFailure::Code::invalidImage);
    validateAssembly(assembly, configuration, image);
    const AssistantRequestIdentity request = assembly.snapshot.identity();
    const bool notesLane = assembly.snapshot.action == AssistantAction::generateNotes;
    return reserveAndBuild(gate, {AssistantReservationKind::request, request, notesLane, false},
                           AssistantCommandAction::submit, request,
                           {AssistantCommandPayload::Submit{assembly, configuration, image, retryOfRequestID}});
}

Pointer PreparedAssistantCommand::prepareRetry(const GatePointer& gate, const AssistantRequestRecord& original,
                                               Date createdAt,
                                               const std::optional<ApplicationEditorRegistration>& editor,
                                               std::optional<std::uint64_t> editorRevision) {
    AssistantRecordPolicy::validate(original);
    // A request that is still active cannot be retried; it has to reach a final state first.
    if (isActive(original.state)) throw AssistantCoordinatorError::requestUnavailable();
    // The retry below carries no image, so a request that had one is refused rather than repeated
    // without it.
    if (original.imageMetadata()) throw ScreenContextFailure(ScreenContextFailure::Code::expired);
    // The original's context is reused under a fresh request id and the given date. The original
    // record is only read.
    const AssistantContextAssembly assembly =
        AssistantContextAssembly::make(original.context().retry(RequestID{UUID::random()}, createdAt));
    // The retry's assembly is a new value, so it goes through the full check again, against the
    // configuration the original ran with.
    validateAssembly(assembly, original.configuration(), std::nullopt);
    // The same pairing rule as checkEditor(), written out because the purpose is tested in
    // between: an editor without a revision is invalidCommand here whatever its purpose. A retry
    // may start from either of the two editor kinds.
    if (!editorRevision) {
        if (editor) throw AssistantWorkError(WorkCode::invalidCommand);
    } else {
        if (!editor) throw AssistantWorkError(WorkCode::invalidCommand);
        if (editor->purpose() != ApplicationEditorPurpose::generatedNotes &&
            editor->purpose() != ApplicationEditorPurpose::assistantDraft) {
            throw AssistantWorkError(WorkCode::invalidPurpose);
        }
        gate->validateEditor(*editor, *editorRevision);
    }
    const AssistantRequestIdentity request = assembly.snapshot.identity();
    const bool notesLane = assembly.snapshot.action == AssistantAction::generateNotes;
    // The payload is a Submit that names the original, so a retry carries the same data as a first
    // request and differs by its action. The final false means acknowledgeEditor() will leave the
    // editor as it is.
    return reserveAndBuild(gate, {AssistantReservationKind::request, request, notesLane, false},
                           AssistantCommandAction::retry, request,
                           {AssistantCommandPayload::Submit{assembly, original.configuration(), std::nullopt,
                                                            original.id()}},
                           editor, editorRevision, false);
}

Pointer PreparedAssistantCommand::cancel(std::shared_ptr<AssistantOwnership> ownership, PrimaryAdmission admission) {
    // Read before the ownership is moved into the fields. It stays empty when the ownership was
    // made without a request.
    std::optional<AssistantRequestIdentity> request;
    if (ownership->identity()) request = ownership->identity()->request;
    return std::make_shared<PreparedAssistantCommand>(Fields{AssistantCommandAction::cancel, std::move(request),
                                                             std::move(ownership), std::move(admission),
                                                             {AssistantCommandPayload::Cancel{}}, std::nullopt,
                                                             std::nullopt, false});
}

// ---- Command ----------------------------------------------------------------------------

PreparedAssistantCommand::PreparedAssistantCommand(Fields fields)
    : action_(fields.action), requestIdentity_(std::move(fields.requestIdentity)),
      ownership_(std::move(fields.ownership)), admission_(std::move(fields.admission)),
      payload_(std::move(fields.payload)), editor_(std::move(fields.editor)), editorRevision_(fields.editorRevision),
      acknowledgesEditor_(fields.acknowledgesEditor) {}

// Gates are compared by address. The permit alone does not identify the command, since a cancel
// shares the permit of the request it stops; the admission tells the two apart.
ApplicationWorkLease PreparedAssistantCommand::claim(const ApplicationWorkGate& gate) {
    if (&gate != ownership_->gate().get()) throw AssistantWorkError(WorkCode::incompatibleGate);
    return ownership_->gate()->claimAssistantAdmission(ownership_->permit(), admission_);
}

// Closes the ownership only when the gate answers `revoked`. With any other answer the command may
// already have been claimed, and closing would pull the leases from under its runner.
PrimaryAdmissionRevocation PreparedAssistantCommand::revokeUnclaimed() noexcept {
    const bool isCancel = action_ == AssistantCommandAction::cancel;
    const PrimaryAdmissionRevocation answer =
        ownership_->gate()->revokeAssistantAdmission(ownership_->permit(), admission_, !isCancel);
    // A cancel's ownership belongs to the running request: never closed here.
    if (!isCancel && answer == PrimaryAdmissionRevocation::revoked) ownership_->close();
    return answer;
}

// Makes a new handle on each call; handles of one command share its ownership and so act on the
// same reservation.
std::shared_ptr<AssistantRequestControl> PreparedAssistantCommand::control() const {
    if (!ownership_->identity()) return nullptr;
    return std::make_shared<AssistantRequestControl>(*ownership_->identity(), ownership_);
}

// ---- Request control ------------------------------------------------------------------

PreparedAssistantCommand::Pointer AssistantRequestControl::prepareCancel() const {
    const ApplicationCommandID identity{UUID::random()};
    // The new admission is made on the permit of the running request. If the gate refuses, it
    // throws here and no cancel command comes into being.
    PrimaryAdmission admission = ownership_->gate()->prepareAssistantCancel(ownership_->permit(), identity);
    return PreparedAssistantCommand::cancel(ownership_, std::move(admission));
}

bool AssistantRequestControl::isRetired() const {
    // Asks the gate each time instead of keeping a flag, so all handles on one reservation agree.
    return !ownership_->gate()->assistantReservationIsLive(ownership_->permit());
}

// ---- Execution --------------------------------------------------------------------------

void AssistantCommandExecution::finish() noexcept {
    {
        // The lock covers only the flag, so it is not held during the calls into the ownership and
        // the gate. A second caller may therefore return while the first is still closing.
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
    }
    const auto& ownership = fields_.command->ownership();
    // The ownership closes first and the root lease goes back last, so the command still holds its
    // root while its other leases are wound up. Without the flag, the ownership stays open for
    // whoever else uses it.
    if (fields_.closesOwnership) ownership->close();
    ownership->gate()->finish(fields_.root);
}

namespace {

// An empty answer means the editor's revision has moved on, which is an expected outcome; other
// gate errors reach the caller.
std::optional<std::uint64_t> setEditor(ApplicationWorkGate& gate, const ApplicationEditorRegistration& editor,
                                       bool dirty, std::uint64_t revision, const ApplicationWorkLease& root) {
    try {
        return gate.setEditorDirty(editor, dirty, revision, root);
    } catch (const ApplicationWorkGateError& e) {
        // The user changed the text after the command began: keep it dirty.
        if (e.code() == ApplicationWorkGateError::Code::editorRevisionConflict) return std::nullopt;
        throw;
    }
}

} // namespace

std::optional<std::uint64_t> AssistantCommandExecution::acknowledgeEditor() {
    // A failed command leaves the editor untouched: its error is thrown again before the gate is
    // asked.
    if (const auto* failure = std::get_if<std::exception_ptr>(&fields_.result)) std::rethrow_exception(*failure);
    const auto& command = *fields_.command;
    if (!command.acknowledgesEditor() || !command.editor() || !command.editorRevision()) return std::nullopt;
    // Uses the revision the command was prepared with. If that was 7 and the user has typed since,
    // making it 8, the gate reports a conflict, the answer is empty and the new text stays dirty.
    return setEditor(*command.ownership()->gate(), *command.editor(), false, *command.editorRevision(), fields_.root);
}

// The caller supplies the revision here, not the command, and the acknowledge flag plays no part.
// A command without an editor gives an empty answer, the same as a revision that has moved.
std::optional<std::uint64_t> AssistantCommandExecution::preserveEditorDirty(std::uint64_t expectedRevision) {
    if (const auto* failure = std::get_if<std::exception_ptr>(&fields_.result)) std::rethrow_exception(*failure);
    const auto& command = *fields_.command;
    if (!command.editor()) return std::nullopt;
    return setEditor(*command.ownership()->gate(), *command.editor(), true, expectedRevision, fields_.root);
}

} // namespace nimbra
