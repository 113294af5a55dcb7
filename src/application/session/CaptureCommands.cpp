/*
 * Turns a requested capture action into a command that holds a one-time admission in the work
 * gate, then lets that admission be claimed or withdrawn. Check, setup, start, recovery and native
 * start share one path that reserves leases and builds a new ownership; pause, resume and stop add
 * an admission to an ownership that already exists. Claiming trades the admission for a root
 * lease, which a call object keeps until it is finished. A stop that is revoked or finished also
 * notifies the ownership, so a waiting listener hears of it on either way out.
 */
#include "application/session/CaptureCommands.hpp"

#include "application/session/CaptureOwnership.hpp"
#include "application/session/CaptureSetupPolicy.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace {

using Fields = PreparedCaptureCommand::Fields;

// Reserves `kind` for a fresh command and builds the initial command on a new
// ownership. The reservation is made last, so nothing is left behind when an
// earlier step throws; nothing after it can fail but allocation.
std::shared_ptr<PreparedCaptureCommand> prepareInitial(const std::shared_ptr<ApplicationWorkGate>& gate,
                                                       CaptureReservationKind kind, CaptureAction action,
                                                       const CaptureConfiguration& configuration,
                                                       std::optional<SessionID> authoritySession, std::string title,
                                                       std::optional<SessionID> recoveryOf) {
    // Made first because the same id goes into the authority, the gate's reservation and the
    // command itself.
    const ApplicationCommandID commandID = ApplicationCommandID::make();
    std::optional<CaptureAuthorityIdentity> authority;
    // Check and setup pass no session, so their authority stays empty and `control()` later
    // answers null for them.
    if (authoritySession) authority = CaptureAuthorityIdentity{*authoritySession, commandID};
    CaptureGateReservation reservation = gate->prepareCaptureReservation(kind, commandID);
    // From here the gate holds leases for this command, so each failure below has to hand them
    // back before it leaves.
    try {
        auto ownership = CaptureOwnership::make(gate, reservation, authority, configuration);
        try {
            return std::make_shared<PreparedCaptureCommand>(Fields{commandID, action, configuration, authority,
                                                                   std::move(title), recoveryOf, ownership,
                                                                   reservation.admission(), true, std::nullopt});
        } catch (...) {
            // Closing hands the leases in both credit banks back to the gate. The rethrow then
            // reaches the outer handler, which withdraws the admission.
            ownership->close();
            throw;
        }
    } catch (...) {
        (void)gate->revokeCaptureAdmission(reservation, reservation.admission(), true);
        gate->closeCaptureReservation(reservation);
        // When `CaptureOwnership::make` itself threw, no ownership is left to close, so the leases
        // are finished straight from the reservation's own lists.
        for (const ApplicationWorkLease& lease : reservation.core()) gate->finish(lease);
        for (const ApplicationWorkLease& lease : reservation.native()) gate->finish(lease);
        throw;
    }
}

} // namespace

PreparedCaptureCommand::PreparedCaptureCommand(Fields fields)
    : identity_(fields.identity), action_(fields.action), configuration_(std::move(fields.configuration)),
      authority_(fields.authority), title_(std::move(fields.title)), recoveryOf_(fields.recoveryOf),
      ownership_(std::move(fields.ownership)), admission_(fields.admission), initial_(fields.initial),
      runtime_(fields.runtime) {}

// Trims before counting, so outer blanks do not use up the 200 characters: "  Weekly sync "
// becomes "Weekly sync", and a title of blanks alone becomes "Untitled meeting".
std::string PreparedCaptureCommand::normalizedTitle(std::string_view title) {
    const std::string_view trimmed = text::trimmedWhitespace(title);
    if (trimmed.empty()) return std::string(untitledMeeting);
    // The cut counts grapheme clusters, not bytes: a letter with a combining accent counts as one
    // and stays whole.
    return text::prefixGraphemeClusters(trimmed, maximumTitleCharacters);
}

std::shared_ptr<PreparedCaptureCommand> PreparedCaptureCommand::prepareStart(
    const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration, std::string_view title,
    std::optional<SessionID> recoveryOf) {
    // Configuration and title are checked before the gate is asked for anything, so a refusal here
    // has nothing to undo.
    CaptureSetupPolicy::validate(configuration);
    // The limit applies to the text as passed in, before trimming.
    if (title.size() > maximumTitleBytes) throw CoordinatorError::invalidInput(std::string(titleTooLongText));
    std::string normalized = normalizedTitle(title);
    // Recovery differs from a start in its action and in `recoveryOf`; both reserve the `session`
    // kind.
    const CaptureAction action = recoveryOf ? CaptureAction::recovery : CaptureAction::start;
    // A recovery gets a new session id too; the old meeting is known to the command through
    // `recoveryOf` alone.
    return prepareInitial(gate, CaptureReservationKind::session, action, configuration, SessionID::make(),
                          std::move(normalized), recoveryOf);
}

std::shared_ptr<PreparedCaptureCommand> PreparedCaptureCommand::prepareCheck(
    const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration) {
    CaptureSetupPolicy::validate(configuration);
    return prepareInitial(gate, CaptureReservationKind::observation, CaptureAction::check, configuration,
                          std::nullopt, {}, std::nullopt);
}

std::shared_ptr<PreparedCaptureCommand> PreparedCaptureCommand::prepareSetup(
    const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration) {
    CaptureSetupPolicy::validate(configuration);
    return prepareInitial(gate, CaptureReservationKind::preparation, CaptureAction::prepare, configuration,
                          std::nullopt, {}, std::nullopt);
}

std::shared_ptr<PreparedCaptureCommand> PreparedCaptureCommand::prepareNative(
    const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration,
    const CaptureIdentity& identity) {
    CaptureSetupPolicy::validate(configuration);
    // Takes the caller's session id instead of making one, because `CaptureOwnership::makeRun`
    // refuses an identity whose session differs from the ownership's.
    return prepareInitial(gate, CaptureReservationKind::nativeDirect, CaptureAction::start, configuration,
                          identity.sessionID, {}, std::nullopt);
}

std::shared_ptr<PreparedCaptureCommand> PreparedCaptureCommand::control(CaptureAction action,
                                                                        std::shared_ptr<CaptureOwnership> ownership,
                                                                        CaptureRuntime runtime) {
    // The other actions need a reservation of their own, so they are refused before the gate is
    // touched.
    if (action != CaptureAction::pause && action != CaptureAction::resume && action != CaptureAction::stop) {
        throw CaptureWorkError(CaptureWorkError::Code::invalidPurpose);
    }
    const ApplicationCommandID commandID = ApplicationCommandID::make();
    // The last argument tells the gate whether this is a stop. The admission joins the existing
    // reservation, and no new ownership is made.
    const PrimaryAdmission admission =
        ownership->gate()->prepareCaptureControl(ownership->permit(), commandID, action == CaptureAction::stop);
    try {
        // `identity` is the new command's id, while `authority` still names the command that made
        // the reservation, so the two ids differ for a control command.
        return std::make_shared<PreparedCaptureCommand>(Fields{commandID, action, ownership->configuration(),
                                                               ownership->identity(), {}, std::nullopt, ownership,
                                                               admission, false, runtime});
    } catch (...) {
        (void)ownership->gate()->revokeCaptureAdmission(ownership->permit(), admission, false);
        // Only this command's admission was withdrawn, with `false` for the reservation: the
        // running capture must outlive a failed pause, resume or stop.
        throw;
    }
}

std::shared_ptr<CaptureCall> PreparedCaptureCommand::claim(const std::shared_ptr<ApplicationWorkGate>& gate) const {
    // Compared by address, since the permit and the admission were issued by the ownership's own
    // gate.
    if (gate.get() != ownership_->gate().get()) throw CaptureWorkError(CaptureWorkError::Code::incompatibleGate);
    const ApplicationWorkLease root = gate->claimCaptureAdmission(ownership_->permit(), admission_);
    try {
        return std::make_shared<CaptureCall>(shared_from_this(), root);
    } catch (...) {
        // The admission is already spent at this point, so the root lease is finished directly
        // instead of being revoked.
        gate->finish(root);
        throw;
    }
}

// Acts further only on the answer `revoked`. With another answer, such as after a claim, the
// ownership is left untouched for whoever runs the command.
PrimaryAdmissionRevocation PreparedCaptureCommand::revokeUnclaimed() const noexcept {
    const PrimaryAdmissionRevocation answer =
        ownership_->gate()->revokeCaptureAdmission(ownership_->permit(), admission_, initial_);
    // Only the command that made the reservation owns it; a control command
    // withdraws itself alone.
    if (answer == PrimaryAdmissionRevocation::revoked && initial_) ownership_->close();
    // A withdrawn stop is no longer outstanding, so the listener is told just as after a finished
    // one.
    if (answer == PrimaryAdmissionRevocation::revoked && action_ == CaptureAction::stop) ownership_->stopReleased();
    return answer;
}

std::shared_ptr<CaptureControl> PreparedCaptureCommand::control() const {
    // The `CaptureControl` constructor unwraps the identity with `value()`, which would throw for
    // a check or setup ownership.
    if (!ownership_->identity()) return nullptr;
    return std::make_shared<CaptureControl>(ownership_);
}

// --- CaptureControl -----------------------------------------------------------------

CaptureControl::CaptureControl(std::shared_ptr<CaptureOwnership> ownership)
    : identity_(ownership->identity().value()), ownership_(std::move(ownership)), runtime_(ownership_->runtime()) {}

const CaptureConfiguration& CaptureControl::configuration() const { return ownership_->configuration(); }

bool CaptureControl::isRetiring() const { return ownership_->isClosing(); }

// Hands over the runtime copied when this control was made, not the current one.
// `CaptureOwnership::validateRuntime` compares the two, so a pause from an outdated control is
// refused there.
std::shared_ptr<PreparedCaptureCommand> CaptureControl::preparePause() const {
    return PreparedCaptureCommand::control(CaptureAction::pause, ownership_, runtime_);
}

std::shared_ptr<PreparedCaptureCommand> CaptureControl::prepareResume() const {
    return PreparedCaptureCommand::control(CaptureAction::resume, ownership_, runtime_);
}

// An old runtime does no harm here, because `validateRuntime` lets stop commands through without
// comparing.
std::shared_ptr<PreparedCaptureCommand> CaptureControl::prepareStop() const {
    return PreparedCaptureCommand::control(CaptureAction::stop, ownership_, runtime_);
}

// --- CaptureCall ------------------------------------------------------------------------

bool CaptureCall::isCompleted() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void CaptureCall::finish() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (completed_) return;
        // Set under the lock before the gate is called, so of two racing callers one returns the
        // root lease and the other leaves early.
        completed_ = true;
    }
    command_->ownership()->gate()->finish(root_);
    // Told after the root lease is finished, so a listener that turns to the gate at once finds
    // this call's lease already given up.
    if (command_->action() == CaptureAction::stop) command_->ownership()->stopReleased();
}

void CaptureCall::validate() const {
    const PrimaryAdmission& admission = command_->admission();
    command_->ownership()->gate()->validatePrimaryContinuation(root_, admission, admission.activity(),
                                                               command_->identity());
}

} // namespace nimbra
