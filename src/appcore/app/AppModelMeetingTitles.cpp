// A short title for a saved meeting, asked of the AI directly over the
// provider connection (no request record, no coordinator) and applied as an
// ordinary rename. The follow-up after a stop asks only for meetings that
// still carry the title the system made up; the meeting detail asks on the
// user's behalf and shows the text left in `meetingTitleIssues`.
//
// The meeting may change or vanish while the request runs: after the
// stream the current cache decides. A quit that began while the stream ran
// records no text: the request did not fail, the application is going away.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "appcore/app/AppModelMeetingRecapState.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/notes/MeetingTitleSuggestion.hpp"

namespace nimbra {

namespace {

// The collected reply stops growing once it holds this many UTF-8 bytes.
constexpr std::size_t maximumReplyBytes = 2'048;

constexpr std::string_view titleUnreachableText =
    "Nimbra couldn't reach the AI to name this meeting. Try again in a moment.";
constexpr std::string_view titleNotEnoughSpeechText =
    "There isn't enough speech in this meeting to name it. You can still type a title.";

std::optional<AssistantFailureCode> providerFailureCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AssistantProviderFailure& failure) {
        return failure.code();
    } catch (...) {
        return std::nullopt;
    }
}

// What a title stream delivered.
struct TitleReply {
    std::string text;
    bool completed = false;
    std::optional<AssistantFailureCode> failureCode;

    void take(const AssistantProviderEvent& event) {
        if (const auto* delta = std::get_if<AssistantProviderEvent::Delta>(&event.value)) {
            if (text.size() < maximumReplyBytes) text += delta->text;
        } else if (std::holds_alternative<AssistantProviderEvent::Completed>(event.value)) {
            completed = true;
        } else if (const auto* failed = std::get_if<AssistantProviderEvent::Failed>(&event.value)) {
            completed = false;
            failureCode = failed->code;
        }
    }
};

} // namespace

bool AppModel::canGenerateMeetingTitle(SessionID id) const {
    recordsWillChange_.noteRead();
    meetingsWillChange_.noteRead();
    if (terminationInProgress_ || cloudWorkspaceChanging_.get() || !cloudAssistantTransport_) return false;
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = assistantWorkspace_.get();
    if (!workspace || workspace->readiness() != AssistantProviderReadiness::ready) return false;
    if (meetingTitlesGenerating_.get().contains(id) || sessionIsUnavailable(id)) return false;
    const auto cached = snapshots_->find(id);
    if (cached == snapshots_->end()) return false;
    return !isActive(cached->second.session.state) && MeetingTitleSuggestion::hasUsableTranscript(cached->second);
}

boost::asio::awaitable<bool> AppModel::generateMeetingTitle(SessionID id, bool onlyReplacingAutomaticTitle,
                                                            CancellationToken cancellation) {
    auto self = shared_from_this();
    if (!canGenerateMeetingTitle(id)) co_return false;
    const std::shared_ptr<BackgroundAssistantProvider> transport = cloudAssistantTransport_;
    const std::string startingTitle = snapshots_->at(id).session.title;
    // Only a title the system made up is replaced on the stop path.
    if (onlyReplacingAutomaticTitle &&
        !MeetingTitleSuggestion::isAutomaticTitle(startingTitle, snapshots_->at(id).session.createdAt)) {
        co_return false;
    }
    // The context the title is made from.
    std::optional<AssistantWorkspaceModel::BackgroundAssembly> assembly;
    try {
        assembly = assistantWorkspace_.get()->titleAssembly(AssistantOwner::meeting(id));
    } catch (...) {
        co_return false;
    }
    const AssistantContextSnapshot context = assembly->first.snapshot;
    const AssistantModelConfiguration configuration = assembly->second;
    const AssistantRequestIdentity identity = context.identity();
    // From here every return takes the meeting out of the running set.
    meetingTitlesGenerating_.modify([&](std::unordered_set<SessionID>& ids) { ids.insert(id); });
    meetingTitleIssues_.erase(id);
    const auto finish = [&](bool result) {
        meetingTitlesGenerating_.modify([&](std::unordered_set<SessionID>& ids) { ids.erase(id); });
        return result;
    };
    // The recap's attempt ends before the title request goes out.
    cancelMeetingRecap();
    co_await waitForMeetingRecapAttempt();

    // The reply is read to its end; a failure keeps its code for the user's text.
    TitleReply reply;
    std::exception_ptr openFailure;
    std::optional<AssistantProviderEventStream> events;
    try {
        events.emplace(co_await transport->stream(context, configuration, cancellation));
    } catch (...) {
        openFailure = std::current_exception();
    }
    if (openFailure) {
        reply.completed = false;
        reply.failureCode = providerFailureCode(openFailure);
    } else {
        std::exception_ptr readFailure;
        try {
            while (std::optional<AssistantProviderEvent> event = co_await events->next(cancellation)) reply.take(*event);
        } catch (...) {
            readFailure = std::current_exception();
        }
        if (readFailure) {
            reply.completed = false;
            if (const std::optional<AssistantFailureCode> code = providerFailureCode(readFailure)) {
                reply.failureCode = code;
            }
        }
        events.reset();
    }
    co_await transport->cancel(identity);
    // A request its caller gave up on leaves no text.
    if (cancellation.isCancelled()) co_return finish(false);

    // An incomplete reply leaves the title and says why.
    if (!reply.completed) {
        meetingTitleIssues_.insert_or_assign(
            id, reply.failureCode ? std::string(userText(*reply.failureCode)) : std::string(titleUnreachableText));
        co_return finish(false);
    }
    // A quit that began meanwhile says nothing about the meeting's speech.
    if (terminationInProgress_) co_return finish(false);
    const std::optional<std::string> generated = MeetingTitleSuggestion::sanitize(reply.text);
    if (!generated) {
        meetingTitleIssues_.insert_or_assign(id, std::string(titleNotEnoughSpeechText));
        co_return finish(false);
    }
    // The title is replaced only if nobody changed it meanwhile.
    const auto current = snapshots_->find(id);
    if (current == snapshots_->end()) co_return finish(false);
    if (onlyReplacingAutomaticTitle && current->second.session.title != startingTitle) co_return finish(false);
    if (*generated == current->second.session.title) co_return finish(true);
    // The new title goes through the ordinary rename.
    MeetingRenameIntent rename{id, *generated};
    const bool renamed = co_await renameSession(std::move(rename));
    co_return finish(renamed);
}

boost::asio::awaitable<void> AppModel::waitForMeetingRecapAttempt() {
    auto self = shared_from_this();
    // The attempt stays stored until it has ended; another may follow it.
    while (recap_->task && !recap_->task->isFinished()) {
        const Task<void> attempt = *recap_->task;
        try {
            co_await attempt.join();
        } catch (...) {
            // However the attempt ended, it has ended.
        }
    }
}

} // namespace nimbra
