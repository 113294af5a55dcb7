#pragma once

// The context frozen into one assistant request: which request it is, which
// meeting or conversation it belongs to and what of that owner was chosen as
// evidence, when it was frozen, the question, the action, the grounding, the
// owner's title and the mode. It is built once when a request is prepared and
// never changes; a retry makes a copy under a new request id and date.
//
// Two JSON forms, told apart by the integer "schemaVersion":
// - 2, owner and scope: {"owner": {...}, "scope": {"meeting"|"conversation": {...}}, ...};
//   every context built today has this form;
// - 1, flat meeting: the meeting's fields stand at the top level beside the
//   common ones, with no live transcript. Still read from stored requests, and
//   a context read in this form is written back in it.
// Both forms are decoded strictly, so an unknown key or a key of the other
// form fails with "Unsupported or mixed assistant ownership fields." before
// anything but the version is read.
//
//     AssistantContextSnapshot context = AssistantContextSnapshot::fromJSON(value);
//     AssistantRequestIdentity key = context.identity();
//     AssistantContextSnapshot again = context.retry(RequestID::make(), now);
//
// Thread-safety: plain values; copies are independent and travel freely.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/AssistantConversationContext.hpp"
#include "domain/AssistantMeetingContext.hpp"
#include "domain/AssistantModes.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/Identity.hpp"
#include "domain/Meeting.hpp"
#include "foundation/Date.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// What the user asked the assistant to do.
enum class AssistantAction {
    ask,               // an answer to a typed question (every conversation request)
    assist,            // help with whatever is happening now, no typed question
    suggestResponse,
    followUpQuestions,
    recap,
    generateNotes,
};

inline constexpr std::array allAssistantActionCases{
    AssistantAction::ask,   AssistantAction::assist,        AssistantAction::suggestResponse,
    AssistantAction::followUpQuestions, AssistantAction::recap, AssistantAction::generateNotes,
};

std::string_view rawValue(AssistantAction action) noexcept;
// Exact, case-sensitive match of a raw value; nothing for any other string.
std::optional<AssistantAction> assistantActionFromRaw(std::string_view raw) noexcept;

// Whether the answer is to rest on meeting evidence.
enum class AssistantContextGrounding {
    meetingEvidence,
    // No meeting evidence: every conversation context, and a meeting context
    // without segments, notes and live transcript.
    generalQuestion,
};

inline constexpr std::array allAssistantContextGroundingCases{
    AssistantContextGrounding::meetingEvidence,
    AssistantContextGrounding::generalQuestion,
};

std::string_view rawValue(AssistantContextGrounding grounding) noexcept;
std::optional<AssistantContextGrounding> assistantContextGroundingFromRaw(std::string_view raw) noexcept;

// The meeting or the conversation of a context, with the evidence chosen
// from it. JSON: an object with exactly one key, "meeting" or "conversation".
struct AssistantContextScope {
    std::variant<AssistantMeetingContext, AssistantConversationContext> value;

    bool isMeeting() const noexcept { return value.index() == 0; }
    // The payload of the matching case; nullptr for the other case.
    const AssistantMeetingContext* meeting() const noexcept { return std::get_if<AssistantMeetingContext>(&value); }
    const AssistantConversationContext* conversation() const noexcept {
        return std::get_if<AssistantConversationContext>(&value);
    }
    // The meeting named by the meeting context, or the conversation named by
    // the conversation context.
    AssistantOwner owner() const;

    json::Value toJSON() const;
    static AssistantContextScope fromJSON(const json::Value& value);

    bool operator==(const AssistantContextScope&) const = default;
};

// Descriptions of the context's own decoding and encoding failures
// (json::JsonError::description()).
inline constexpr std::string_view assistantContextOwnerScopeMismatchText = "Owner and scope differ.";
inline constexpr std::string_view assistantContextUnsupportedVersionText = "Unsupported context version.";
inline constexpr std::string_view assistantContextScopeRequiredText = "One scope is required.";
inline constexpr std::string_view assistantContextUnsupportedEncodingText = "Unsupported context ownership/version.";

struct AssistantContextSnapshot {
    // 2 for the owner-and-scope form, 1 for the flat meeting form; no other
    // value can be read or written.
    std::int64_t schemaVersion = 2;
    RequestID requestID;
    AssistantContextScope scope;
    Date createdAt;
    AssistantQuestion question;
    AssistantAction action = AssistantAction::ask;
    AssistantContextGrounding grounding = AssistantContextGrounding::generalQuestion;
    // The owner's title as frozen; absent when there is none or when it was
    // left out (a meeting context then says `titleOmitted`).
    std::optional<std::string> title;
    // The mode chosen for the request, with its document excerpts.
    std::optional<AssistantModeContextSnapshot> mode;

    // A meeting-scoped context built from the meeting's fields.
    static AssistantContextSnapshot makeMeeting(
        std::int64_t schemaVersion, RequestID requestID, SessionID sessionID, SessionState sessionState,
        Date createdAt, std::uint64_t transcriptRevision, std::optional<std::uint64_t> noteRevision,
        AssistantQuestion question, AssistantAction action, AssistantContextGrounding grounding,
        std::optional<std::string> title, std::vector<AssistantTranscriptContext> segments,
        std::vector<AssistantCoverageGapContext> gaps, std::optional<AssistantNoteContext> notes,
        AssistantContextOmissions omissions, std::optional<AssistantModeContextSnapshot> mode,
        std::optional<std::vector<AssistantLiveTranscriptContext>> liveTranscript);

    // A copy with only the request id and creation date replaced: a retry
    // sends the same frozen evidence, and a version-1 context stays version 1.
    AssistantContextSnapshot retry(RequestID newRequestID, Date newCreatedAt) const;

    // ---- Derived from `scope` and `requestID`; nothing here is stored ----
    AssistantOwner owner() const { return scope.owner(); }
    AssistantRequestIdentity identity() const;
    const AssistantMeetingContext* meeting() const noexcept { return scope.meeting(); }
    const AssistantConversationContext* conversation() const noexcept { return scope.conversation(); }
    std::optional<SessionID> sessionID() const;
    std::optional<SessionState> sessionState() const;
    std::optional<std::uint64_t> transcriptRevision() const;
    std::optional<std::uint64_t> noteRevision() const;
    // Empty for a conversation scope.
    const std::vector<AssistantTranscriptContext>& segments() const noexcept;
    const std::vector<AssistantCoverageGapContext>& gaps() const noexcept;
    // nullptr when absent (always for a conversation scope).
    const AssistantNoteContext* notes() const noexcept;
    const AssistantContextOmissions* omissions() const noexcept;
    // The meeting's live transcript, or an empty list when it has none.
    const std::vector<AssistantLiveTranscriptContext>& liveTranscript() const noexcept;

    // Throws JsonError(invalidValue) described "Unsupported context
    // ownership/version." for version 1 with a conversation scope or any
    // version other than 1 and 2.
    json::Value toJSON() const;
    static AssistantContextSnapshot fromJSON(const json::Value& value);

    bool operator==(const AssistantContextSnapshot& other) const;
};

} // namespace nimbra
