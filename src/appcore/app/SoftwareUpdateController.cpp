/*
 * Carries an application update through one reservation on the work gate. `checkForUpdates`
 * reserves, and `runCheck` waits for running work to settle before the engine may read the feed.
 * The user driver then leads through `choose` to `installVerifiedPreparation`, which obtains the
 * gate's authorisation before the engine is told to install. Failures meet in `fail`, which gives
 * the reservation back while nothing is extracted or authorised and otherwise holds it as
 * uncertain. `prepareTermination` reads the same flags to decide whether a quit proceeds, waits or
 * takes its ordinary course.
 */
#include "appcore/app/SoftwareUpdateController.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "appcore/app/AppModel.hpp"
#include "appcore/app/SafeUpdateUserDriver.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"

namespace nimbra {

// The controller has to live in a shared pointer: the driver, the check task and the alerts are
// given `weak_from_this()`, which is empty for an object held any other way.
std::shared_ptr<SoftwareUpdateController> SoftwareUpdateController::make(const MainExecutor& main,
                                                                         SoftwareUpdateNativeCommands nativeCommands,
                                                                         UpdateAlertPresenter presentAlert) {
    return std::make_shared<SoftwareUpdateController>(main, std::move(nativeCommands), std::move(presentAlert));
}

SoftwareUpdateController::SoftwareUpdateController(const MainExecutor& main,
                                                   SoftwareUpdateNativeCommands nativeCommands,
                                                   UpdateAlertPresenter presentAlert)
    : willChange_(main), main_(main), nativeCommands_(std::move(nativeCommands)),
      presentAlert_(std::move(presentAlert)) {}

// ---- Towards the application ------------------------------------------------------------

void SoftwareUpdateController::configure(const std::shared_ptr<AppModel>& model, const json::Object& bundleInfo,
                                         const EngineFactory& makeEngine,
                                         std::shared_ptr<UpdateEngineUserDriver> standard) {
    // `updater_` is assigned near the end, so this blocks a second configuration once an engine
    // exists, but not after one of the early returns below.
    if (updater_) return;
    model_ = model;
    model->setSoftwareUpdateController(weak_from_this());
    // A build without the complete settings never checks.
    std::optional<SoftwareUpdateConfiguration> configuration = SoftwareUpdateConfiguration::from(bundleInfo);
    if (!configuration) return;
    // The controller is the work gate's one update adapter.
    std::optional<UpdateAdapterAuthority> authority;
    try {
        // Registration comes before the engine is built, so a refusal by the gate leaves no engine
        // that could run without its authority.
        authority.emplace(model->workGate()->registerUpdateAdapter());
    } catch (const std::exception&) {
        status_.set(std::string(adapterRefusedStatus));
        return;
    }
    // The engine talks to the user through the safe driver.
    auto driver = std::make_shared<SafeUpdateUserDriver>(std::move(standard), weak_from_this());
    std::shared_ptr<UpdateEngine> engine = makeEngine(*configuration, weak_from_this(), driver);
    if (!engine) return;
    // The members are filled together once the engine exists, so a set `updater_` implies a
    // configuration, an authority and a driver.
    configuration_ = std::move(configuration);
    authority_ = authority;
    userDriver_ = std::move(driver);
    updater_ = std::move(engine);
    // Started on the first check.
    status_.set(std::string(configuredStatus));
}

void SoftwareUpdateController::checkForUpdates() {
    // One check at a time; a failed cycle may be retried.
    const std::shared_ptr<AppModel> model = model_.lock();
    // A reservation held without a failure belongs to a cycle still in progress, such as one
    // waiting to install, and must not be checked again. A failure that released its reservation
    // passes too and reserves afresh below.
    if (!updater_ || isBusy_.get() || (reservation_ && !cycleFailed_) || !model) return;
    // A retry reuses the held reservation and its sequence.
    if (!reservation_) {
        try {
            reservation_ = model->reserveSoftwareUpdate();
        } catch (const std::exception&) {
            setStatusAndNotice(notReadyStatus);
            return;
        }
        // A new reservation must not inherit the last cycle's candidate or authorisation, and its
        // settlements count from 0. `reservationSettled_` needs no reset here, because the paths
        // that give a reservation back clear it or run before it is set.
        nativePreparationStarted_ = false;
        candidate_.reset();
        authorization_.reset();
        uncertainNativeState_ = false;
        sequence_ = 0;
    }
    isBusy_.set(true);
    cycleFailed_ = false;
    // A retry loses the earlier proof and has to pass `installVerifiedPreparation` again before a
    // user's quit can finish the update.
    preparedProofAvailable_ = false;
    status_.set(std::string(finishingWorkStatus));
    runCheck(*reservation_);
}

void SoftwareUpdateController::runCheck(UpdateReservation reservation) {
    const std::shared_ptr<AppModel> model = model_.lock();
    std::weak_ptr<SoftwareUpdateController> weak = weak_from_this();
    // The task keeps the model alive while it waits but not the controller. The reservation is
    // copied so that it can be compared with the member afterwards.
    auto task = [weak, model, reservation]() -> boost::asio::awaitable<void> {
        // Stays empty when settling throws, which then takes the same path as a settlement that
        // did not succeed.
        std::optional<UpdateSettlement> settlement;
        const CancellationToken uncancelled;
        try {
            settlement = co_await model->settleSoftwareUpdate(reservation, uncancelled);
        } catch (...) {
        }
        const auto self = weak.lock();
        if (!self) co_return;
        // The members may have changed during the wait. Comparing values, not just presence, keeps
        // this task from acting on a later reservation.
        const bool held = self->reservation_ && *self->reservation_ == reservation;
        // The quit gave the reservation back meanwhile: nothing is left to do.
        if (!held && !self->reservationSettled_) {
            self->isBusy_.set(false);
            co_return;
        }
        bool started = false;
        if (settlement && settlement->isSettled() && held) {
            // Must be set before the engine is called, because `mayPerformUpdateCheck` refuses a
            // check whose reservation has not settled.
            self->reservationSettled_ = true;
            self->status_.set(std::string(checkingStatus));
            try {
                if (!self->updaterStarted_) {
                    if (self->nativeCommands_.start) {
                        self->nativeCommands_.start(*self->updater_);
                    } else {
                        self->updater_->start();
                    }
                    // Set after the start has returned, so a start that throws is tried again on
                    // the next check, while a successful one is not repeated.
                    self->updaterStarted_ = true;
                }
                if (self->nativeCommands_.check) {
                    self->nativeCommands_.check(*self->updater_);
                } else {
                    self->updater_->checkForUpdates();
                }
                started = true;
            } catch (...) {
            }
        }
        // `isBusy_` stays true here; `didFinishUpdateCycle` clears it when the engine is done.
        if (started) co_return;
        // Settling or starting failed.
        if (self->reservationSettled_) {
            self->fail();
        } else {
            try {
                // Work never settled, so the engine was not called and the reservation can go
                // straight back.
                model->cancelSoftwareUpdate(reservation);
                self->reservation_.reset();
            } catch (...) {
                // Kept for a retry.
                self->cycleFailed_ = true;
            }
            self->setStatusAndNotice(notReadyStatus);
        }
        self->isBusy_.set(false);
    };
    // Nothing waits for the task; its outcome shows in the members, the status and the notice.
    boost::asio::co_spawn(main_.executor(), std::move(task),
                          boost::asio::detached);
}

// An empty result leaves the quit to its ordinary course, true lets it go ahead and false holds it
// back. False may come with an alert whose answer starts the quit again.
std::optional<bool> SoftwareUpdateController::prepareTermination(TerminationOrigin origin) {
    // Without an update cycle the quit is not ours to decide.
    const std::shared_ptr<AppModel> model = model_.lock();
    if (!model || !reservation_) return std::nullopt;
    // The abandonment is already recorded with the model, so a repeated quit must not record it
    // twice.
    if (abandoned_) return true;
    // Nothing was handed to the engine: give the reservation back and let
    // the ordinary drain run, even while a check is stalled on the feed.
    const std::optional<UpdateReservationStage> stage = model->workGate()->snapshot().updateStage;
    if (!authorization_ && !nativePreparationStarted_ && stage == UpdateReservationStage::reserved) {
        if (updater_) updater_->cancel();
        try {
            model->cancelSoftwareUpdate(*reservation_);
            reservation_.reset();
            // With the reservation gone and this flag cleared, a `runCheck` task that resumes
            // later sees that nothing is held and ends without reporting a failure.
            reservationSettled_ = false;
            cycleFailed_ = false;
            isBusy_.set(false);
            return std::nullopt;
        } catch (const std::exception&) {
            // The gate kept it: the failed update's own road below.
        }
    }
    // A signal's or the system's quit never waits for an answer: an update
    // left behind (nothing handed over, or failed) is abandoned, one the
    // engine holds is finished.
    if (origin != TerminationOrigin::user) {
        // A stage still at `reserved` means the gate has no handoff to finish, and
        // `outcomeUnknown` means the update failed. Finishing also needs both the authorisation
        // and the authority, so a missing one leads to abandoning as well.
        if (stage == UpdateReservationStage::reserved || stage == UpdateReservationStage::outcomeUnknown ||
            !authorization_ || !authority_) {
            return abandon(*model);
        }
        return finishTermination(*model);
    }
    // A failed, idle cycle: retry, or quit with the work paused.
    if (cycleFailed_ && !isBusy_.get()) {
        // The open alert already asks the question; a second quit is held back without stacking
        // another one.
        if (quitAlertShowing_) return false;
        quitAlertShowing_ = true;
        std::weak_ptr<SoftwareUpdateController> weak = weak_from_this();
        presentAlert_(UpdateAlert{std::string(quitMessage),
                                  std::string(quitInformative),
                                  {std::string(retryButton), std::string(quitButton)}},
                      [weak](int response) {
                          const auto self = weak.lock();
                          if (!self) return;
                          self->quitAlertShowing_ = false;
                          const auto current = self->model_.lock();
                          if (!current) return;
                          if (response == secondButtonResponse) {
                              // The quit that raised the alert was already answered with false, so
                              // a new one has to be started. It comes back through
                              // `prepareTermination`, which then returns true because of
                              // `abandoned_`.
                              if (self->abandon(*current).value_or(false) && self->quitAction_) self->quitAction_();
                          } else {
                              // Any response other than the second button counts as a retry.
                              self->checkForUpdates();
                          }
                      });
        return false;
    }
    // The engine holds a verified update.
    if (!cycleFailed_ && preparedProofAvailable_ && authorization_ && authority_) return finishTermination(*model);
    // Otherwise the update is still running: the quit waits.
    setStatusAndNotice(stillRunningStatus);
    return false;
}

// Callers must have checked `authorization_` and `authority_`, which are dereferenced here. A
// refusal keeps the application running and says so.
std::optional<bool> SoftwareUpdateController::finishTermination(AppModel& model) {
    try {
        model.finishSoftwareUpdateTermination(*authorization_, *authority_);
        return true;
    } catch (const std::exception&) {
        setStatusAndNotice(modelRefusedQuitStatus);
        return false;
    }
}

std::optional<bool> SoftwareUpdateController::abandon(AppModel& model) {
    try {
        model.finishSoftwareUpdateAbandonment(*reservation_);
        // `reservation_` is deliberately left set: `prepareTermination` tests it before this flag,
        // and without it a later quit would be treated as having no update cycle.
        abandoned_ = true;
        return true;
    } catch (const std::exception&) {
        setStatusAndNotice(modelRefusedQuitStatus);
        return false;
    }
}

// ---- Towards the engine -------------------------------------------------------------------

void SoftwareUpdateController::mayPerformUpdateCheck() {
    // Lets the engine check only between a settled reservation and the end of its cycle; a check
    // begun at any other time is refused by the exception.
    if (!reservation_ || !reservationSettled_ || !isBusy_.get()) throw UpdateError(UpdateError::Code::notReady);
}

void SoftwareUpdateController::shouldProceedWithUpdate(const UpdateFeedItem& item) {
    // Before authorisation any acceptable item may proceed; afterwards it must be the very item
    // that was authorised.
    if (!accepts(item) || !reservation_ || !reservationSettled_ || (authorization_ && !matchesCandidate(item))) {
        throw UpdateError(UpdateError::Code::invalidCandidate);
    }
}

void SoftwareUpdateController::willInstallUpdate(const UpdateFeedItem& item) {
    if (matchesCandidate(item) && authorization_ && preparedProofAvailable_ && !cycleFailed_) {
        try {
            // The gate has to learn of the installation before the engine goes on. If it refuses,
            // control falls through to the failure below.
            record(NativeUpdateSettlement::installing);
            return;
        } catch (const std::exception&) {
        }
    }
    fail();
    // The engine must not replace the program after a refusal.
    throw UpdateError(UpdateError::Code::invalidCandidate);
}

void SoftwareUpdateController::didFinishUpdateCycle(const std::optional<UpdateCycleError>& error) {
    // A failure other than "no update" fails the cycle.
    if (error && error->code != UpdateCycleError::Code::noUpdate) fail();
    // Nothing prepared: the application resumes.
    const std::shared_ptr<AppModel> model = model_.lock();
    // Once something was extracted or authorised, the reservation outlives the engine's cycle,
    // because an installation may still follow. If `fail` above already gave it back, there is
    // nothing left to cancel here.
    if (!nativePreparationStarted_ && !uncertainNativeState_ && !authorization_ && reservation_ && model) {
        try {
            model->cancelSoftwareUpdate(*reservation_);
            reservation_.reset();
            reservationSettled_ = false;
        } catch (const std::exception&) {
            fail();
        }
    }
    // The status says how the cycle ended.
    isBusy_.set(false);
    // A failure that released its reservation leaves `cycleFailed_` true, so its message is not
    // replaced by the up-to-date status.
    if (!reservation_ && !cycleFailed_) {
        status_.set(std::string(upToDateStatus));
    } else if (uncertainNativeState_ && !preparedProofAvailable_) {
        fail();
    }
}

// ---- Towards the user driver --------------------------------------------------------------

void SoftwareUpdateController::choose(UpdateChoice choice, const UpdateFeedItem& item, const UpdateUserState& state,
                                      UpdateReply reply) {
    // Only the candidate of a settled reservation, and only once.
    const bool allowed = reservation_ && reservationSettled_ && accepts(item) &&
                         (!authorization_ || matchesCandidate(item));
    if (allowed && state.stage != UpdateUserStage::installing) {
        if (choice == UpdateChoice::install) {
            // Until an authorisation exists the latest choice becomes the candidate; after that it
            // stays fixed, since the authorisation was given for it.
            if (!authorization_) candidate_ = item;
            status_.set(std::string(downloadingStatus));
        }
        // The user's choice passes unchanged, whether install, skip or dismiss. Downloading needs
        // no authorisation yet; that is asked for when the update is ready to install.
        reply(choice);
        return;
    }
    // A resumed update does not pass through extraction again, so the preparation flag is set by
    // hand; without it `installVerifiedPreparation` would dismiss the update.
    if (allowed && choice == UpdateChoice::install) {
        // A prepared update being resumed.
        nativePreparationStarted_ = true;
        if (!authorization_) candidate_ = item;
        installVerifiedPreparation(std::move(reply));
        return;
    }
    // The engine already holds a prepared update, so turning it down must count as uncertain;
    // otherwise `fail` could give the reservation back.
    if (allowed) nativePreparationStarted_ = true;
    // Anything else is dismissed and fails the cycle.
    reply(UpdateChoice::dismiss);
    fail();
}

void SoftwareUpdateController::installVerifiedPreparation(UpdateReply reply) {
    // The preparation must belong to this cycle's accepted candidate.
    const std::shared_ptr<AppModel> model = model_.lock();
    // `candidate_` is checked again although `choose` accepted it, and `nativePreparationStarted_`
    // rules out an install request that came before any extraction or resume.
    if (!model || !reservation_ || !authority_ || !candidate_ || !accepts(*candidate_) || !reservationSettled_ ||
        !nativePreparationStarted_) {
        reply(UpdateChoice::dismiss);
        fail();
        return;
    }
    try {
        // The work gate authorises the installation.
        const std::shared_ptr<ApplicationWorkGate>& gate = model->workGate();
        // A retry keeps the authorisation from the first pass: it is validated again, and neither
        // a second authorisation nor a second handoff is requested.
        if (authorization_) {
            gate->validateInstallationAuthorization(*authorization_, *authority_);
        } else {
            const UpdateAdapterCandidateReceipt receipt =
                gate->candidateReceipt(UpdateCandidateID{UUID::random()}, *authority_);
            // Stored before the handoff begins, so if the handoff throws, `fail` finds the
            // authorisation and reports the outcome as unknown to the gate.
            authorization_.emplace(gate->authorizeInstall(*reservation_, receipt));
            gate->beginNativeHandoff(*authorization_, *authority_);
        }
        record(NativeUpdateSettlement::staged);
    } catch (const std::exception&) {
        reply(UpdateChoice::dismiss);
        fail();
        return;
    }
    // All state is set before the reply, since the engine may act on it at once:
    // `willInstallUpdate` and a user's quit both require the proof and a cycle that has not
    // failed.
    preparedProofAvailable_ = true;
    cycleFailed_ = false;
    status_.set(std::string(restartingStatus));
    reply(UpdateChoice::install);
}

void SoftwareUpdateController::confirmResumedInstallation(const UpdateFeedItem& item, const UpdateUserState& state,
                                                          UpdateReply reply) {
    // Only the candidate being installed may resume.
    if (!reservation_ || !reservationSettled_ || !accepts(item) || state.stage != UpdateUserStage::installing ||
        (authorization_ && !matchesCandidate(item))) {
        reply(UpdateChoice::dismiss);
        fail();
        return;
    }
    // The user is told the update resumed before it goes on.
    std::weak_ptr<SoftwareUpdateController> weak = weak_from_this();
    // The engine's reply waits inside the alert's callback, together with copies of the item and
    // state, until the user responds.
    presentAlert_(UpdateAlert{std::string(resumedMessage), std::string(resumedInformative), {std::string(resumedButton)}},
                  [weak, item, state, reply = std::move(reply)](int response) mutable {
                      const auto self = weak.lock();
                      if (!self) {
                          reply(UpdateChoice::dismiss);
                          return;
                      }
                      // Any response but the first button becomes a dismissal, which `choose`
                      // turns into an uncertain failure because the stage is `installing`.
                      self->choose(response == firstButtonResponse ? UpdateChoice::install : UpdateChoice::dismiss,
                                   item, state, std::move(reply));
                  });
}

bool SoftwareUpdateController::failureIsCertain() const {
    // Certain means that the engine cannot have anything left to install: nothing authorised,
    // nothing extracted and no proof, while a reservation is still there to give back.
    return reservation_ && !authorization_ && !nativePreparationStarted_ && !preparedProofAvailable_;
}

void SoftwareUpdateController::fail() {
    // Nothing is held (a quit gave the reservation back): nothing to fail.
    if (!reservation_) return;
    // Nothing was handed over and nothing extracted: the failure is certain,
    // and holding the reservation would only lock the application.
    if (failureIsCertain()) {
        releaseCertainFailure();
        return;
    }
    cycleFailed_ = true;
    uncertainNativeState_ = true;
    preparedProofAvailable_ = false;
    // The flags above already mark the failure, so a gate that refuses this record does not change
    // how the controller behaves.
    if (authorization_) {
        try {
            record(NativeUpdateSettlement::outcomeUnknown);
        } catch (const std::exception&) {
        }
    }
    setStatusAndNotice(failedStatus);
}

void SoftwareUpdateController::releaseCertainFailure() {
    const std::shared_ptr<AppModel> model = model_.lock();
    if (!model) return;
    try {
        // `fail` has checked that a reservation is held, which the dereference relies on. The
        // members are reset after the call, so a refusal leaves the reservation in place.
        model->cancelSoftwareUpdate(*reservation_);
    } catch (const std::exception&) {
        // The gate refused: keep the reservation as any failure does.
        cycleFailed_ = true;
        uncertainNativeState_ = true;
        setStatusAndNotice(failedStatus);
        return;
    }
    reservation_.reset();
    reservationSettled_ = false;
    // Stays true without a reservation: it keeps the end of the engine's cycle from reading as up
    // to date, and the next check starts with a new reservation.
    cycleFailed_ = true;
    uncertainNativeState_ = false;
    setStatusAndNotice(releasedFailureStatus);
}

// ---- Internal -----------------------------------------------------------------------------

bool SoftwareUpdateController::accepts(const UpdateFeedItem& item) const {
    // Takes a full application update with a verified feed signature from the default channel;
    // delta updates, information-only items and items naming a channel are refused. Without a
    // configuration nothing is accepted.
    return item.feedSignatureVerified && item.installationType == "application" && !item.deltaUpdate &&
           !item.informationOnly && !item.channel && item.minimumSystemSatisfied && item.minimumUpdatableSatisfied &&
           configuration_ && configuration_->accepts(item.versionText, item.download, item.contentLength);
}

bool SoftwareUpdateController::matchesCandidate(const UpdateFeedItem& item) const {
    // The version alone is not enough: an item with the same version but another download, length
    // or set of properties is treated as a different update.
    return candidate_ && candidate_->versionText == item.versionText && candidate_->download == item.download &&
           candidate_->contentLength == item.contentLength && candidate_->properties == item.properties;
}

void SoftwareUpdateController::record(NativeUpdateSettlement settlement) {
    const std::shared_ptr<AppModel> model = model_.lock();
    if (!model || !authorization_ || !authority_) throw UpdateError(UpdateError::Code::notReady);
    model->workGate()->recordNativeSettlement(settlement, sequence_, *authorization_, *authority_);
    // Counts up only after the gate took the record, so a refused number is used again. In a
    // smooth cycle `staged` goes out as 0 and `installing` as 1.
    ++sequence_;
}

void SoftwareUpdateController::setStatusAndNotice(std::string_view text) {
    status_.set(std::string(text));
    // The status is kept here even when the model is gone; the notice needs the model.
    if (const auto model = model_.lock()) model->setNotice(std::string(text));
}

} // namespace nimbra
