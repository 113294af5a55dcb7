// The road from a question to a reserved submit: the admission check, the
// frozen intent, the model configuration of new requests, and the context
// assembled from the intent alone.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/AssistantWorkspaceModel.hpp"

#include <unordered_set>

#include "appcore/assistant/AssistantErrorText.hpp"
#include "application/context/AssistantContextBuilder.hpp"
#include "application/context/AssistantModePolicy.hpp"
#include "application/notes/MeetingTitleSuggestion.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"

namespace nimbra {

namespace {

// Every configuration made here starts with this timeout; backgroundAssembly then lowers it to 30
// seconds for its own requests.
constexpr double requestTimeoutSeconds = 90;
constexpr std::int64_t standardOutputTokens = 2048;
constexpr std::int64_t largeOutputTokens = 4096;

// The ceilings for one context: 98'304 bytes is 96 KiB (96 × 1024). assemble uses all three values
// as they are. backgroundAssembly replaces the byte ceiling only, so a change to the segment or
// gap ceiling reaches background requests too.
AssistantContextLimits userRequestLimits() {
    AssistantContextLimits limits;
    limits.maximumEncodedBytes = 98'304;
    limits.maximumSegments = 100;
    limits.maximumGaps = 20;
    return limits;
}

// Because this never returns, the checks that call it work as guards: the code after them may
// dereference the pointer or optional just tested. submit() catches the error and turns it into a
// notice for the owner.
[[noreturn]] void intentCancelled() { throw AssistantSubmissionError(); }

} // namespace

// ---- Admission check -----------------------------------------------------------------

std::size_t AssistantWorkspaceModel::requestsInFlight() const {
    // Commands still being prepared or run count beside the coordinator's
    // active requests: the application holds at most two at a time.
    std::unordered_set<AssistantRequestIdentity> inFlight = active_.getUnfollowed();
    // Identities go into a set, so a request known both to the coordinator and to a command here
    // counts once. With A active at the coordinator and commands for A and B executing, the result
    // is 2, not 3. Commands that are neither submit nor retry, or that carry no request identity,
    // do not count.
    auto add = [&](const Commands& commands) {
        for (const auto& [id, command] : commands) {
            if (command.isSubmitOrRetry() && command.core->requestIdentity()) {
                inFlight.insert(*command.core->requestIdentity());
            }
        }
    };
    add(preparedCommands_.getUnfollowed());
    add(executingCommands_);
    return inFlight.size();
}

bool AssistantWorkspaceModel::canSubmit(const std::optional<AssistantOwner>& owner, AssistantAction action,
                                        bool frozenMode) const {
    // The checks below dereference the owner, so the empty case has to leave first.
    if (!owner) return false;
    // What a request of this owner needs beside the provider's status (whose
    // members follow it themselves): the owner's own state, and whether any
    // request may start now.
    ownerWillChange_.noteRead(*owner);
    // Both reads are noted ahead of the first refusal that depends on the model's state. A caller
    // that gets false has therefore registered its interest as well, whichever check refused it.
    admissionWillChange_.noteRead();
    if (quitting_) return false;
    if (unavailable(*owner)) return false;
    if (!coordinatorUsable()) return false;
    if (unavailableKinds_.contains(owner->kind())) return false;
    if (readiness_.get() != AssistantProviderReadiness::ready) return false;
    // A disconnecting account matters only while the managed service is selected; with another
    // provider selected this check passes.
    if (selectedProvider_.get() == AssistantProviderKind::managedService && managedAccountDisconnecting_.get()) {
        return false;
    }
    // Credential availability is consulted only when a credentials object exists. Without one,
    // this check does not refuse.
    if (selectedProvider_.get() == AssistantProviderKind::openAI && credentials_ &&
        credentialAvailability_.get() != CredentialAvailability::available) {
        return false;
    }
    if (credentialOperationActive_.get()) return false;
    // Notes are generated without a mode, and a frozen mode was read from the library earlier.
    // prepareSubmission passes true here, so a library that became unusable after the capture does
    // not block an intent that already holds its mode.
    if (action != AssistantAction::generateNotes && !frozenMode &&
        (!modeLibrary_ || !modeLibrary_->canUseForRequests())) {
        return false;
    }
    if (requestsInFlight() >= maximumRequestsInFlight) return false;
    // A chat accepts questions only, and none while its snapshot is being read again: the context
    // would be built from a copy that is about to be replaced.
    if (const std::optional<ConversationID> chat = owner->conversationID()) {
        if (action != AssistantAction::ask) return false;
        if (!conversations_->isReady()) return false;
        if (conversations_->refreshing().contains(*chat)) return false;
        if (!conversations_->snapshot(*chat)) return false;
    } else {
        // An owner without a conversation is taken to be a meeting, so its session identity is
        // dereferenced without a test.
        const SessionID meeting = *owner->sessionID();
        if (!meetingReady_) return false;
        // The meeting's place in the loaded meetings is the meeting list's,
        // which the views of a meeting read beside this.
        if (!cachedMeetings_->contains(meeting)) return false;
        // A meeting in activeMeetings_ can still be asked questions; only its notes have to wait.
        if (action == AssistantAction::generateNotes && activeMeetings_.contains(meeting)) return false;
    }
    // Each owner has two separate lanes, one for notes and one for everything else. A notes
    // request running for a meeting does not block a question about the same meeting, but a second
    // notes request is refused. Both the pending operations and the active records below are
    // compared by lane.
    const bool notes = action == AssistantAction::generateNotes;
    if (pending_.getUnfollowed().contains(OperationKey{*owner, notes})) return false;
    // pending_ is keyed by owner and lane, while records_ is keyed by request identity, so the
    // records have to be scanned for an active one with the same owner and lane.
    for (const auto& [identity, record] : records_.getUnfollowed()) {
        if (identity.owner == *owner && isActive(record->state) &&
            (record->context().action == AssistantAction::generateNotes) == notes) {
            return false;
        }
    }
    return true;
}

// ---- Mode and intent -----------------------------------------------------------------

AssistantModeIntent AssistantWorkspaceModel::captureMode(const AssistantOwner& owner, AssistantAction action) const {
    // Notes leave before the library is examined, so an unusable mode library cannot make them
    // fail.
    if (action == AssistantAction::generateNotes) return {};
    // An unusable library throws, while a missing choice further down gives an empty intent. The
    // difference keeps a request from silently going out without its mode just because the library
    // could not be read.
    if (quitting_ || unavailable(owner) || !modeLibrary_ || !modeLibrary_->canUseForRequests()) {
        throw ModeLibraryPresentationFailure();
    }
    // No selected mode, no loaded library and a selected mode that is no longer in the library all
    // end the same way: the request goes out without a mode.
    const std::optional<UUID> chosen = selectedModeID(owner);
    if (!chosen) return {};
    const std::optional<AssistantModeLibrary>& library = modeLibrary_->library();
    if (!library) return {};
    for (const AssistantModeRecord& mode : library->modes) {
        if (mode.id == *chosen) return AssistantModeIntent{AssistantModePolicy::contextSnapshot(mode)};
    }
    return {};
}

// Freezes what a request depends on at the moment the user asks, so that later edits to the draft,
// the mode or the owner's data cannot alter it. Mode, meeting or conversation, live transcript and
// image are stored in the intent itself. The two epochs stored at the end let prepareSubmission
// refuse the intent if the model's delivery epoch or the owner's epoch has moved on since.
AssistantSubmissionIntent AssistantWorkspaceModel::captureIntent(const AssistantOwner& owner, AssistantAction action,
                                                                 std::optional<std::string> question,
                                                                 bool includeNotes,
                                                                 std::optional<AssistantModeIntent> modeIntent,
                                                                 bool usesScreenAttachment,
                                                                 const std::vector<TranscriptUpdate>& liveTranscriptUpdates) {
    // 1. Refusals.
    if (quitting_ || unavailable(owner)) intentCancelled();
    // canSubmit has the same rule, but an intent can be captured without passing through it first.
    if (owner.conversationID() && action != AssistantAction::ask) intentCancelled();

    // 2. Mode.
    std::optional<AssistantModeContextSnapshot> mode;
    if (action != AssistantAction::generateNotes) {
        // A mode intent passed in wins even when its context is empty. That means "no mode" and
        // does not fall back to the library's current selection.
        mode = modeIntent ? modeIntent->context : captureMode(owner, action).context;
    }

    // 3. Owner data, frozen.
    std::optional<MeetingSnapshot> meeting;
    std::optional<ConversationSnapshot> conversation;
    if (const std::optional<ConversationID> chat = owner.conversationID()) {
        if (!conversations_->isReady() || conversations_->refreshing().contains(*chat)) intentCancelled();
        const ConversationSnapshot* held = conversations_->snapshot(*chat);
        if (!held) intentCancelled();
        // The library hands out a pointer into its own map. The copy made here keeps the intent
        // unaffected by a later refresh or removal.
        conversation = *held;
    } else {
        const auto found = cachedMeetings_->find(*owner.sessionID());
        // The cached entry must exist under the owner's session and also carry that same session
        // identity inside.
        if (found == cachedMeetings_->end() || found->second.session.id != *owner.sessionID()) intentCancelled();
        meeting = found->second;
    }

    // 4. Question: the one passed, else the owner's draft.
    std::string text = question ? std::move(*question) : drafts_->question(owner);

    // 5. Live transcript: only a meeting Assist, spelled exactly.
    std::vector<AssistantLiveTranscriptContext> live;
    // The comparison is exact: the same words with an added space are an ordinary question and
    // carry no live transcript. Chats and notes leave the list empty too.
    if (meeting && action == AssistantAction::ask && text == assistQuestion) {
        live = AssistantContextBuilder::freezeLiveTranscript(*meeting, liveTranscriptUpdates, clock_.now());
    }

    // 6. Screen attachment and the link to the draft the question came from.
    std::optional<UUID> imageID;
    std::optional<ScreenContextImage> image;
    std::optional<AssistantEditorBinding> binding;
    // The draft binding is made only for questions that use the screen attachment; other intents
    // leave here without one. It needs the question text, so it must be taken before the text is
    // moved into the intent below.
    if (action == AssistantAction::ask && usesScreenAttachment) {
        if (screenContext_) {
            // An attachment identity can be present while its image is not. The intent then holds
            // the identity alone, and prepareTypedScreenSubmission refuses such an intent.
            imageID = screenContext_->attachmentID(owner);
            if (imageID) image = screenContext_->imageForSubmission(*imageID, owner);
        }
        binding = drafts_->questionBinding(owner, text, imageID);
    }

    // 7. The rest.
    AssistantSubmissionIntent intent{
        .owner = owner,
        .requestID = RequestID::make(),
        .question = std::move(text),
        .action = action,
        .configuration = configuration(action),
        .mode = std::move(mode),
        .includeNotes = includeNotes,
        .includeHistory = includeHistory(owner),
        .meeting = std::move(meeting),
        .liveTranscript = std::move(live),
        .conversation = std::move(conversation),
        .imageID = imageID,
        .image = std::move(image),
        .editorBinding = std::move(binding),
        .usesScreenAttachment = usesScreenAttachment,
        .deliveryEpoch = deliveryEpoch_,
        .ownerEpoch = epoch(owner),
    };
    return intent;
}

// Picks the model and the output ceiling for a new request from the selected provider and the
// action. The three branches are openAI, notes on the managed service, and questions on the
// managed service.
AssistantModelConfiguration AssistantWorkspaceModel::configuration(AssistantAction action) const {
    AssistantModelConfiguration configuration;
    configuration.provider = selectedProvider_.get();
    configuration.timeoutSeconds = requestTimeoutSeconds;
    if (configuration.provider == AssistantProviderKind::openAI) {
        configuration.modelIdentifier = modelIdentifier_.get();
        configuration.maximumOutputTokens = standardOutputTokens;
        return configuration;
    }
    // Notes follow the managed profile, or the default identifier when there is none. They ignore
    // both the interactive configuration identifier and the testing ceiling, and stay at 2048
    // output tokens.
    if (action == AssistantAction::generateNotes) {
        configuration.modelIdentifier = managedInteractiveProfile_ ? configurationIdentifier(*managedInteractiveProfile_)
                                                                   : std::string(managedDefaultIdentifier);
        configuration.maximumOutputTokens = standardOutputTokens;
        return configuration;
    }
    configuration.modelIdentifier =
        managedInteractiveConfigurationIdentifier_.value_or(std::string(managedDefaultIdentifier));
    // The testing value wins over everything. Without it, a missing profile or the one profile
    // named below gives 2048 tokens, and another profile gives 4096.
    if (testingMaximumOutputTokens_) {
        configuration.maximumOutputTokens = *testingMaximumOutputTokens_;
    } else if (!managedInteractiveProfile_ ||
               *managedInteractiveProfile_ == ManagedInteractiveAssistantProfile::cerebrasOCRV1) {
        configuration.maximumOutputTokens = standardOutputTokens;
    } else {
        configuration.maximumOutputTokens = largeOutputTokens;
    }
    return configuration;
}

// ---- Preparation ---------------------------------------------------------------------

AssistantWorkspaceCommand AssistantWorkspaceModel::prepareSubmission(const AssistantSubmissionIntent& intent) {
    // 1. New requests go to the managed service only.
    if (intent.configuration.provider != AssistantProviderKind::managedService) throw AssistantWorkspaceError();
    // 2. Admission, with the mode already frozen.
    if (!canSubmit(intent.owner, intent.action, true)) intentCancelled();
    // 3. The intent is still of this model's life and of this owner's.
    if (intent.deliveryEpoch != deliveryEpoch_ || intent.ownerEpoch != epoch(intent.owner)) intentCancelled();
    // 4. The context, from the intent alone.
    const AssistantContextAssembly assembly = assemble(intent);
    // 5. The admitted command.
    const std::optional<AssistantEditorBinding>& binding = intent.editorBinding;
    // With a binding, the command receives the editor's registration, the revision seen at capture
    // and whether to acknowledge it; without one, it is not tied to a draft. There is no
    // suspension point between the admission check above and the reservation below, so both belong
    // to one uninterrupted step.
    PreparedAssistantCommand::Pointer core = PreparedAssistantCommand::prepareSubmit(
        workGate_, assembly, intent.configuration, intent.image,
        binding ? std::optional<ApplicationEditorRegistration>(binding->editor) : std::nullopt,
        binding ? std::optional<std::uint64_t>(binding->revision) : std::nullopt, binding && binding->acknowledges);
    // 6. Reserved.
    return reserve(std::move(core), intent, intent.owner, std::nullopt);
}

// Builds the context from the frozen intent and not from the current caches. Only the clock, the
// fixed limits and the optimization profile come from outside it. The identity checks guard
// against an intent whose stored data belongs to another owner.
AssistantContextAssembly AssistantWorkspaceModel::assemble(const AssistantSubmissionIntent& intent) const {
    const AssistantQuestion question{intent.question};
    if (const std::optional<ConversationID> chat = intent.owner.conversationID()) {
        if (!intent.conversation || intent.conversation->conversation.id != *chat || unavailable(intent.owner)) {
            intentCancelled();
        }
        // The chat form takes the history choice. Notes, live transcript and optimization profile
        // exist only in the meeting form below.
        return AssistantContextBuilder::assemble(*intent.conversation, intent.requestID, question,
                                                 intent.includeHistory, userRequestLimits(), clock_.now(), intent.mode);
    }
    if (!intent.meeting || intent.meeting->session.id != *intent.owner.sessionID() || unavailable(intent.owner)) {
        intentCancelled();
    }
    return AssistantContextBuilder::assemble(*intent.meeting, intent.requestID, question, intent.action,
                                             intent.includeNotes, userRequestLimits(), clock_.now(), intent.mode,
                                             intent.liveTranscript, productionOptimizationProfile_);
}

// Completes a question that was captured as using the screen but has no image yet. An intent that
// already holds an image or an attachment identity is refused, so a frozen image is never replaced
// here.
AssistantWorkspaceCommand AssistantWorkspaceModel::prepareTypedScreenSubmission(
    const AssistantSubmissionIntent& intent, const std::optional<ScreenContextImage>& image) {
    if (intent.action != AssistantAction::ask || !intent.usesScreenAttachment || intent.image || intent.imageID) {
        intentCancelled();
    }
    // The image is required here, unlike in prepareAssistSubmission, and must belong to the same
    // owner as the question.
    if (!image || image->metadata.owner != intent.owner) intentCancelled();
    AssistantSubmissionIntent withImage = intent;
    if (withImage.editorBinding) {
        // The binding is checked before the command is prepared, because only two outcomes are
        // tolerable: the editor is gone, or its revision differs. If the draft was captured at
        // revision 7 and the gate reports a conflict, the question still goes out with its
        // captured text. Other gate errors pass on to the caller.
        try {
            workGate_->validateEditor(withImage.editorBinding->editor, withImage.editorBinding->revision);
        } catch (const ApplicationWorkGateError& error) {
            // A draft that moved on since capture: sent anyway, unbound.
            if (error.code() != ApplicationWorkGateError::Code::editorUnavailable &&
                error.code() != ApplicationWorkGateError::Code::editorRevisionConflict) {
                throw;
            }
            withImage.editorBinding.reset();
        }
    }
    withImage.imageID = image->metadata.id;
    withImage.image = image;
    // The image now lies in the intent, so the request to attach one is spent. Passing the result
    // through this method again would be refused by its first check.
    withImage.usesScreenAttachment = false;
    return prepareSubmission(withImage);
}

// Assist sends one fixed question, so a draft has no part in it: the binding is dropped and the
// text must match exactly. The image is optional, but one that is given must belong to the same
// owner.
AssistantWorkspaceCommand AssistantWorkspaceModel::prepareAssistSubmission(
    const AssistantSubmissionIntent& intent, const std::optional<ScreenContextImage>& image) {
    if (intent.question != assistQuestion || intent.action != AssistantAction::ask || intent.usesScreenAttachment) {
        intentCancelled();
    }
    if (image && image->metadata.owner != intent.owner) intentCancelled();
    AssistantSubmissionIntent withImage = intent;
    withImage.editorBinding.reset();
    // Identity and image are both overwritten, also with nothing, so the two cannot disagree and
    // nothing from the capture remains.
    withImage.imageID = image ? std::optional<UUID>(image->metadata.id) : std::nullopt;
    withImage.image = image;
    withImage.usesScreenAttachment = false;
    return prepareSubmission(withImage);
}

// ---- Background requests -------------------------------------------------------------

AssistantWorkspaceModel::BackgroundAssembly AssistantWorkspaceModel::backgroundAssembly(
    const MeetingSnapshot& meeting, std::string_view question, bool includeNotes, std::int64_t encodedBytes,
    std::int64_t outputTokens) const {
    // Only the byte ceiling differs from a user's request. The ceiling of 100 segments still
    // stands, which leaves room for the 50 segments of a recap block.
    AssistantContextLimits limits = userRequestLimits();
    limits.maximumEncodedBytes = encodedBytes;
    // The empty arguments mean no mode, no live transcript and no optimization profile, so the
    // user's selected mode does not colour background answers.
    AssistantContextAssembly assembly = AssistantContextBuilder::assemble(
        meeting, RequestID::make(), AssistantQuestion{std::string(question)}, AssistantAction::ask, includeNotes,
        limits, clock_.now(), std::nullopt, {}, std::nullopt);
    // The local variable hides the method of the same name, hence `this->`. The output ceiling set
    // next also replaces a testing value.
    AssistantModelConfiguration configuration = this->configuration(AssistantAction::ask);
    configuration.maximumOutputTokens = outputTokens;
    configuration.timeoutSeconds = 30;
    return {std::move(assembly), std::move(configuration)};
}

// Accepts full blocks only: with 49 segments the recap is refused, not shortened. The 49'152 bytes
// are half of a user request's ceiling.
AssistantWorkspaceModel::BackgroundAssembly AssistantWorkspaceModel::recapAssembly(
    const MeetingSnapshot& meeting, const MeetingRecap::Block& block) const {
    if (!anchoredTranscript_ || quitting_ || unavailable(AssistantOwner::meeting(meeting.session.id)) ||
        block.segments.size() != 50) {
        intentCancelled();
    }
    return backgroundAssembly(MeetingRecap::meeting(meeting, block), MeetingRecap::question, false, 49'152, 700);
}

// Merges exactly four recaps at a time, under the same limits as a single recap.
AssistantWorkspaceModel::BackgroundAssembly AssistantWorkspaceModel::mergeAssembly(
    const MeetingSnapshot& meeting, const std::vector<MeetingRecap::Entry>& group) const {
    if (!anchoredTranscript_ || quitting_ || unavailable(AssistantOwner::meeting(meeting.session.id)) ||
        group.size() != 4) {
        intentCancelled();
    }
    // The merge meeting carries the recap texts as its notes.
    return backgroundAssembly(MeetingRecap::mergeMeeting(meeting, group), MeetingRecap::mergeQuestion, true, 49'152,
                              700);
}

// Works from the cached meeting and needs a finished session with a usable transcript. The
// transcript is sampled, and the 12'288 bytes are an eighth of a user request's ceiling.
AssistantWorkspaceModel::BackgroundAssembly AssistantWorkspaceModel::titleAssembly(const AssistantOwner& owner) const {
    if (quitting_ || unavailable(owner) || !owner.sessionID()) intentCancelled();
    const auto found = cachedMeetings_->find(*owner.sessionID());
    if (found == cachedMeetings_->end() || found->second.session.id != *owner.sessionID()) intentCancelled();
    const MeetingSnapshot& meeting = found->second;
    if (isActive(meeting.session.state) || !MeetingTitleSuggestion::hasUsableTranscript(meeting)) intentCancelled();
    return backgroundAssembly(MeetingTitleSuggestion::sampled(meeting), MeetingTitleSuggestion::question, false,
                              12'288, 1'024);
}

// Prepares and runs one intent. The intent is taken by value, so it lives in the coroutine's frame
// for as long as the work lasts.
boost::asio::awaitable<std::optional<AssistantRequestIdentity>> AssistantWorkspaceModel::submit(
    AssistantSubmissionIntent intent) {
    // Keeps the model alive while execute is suspended, even if the other owners let go of it.
    auto self = shared_from_this();
    std::optional<AssistantWorkspaceCommand> command;
    try {
        command = prepareSubmission(intent);
    } catch (...) {
        // A refusal becomes a notice only while the owner can still show one. The caller gets an
        // empty result either way.
        if (!quitting_ && !unavailable(intent.owner)) {
            setNotice(intent.owner, assistantErrorText(std::current_exception()));
        }
        co_return std::nullopt;
    }
    // This stands outside the try block, so a failure thrown by execute reaches the awaiting
    // caller and is not turned into a notice here.
    co_return co_await execute(std::move(*command));
}

} // namespace nimbra
