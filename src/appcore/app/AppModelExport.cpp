// Meeting and AI-notes export: each export is one unit of work admitted by
// the work gate, counted in the account and quit work sets, and covered by a
// dirty picker editor while its destination is chosen (and, for a meeting,
// written). After every suspension it checks that the account and the
// meeting are still the ones it started with, and tells the user when it
// gives up. Every path gives back the editor, the lease and the work id, in
// that order.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/reply/AssistantNotesExport.hpp"
#include "application/notes/ExportFileNamePolicy.hpp"
#include "application/notes/MeetingExporter.hpp"
#include "application/session/SessionCoordinator.hpp"

namespace nimbra {

namespace {

constexpr std::string_view exportRefusedNotice = "Export cannot start while an update is preparing.";
constexpr std::string_view exportFailedPrefix = "Export could not be completed. ";
constexpr std::string_view exportMeetingGoneNotice = "This meeting is no longer available for export.";
constexpr std::string_view exportDiscardedNotice = "The originating meeting is unavailable. Export was discarded.";
constexpr std::string_view generatedNotesExportFailedNotice = "AI notes export could not be completed.";
constexpr std::string_view exportMeetingTitle = "Export meeting";
constexpr std::string_view exportGeneratedNotesTitle = "Export AI notes with frozen evidence";

// Gives the editor back; a refusal changes nothing for the export.
void unregisterExportEditor(ApplicationWorkGate& gate, const std::optional<ApplicationEditorRegistration>& editor,
                            const ApplicationWorkLease& lease) {
    if (!editor) return;
    try {
        gate.unregisterEditor(*editor, 0, lease);
    } catch (...) {
    }
}

} // namespace

boost::asio::awaitable<std::optional<std::filesystem::path>> AppModel::chooseExportDestination(std::string title,
                                                                                              std::string fileName,
                                                                                              bool markdown) {
    // Without a chooser there is no panel to ask: nothing is chosen. An X11
    // window cannot be hidden from screen capture, so the panel gets no
    // sharing setting.
    if (!exportDestinationChooser_) co_return std::nullopt;
    const ExportDestinationChooser chooser = exportDestinationChooser_;
    co_return co_await chooser(std::move(title), std::move(fileName), markdown);
}

void AppModel::exportMeeting(SessionID sessionID, bool includeTranscript, bool includeNotes, bool markdown) {
    if (terminationInProgress_ || cloudWorkspaceChanging_.get() || !coordinator_ || sessionIsUnavailable(sessionID)) {
        return;
    }
    // The work gate admits the export, for the workspace open now.
    const UUID epoch = cloudEpoch_;
    std::optional<ApplicationWorkLease> admitted;
    try {
        admitted = workGate_->admitRoot(ApplicationActivity::exportFile);
    } catch (...) {
        notice_.set(std::string(exportRefusedNotice));
        return;
    }
    // A sign-out or a quit waits for the export.
    auto work = std::make_shared<AccountMutationTracking::Registration>(
        beginAccountMutation("exportMeeting", AccountMutationTracking::Scope::accountAndQuit));
    // The export owns what it touches until its last step.
    auto body = [self = shared_from_this(), coordinator = coordinator_, gate = workGate_, lease = *admitted, work,
                 epoch, sessionID, includeTranscript, includeNotes,
                 markdown](CancellationToken) -> boost::asio::awaitable<void> {
        const auto sameWorkspace = [&] {
            return self->cloudEpoch_ == epoch && !self->cloudWorkspaceChanging_.get() &&
                   !self->sessionIsUnavailable(sessionID);
        };
        std::optional<ApplicationEditorRegistration> editor;
        std::optional<std::string> notice;
        do {
            // A workspace or coordinator change ends the export.
            if (!sameWorkspace() || self->coordinator_ != coordinator) break;
            // The meeting is read afresh, not from the console's cache.
            std::optional<MeetingSnapshot> meeting;
            std::exception_ptr loadFailure;
            try {
                meeting = co_await coordinator->loadSession(sessionID);
            } catch (...) {
                loadFailure = std::current_exception();
            }
            if (loadFailure) {
                notice = std::string(exportFailedPrefix) + appmodel::userText(loadFailure);
                break;
            }
            if (!meeting || !sameWorkspace() || self->coordinator_ != coordinator) {
                notice = std::string(exportMeetingGoneNotice);
                break;
            }
            const std::string text = MeetingExporter::exportMeeting(
                *meeting, markdown ? MeetingExportFormat::markdown : MeetingExportFormat::plainText, includeTranscript,
                includeNotes);
            // The file picker is an editor: it holds off changes that would conflict with it.
            try {
                editor = gate->registerEditor(ApplicationEditorPurpose::picker, true, lease);
            } catch (...) {
                notice = std::string(exportFailedPrefix) + appmodel::userText(std::current_exception());
                break;
            }
            const std::optional<std::filesystem::path> destination = co_await self->chooseExportDestination(
                std::string(exportMeetingTitle), ExportFileNamePolicy::meetingFileName(meeting->session.title, markdown),
                markdown);
            if (!destination) break;
            // The workspace may have changed while the picker was open.
            if (!sameWorkspace()) {
                notice = std::string(exportDiscardedNotice);
                break;
            }
            std::exception_ptr writeFailure;
            try {
                co_await self->exportFileWriter_(text, *destination);
            } catch (...) {
                writeFailure = std::current_exception();
            }
            if (writeFailure) notice = std::string(exportFailedPrefix) + appmodel::userText(writeFailure);
        } while (false);
        if (notice) self->notice_.set(std::move(notice));
        unregisterExportEditor(*gate, editor, lease);
        gate->finish(lease);
        work->end();
    };
    keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(), std::move(body)));
}

void AppModel::exportGeneratedNotes(const AssistantRequestIdentity& identity, bool markdown) {
    if (terminationInProgress_ || cloudWorkspaceChanging_.get()) return;
    // The work gate admits the export, for the workspace open now.
    const UUID epoch = cloudEpoch_;
    std::optional<ApplicationWorkLease> admitted;
    try {
        admitted = workGate_->admitRoot(ApplicationActivity::exportFile);
    } catch (...) {
        setAssistantNotice(std::string(exportRefusedNotice));
        return;
    }
    const ApplicationWorkLease lease = *admitted;
    const std::shared_ptr<ApplicationWorkGate> gate = workGate_;
    // A sign-out or a quit waits for the export.
    auto work = std::make_shared<AccountMutationTracking::Registration>(
        beginAccountMutation("exportGeneratedNotes", AccountMutationTracking::Scope::accountAndQuit));
    const auto release = [&] {
        gate->finish(lease);
        work->end();
    };
    // Only the completed notes request of a meeting that still exists.
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    const AssistantRequestRecord* found = workspace ? workspace->record(identity) : nullptr;
    if (!found || identity.owner.conversationID() || found->state != AssistantRequestState::completed ||
        !found->generatedNotes || workspace->unavailable(found->owner())) {
        release();
        return;
    }
    const AssistantRequestRecord record = *found;
    const AssistantOwner owner = record.owner();
    // The text is made now, from the notes as they are when the user asked.
    std::string text = assistantNotesExport(record, markdown);
    // The editor covers the panel; refused, the export ends quietly.
    std::optional<ApplicationEditorRegistration> editor;
    try {
        editor = gate->registerEditor(ApplicationEditorPurpose::picker, true, lease);
    } catch (...) {
        release();
        return;
    }
    auto body = [self = shared_from_this(), gate, lease, work, epoch, owner, editor, text = std::move(text),
                 fileName = ExportFileNamePolicy::generatedNotesFileName(record.context().title, markdown),
                 markdown](CancellationToken) -> boost::asio::awaitable<void> {
        const std::optional<std::filesystem::path> destination =
            co_await self->chooseExportDestination(std::string(exportGeneratedNotesTitle), fileName, markdown);
        const std::shared_ptr<AssistantWorkspaceModel> current = self->assistantWorkspace_.get();
        if (destination) {
            // The workspace or the request may have gone while the picker was open.
            if (self->cloudEpoch_ != epoch || self->cloudWorkspaceChanging_.get() || !current ||
                current->unavailable(owner)) {
                self->setAssistantNotice(std::string(exportDiscardedNotice));
            } else {
                // The editor covers the panel only, not the write.
                unregisterExportEditor(*gate, editor, lease);
                // An account change since the panel closed writes nothing.
                if (self->cloudEpoch_ == epoch) {
                    std::exception_ptr writeFailure;
                    try {
                        co_await self->exportFileWriter_(text, *destination);
                    } catch (...) {
                        writeFailure = std::current_exception();
                    }
                    if (writeFailure) self->setAssistantNotice(std::string(generatedNotesExportFailedNotice));
                }
                gate->finish(lease);
                work->end();
                co_return;
            }
        }
        unregisterExportEditor(*gate, editor, lease);
        gate->finish(lease);
        work->end();
    };
    keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(), std::move(body)));
}

} // namespace nimbra
