// The keyboard Assist: Ctrl+Alt+Enter asks the assistant about what is happening
// now, without a typed question. Key-down (`prepareOverlayAssist`) decides
// at once whether the press counts and freezes everything the request will
// use; the run (`performOverlayAssist`) claims the admission, makes a chat
// when nothing was targeted, captures the display under the pointer, hands
// the screenshot to on-screen guidance and submits. After every suspension
// the run checks that the press still belongs to the state the user sees,
// and drops it silently when not. Every run ends through
// `finishOverlayAssist`, which gives back what the press holds.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <utility>

#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/app/AppModelMeetingRecapState.hpp"
#include "appcore/app/MeetingRecapLog.hpp"
#include "appcore/assistant/AssistantWorkspaceCommand.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/assistant/ConversationLibraryModel.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "application/notes/MeetingRecapStore.hpp"
#include "application/session/CaptureTranscriptIngress.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace {

bool assistUsesTranscriptFreshness(const std::optional<ManagedServiceConfiguration>& configuration) {
    return configuration && configuration->usesTranscriptFreshness();
}

} // namespace

// ---- Key-down ---------------------------------------------------------------------

std::optional<AppModel::OverlayAssistIntent> AppModel::prepareOverlayAssist(
    const std::optional<AssistantOwner>& typedOwner) {
    const bool keyPress = !typedOwner;
    const bool freshness = assistUsesTranscriptFreshness(cloudConfiguration_);
    const bool overlayOpen = overlayIsVisible_.get() && !terminationInProgress_ && !cloudWorkspaceChanging_.get();
    // A second key press while one runs says why nothing happens.
    if (keyPress && freshness && overlayOpen && overlayAssistFlight_) {
        setAssistantNotice(std::string(assistBusyNotice));
        return std::nullopt;
    }
    // Refused without a word: the overlay is closed, a press is in flight, or a shortcut is being recorded.
    if (!overlayOpen || overlayAssistFlight_ || shortcutRecordingActive_.get()) return std::nullopt;
    // The press counts from here on, even when it is refused below.
    const ContinuousInstant acceptedAt = clock_->continuousTime();
    const int pressNumber = ++recap_->pressCount;
    // A meeting recap in progress hears of the press.
    if (recap_->store) {
        recap_->store->noteAssistPress(clock_->continuousTime());
        meetingRecapLogger.notice("assist_press",
                                  {{"press", pressNumber}, {"recap_in_flight", recap_->task.has_value() ? 1 : 0}});
    }
    // The owner: the typed one, the meeting being captured, else the
    // overlay's target (none: the run makes a chat).
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    const std::optional<SessionID> activeMeeting = activeSessionID_.get();
    std::optional<AssistantOwner> owner = typedOwner;
    if (!owner) owner = activeMeeting ? std::optional(AssistantOwner::meeting(*activeMeeting)) : workspace->overlayTarget();
    // While recording, the overlay talks to the meeting.
    if (keyPress && owner && activeMeeting) useInOverlay(owner);

    try {
        // Refused while the assistant cannot answer.
        if (workspace->readiness() != AssistantProviderReadiness::ready) throw AssistantSubmissionError();
        // An owner that cannot take a question now: a running request says so.
        if (owner && !workspace->canSubmit(*owner, AssistantAction::ask, false)) {
            if (keyPress && freshness) {
                for (const auto& record : workspace->history(*owner)) {
                    if (isActive(record->state)) {
                        setAssistantNotice(std::string(assistBusyNotice));
                        return std::nullopt;
                    }
                }
            }
            throw AssistantSubmissionError();
        }
        // Without an owner, the mode a new chat would get.
        const AssistantModeIntent mode = workspace->captureMode(
            owner ? *owner : AssistantOwner::conversation(ConversationID{UUID::random()}), AssistantAction::ask);
        // The question's context is frozen at the press, with the transcript as it was at the key down.
        std::optional<AssistantSubmissionIntent> frozen;
        if (owner) {
            const std::vector<TranscriptUpdate> live =
                keyPress && activeMeeting ? liveTranscriptAtAssistKeydown() : std::vector<TranscriptUpdate>{};
            frozen = workspace->captureIntent(*owner, AssistantAction::ask,
                                              keyPress ? std::optional<std::string>("Assist") : std::nullopt,
                                              storedNotesContextEnabled_.get(), mode, !keyPress, live);
        }
        // A typed press needs a question of its own and no image yet.
        if (!keyPress && (!frozen || frozen->image || frozen->imageID || text::trimmedWhitespace(frozen->question).empty())) {
            throw AssistantSubmissionError();
        }
        // The screen read is admitted by the work gate now and claimed when it runs.
        const ApplicationCommandID id{UUID::random()};
        PrimaryAdmission admission = workGate_->preparePrimary(ApplicationActivity::screenContext, id);
        OverlayAssistIntent intent{
            .acceptedAt = acceptedAt,
            .id = id,
            .admission = std::move(admission),
            .pressNumber = pressNumber,
            .gate = workGate_,
            .workspace = workspace,
            .owner = owner,
            .activeMeeting = activeMeeting,
            .frozen = std::move(frozen),
            .mode = mode,
            .configuration = workspace->configuration(AssistantAction::ask),
            .includeNotes = storedNotesContextEnabled_.get(),
            .screenEnabled = overlayScreenAwarenessEnabled_.get(),
            .epoch = overlayAssistEpoch_,
            .cloudEpoch = cloudEpoch_,
            .targetEpoch = workspace->targetEpoch(),
            .visibilityEpoch = overlayVisibilityEpoch_,
            .configurationID = shortcutConfigurationID_.get(),
            .typedQuestion = !keyPress,
        };
        // The screen is read as the user sees it now, before the overlay
        // answers the press (it grows to show the question, over what lay
        // beside it): the capture later takes these pixels.
        if (intent.screenEnabled) screenContext_.get()->holdCurrentDisplay();
        // The press is in flight: the overlay shows it preparing, and a recap gives way.
        overlayAssistFlight_ = OverlayAssistFlight{.intent = intent, .worker = std::nullopt, .submitting = false};
        overlayAssistPreparing_.set(true);
        setAssistantNotice(std::nullopt);
        cancelMeetingRecap();
        return intent;
    } catch (...) {
        refuseOverlayAssist(std::current_exception());
        return std::nullopt;
    }
}

void AppModel::refuseOverlayAssist(const std::exception_ptr& failure) {
    if (assistantWorkspace_.get()->readiness() != AssistantProviderReadiness::ready) {
        setAssistantNotice(assistantStatusDescription());
    } else {
        setAssistantNotice(appmodel::userText(failure));
    }
}

std::vector<TranscriptUpdate> AppModel::liveTranscriptAtAssistKeydown() const {
    if (!assistUsesTranscriptFreshness(cloudConfiguration_)) return currentProvisional_;
    const std::optional<SessionID>& active = activeSessionID_.get();
    if (!captureTranscriptSource_ || !active || cloudWorkspaceChanging_.get() || terminationInProgress_) return {};
    const auto found = snapshots_->find(*active);
    if (found == snapshots_->end() || found->second.session.state != SessionState::recording) return {};
    if (locallyDeletedSessions_.get().contains(*active)) return {};
    return captureTranscriptSource_->liveTranscriptUpdates(found->second);
}

// ---- The run --------------------------------------------------------------------

void AppModel::startOverlayAssistTask(OverlayAssistIntent intent) {
    const ApplicationCommandID id = intent.id;
    auto body = [weak = weak_from_this(), intent](CancellationToken token) -> boost::asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) {
            // The model is gone: only the unclaimed admission goes back.
            (void)intent.gate->revokeUnclaimedPrimary(intent.admission);
            co_return;
        }
        co_await self->performOverlayAssist(intent, token);
    };
    Task<void> task = spawnTask(main_.executor(), CancellationToken(), std::move(body));
    if (overlayAssistFlight_ && overlayAssistFlight_->intent.id == id) {
        overlayAssistFlight_->worker = task;
    } else {
        keepBackgroundTask(std::move(task));
    }
}

boost::asio::awaitable<void> AppModel::performOverlayAssist(OverlayAssistIntent intent, CancellationToken token) {
    auto self = shared_from_this();
    int outcome = 1;
    std::optional<AssistantOwner> expectedOwner = intent.owner;
    UUID expectedTargetEpoch = intent.targetEpoch;
    std::optional<AssistantRequestIdentity> identity;
    std::optional<UUID> imageID;
    std::optional<ApplicationWorkLease> lease;
    const std::shared_ptr<TestingScreenImageHandoff> handoff =
        cloudEpoch_ == intent.cloudEpoch ? testingScreenImageHandoff_ : nullptr;

    // Whether the press still belongs to the state the user sees; in this
    // order, so the cheapest and most telling checks come first.
    auto isCurrent = [&] {
        if (token.isCancelled() || terminationInProgress_ || cloudWorkspaceChanging_.get()) return false;
        if (!overlayIsVisible_.get()) return false;
        if (!overlayAssistFlight_ || overlayAssistFlight_->intent.id != intent.id) return false;
        if (overlayAssistEpoch_ != intent.epoch || cloudEpoch_ != intent.cloudEpoch) return false;
        const std::shared_ptr<AssistantWorkspaceModel>& workspace = assistantWorkspace_.get();
        if (workspace != intent.workspace) return false;
        if (workspace->targetEpoch() != expectedTargetEpoch) return false;
        if (workspace->overlayTarget() != expectedOwner) return false;
        if (activeSessionID_.get() != intent.activeMeeting) return false;
        if (overlayVisibilityEpoch_ != intent.visibilityEpoch) return false;
        if (shortcutConfigurationID_.get() != intent.configurationID) return false;
        if (shortcutRecordingActive_.get()) return false;
        if (overlayScreenAwarenessEnabled_.get() != intent.screenEnabled) return false;
        return workspace->configuration(AssistantAction::ask) == intent.configuration;
    };

    std::exception_ptr failure;
    bool preparingChat = false;
    try {
        do {
            // A newer press or a quit ends this one.
            if (!isCurrent()) break;
            // The admission becomes the lease the screen read runs under.
            lease = intent.gate->claimPrimary(intent.admission, ApplicationActivity::screenContext, intent.id);
            // Nothing targeted: a new chat becomes the target.
            if (!expectedOwner) {
                const std::shared_ptr<ConversationLibraryModel> library = conversations_.get();
                if (overlayConversationPreparing_.get() || !library->canMutate()) throw AssistantSubmissionError();
                overlayConversationPreparing_.set(true);
                preparingChat = true;
                const std::optional<ConversationID> created = co_await library->create(std::string(newConversationTitle));
                overlayConversationPreparing_.set(false);
                preparingChat = false;
                if (!created) throw AssistantSubmissionError();
                if (!isCurrent()) {
                    co_await deleteConversation(*created);
                    break;
                }
                expectedOwner = AssistantOwner::conversation(*created);
                intent.workspace->selectOverlayTarget(expectedOwner);
                expectedTargetEpoch = intent.workspace->targetEpoch();
                co_await discardOtherTemporaryChats(*created);
            }
            // Still the current press once the chat exists?
            if (!isCurrent()) break;
            // The context frozen at the press, else the target's as it is now.
            const AssistantSubmissionIntent submission =
                intent.frozen ? *intent.frozen
                              : intent.workspace->captureIntent(*expectedOwner, AssistantAction::ask, "Assist",
                                                                intent.includeNotes, intent.mode, false, {});
            // Latency is measured from the press on.
            identity.emplace(*expectedOwner, submission.requestID);
            intent.workspace->latencyDiagnostics().begin(*identity, intent.acceptedAt);
            // A new ask id marks this question as the overlay's latest.
            const UUID askID = UUID::random();
            overlayAskIntentID_ = askID;
            // A walkthrough waiting for this screenshot goes on with it.
            const bool continuing = screenPointerContinuationPending_ && screenPointer_ &&
                                    screenPointer_->walkthroughWaitingForNextScreen();
            screenPointerContinuationPending_ = false;
            if (!continuing && screenPointer_) screenPointer_->clear();
            // The overlay shows the question before the screen is read.
            overlayKeyboardAskEvent_.set(OverlayKeyboardAskEvent{.id = askID,
                                                                 .intentID = ApplicationCommandID{askID},
                                                                 .identity = std::nullopt,
                                                                 .owner = expectedOwner,
                                                                 .targetEpoch = expectedTargetEpoch,
                                                                 .visibilityEpoch = intent.visibilityEpoch});
            // The screen is read only when screen context is on.
            std::optional<ScreenContextImage> image;
            if (intent.screenEnabled) {
                using Stage = AssistantLatencyDiagnostics::Stage;
                if (handoff) intent.workspace->latencyDiagnostics().mark(Stage::captureStarted, *identity);
                const std::shared_ptr<ScreenContextModel> screen = screenContext_.get();
                image = co_await screen->captureCurrentDisplay(*expectedOwner, assistantOwnerTitle(*expectedOwner), token);
                imageID = image->metadata.id;
            }
            handOffToGuidance(image, submission, continuing);
            if (intent.screenEnabled) {
                intent.workspace->latencyDiagnostics().mark(AssistantLatencyDiagnostics::Stage::captureReady, *identity);
            }
            // The read took time: the press may be stale, or its owner gone.
            if (!isCurrent() || intent.workspace->unavailable(*expectedOwner)) break;
            // The submission with its image, from a typed question or from the key.
            AssistantWorkspaceCommand command = intent.typedQuestion
                                                    ? intent.workspace->prepareTypedScreenSubmission(submission, image)
                                                    : intent.workspace->prepareAssistSubmission(submission, image);
            // From here on the press can no longer be cancelled.
            if (overlayAssistFlight_ && overlayAssistFlight_->intent.id == intent.id) overlayAssistFlight_->submitting = true;
            const std::optional<AssistantRequestIdentity> started = co_await intent.workspace->execute(std::move(command));
            outcome = started ? 0 : 4;
            // The overlay learns the request, unless a newer one replaced it.
            const std::shared_ptr<AssistantWorkspaceModel>& current = assistantWorkspace_.get();
            if (started && overlayIsVisible_.get() && overlayAskIntentID_ == askID &&
                overlayVisibilityEpoch_ == intent.visibilityEpoch && current->targetEpoch() == expectedTargetEpoch &&
                current->overlayTarget() == expectedOwner) {
                overlayKeyboardAskEvent_.set(OverlayKeyboardAskEvent{.id = UUID::random(),
                                                                     .intentID = ApplicationCommandID{askID},
                                                                     .identity = started,
                                                                     .owner = expectedOwner,
                                                                     .targetEpoch = expectedTargetEpoch,
                                                                     .visibilityEpoch = intent.visibilityEpoch});
            }
        } while (false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (preparingChat) overlayConversationPreparing_.set(false);

    if (failure) {
        bool cancelled = false;
        try {
            std::rethrow_exception(failure);
        } catch (const AssistantCoordinatorError& error) {
            outcome = error.code() == AssistantCoordinatorError::Code::busy ? 2 : 3;
        } catch (const CancellationError&) {
            // Cancelled because the press went stale (hidden overlay, another
            // target, a new press): dropped, like any stale run.
            outcome = 1;
            cancelled = true;
        } catch (...) {
            outcome = 3;
        }
        // A stale run leaves no notice.
        if (!cancelled && isCurrent()) {
            std::string text;
            try {
                std::rethrow_exception(failure);
            } catch (const ScreenContextFailure& screenFailure) {
                const bool permission = screenFailure.code() == ScreenContextFailure::Code::permissionUnavailable;
                if (intent.typedQuestion) {
                    text = permission ? screenPermissionTypedNotice : screenFailureTypedNotice;
                } else {
                    text = permission ? screenPermissionPressNotice : screenFailurePressNotice;
                }
            } catch (...) {
                text = appmodel::userText(failure);
            }
            setAssistantNotice(std::move(text));
        }
    }
    // Every exit.
    finishOverlayAssist(intent, outcome, imageID, handoff, identity, lease);
}

void AppModel::handOffToGuidance(const std::optional<ScreenContextImage>& image,
                                 const AssistantSubmissionIntent& submission, bool continuing) {
    if (screenPointerEnabled_.get() && image && image->metadata.source.kind == ScreenContextSourceKind::display) {
        const std::uint32_t display = image->metadata.source.sourceID;
        if (displayLocator_ && screenPointerChannel_) {
            if (const std::optional<ScreenRect> frame = displayLocator_->frame(display)) {
                screenPointerChannel_->setCropCenter(displayCropCenter(*frame, displayLocator_->pointer()));
            }
        }
        if (screenPointer_) screenPointer_->arm(submission.requestID, display, submission.question, continuing);
        return;
    }
    // A walkthrough cannot go on without a display image.
    if (continuing && screenPointer_) screenPointer_->clear();
}

} // namespace nimbra
