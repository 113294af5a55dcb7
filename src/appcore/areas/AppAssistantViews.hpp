#pragma once

// What the assistant views read and start: the assistant workspace and its
// component models (conversations, modes, screen context), the assistant's
// notice and status, and the reserved commands and tasks the views run.
// `assistantWillChange()` fires when the workspace or one of those models
// changes, or the account does (the status depends on it).
//
//     auto command = assistant->prepareGeneratedNotesSave(intent); // throws intentCancelled while quitting
//     assistant->runAssistantCommand(std::move(command));
//
// Thread-safety: main executor only.

#include <memory>
#include <optional>
#include <string>

#include "domain/AssistantContext.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/Identity.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class AssistantWorkspaceModel;
class ConversationLibraryModel;
class MainExecutor;
class ModeLibraryModel;
class ObjectWillChange;
class ScreenContextModel;
class SettingsFile;
struct AssistantWorkspaceCommand;
struct GeneratedNotesSaveIntent;

class AppAssistantViews {
public:
    virtual ~AppAssistantViews() = default;

    virtual ObjectWillChange& assistantWillChange() = 0;

    // ---- Component models ----
    virtual const std::shared_ptr<AssistantWorkspaceModel>& assistantWorkspace() const = 0;
    virtual const std::shared_ptr<ConversationLibraryModel>& conversations() const = 0;
    virtual const std::shared_ptr<ModeLibraryModel>& modeLibrary() const = 0;
    virtual const std::shared_ptr<ScreenContextModel>& screenContext() const = 0;

    // ---- Reads ----
    // The assistant workspace's global notice.
    virtual std::optional<std::string> assistantNotice() const = 0;
    virtual void setAssistantNotice(std::optional<std::string> notice) = 0;
    virtual std::string assistantStatusDescription() const = 0;
    virtual bool canSubmitAssistant(std::optional<SessionID> sessionID, AssistantAction action,
                                    bool usingFrozenMode) const = 0;

    // ---- Commands ----
    virtual void dispatchCancelAssistant(const AssistantRequestIdentity& identity) = 0;
    virtual void dispatchRetryAssistant(const AssistantRequestIdentity& identity) = 0;
    virtual void dispatchPersonalKeyRemoval() = 0;
    // Throws intentCancelled during quit or an account change.
    virtual AssistantWorkspaceCommand prepareGeneratedNotesSave(const GeneratedNotesSaveIntent& intent) = 0;
    // Runs a reserved assistant command in a main-executor task the model
    // keeps until it shuts down: a view never waits for it and never cancels it.
    virtual void runAssistantCommand(AssistantWorkspaceCommand command) = 0;
    // Exports the AI notes of a completed notes request with their frozen
    // evidence; outcomes appear in the assistant's notice.
    virtual void exportGeneratedNotes(const AssistantRequestIdentity& identity, bool markdown) = 0;

    // ---- Tasks the views start (AI notes: generation, repair, edit saves) ----
    // Keeps a main-executor task a view started to run a reserved assistant
    // command: it outlives the view that started it (no view cancels it)
    // and the quit joins it with the model's other tasks.
    virtual void keepAssistantViewTask(Task<void> task) = 0;
    // The executor such a task runs on.
    virtual const MainExecutor& mainExecutorForViews() const = 0;
    // True from the start of the quit drain: views start no new assistant work.
    virtual bool terminationInProgress() const = 0;

    // The program's settings file (the modes page keeps its choices there).
    virtual const std::shared_ptr<SettingsFile>& settingsFile() const = 0;
};

} // namespace nimbra
