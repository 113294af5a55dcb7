#pragma once

// The commands of the AI-notes area and its editor: each reserves its
// assistant command at once and runs it in a main-executor task that the
// application model keeps, so that the request goes on when the view that
// started it goes away; no view waits for it or cancels it (cancelling a
// request is `AppAssistantViews::dispatchCancelAssistant`). A refusal while reserving
// becomes the assistant's notice.
//
//     AssistantNotesCommands::generateNotes(*assistant, *account, *preferences, meeting.id);
//     AssistantNotesCommands::saveEdit(*assistant, identity, [dialog = QPointer(this)](auto saved) { … });
//
// Thread-safety: main executor only.

#include <functional>
#include <memory>
#include <optional>

#include "application/assistant/AssistantWriteIssue.hpp"
#include "domain/AssistantRuntime.hpp"

namespace nimbra {

class AppAccount;
class AppAssistantViews;
class AppPreferences;

namespace AssistantNotesCommands {

// Asks for notes of the meeting (with the user's saved notes when the
// account preference says so); true when the request was reserved.
bool generateNotes(AppAssistantViews& assistant, const AppAccount& account, const AppPreferences& preferences,
                   SessionID meeting);

// Saves the record of an unconfirmed notes change again; true when reserved.
bool repair(AppAssistantViews& assistant, const std::shared_ptr<AssistantWriteIssue>& issue);

// Saves the open notes draft of `identity` as a new revision; true when the
// save was reserved. `finished` runs on the main executor after the save,
// with the identity it acted on (none when it ended without a result).
using SaveFinished = std::function<void(std::optional<AssistantRequestIdentity>)>;
bool saveEdit(AppAssistantViews& assistant, const AssistantRequestIdentity& identity, SaveFinished finished);

} // namespace AssistantNotesCommands

} // namespace nimbra
