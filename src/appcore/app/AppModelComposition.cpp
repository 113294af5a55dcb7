// Building a signed-in account's workspace: every store, service and
// component model that belongs to the account, in one synchronous pass on
// the main executor, with the callbacks that wire them together.

#include "appcore/app/AppModel.hpp"

#include <chrono>

#include <boost/asio/post.hpp>
#include <utility>

#include "adapters/documents/NativeModeDocumentReader.hpp"
#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "adapters/screen/TestingScreenTextHistory.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/assistant/ConversationLibraryModel.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/assistant/AssistantCoordinator.hpp"
#include "application/notes/MeetingRecapStore.hpp"
#include "application/session/CaptureTranscriptIngress.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "foundation/Text.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "persistence/conversations/InMemoryConversationRepository.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/modes/CloudModeLibraryRepository.hpp"

namespace nimbra {

namespace {

bool compositionUses(const std::optional<ManagedNativeOptimizationProfile>& profile,
                     bool (*uses)(ManagedNativeOptimizationProfile) noexcept) {
    return profile && uses(*profile);
}

} // namespace

AppModel::SignedInWorkspace AppModel::buildSignedInWorkspace(const CloudWorkspaceScope& scope) {
    const ManagedServiceConfiguration& configuration = *cloudConfiguration_;
    const std::optional<ManagedNativeOptimizationProfile> profile = configuration.nativeOptimizationProfile();

    // The mode library of the previous workspace stops.
    modeLibrary_.get()->quit();

    // The meeting store, bound to the scope the client reported.
    CloudMeetingRepository::Options storeOptions;
    storeOptions.scope = scope;
    storeOptions.parallelAssistantAdmissionReads = configuration.usesScopedStartupOptimizations();
    storeOptions.profile = profile;
    storeOptions.clock = clock_.get();
    auto meetingStore = CloudMeetingRepository::make(actorExecutor_, cloudClient_, workGate_, std::move(storeOptions));
    cloudMeetingRepository_ = meetingStore;

    // A new workspace loads its assistant history afresh.
    assistantHistoryLoaded_.clear();
    lastCloudRefreshAt_.reset();

    // The capture service: the one handed in, else the platform's.
    std::shared_ptr<MeetingCaptureService> capture = cloudCaptureOverride_;
    if (!capture && makeCaptureService_) capture = makeCaptureService_(workGate_, configuration);

    // The live transcript port, only with transcript freshness.
    captureTranscriptSource_ = configuration.usesTranscriptFreshness()
                                   ? std::dynamic_pointer_cast<CaptureTranscriptSnapshotProviding>(capture)
                                   : nullptr;

    // The session coordinator of the workspace.
    coordinator_ = SessionCoordinator::make(actorExecutor_, meetingStore, capture, SessionClock(clock_), workGate_,
                                            profile);

    // The mode library over the account's library document.
    auto modeRepository = CloudModeLibraryRepository::make(actorExecutor_, cloudClient_, scope, clock_->now());
    modeLibrary_.set(ModeLibraryModel::make(main_, std::move(modeRepository),
                                            std::make_shared<NativeModeDocumentReader>(), workGate_, *clock_));

    // The screen image hand-off and the screen text history.
    testingScreenImageHandoff_ = profile ? std::make_shared<TestingScreenImageHandoff>(true, *clock_) : nullptr;
    testingScreenTextHistory_ = compositionUses(profile, &ManagedOptimizationSwitches::usesScreenFollowUp)
                                    ? std::make_shared<TestingScreenTextHistory>()
                                    : nullptr;

    // On-screen guidance.
    if (screenPointer_) {
        screenPointer_->clear();
        screenPointer_.reset();
    }
    screenPointerVisible_.set(false);
    std::shared_ptr<ScreenPointerChannel> pointerChannel;
    if (compositionUses(profile, &ManagedOptimizationSwitches::usesScreenPointer) && makeScreenPointerOverlay_) {
        auto onVisibilityChanged = [weak = weak_from_this()](bool visible) {
            auto self = weak.lock();
            if (self && self->screenPointerVisible_.get() != visible) self->screenPointerVisible_.set(visible);
        };
        screenPointer_ = makeScreenPointerOverlay_(windowCapturePrivacy_, std::move(onVisibilityChanged));
    }
    if (screenPointer_) {
        screenPointer_->setOnContinue([weak = weak_from_this()](const std::string& continuation) {
            auto self = weak.lock();
            return self && self->continueScreenPointerWalkthrough(continuation);
        });
        screenPointer_->setAutoAdvance(screenPointerAutoAdvance_.get());
        if (!screenPointerAutoAdvance_.get()) screenPointer_->stopWatching();
        screenPointer_->refreshCallout();
        if (!screenPointerEnabled_.get() && !screenPointer_->switchedOff()) {
            screenPointer_->setSwitchedOff(true);
            if (!screenPointer_->hiddenWithOverlay()) screenPointer_->pause();
        }
        // The request path calls the channel from any thread: each update
        // becomes a main-executor task for the controller, while it exists.
        std::weak_ptr<ScreenPointerOverlayController> controller = screenPointer_;
        pointerChannel = std::make_shared<ScreenPointerChannel>(
            screenPointerEnabled_.get(), [controller, main = main_.executor()](const ScreenPointerUpdate& update) {
                boost::asio::post(main, [controller, update] {
                    if (auto overlay = controller.lock()) overlay->receive(update);
                });
            });
    }

    // Captured images leave the hand-off when the screen model drops them.
    ScreenContextModel::DiscardCapturedImage discardCapturedImage;
    if (testingScreenImageHandoff_) {
        discardCapturedImage = [handoff = testingScreenImageHandoff_](const UUID& imageID) { handoff->discard(imageID); };
    }

    // The screen services.
    std::shared_ptr<ScreenContextService> screenService =
        makeScreenContextService_ ? makeScreenContextService_(testingScreenImageHandoff_, profile) : nullptr;
    screenContext_.set(
        ScreenContextModel::make(main_, std::move(screenService), workGate_, *clock_, std::move(discardCapturedImage)));

    // Conversations.
    auto conversationStore = InMemoryConversationRepository::make(actorExecutor_, workGate_, clock_.get());
    conversations_.set(ConversationLibraryModel::make(main_, conversationStore, *clock_, workGate_));

    // The request router over the meeting and conversation stores.
    auto router = RoutedAssistantRepository::make(actorExecutor_, meetingStore, conversationStore, workGate_);

    // The AI provider, and the connection used directly.
    std::shared_ptr<AssistantProvider> provider = cloudProviderOverride_;
    if (!provider) {
        OpenAIAssistantProvider::TestingHooks hooks;
        hooks.managedConfiguration = configuration;
        hooks.account = cloudAccount_;
        hooks.workGate = workGate_;
        hooks.testingImageHandoff = testingScreenImageHandoff_;
        hooks.testingScreenTextHistory = testingScreenTextHistory_;
        hooks.testingHTTPMetrics = [](const OpenAIHTTPMetrics&) {};
        hooks.reusesTestingConnections = configuration.usesScopedStartupOptimizations();
        hooks.testingScreenPointer = pointerChannel;
        OpenAIAssistantProviderEnvironment providerEnvironment;
        providerEnvironment.clock = clock_.get();
        provider = OpenAIAssistantProvider::make(actorExecutor_, std::move(hooks), std::move(providerEnvironment));
    }
    cloudAssistantTransport_ = std::dynamic_pointer_cast<BackgroundAssistantProvider>(provider);

    // The live recap store, when the profile uses live recaps.
    std::shared_ptr<MeetingRecapStore> recaps;
    if (compositionUses(profile, &ManagedOptimizationSwitches::usesMeetingRecap)) {
        recaps = MeetingRecapStore::make(std::chrono::seconds(2), std::chrono::seconds(15), *clock_);
    }

    // The assistant coordinator.
    auto assistantCoordinator =
        AssistantCoordinator::make(actorExecutor_, router, provider, SessionClock(clock_), workGate_, profile, recaps);

    // The assistant workspace model of the account.
    AssistantWorkspaceModel::Options options;
    options.coordinator = std::move(assistantCoordinator);
    options.conversations = conversations_.get();
    options.conversationRepository = conversationStore;
    options.screenContext = screenContext_.get();
    options.modeLibrary = modeLibrary_.get();
    options.workGate = workGate_;
    options.customerExperience = true;
    options.managedInteractiveProfile = configuration.interactiveAssistantProfile();
    options.testingRecordingReliability = profile.has_value();
    options.productionOptimizationProfile = profile;
    options.testingTranscriptFreshness = compositionUses(profile, &ManagedOptimizationSwitches::usesTranscriptFreshness);
    options.testingAnchoredTranscript =
        compositionUses(profile, &ManagedOptimizationSwitches::usesAnchoredTranscript);
    options.clock = clock_.get();
    auto workspace = AssistantWorkspaceModel::make(main_, std::move(options));
    workspace->setSelectedProvider(AssistantProviderKind::managedService);
    assistantWorkspace_.set(std::move(workspace));

    // The recap scheduler's store.
    installMeetingRecap(recaps);

    // Notes drafts.
    meetingNotesDrafts_.set(MeetingNotesDraftModel::make(main_, workGate_, appmodel::maximumNotesDrafts));

    // Audio setup over the session coordinator.
    audioSetup_.set(AudioSetupModel::make(main_, coordinator_, appmodel::microphoneConfiguration(), workGate_));

    // The relays follow the new models; the old ones' changes no longer reach us.
    observeModeLibrary();
    observeAudioSetup();
    observeAssistantWorkspace();
    observeNotesDrafts();

    // The preferences owner, adopted by the connection once it loaded.
    return {CloudAccountPreferencesModel::make(main_, cloudClient_, workGate_), std::move(pointerChannel)};
}

bool AppModel::continueScreenPointerWalkthrough(const std::string& continuation) {
    // A walkthrough goes on only from a visible overlay with screen context and a service that follows up on screens.
    if (terminationInProgress_ || cloudWorkspaceChanging_.get() || !overlayIsVisible_.get() ||
        !overlayScreenAwarenessEnabled_.get() || !cloudConfiguration_ || !cloudConfiguration_->usesScreenFollowUp()) {
        return false;
    }
    const auto& workspace = assistantWorkspace_.get();
    const std::optional<AssistantOwner> owner = workspace->overlayTarget();
    if (!owner) return false;
    // The user's own text is never replaced.
    if (!text::trimmedWhitespace(workspace->drafts()->question(*owner)).empty()) return false;
    auto setDraft = [&](std::string text) {
        if (workspace->quitting() || workspace->unavailable(*owner)) return;
        if (!workspace->drafts()->updateQuestion(std::move(text), *owner)) {
            workspace->setOwnerNotice(*owner, workspace->drafts()->notice());
        }
    };
    // The continuation is sent as the overlay's question, marked as one.
    setDraft(continuation);
    screenPointerContinuationPending_ = true;
    if (dispatchOverlaySubmission(AssistantAction::ask)) return true;
    // A refused submission leaves no continuation word in the draft.
    screenPointerContinuationPending_ = false;
    setDraft(std::string());
    return false;
}

} // namespace nimbra
