#pragma once

// The steps the chat views run on the application model: writing a question
// draft from a field, sending the meeting chat's question, dismissing its
// notice and the overlay's trips to the console. Refusals become notices: a
// refused question edit the owner's (`notices[owner]`), a refused send the
// assistant notice. A send's execution runs in a task the model keeps; no
// view waits for it or cancels it.
//
//     if (AssistantChatCommands::sendMeetingQuestion(*assistant, *records, *account, *preferences, meeting.id)) {
//         scrollToLatest = UUID::random();
//     }
//
// Thread-safety: main executor only.

#include <optional>
#include <string>

#include "domain/AssistantOwnership.hpp"
#include "domain/Identity.hpp"

namespace nimbra {

class AppAccount;
class AppAssistantViews;
class AppMeetingRecords;
class AppNavigation;
class AppPreferences;

namespace AssistantChatCommands {

// The question field's setter: ignored without an owner, while quitting or
// while the owner is unavailable; a refused edit keeps the previous draft
// and shows the draft model's sentence as the owner's notice. True when the
// draft took the text.
bool writeQuestion(AppAssistantViews& assistant, const std::optional<AssistantOwner>& owner, const std::string& text);

// Whether the meeting chat may send a question now.
bool canAsk(const AppAssistantViews& assistant, const AppMeetingRecords& records, SessionID meeting);

// The meeting chat's send: nothing unless a question may be sent and the
// draft holds one; refused while quitting or while the cloud workspace
// changes; otherwise freezes the draft as an `ask`, reserves it and starts
// its execution. True when the execution started (the list then scrolls to
// its end); a refusal sets the assistant notice and starts nothing.
bool sendMeetingQuestion(AppAssistantViews& assistant, const AppMeetingRecords& records, const AppAccount& account,
                         const AppPreferences& preferences, SessionID meeting);

// "Dismiss": the meeting's notice and the workspace-wide notice both go.
void dismissMeetingNotice(AppAssistantViews& assistant, SessionID meeting);

// "Open Settings to use Nimbra AI": the account section of the settings
// page, in the console (the caller brings the console to the front).
void openAssistantSettings(AppNavigation& navigation);
// "Manage modes…": the modes page, in the console.
void openModes(AppNavigation& navigation);

} // namespace AssistantChatCommands

} // namespace nimbra
