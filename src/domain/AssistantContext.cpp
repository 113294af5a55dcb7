/*
 * Turns an assistant request context into JSON and back, and answers questions about it from the
 * scope variant it holds. The owner, session fields and evidence lists are worked out from that
 * variant on each call, so replacing the scope changes them together. Writing and reading both
 * branch on the schema version: version 2 delegates to the scope's own conversion, while version 1
 * spreads a meeting's fields over the top level. Reading settles the version first, then the
 * permitted keys, then the scope, and last the fields common to both forms. Broken rules of these
 * forms surface as JsonError through one helper.
 */
#include "domain/AssistantContext.hpp"

#include <utility>

#include "domain/DomainJson.hpp"
#include "domain/TextEquality.hpp"

namespace nimbra {

namespace dj = domainjson;

namespace {

// Being noreturn lets callers use it as the end of a branch, as the unknown-version case of the
// snapshot's fromJSON does. The detail passed is the key at fault, such as "scope" or "owner", and
// the description is one of the fixed texts from the header.
[[noreturn]] void failWith(std::string detail, std::string_view description) {
    throw json::JsonError(json::JsonError::Code::invalidValue, std::move(detail), std::string(description));
}

// Shared empties for the derived lists of a conversation scope.
const std::vector<AssistantTranscriptContext> noSegments;
// The list accessors return references, so their fallback must outlive the call; a local empty
// vector would leave the caller with a dangling reference.
const std::vector<AssistantCoverageGapContext> noGaps;
// Also stands in for a meeting whose optional live transcript is absent, not just for a
// conversation.
const std::vector<AssistantLiveTranscriptContext> noLiveTranscript;

} // namespace

// ---- AssistantAction --------------------------------------------------------

std::string_view rawValue(AssistantAction action) noexcept {
    switch (action) {
    case AssistantAction::ask: return "ask";
    case AssistantAction::assist: return "assist";
    case AssistantAction::suggestResponse: return "suggestResponse";
    case AssistantAction::followUpQuestions: return "followUpQuestions";
    case AssistantAction::recap: return "recap";
    case AssistantAction::generateNotes: return "generateNotes";
    }
    // Reached only when the enum holds a value outside its named cases; the result is then an
    // empty view.
    return {};
}

// Searches the case list and compares against rawValue, so the spelling lives in one place. A new
// action needs both a switch case and an entry in allAssistantActionCases: without the entry it
// would be written but not recognised when read back.
std::optional<AssistantAction> assistantActionFromRaw(std::string_view raw) noexcept {
    for (AssistantAction action : allAssistantActionCases) {
        if (rawValue(action) == raw) return action;
    }
    return std::nullopt;
}

// ---- AssistantContextGrounding ----------------------------------------------

std::string_view rawValue(AssistantContextGrounding grounding) noexcept {
    switch (grounding) {
    case AssistantContextGrounding::meetingEvidence: return "meetingEvidence";
    case AssistantContextGrounding::generalQuestion: return "generalQuestion";
    }
    return {};
}

// Same reverse lookup as for actions, so a new grounding must also be added to its case list to be
// readable.
std::optional<AssistantContextGrounding> assistantContextGroundingFromRaw(std::string_view raw) noexcept {
    for (AssistantContextGrounding grounding : allAssistantContextGroundingCases) {
        if (rawValue(grounding) == raw) return grounding;
    }
    return std::nullopt;
}

// ---- AssistantContextScope --------------------------------------------------

AssistantOwner AssistantContextScope::owner() const {
    // A meeting is identified by its session id, a conversation by its conversation id. The
    // variant has just these two alternatives, so the std::get below is reached with a
    // conversation.
    if (const auto* m = meeting()) return AssistantOwner::meeting(m->sessionID);
    return AssistantOwner::conversation(std::get<AssistantConversationContext>(value).conversationID);
}

// The key names the alternative, which is how fromJSON knows which type to build.
json::Value AssistantContextScope::toJSON() const {
    json::Object o;
    if (const auto* m = meeting()) {
        o.add("meeting", m->toJSON());
    } else {
        o.add("conversation", std::get<AssistantConversationContext>(value).toJSON());
    }
    return json::Value(std::move(o));
}

AssistantContextScope AssistantContextScope::fromJSON(const json::Value& value) {
    assistantRequireKeys(value, {"meeting", "conversation"}, {});
    json::ObjectReader r(value);
    const bool hasMeeting = r.contains("meeting");
    const bool hasConversation = r.contains("conversation");
    // Equal flags cover both bad shapes: an object with neither key gives false and false, one
    // with both gives true and true. Past this check exactly one key is present, so testing
    // hasMeeting alone picks the type.
    if (hasMeeting == hasConversation) failWith("scope", assistantContextScopeRequiredText);
    if (hasMeeting) return AssistantContextScope{AssistantMeetingContext::fromJSON(r.required("meeting"))};
    return AssistantContextScope{AssistantConversationContext::fromJSON(r.required("conversation"))};
}

// ---- AssistantContextSnapshot -----------------------------------------------

AssistantContextSnapshot AssistantContextSnapshot::makeMeeting(
    std::int64_t schemaVersion, RequestID requestID, SessionID sessionID, SessionState sessionState, Date createdAt,
    std::uint64_t transcriptRevision, std::optional<std::uint64_t> noteRevision, AssistantQuestion question,
    AssistantAction action, AssistantContextGrounding grounding, std::optional<std::string> title,
    std::vector<AssistantTranscriptContext> segments, std::vector<AssistantCoverageGapContext> gaps,
    std::optional<AssistantNoteContext> notes, AssistantContextOmissions omissions,
    std::optional<AssistantModeContextSnapshot> mode,
    std::optional<std::vector<AssistantLiveTranscriptContext>> liveTranscript) {
    // The meeting is filled completely before it is moved into the scope below; a field set on
    // this local after that move would not reach the snapshot.
    AssistantMeetingContext meeting;
    meeting.sessionID = sessionID;
    meeting.sessionState = sessionState;
    meeting.transcriptRevision = transcriptRevision;
    meeting.noteRevision = noteRevision;
    meeting.segments = std::move(segments);
    meeting.gaps = std::move(gaps);
    meeting.notes = std::move(notes);
    meeting.omissions = omissions;
    meeting.liveTranscript = std::move(liveTranscript);

    AssistantContextSnapshot context;
    context.schemaVersion = schemaVersion;
    context.requestID = requestID;
    context.scope = AssistantContextScope{std::move(meeting)};
    context.createdAt = createdAt;
    context.question = std::move(question);
    context.action = action;
    context.grounding = grounding;
    context.title = std::move(title);
    context.mode = std::move(mode);
    return context;
}

AssistantContextSnapshot AssistantContextSnapshot::retry(RequestID newRequestID, Date newCreatedAt) const {
    // Copying the whole snapshot first means a field added later is carried into retries without a
    // change here. The owner stays the same while the request id differs, so identity() of the
    // copy names a new request of the same owner.
    AssistantContextSnapshot copy = *this;
    copy.requestID = newRequestID;
    copy.createdAt = newCreatedAt;
    return copy;
}

AssistantRequestIdentity AssistantContextSnapshot::identity() const { return AssistantRequestIdentity(owner(), requestID); }

// No value means the scope is a conversation.
std::optional<SessionID> AssistantContextSnapshot::sessionID() const {
    if (const auto* m = meeting()) return m->sessionID;
    return std::nullopt;
}

std::optional<SessionState> AssistantContextSnapshot::sessionState() const {
    if (const auto* m = meeting()) return m->sessionState;
    return std::nullopt;
}

std::optional<std::uint64_t> AssistantContextSnapshot::transcriptRevision() const {
    if (const auto* m = meeting()) return m->transcriptRevision;
    return std::nullopt;
}

// No value has two causes: a conversation scope, or a meeting that carries no note revision. Check
// meeting() when the difference matters.
std::optional<std::uint64_t> AssistantContextSnapshot::noteRevision() const {
    if (const auto* m = meeting()) return m->noteRevision;
    return std::nullopt;
}

// The reference points into this snapshot or at the shared empty list. Do not keep it past the
// snapshot's life or across a change of its scope, and do not take it from a temporary.
const std::vector<AssistantTranscriptContext>& AssistantContextSnapshot::segments() const noexcept {
    const auto* m = meeting();
    return m ? m->segments : noSegments;
}

const std::vector<AssistantCoverageGapContext>& AssistantContextSnapshot::gaps() const noexcept {
    const auto* m = meeting();
    return m ? m->gaps : noGaps;
}

const AssistantNoteContext* AssistantContextSnapshot::notes() const noexcept {
    const auto* m = meeting();
    // The condition groups as (m && m->notes), so the optional is tested only when a meeting
    // exists. The pointer addresses the value inside the optional and lives no longer than the
    // snapshot's scope.
    return m && m->notes ? &*m->notes : nullptr;
}

const AssistantContextOmissions* AssistantContextSnapshot::omissions() const noexcept {
    const auto* m = meeting();
    return m ? &m->omissions : nullptr;
}

const std::vector<AssistantLiveTranscriptContext>& AssistantContextSnapshot::liveTranscript() const noexcept {
    const auto* m = meeting();
    // An absent live transcript and a present but empty one look alike here; the optional in
    // meeting() still tells them apart.
    return m && m->liveTranscript ? *m->liveTranscript : noLiveTranscript;
}

json::Value AssistantContextSnapshot::toJSON() const {
    // Null for a conversation. The check below therefore accepts version 2 with either scope,
    // accepts version 1 only with a meeting, and refuses, for example, version 3.
    const AssistantMeetingContext* flatMeeting = meeting();
    // Only two shapes exist; anything else would be read back as something
    // else, so refuse it before writing a byte.
    if (!(schemaVersion == 2 || (schemaVersion == 1 && flatMeeting != nullptr))) {
        failWith("schemaVersion", assistantContextUnsupportedEncodingText);
    }

    json::Object o;
    // The flat form is the larger one: eight common keys plus eight meeting keys make sixteen at
    // most, while version 2 has at most ten.
    o.reserve(17);
    o.add("schemaVersion", json::Value(schemaVersion));
    o.add("requestID", dj::encodeID(requestID));
    o.add("createdAt", dj::encodeDate(createdAt));
    o.add("question", question.toJSON());
    o.add("action", dj::encodeEnum(action));
    o.add("grounding", dj::encodeEnum(grounding));
    dj::addOptional(o, "title", title, [](const std::string& t) { return json::Value(t); });
    dj::addOptional(o, "mode", mode, [](const AssistantModeContextSnapshot& m) { return m.toJSON(); });

    if (schemaVersion == 2) {
        // Derived from the scope written next to it, so the pair agrees, as fromJSON demands.
        o.add("owner", owner().toJSON());
        o.add("scope", scope.toJSON());
    } else {
        // The flat form has no place for a live transcript: it is dropped here
        // by design, and a flat context read back simply has none.
        const AssistantMeetingContext& m = *flatMeeting;
        // Dereferencing flatMeeting is sound here: the check at the top lets a version other than
        // 2 through only if it is 1 and a meeting is present.
        o.add("sessionID", dj::encodeID(m.sessionID));
        o.add("sessionState", dj::encodeEnum(m.sessionState));
        o.add("transcriptRevision", json::Value(m.transcriptRevision));
        dj::addOptional(o, "noteRevision", m.noteRevision, [](std::uint64_t n) { return json::Value(n); });
        o.add("segments", dj::encodeList(m.segments, [](const AssistantTranscriptContext& s) { return s.toJSON(); }));
        o.add("gaps", dj::encodeList(m.gaps, [](const AssistantCoverageGapContext& g) { return g.toJSON(); }));
        dj::addOptional(o, "notes", m.notes, [](const AssistantNoteContext& n) { return n.toJSON(); });
        o.add("omissions", m.omissions.toJSON());
    }
    return json::Value(std::move(o));
}

AssistantContextSnapshot AssistantContextSnapshot::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantContextSnapshot context;

    // 1. The version decides which keys may appear at all.
    context.schemaVersion = json::getInt64(r.required("schemaVersion"));

    if (context.schemaVersion == 2) {
        // 2. Owner and scope as nested objects; they must name the same owner.
        assistantRequireKeys(value,
                             {"schemaVersion", "requestID", "createdAt", "question", "action", "grounding", "title",
                              "mode", "owner", "scope"},
                             {"owner", "scope"});
        // The scope is decoded before the owner because its own owner is what the stored one is
        // compared with. A document whose owner is a conversation but whose scope is a meeting is
        // refused.
        context.scope = AssistantContextScope::fromJSON(r.required("scope"));
        const AssistantOwner owner = AssistantOwner::fromJSON(r.required("owner"));
        if (!(owner == context.scope.owner())) failWith("owner", assistantContextOwnerScopeMismatchText);
    } else if (context.schemaVersion == 1) {
        // 3. The flat meeting form; it never carried a live transcript.
        assistantRequireKeys(value,
                             {"schemaVersion", "requestID", "createdAt", "question", "action", "grounding", "title",
                              "mode", "sessionID", "sessionState", "transcriptRevision", "noteRevision", "segments",
                              "gaps", "notes", "omissions"},
                             {"sessionID", "sessionState", "transcriptRevision", "segments", "gaps", "omissions"});
        AssistantMeetingContext m;
        m.sessionID = dj::decodeID<SessionKind>(r.required("sessionID"));
        m.sessionState = dj::decodeEnum<SessionState>(r.required("sessionState"), sessionStateFromRaw);
        m.transcriptRevision = json::getUInt64(r.required("transcriptRevision"));
        // The note revision and the notes may be missing from a flat document, so they are read as
        // optionals and left out of the required list above.
        m.noteRevision = dj::decodeOptional<std::uint64_t>(r, "noteRevision", json::getUInt64);
        m.segments =
            dj::decodeList<AssistantTranscriptContext>(r.required("segments"), AssistantTranscriptContext::fromJSON);
        m.gaps = dj::decodeList<AssistantCoverageGapContext>(r.required("gaps"), AssistantCoverageGapContext::fromJSON);
        m.notes = dj::decodeOptional<AssistantNoteContext>(r, "notes", AssistantNoteContext::fromJSON);
        m.omissions = AssistantContextOmissions::fromJSON(r.required("omissions"));
        context.scope = AssistantContextScope{std::move(m)};
    } else {
        // 4. No key check: an unknown version is refused as such.
        failWith("schemaVersion", assistantContextUnsupportedVersionText);
    }

    // 5. The common fields, required as ordinary keys.
    context.requestID = dj::decodeID<RequestKind>(r.required("requestID"));
    // These fields are read the same way for both versions, after the branch has set the scope. A
    // failure here throws, so no half-filled context reaches the caller.
    context.createdAt = dj::decodeDate(r.required("createdAt"));
    context.question = AssistantQuestion::fromJSON(r.required("question"));
    context.action = dj::decodeEnum<AssistantAction>(r.required("action"), assistantActionFromRaw);
    context.grounding =
        dj::decodeEnum<AssistantContextGrounding>(r.required("grounding"), assistantContextGroundingFromRaw);
    context.title = json::optionalString(r, "title");
    context.mode = dj::decodeOptional<AssistantModeContextSnapshot>(r, "mode", AssistantModeContextSnapshot::fromJSON);
    return context;
}

// Written out by hand because titles are compared through domaintext::same instead of the
// optional's own equality. A new field must be added to this chain, otherwise snapshots differing
// only in it would compare equal.
bool AssistantContextSnapshot::operator==(const AssistantContextSnapshot& other) const {
    return schemaVersion == other.schemaVersion && requestID == other.requestID && scope == other.scope &&
           createdAt == other.createdAt && question == other.question && action == other.action &&
           grounding == other.grounding && domaintext::same(title, other.title) && mode == other.mode;
}

} // namespace nimbra
