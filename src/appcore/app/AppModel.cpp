// The application model's state: construction of the signed-out skeleton,
// the change relays, the derived members and the setters that do more than
// store a value, and the joining of its tasks.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <cassert>
#include <exception>
#include <utility>

#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "adapters/settings/SettingsFile.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/app/AppModelMeetingRecapState.hpp"
#include "appcore/app/AppModelSessionMutationState.hpp"
#include "appcore/app/AppModelTerminationState.hpp"
#include "appcore/app/SoftwareUpdateController.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/assistant/ConversationLibraryModel.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/context/KeyboardShortcutPolicy.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "persistence/conversations/InMemoryConversationRepository.hpp"

namespace nimbra {

// ---- Construction ------------------------------------------------------------------

std::shared_ptr<AppModel> AppModel::make(Environment environment) {
    auto model = std::make_shared<AppModel>(Passkey{}, std::move(environment));
    model->finishConstruction();
    return model;
}

AppModel::AppModel(Passkey, Environment environment)
    : main_(*environment.main),
      actorExecutor_(environment.actorExecutor),
      clock_(environment.clock ? environment.clock
                               : std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {})),
      settings_(std::move(environment.settings)),
      keyboardMonitor_(std::move(environment.keyboardMonitor)),
      makeOverlayWindow_(std::move(environment.makeOverlayWindow)),
      makeScreenPointerOverlay_(std::move(environment.makeScreenPointerOverlay)),
      systemInterruptions_(std::move(environment.systemInterruptions)),
      applicationActivation_(std::move(environment.applicationActivation)),
      makeScreenContextService_(std::move(environment.makeScreenContextService)),
      signedOutScreenService_(environment.screenContextService),
      makeCaptureService_(std::move(environment.makeCaptureService)),
      willChange_(*environment.main),
      shortcutConfiguration_(shortcutsWillChange_, KeyboardShortcutConfiguration::defaults()),
      recap_(std::make_unique<MeetingRecapState>()),
      sessionMutations_(std::make_unique<SessionMutationState>()),
      termination_(std::make_unique<TerminationState>()) {
    assert(main_.isCurrent());
    // Starting values; the two guidance switches come from the user
    // defaults, where only a Boolean counts.
    if (settings_) {
        screenPointerEnabled_.set(settings_->boolValue(screenPointerEnabledKey).value_or(true));
        screenPointerAutoAdvance_.set(settings_->boolValue(screenPointerAutoAdvanceKey).value_or(true));
        // Told once, at start: the file was set aside when it was read.
        if (const auto& aside = settings_->movedAside()) {
            constexpr std::string_view movedAsidePrefix =
                "Your settings could not be read, so Nimbra started with its default settings. The unreadable file "
                "was kept as ";
            notice_.set(std::string(movedAsidePrefix) + aside->string() + ".");
        }
    }
    exportFileWriter_ = environment.exportFileWriter ? std::move(environment.exportFileWriter)
                                                     : atomicExportFileWriter();
    exportDestinationChooser_ = std::move(environment.exportDestinationChooser);

    // The one work gate of the process.
    workGate_ = environment.workGate ? std::move(environment.workGate) : std::make_shared<ApplicationWorkGate>();
    updateEditorDrafts_ = std::make_shared<UpdateEditorDraftStore>(main_, workGate_);

    // Notes drafts.
    meetingNotesDrafts_.set(MeetingNotesDraftModel::make(main_, workGate_, appmodel::maximumNotesDrafts));

    // Window capture privacy.
    windowCapturePrivacy_ = environment.windowCapturePrivacy
                                ? std::move(environment.windowCapturePrivacy)
                                : std::make_shared<UnavailableWindowCapturePrivacy>();
    displayLocator_ = std::move(environment.displayLocator);

    // Hot keys and the shortcut store.
    globalKeyboardService_ = std::move(environment.globalKeyboardService);
    shortcutPreferences_ = environment.shortcutPreferences
                               ? std::move(environment.shortcutPreferences)
                               : std::make_shared<MemoryKeyboardShortcutPreferences>();

    // Screen context without hand-off, latency callback or profile.
    screenContext_.set(ScreenContextModel::make(main_, signedOutScreenService_, workGate_, *clock_));

    // Mode library without repository or document reader; nothing loaded.
    modeLibrary_.set(environment.modeLibrary ? std::move(environment.modeLibrary)
                                             : ModeLibraryModel::make(main_, nullptr, nullptr, workGate_, *clock_));

    // Conversations in memory.
    std::shared_ptr<ConversationRepository> conversationRepository =
        environment.conversationRepository
            ? std::move(environment.conversationRepository)
            : InMemoryConversationRepository::make(actorExecutor_, workGate_, clock_.get());
    conversations_.set(ConversationLibraryModel::make(main_, conversationRepository, *clock_, workGate_));

    // The configuration, the sign-in service and the account model.
    // (The program's environment reads the bundle and builds the
    // sign-in service, with or without a configuration.)
    cloudConfiguration_ = std::move(environment.cloudConfiguration);
    cloudAccount_ = std::move(environment.accountService);
    AccountWorkspaceModel::Options accountOptions;
    accountOptions.isSessionTemporary = environment.accountSessionIsTemporary;
    accountOptions.configurationRefused = !cloudConfiguration_ && environment.cloudConfigurationRefused;
    accountOptions.isTestingEnvironment = cloudConfiguration_ && cloudConfiguration_->isTestingEnvironment();
    accountOptions.identityProvider =
        cloudConfiguration_ ? cloudConfiguration_->identityProvider() : ManagedIdentityProvider::google;
    accountWorkspace_ = AccountWorkspaceModel::make(main_, cloudAccount_, workGate_, accountOptions);

    // The workspace client exists only with a configuration.
    if (cloudConfiguration_) cloudClient_ = std::move(environment.cloudClient);

    // Kept for the signed-in workspace.
    cloudCaptureOverride_ = std::move(environment.cloudCaptureService);
    cloudProviderOverride_ = std::move(environment.cloudAssistantProvider);
    // A ready coordinator handed in serves the local mode.
    coordinator_ = std::move(environment.coordinator);

    // The signed-out assistant workspace.
    assistantWorkspace_.set(makeSignedOutAssistantWorkspace(
        conversations_.get(), std::move(conversationRepository), screenContext_.get(), modeLibrary_.get(),
        std::move(environment.credentialStore), std::move(environment.assistantCoordinator)));

    // Audio setup: microphone only until the first availability update
    // hands the model's own configuration over.
    audioSetup_.set(environment.audioSetup ? std::move(environment.audioSetup)
                                           : AudioSetupModel::make(main_, nullptr, appmodel::microphoneConfiguration(),
                                                                   workGate_));

    // The shortcut configuration in force.
    loadShortcutPreferences();
}

void AppModel::finishConstruction() {
    // The change relays, in this order.
    observeModeLibrary();
    observeAudioSetup();
    observeAssistantWorkspace();
    observeNotesDrafts();
    // The account observation.
    configureAccountObservation();
}

AppModel::~AppModel() = default;

std::shared_ptr<AssistantWorkspaceModel> AppModel::makeSignedOutAssistantWorkspace(
    std::shared_ptr<ConversationLibraryModel> conversations, std::shared_ptr<ConversationRepository> repository,
    std::shared_ptr<ScreenContextModel> screenContext, std::shared_ptr<ModeLibraryModel> modeLibrary,
    std::shared_ptr<ScopedAssistantCredentialManaging> credentials,
    std::shared_ptr<AssistantCoordinator> coordinator) {
    const std::optional<ManagedNativeOptimizationProfile> profile =
        cloudConfiguration_ ? cloudConfiguration_->nativeOptimizationProfile() : std::nullopt;
    AssistantWorkspaceModel::Options options;
    options.coordinator = std::move(coordinator);
    options.conversations = std::move(conversations);
    options.conversationRepository = std::move(repository);
    options.screenContext = std::move(screenContext);
    options.modeLibrary = std::move(modeLibrary);
    options.credentials = std::move(credentials);
    options.workGate = workGate_;
    options.testingRecordingReliability = profile.has_value();
    options.productionOptimizationProfile = profile;
    options.testingTranscriptFreshness = profile && ManagedOptimizationSwitches::usesTranscriptFreshness(*profile);
    options.testingAnchoredTranscript = profile && ManagedOptimizationSwitches::usesAnchoredTranscript(*profile);
    options.clock = clock_.get();
    auto workspace = AssistantWorkspaceModel::make(main_, std::move(options));
    workspace->setSelectedProvider(AssistantProviderKind::managedService);
    return workspace;
}

void AppModel::loadShortcutPreferences() {
    shortcutConfiguration_.set(KeyboardShortcutConfiguration::defaults());
    shortcutNotice_.set(std::nullopt);
    const std::optional<std::string>& saved = shortcutPreferences_->data();
    if (!saved) return;
    try {
        // Chords still on an earlier version's defaults (which took text
        // editing keys from every program) move to today's; the user's own
        // choices stay.
        shortcutConfiguration_.set(KeyboardShortcutPolicy::enforcingDefaultScopes(
            KeyboardShortcutPolicy::movingFormerDefaults(KeyboardShortcutPolicy::decode(*saved))));
    } catch (const std::exception&) {
        // The saved data stays as it is; the defaults stay in force.
        shortcutNotice_.set(std::string(shortcutLoadNotice));
    }
}

AppAreas AppModel::areas() {
    const std::shared_ptr<AppModel> self = shared_from_this();
    return AppAreas{.navigation = self,
                    .meetings = self,
                    .capture = self,
                    .recovery = self,
                    .records = self,
                    .overlay = self,
                    .shortcuts = self,
                    .account = self,
                    .preferences = self,
                    .assistant = self};
}

// ---- Change relays --------------------------------------------------------------------

ObjectWillChange::Subscription AppModel::relay(ObjectWillChange& source, ObjectWillChange AppModel::*area) {
    return source.subscribe([weak = weak_from_this(), area] {
        if (auto self = weak.lock()) (self.get()->*area).send();
    });
}

void AppModel::observeModeLibrary() {
    modeLibraryObservation_.emplace(relay(modeLibrary_.get()->objectWillChange(), &AppModel::assistantWillChange_));
}
void AppModel::observeAudioSetup() {
    audioSetupObservation_.emplace(relay(audioSetup_.get()->objectWillChange(), &AppModel::captureWillChange_));
}
void AppModel::observeAssistantWorkspace() {
    // The workspace changes with every streamed reply; the meeting records
    // (title generation) and the overlay (composer focus) read only its
    // readiness and the overlay's target, so they hear of those alone.
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = assistantWorkspace_.get();
    assistantWorkspaceObservation_.emplace(workspace->objectWillChange().subscribe(
        [weak = weak_from_this(), readiness = workspace->readiness(), target = workspace->overlayTarget()]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->assistantWillChange_.send();
            const std::shared_ptr<AssistantWorkspaceModel>& current = self->assistantWorkspace_.get();
            if (current->readiness() != readiness) {
                readiness = current->readiness();
                self->recordsWillChange_.send();
            }
            if (current->overlayTarget() != target) {
                target = current->overlayTarget();
                self->overlayWillChange_.send();
            }
        }));
}
void AppModel::observeNotesDrafts() {
    notesDraftObservation_.emplace(relay(meetingNotesDrafts_.get()->objectWillChange(), &AppModel::recordsWillChange_));
}

// ---- Derived members ------------------------------------------------------------------

std::optional<AssistantOwner> AppModel::owner(const ConsoleDestination& destination) const {
    switch (destination.page()) {
    case ConsoleDestination::Page::meeting:
        return AssistantOwner::meeting(*destination.meetingID());
    case ConsoleDestination::Page::active:
        if (const auto& active = activeSessionID_.get()) return AssistantOwner::meeting(*active);
        return std::nullopt;
    case ConsoleDestination::Page::home:
    case ConsoleDestination::Page::sessions:
    case ConsoleDestination::Page::modes:
    case ConsoleDestination::Page::settings:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<AssistantOwner> AppModel::selectedAssistantOwner() const { return owner(destination_.get()); }

CoordinatorOperation AppModel::captureOperation() const {
    // A prepared command shows the user's intent at once.
    if (const auto& prepared = preparedCaptureCommand_.get(); prepared && prepared->core) {
        switch (prepared->core->action()) {
        case CaptureAction::pause:
            return CoordinatorOperation::pausing;
        case CaptureAction::resume:
            return CoordinatorOperation::resuming;
        case CaptureAction::stop:
            return prepared->cancelsPreparation ? CoordinatorOperation::preparing : CoordinatorOperation::stopping;
        case CaptureAction::start:
        case CaptureAction::recovery:
            return CoordinatorOperation::preparing;
        case CaptureAction::check:
        case CaptureAction::prepare:
            break;
        }
    }
    // The coordinator's own report.
    if (observedCaptureOperation_.get() != CoordinatorOperation::idle) return observedCaptureOperation_.get();
    // The model's flights that have not returned.
    if (const auto& stop = sessionStopFlight_.get(); stop && !stop->returned) {
        return stop->cancelsPreparation ? CoordinatorOperation::preparing : CoordinatorOperation::stopping;
    }
    if (const auto& start = sessionStartFlight_.get(); start && !start->returned && !isActive(phase_.get())) {
        return CoordinatorOperation::preparing;
    }
    if (const auto& control = sessionControlFlight_.get(); control && !control->returned) {
        const bool resuming = control->command.core && control->command.core->action() == CaptureAction::resume;
        return resuming ? CoordinatorOperation::resuming : CoordinatorOperation::pausing;
    }
    return CoordinatorOperation::idle;
}

CaptureConfiguration AppModel::configuration() const {
    CaptureConfiguration result = appmodel::microphoneConfiguration();
    if (computerAudioIncluded_.get()) result.sources.insert(AudioSourceKind::systemAudio);
    return result;
}

bool AppModel::showsSignInLanding() const {
    accountWillChange_.noteRead();
    return appmodel::rolloutUses(cloudConfiguration_, &ManagedOptimizationSwitches::usesSignInLanding) && !accountWorkspace_->state().isSignedIn();
}

bool AppModel::offersConsoleSignIn() const {
    accountWillChange_.noteRead();
    return !accountWorkspace_->state().isSignedIn() && !appmodel::rolloutUses(cloudConfiguration_, &ManagedOptimizationSwitches::usesSignInLanding);
}

bool AppModel::captureCompositionCompatible() const {
    return coordinator_ && coordinator_->captureGateCompatible() && coordinator_->workGate() == workGate_ &&
           audioSetup_.get()->workGate() == workGate_;
}

// ---- Setters with side effects ---------------------------------------------------------

void AppModel::setDestination(ConsoleDestination destination) {
    const ConsoleDestination previous = destination_.get();
    destination_.set(std::move(destination));
    if (destination_.get() == previous) return;
    // Leaving a page drops the screen capture attached for it.
    if (const auto left = owner(previous)) (void)screenContext_.get()->discard(*left, false);
    recoverySelectionEpoch_ = UUID::random();
}

void AppModel::setIncludeComputerAudio(bool included) {
    if (included == computerAudioIncluded_.get()) return;
    // Refused without a message while a software update is reserved; the
    // switch that asked reads the kept choice again.
    if (workGate_->snapshot().updateOperation) {
        computerAudioIncluded_.announceUnchanged();
        return;
    }
    computerAudioIncluded_.set(included);
    recoverySelectionEpoch_ = UUID::random();
    updateAudioSetupAvailability();
    audioSetup_.get()->begin(false);
}

std::shared_ptr<SoftwareUpdateController> AppModel::softwareUpdateController() const {
    accountWillChange_.noteRead();
    std::shared_ptr<SoftwareUpdateController> controller = softwareUpdateController_.lock();
    if (controller) controller->objectWillChange().noteRead();
    return controller;
}

std::optional<std::string> AppModel::assistantNotice() const { return assistantWorkspace_.get()->globalNotice(); }

void AppModel::setAssistantNotice(std::optional<std::string> notice) {
    // Also clears the workspace's readiness notice token.
    assistantWorkspace_.get()->setGlobalNotice(std::move(notice));
}

void AppModel::setCloudWorkspaceChanging(bool changing) {
    cloudWorkspaceChanging_.set(changing);
    refreshOverlayFocusShortcut();
}

void AppModel::setSoftwareUpdatePreparing(bool preparing) {
    softwareUpdatePreparing_.set(preparing);
    refreshOverlayFocusShortcut();
}

void AppModel::refreshOverlayFocusShortcut() {
    if (!overlayController_) return;
    overlayController_->setFocusShortcutAllowed(overlayFocusShortcutAllowed());
    overlayController_->setFocusShortcutEnabled(canFocusOverlayComposer());
}

void AppModel::writeSetting(std::string_view key, bool value) {
    // A failed write is logged by the settings file; the value holds for this run.
    if (settings_) (void)settings_->setBool(key, value);
}

void AppModel::setScreenPointerEnabled(bool enabled) {
    screenPointerEnabled_.set(enabled);
    writeSetting(screenPointerEnabledKey, enabled);
    if (screenPointerChannel_) screenPointerChannel_->setEnabled(enabled);
    if (!screenPointer_) return;
    if (!enabled && !screenPointer_->switchedOff()) {
        screenPointer_->setSwitchedOff(true);
        if (!screenPointer_->hiddenWithOverlay()) screenPointer_->pause();
    } else if (enabled && screenPointer_->switchedOff()) {
        screenPointer_->setSwitchedOff(false);
        if (!screenPointer_->hiddenWithOverlay()) screenPointer_->unpause();
    }
}

void AppModel::setScreenPointerAutoAdvance(bool autoAdvance) {
    screenPointerAutoAdvance_.set(autoAdvance);
    writeSetting(screenPointerAutoAdvanceKey, autoAdvance);
    if (!screenPointer_) return;
    screenPointer_->setAutoAdvance(autoAdvance);
    if (!autoAdvance) screenPointer_->stopWatching();
    screenPointer_->refreshCallout();
}

void AppModel::updateAudioSetupAvailability() {
    // Checked in this order; the first that fails keeps capture set-up off.
    const bool enabled = storageReady_.get() && captureCompositionCompatible() && !terminationInProgress_ &&
                         !isActive(phase_.get()) && !isBusy_.get() && !preparedCaptureCommand_.get() &&
                         !sessionStartFlight_.get() && !sessionStopFlight_.get() && !sessionControlFlight_.get();
    audioSetup_.get()->update(configuration(), enabled, true);
}

// ---- Tasks --------------------------------------------------------------------------------

void AppModel::keepBackgroundTask(Task<void> task) {
    std::erase_if(backgroundTasks_, [](const Task<void>& kept) { return kept.isFinished(); });
    backgroundTasks_.push_back(std::move(task));
}

boost::asio::awaitable<void> AppModel::shutdownTasks() {
    auto self = shared_from_this();
    // A task ending here may ask for a new one (an ended request lets the
    // recap schedule its next wake): nothing stored starts from now on.
    self->tasksShutDown_ = true;
    // After the user chose to quit without waiting, the tasks get a short
    // grace on the model's clock to end; what still runs then is the work
    // abandoned, and the process ends with it. Otherwise every join waits.
    const CancellationToken grace;
    std::optional<std::uint64_t> graceAlarm;
    if (self->termination_->abandoned) {
        graceAlarm = self->clock_->scheduleAlarm(self->clock_->continuousTime() + abandonedTaskGrace,
                                                 [grace] { grace.cancel(); });
    }
    // The capture flights' workers: a start or control worker is cancelled; a
    // stop's ignores it and runs to its end.
    {
        std::vector<Task<std::shared_ptr<CaptureExecution>>> workers;
        if (const auto& start = self->sessionStartFlight_.get()) workers.push_back(start->worker);
        if (const auto& control = self->sessionControlFlight_.get()) workers.push_back(control->worker);
        if (const auto& stop = self->sessionStopFlight_.get()) workers.push_back(stop->worker);
        for (const auto& worker : workers) worker.cancel();
        for (const auto& worker : workers) {
            try {
                (void)co_await worker.join(grace);
            } catch (...) {
                // An ended worker is all shutdown needs.
            }
        }
    }
    // A task may start another while it ends (a snapshot, an account
    // change): take and join until none is left.
    while (true) {
        std::vector<Task<void>> tasks = std::exchange(self->backgroundTasks_, {});
        for (std::optional<Task<void>>* stored :
             {&self->observationTask_, &self->clockTask_, &self->cloudTransitionTask_, &self->connectionKeepWarmTask_,
              &self->recap_->task, &self->recap_->wake}) {
            if (*stored) tasks.push_back(*std::exchange(*stored, std::nullopt));
        }
        if (self->overlayAssistFlight_ && self->overlayAssistFlight_->worker) {
            tasks.push_back(*self->overlayAssistFlight_->worker);
        }
        std::erase_if(tasks, [](const Task<void>& task) { return task.isFinished(); });
        if (tasks.empty()) break;
        for (const Task<void>& task : tasks) task.cancel();
        for (const Task<void>& task : tasks) {
            try {
                co_await task.join(grace);
            } catch (...) {
                // A cancelled or failed task has ended: that is all shutdown needs.
            }
        }
        // The grace is over: a task still running is not waited for again.
        if (grace.isCancelled()) break;
    }
    if (graceAlarm) self->clock_->cancelAlarm(*graceAlarm);
}

} // namespace nimbra
