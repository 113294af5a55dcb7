#pragma once

// What the two chat lists show, decided without a display: the order of the
// overlay chat's requests and of the meeting chat's turns, the text of a
// turn's question bubble, the overlay chat's line under its cards, and the
// meeting chat's composer (whether a question may be sent, its status line,
// its empty state and the AI mode picker shared with the overlay).
//
//     auto rows = AssistantChatPolicy::meetingTurns(workspace.history(owner));
//     MeetingChatStatus status = AssistantChatPolicy::meetingStatus(input);
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/AssistantModes.hpp"
#include "domain/AssistantRuntime.hpp"

namespace nimbra {

using AssistantRecordList = std::vector<std::shared_ptr<const AssistantRequestRecord>>;

// The line under the overlay chat's cards.
struct OverlayChatStatus {
    enum class Kind { none, notice, empty };
    Kind kind = Kind::none;
    std::string text;
    bool operator==(const OverlayChatStatus&) const = default;
};

// The meeting chat's status line under its composer.
struct MeetingChatStatus {
    enum class Kind { none, naming, notice, readiness };
    Kind kind = Kind::none;
    std::string text;
    bool operator==(const MeetingChatStatus&) const = default;
};

struct MeetingChatStatusInput {
    bool titleGenerating = false;
    std::optional<std::string> ownerNotice;
    std::optional<std::string> globalNotice;
    bool providerReady = false;
    std::string statusDescription;
};

// One entry of an "AI mode" picker: General (no id) first, then each saved
// mode in library order, its name as stored.
struct ModePickerOption {
    std::optional<UUID> id;
    std::string title;
    bool checked = false;
    bool operator==(const ModePickerOption&) const = default;
};

// The meeting chat's empty state.
struct MeetingChatEmptyState {
    std::string title;
    std::string detail;
    // The starter questions; none while the meeting has no transcript.
    std::vector<std::string> suggestions;
    bool operator==(const MeetingChatEmptyState&) const = default;
};

namespace AssistantChatPolicy {

// ---- Texts ----
inline constexpr std::string_view overlayEmptyLine = "Ask a question to get started.";
inline constexpr std::string_view overlayBottomID = "chat-bottom";
inline constexpr std::string_view meetingBottomID = "meeting-chat-bottom";
inline constexpr std::string_view emptyTitle = "Ask about this meeting";
inline constexpr std::string_view emptyDetailWithTranscript =
    "Nimbra reads this meeting's transcript to answer. To see the full transcript, use Export.";
inline constexpr std::string_view emptyDetailWithoutTranscript =
    "This meeting has no transcript yet, so answers can only use general knowledge.";
inline constexpr std::string_view namingMeeting = "Naming this meeting…";
inline constexpr std::string_view dismissTitle = "Dismiss";
inline constexpr std::string_view meetingQuestionPlaceholder = "Ask a question about this meeting";
inline constexpr std::string_view meetingQuestionAccessibilityLabel = "Question about this meeting";
inline constexpr std::string_view sendAccessibilityLabel = "Send question";
inline constexpr std::string_view meetingModeHelp = "Choose the AI mode for questions about this meeting";
inline constexpr std::string_view modePickerTitle = "AI mode";
inline constexpr std::string_view generalModeTitle = "General";

// The starter questions of a meeting with a transcript, in order.
std::vector<std::string> suggestions();

// The display title of an action ("Ask", "Assist", "Suggest a response", …).
std::string_view actionTitle(AssistantAction action) noexcept;

// ---- Overlay chat ----
// A meeting's requests oldest first (equal dates by request id text); a
// chat's in the order its history gives.
AssistantRecordList overlayRequests(AssistantRecordList history, const std::optional<AssistantOwner>& owner);
// The owner's notice, else the global notice, else the empty line when
// there are no requests.
OverlayChatStatus overlayStatus(const std::optional<std::string>& ownerNotice,
                                const std::optional<std::string>& globalNotice, bool hasRequests);

// ---- Meeting chat ----
// The meeting's chat turns: no notes requests, oldest first, equal dates by
// request id text.
AssistantRecordList meetingTurns(AssistantRecordList history);
// The bubble's text: the question, or the action's title for a request
// asked without one.
std::string turnQuestionText(const AssistantRequestRecord& record);
// Nothing is sent while the meeting's title is being generated.
bool canAsk(bool titleGenerating, bool canSubmit) noexcept;
// The question holds more than whitespace and line breaks.
bool hasQuestion(std::string_view question) noexcept;
MeetingChatStatus meetingStatus(const MeetingChatStatusInput& input);
MeetingChatEmptyState meetingEmptyState(bool hasTranscript);

// ---- AI mode picker ----
std::vector<ModePickerOption> modeOptions(const std::optional<AssistantModeLibrary>& library,
                                          const std::optional<UUID>& selected);

} // namespace AssistantChatPolicy

} // namespace nimbra
