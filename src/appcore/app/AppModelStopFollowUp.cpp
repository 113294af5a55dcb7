// After a stop succeeded, one background task finishes the meeting's
// assistant work: it ends the live recap, asks for a title when the meeting
// still has the one the system made up, and requests the AI notes the user
// chose for the stop. The stop does not wait for it; it holds the model
// weakly and does nothing once the model is gone.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"

namespace nimbra {

namespace {

constexpr std::string_view notesCouldNotStartNotice =
    "The transcript is saved. AI notes could not start; open Notes to generate them later.";

} // namespace

void AppModel::startStopFollowUp(SessionID meeting, bool endedRecording, bool generateCloudNotes, bool includeNotes) {
    auto body = [weak = weak_from_this(), meeting, endedRecording, generateCloudNotes,
                 includeNotes](CancellationToken token) -> boost::asio::awaitable<void> {
        if (weak.expired()) co_return;
        // A recap under way ends before the notes are asked for.
        if (const auto self = weak.lock()) {
            self->cancelMeetingRecap();
            co_await self->waitForMeetingRecapAttempt();
        }
        // The answer is not needed: the notes follow whatever it was.
        if (endedRecording) {
            if (const auto self = weak.lock()) (void)co_await self->generateMeetingTitle(meeting, true, token);
        }
        // Notes are asked for only when wanted, and never during a quit.
        const auto self = weak.lock();
        if (!self || !generateCloudNotes || self->terminationInProgress_ || token.isCancelled()) co_return;
        const std::shared_ptr<AssistantWorkspaceModel> workspace = self->assistantWorkspace_.get();
        std::optional<AssistantSubmissionIntent> intent;
        try {
            intent = workspace->captureIntent(AssistantOwner::meeting(meeting), AssistantAction::generateNotes,
                                              std::string(), includeNotes, std::nullopt, true, {});
        } catch (...) {
            self->setAssistantNotice(appmodel::userText(std::current_exception()));
        }
        std::optional<AssistantRequestIdentity> started;
        if (intent) started = co_await workspace->submit(std::move(*intent));
        if (!started) self->notice_.set(std::string(notesCouldNotStartNotice));
    };
    keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(), std::move(body)));
}

} // namespace nimbra
