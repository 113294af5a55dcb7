#pragma once

// The stored form of one assistant request and the words it is made of:
// lifecycle states, failure codes, the model settings frozen into a request,
// token usage, the events a provider streams for one request, and the AI
// meeting notes (with their evidence and the user's edits) that a
// notes request produces.
//
// The record checks nothing about its own contents beyond the strict key
// check of its JSON form: which values are valid in which state, and which
// changes are allowed between revisions, are the record policy's rules.
//
//     AssistantRequestRecord record(context, configuration, std::nullopt, std::nullopt);
//     record.state = AssistantRequestState::submitted;
//     record.revision += 1;
//     std::string stored = json::write(record.toJSON());
//
// Thread-safety: plain values; copies are independent and travel freely.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/AssistantContext.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/Identity.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Date.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// ---- Request vocabulary -------------------------------------------------

enum class AssistantRequestState {
    preparing,   // the record exists; nothing was sent yet
    submitted,   // handed to the provider; no answer text yet
    streaming,   // answer text is arriving
    completed,
    cancelled,
    failed,      // ended with a failure code
    interrupted, // still active when its run ended abnormally
};

inline constexpr std::array allAssistantRequestStateCases{
    AssistantRequestState::preparing, AssistantRequestState::submitted, AssistantRequestState::streaming,
    AssistantRequestState::completed, AssistantRequestState::cancelled, AssistantRequestState::failed,
    AssistantRequestState::interrupted,
};

std::string_view rawValue(AssistantRequestState state) noexcept;
// Exact, case-sensitive match of a raw value; nothing for any other string.
std::optional<AssistantRequestState> assistantRequestStateFromRaw(std::string_view raw) noexcept;
// True for preparing, submitted and streaming.
constexpr bool isActive(AssistantRequestState state) noexcept {
    return state == AssistantRequestState::preparing || state == AssistantRequestState::submitted ||
           state == AssistantRequestState::streaming;
}

// Why a request failed. The order is fixed and is the order of the codes
// everywhere; the raw values double as the managed service's wire codes. The
// user text of each code belongs to the provider failure, not to this type.
enum class AssistantFailureCode {
    notConfigured,
    credentialUnavailable,
    authentication,
    accessDenied,
    rateLimited,
    dailyLimit,
    monthlyLimit,
    capacityLimited,
    network,
    timeout,
    incompleteStream,
    refused,
    invalidResponse,
    outputLimit,
    invalidContext,
    storage,
    cancelled,
};

inline constexpr std::array allAssistantFailureCodeCases{
    AssistantFailureCode::notConfigured,    AssistantFailureCode::credentialUnavailable,
    AssistantFailureCode::authentication,   AssistantFailureCode::accessDenied,
    AssistantFailureCode::rateLimited,      AssistantFailureCode::dailyLimit,
    AssistantFailureCode::monthlyLimit,     AssistantFailureCode::capacityLimited,
    AssistantFailureCode::network,          AssistantFailureCode::timeout,
    AssistantFailureCode::incompleteStream, AssistantFailureCode::refused,
    AssistantFailureCode::invalidResponse,  AssistantFailureCode::outputLimit,
    AssistantFailureCode::invalidContext,   AssistantFailureCode::storage,
    AssistantFailureCode::cancelled,
};

std::string_view rawValue(AssistantFailureCode code) noexcept;
std::optional<AssistantFailureCode> assistantFailureCodeFromRaw(std::string_view raw) noexcept;

// Which provider answers a request.
enum class AssistantProviderKind {
    openAI,         // the provider's API, called with the user's own key
    managedService, // the managed assistant service of the user's account
};

inline constexpr std::array allAssistantProviderKindCases{
    AssistantProviderKind::openAI,
    AssistantProviderKind::managedService,
};

std::string_view rawValue(AssistantProviderKind kind) noexcept;
std::optional<AssistantProviderKind> assistantProviderKindFromRaw(std::string_view raw) noexcept;

// The model settings frozen into a request. Lenient decoding; all keys required.
struct AssistantModelConfiguration {
    AssistantProviderKind provider = AssistantProviderKind::openAI;
    std::string modelIdentifier;
    std::int64_t maximumOutputTokens = 0;
    double timeoutSeconds = 0;

    json::Value toJSON() const;
    static AssistantModelConfiguration fromJSON(const json::Value& value);

    bool operator==(const AssistantModelConfiguration& other) const;
};

// Token counts the provider reported; either may be absent.
struct AssistantUsage {
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> outputTokens;

    json::Value toJSON() const;
    static AssistantUsage fromJSON(const json::Value& value);

    bool operator==(const AssistantUsage&) const = default;
};

// One event of a provider's answer stream for one request. Never written to
// JSON. Every case carries its sequence number in the stream; events are
// equal only with the same case and equal payloads, sequence included.
struct AssistantProviderEvent {
    struct Started {
        std::string responseID;
        std::int64_t sequence = 0;
        bool operator==(const Started& other) const;
    };
    struct Delta {
        std::string text;
        std::int64_t sequence = 0;
        bool operator==(const Delta& other) const;
    };
    struct Completed {
        std::optional<AssistantUsage> usage;
        std::int64_t sequence = 0;
        bool operator==(const Completed&) const = default;
    };
    struct Failed {
        AssistantFailureCode code = AssistantFailureCode::invalidResponse;
        std::int64_t sequence = 0;
        bool operator==(const Failed&) const = default;
    };

    std::variant<Started, Delta, Completed, Failed> value;

    std::int64_t sequence() const noexcept;

    bool operator==(const AssistantProviderEvent&) const = default;
};

// ---- Generated meeting notes --------------------------------------------
// Lenient decoders throughout: unknown keys are ignored. The records refuse no
// value: empty texts, empty or duplicate citations and a note citation without
// a revision all decode; the notes validator refuses them.

// What a citation points at.
enum class AssistantEvidenceKind {
    transcript, // one transcript segment of the frozen context
    note,       // the user's notes frozen into the context, at one revision
};

inline constexpr std::array allAssistantEvidenceKindCases{
    AssistantEvidenceKind::transcript,
    AssistantEvidenceKind::note,
};

std::string_view rawValue(AssistantEvidenceKind kind) noexcept;
std::optional<AssistantEvidenceKind> assistantEvidenceKindFromRaw(std::string_view raw) noexcept;

// One citation. Hashable, so a set of citations finds duplicates.
struct AssistantEvidenceReference {
    AssistantEvidenceKind kind = AssistantEvidenceKind::transcript;
    // The segment id (transcript) or the note id (note).
    UUID id;
    // Used with kind note; absent with kind transcript.
    std::optional<std::uint64_t> noteRevision;

    json::Value toJSON() const;
    static AssistantEvidenceReference fromJSON(const json::Value& value);

    bool operator==(const AssistantEvidenceReference&) const = default;
};

// One note item with its citations.
struct GroundedNoteItem {
    std::string text;
    std::vector<AssistantEvidenceReference> evidence;

    json::Value toJSON() const;
    static GroundedNoteItem fromJSON(const json::Value& value);

    bool operator==(const GroundedNoteItem& other) const;
};

// One action item. Owner and due date are free text exactly as the model
// wrote them (a due date is not a date value).
struct GroundedActionItem {
    std::string text;
    std::optional<std::string> owner;
    std::optional<std::string> dueDate;
    std::vector<AssistantEvidenceReference> evidence;

    json::Value toJSON() const;
    static GroundedActionItem fromJSON(const json::Value& value);

    bool operator==(const GroundedActionItem& other) const;
};

// AI meeting notes; every key required, a list may be empty.
struct GeneratedMeetingNotes {
    GroundedNoteItem summary;
    std::vector<GroundedNoteItem> topics;
    std::vector<GroundedNoteItem> decisions;
    std::vector<GroundedActionItem> actionItems;
    std::vector<GroundedNoteItem> unresolvedQuestions;

    json::Value toJSON() const;
    static GeneratedMeetingNotes fromJSON(const json::Value& value);

    bool operator==(const GeneratedMeetingNotes&) const = default;
};

// One saved edit of generated notes. The last edit of a request's list is the
// edited text in force.
struct AssistantNotesEdit {
    UUID id;
    std::uint64_t revision = 0;
    // The whole edited notes text.
    std::string text;
    Date createdAt;

    json::Value toJSON() const;
    static AssistantNotesEdit fromJSON(const json::Value& value);

    bool operator==(const AssistantNotesEdit& other) const;
};

// ---- The request record ---------------------------------------------------

// The stored form of one request. The first four fields are fixed when the
// record is made and are read through accessors; the other ten change as the
// request runs and are public members.
//
// JSON: the fourteen keys; absent optionals omitted, "notesEdits" and
// "outcomeUnknown" always written. Decoding is strict: an unknown key or a
// missing "context", "configuration", "revision", "state", "updatedAt",
// "outputText", "outcomeUnknown" or "notesEdits" fails with "Unsupported or
// mixed assistant ownership fields." before anything is read.
class AssistantRequestRecord {
public:
    // A new request: revision 0, preparing, updated at the context's creation
    // date, no output, no outcome, no notes, no edits.
    AssistantRequestRecord(AssistantContextSnapshot context, AssistantModelConfiguration configuration,
                           std::optional<RequestID> retryOfRequestID,
                           std::optional<ScreenContextImageMetadata> imageMetadata);

    const AssistantContextSnapshot& context() const noexcept { return *context_; }
    const AssistantModelConfiguration& configuration() const noexcept { return configuration_; }
    const std::optional<RequestID>& retryOfRequestID() const noexcept { return retryOfRequestID_; }
    const std::optional<ScreenContextImageMetadata>& imageMetadata() const noexcept { return imageMetadata_; }

    // Derived from the context; nothing here is stored.
    RequestID id() const noexcept { return context_->requestID; }
    AssistantOwner owner() const { return context_->owner(); }
    AssistantRequestIdentity identity() const { return context_->identity(); }
    std::optional<SessionID> sessionID() const { return context_->sessionID(); }

    std::uint64_t revision = 0;
    AssistantRequestState state = AssistantRequestState::preparing;
    Date updatedAt;
    // The answer text received so far.
    std::string outputText;
    std::optional<std::string> providerResponseID;
    std::optional<AssistantUsage> usage;
    std::optional<AssistantFailureCode> failureCode;
    // Ended after it was sent, without a known outcome at the provider.
    bool outcomeUnknown = false;
    std::optional<GeneratedMeetingNotes> generatedNotes;
    // The user's edits of the generated notes, in stored order.
    std::vector<AssistantNotesEdit> notesEdits;

    json::Value toJSON() const;
    static AssistantRequestRecord fromJSON(const json::Value& value);

    bool operator==(const AssistantRequestRecord& other) const;

private:
    // Fixed for the record's life and often large, so copies of a record (one
    // per streamed delta) share it instead of copying it.
    std::shared_ptr<const AssistantContextSnapshot> context_;
    AssistantModelConfiguration configuration_;
    std::optional<RequestID> retryOfRequestID_;
    std::optional<ScreenContextImageMetadata> imageMetadata_;
};

} // namespace nimbra

template <>
struct std::hash<nimbra::AssistantEvidenceReference> {
    std::size_t operator()(const nimbra::AssistantEvidenceReference& reference) const noexcept;
};
