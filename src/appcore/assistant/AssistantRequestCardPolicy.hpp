#pragma once

// What one request card shows for a stored assistant request: the question
// line, the reply area, the failure and outcome notes, the streaming row and
// which actions it offers. Every row is a pure function of the record and of
// two workspace answers, which are asked only when the row needs them (the
// admission wait for the waiting row, the storage failure text only when the
// record has a failure code).
//
//     RequestCardContent shown = AssistantRequestCardPolicy::content(*record, true, {
//         .waitingForAdmission = [&] { return workspace.waitingForMeetingAdmission(record->identity()); },
//         .storageFailure = [&] { return workspace.storageFailureDescription(*record); }});
//
// Thread-safety: pure functions.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/AssistantRuntime.hpp"

namespace nimbra {

// The reply area's case, first matching wins.
enum class RequestCardReply {
    notesSummary, // the completed notes' summary, with the Notes hint under it
    notesStatus,  // a notes request without completed notes: its status sentence
    reply,        // the reply view over the output text
    noResponse,   // an ended request without text
    none,         // a request refused before any work: its failure line says it all
    waiting,      // a progress indicator with "Thinking…" or "Saving meeting context…"
};

struct RequestCardQuestion {
    std::string text;
    // A walkthrough step: the short history line, in the accent colour.
    bool walkthrough = false;
    bool operator==(const RequestCardQuestion&) const = default;
};

struct RequestCardContent {
    std::optional<RequestCardQuestion> question;
    RequestCardReply reply = RequestCardReply::waiting;
    // The text of every reply case but `reply` (whose text is the record's
    // output, handed to the reply view unchanged).
    std::string replyText;
    std::optional<std::string> failure;
    bool completionUnconfirmed = false;
    std::optional<std::string> endNote;
    bool streamingRow = false;
    bool copy = false;
    bool cancel = false;
    bool operator==(const RequestCardContent&) const = default;
};

namespace AssistantRequestCardPolicy {

inline constexpr std::string_view notesHint = "Structured notes and their evidence are available in Notes.";
inline constexpr std::string_view generatingNotes = "Generating a draft and validating its source references…";
inline constexpr std::string_view notesIncomplete = "Notes generation is incomplete. No validated draft is available.";
inline constexpr std::string_view noResponse = "No response text was saved.";
inline constexpr std::string_view savingMeetingContext = "Saving meeting context…";
inline constexpr std::string_view thinking = "Thinking…";
inline constexpr std::string_view completionUnconfirmed = "Completion could not be confirmed.";
inline constexpr std::string_view responseStopped = "Response stopped.";
inline constexpr std::string_view responseIncomplete = "Response incomplete.";
inline constexpr std::string_view responding = "Responding…";
inline constexpr std::string_view copyTitle = "Copy";
inline constexpr std::string_view copyAccessibilityLabel = "Copy this assistant result";
inline constexpr std::string_view cancelTitle = "Cancel";
inline constexpr std::string_view cancelAccessibilityLabel = "Cancel local delivery of this assistant request";

// Where the user changes the local service stack's assistant: its
// settings file and the log that names each upstream failure's status.
struct LocalServiceFiles {
    std::string settingsFile;
    std::string logFile;
    bool operator==(const LocalServiceFiles&) const = default;
};

// The two workspace answers a card may need; an empty function answers
// false or none. `localServices` is set when the app runs on the local
// service stack: a failure of its assistant then names what the user can
// change there rather than a credential or a connection of their own.
struct Queries {
    std::function<bool()> waitingForAdmission;
    std::function<std::optional<std::string>()> storageFailure;
    std::optional<LocalServiceFiles> localServices{};
};

RequestCardContent content(const AssistantRequestRecord& record, bool showsQuestion, const Queries& queries);

// The failure line of a request that failed with `code` on `provider`: the
// code's own text, or, for the local stack's assistant service, a text that
// names its settings file (a refused key, an upstream that failed or could
// not be reached, no upstream at all). The stored code is the same either
// way.
std::string failureText(AssistantFailureCode code, AssistantProviderKind provider,
                        const std::optional<LocalServiceFiles>& localServices);

// Whether the service turned the request away before doing any work (it
// was refused at the door: credentials, access, limits, configuration, a
// context it would not take) and nothing came back: no reply was lost and
// no outcome is in doubt, so the failure stands alone.
bool refusedBeforeWork(const AssistantRequestRecord& record);

// Whether `after`, a newer version of the request `before`, shows the very
// content `before` shows: the two differ at most in their output text
// (empty in both or in neither) and revision, and neither shows a row that
// asks the workspace (the waiting row, a failure). A streamed delta then
// only hands the longer text to the reply view.
bool showsSameContent(const AssistantRequestRecord& before, const AssistantRequestRecord& after);

// What Copy writes: the notes as generated when the record has them (not a
// later edit of them), else the reply text.
std::string copyText(const AssistantRequestRecord& record);

} // namespace AssistantRequestCardPolicy

} // namespace nimbra
