/*
 * Converts assistant requests and everything they carry, from model settings and usage to
 * generated notes and their edits, between records and JSON, and defines when two of them are
 * equal. The request record is the root: its toJSON and fromJSON call those of the parts it holds,
 * down to the evidence behind each note item. Enumerations travel as strings, with one switch for
 * writing and a search over the list of cases for reading. The request record checks its key set
 * before reading, so its writer and its reader have to change together.
 */
#include "domain/AssistantRuntime.hpp"

#include <utility>

#include "domain/DomainJson.hpp"
#include "domain/TextEquality.hpp"

namespace nimbra {

namespace dj = domainjson;

namespace {

// Wraps the member toJSON as a plain function, so that encodeList and addOptional can take it as
// an argument. The record type has to be named, as in encodeRecord<AssistantUsage>, because
// nothing else tells the compiler which instance is meant.
template <class Record>
json::Value encodeRecord(const Record& record) {
    return record.toJSON();
}

// The encoder for optional strings, in the form addOptional takes.
json::Value encodeString(const std::string& s) { return json::Value(s); }

} // namespace

// ---- Enumerations -----------------------------------------------------------

std::string_view rawValue(AssistantRequestState state) noexcept {
    // There is no default label, so a compiler that checks switches can point out a state added to
    // the enum but not here. The strings are what stored records contain, so renaming one would
    // cut off records already written.
    switch (state) {
    case AssistantRequestState::preparing: return "preparing";
    case AssistantRequestState::submitted: return "submitted";
    case AssistantRequestState::streaming: return "streaming";
    case AssistantRequestState::completed: return "completed";
    case AssistantRequestState::cancelled: return "cancelled";
    case AssistantRequestState::failed: return "failed";
    case AssistantRequestState::interrupted: return "interrupted";
    }
    // Reached only by a value outside the enumerators. An empty view is no valid state name, so it
    // cannot be mistaken for one.
    return {};
}

// Tries each listed case until its raw string matches exactly; "completed" is found, "Completed"
// and an empty string are not. A state missing from allAssistantRequestStateCases could be written
// but not read back.
std::optional<AssistantRequestState> assistantRequestStateFromRaw(std::string_view raw) noexcept {
    for (AssistantRequestState state : allAssistantRequestStateCases) {
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

// The code "cancelled" shares its spelling with a request state. The two never mix, because state
// and failureCode are separate keys, each decoded with its own lookup function.
std::string_view rawValue(AssistantFailureCode code) noexcept {
    switch (code) {
    case AssistantFailureCode::notConfigured: return "notConfigured";
    case AssistantFailureCode::credentialUnavailable: return "credentialUnavailable";
    case AssistantFailureCode::authentication: return "authentication";
    case AssistantFailureCode::accessDenied: return "accessDenied";
    case AssistantFailureCode::rateLimited: return "rateLimited";
    case AssistantFailureCode::dailyLimit: return "dailyLimit";
    case AssistantFailureCode::monthlyLimit: return "monthlyLimit";
    case AssistantFailureCode::capacityLimited: return "capacityLimited";
    case AssistantFailureCode::network: return "network";
    case AssistantFailureCode::timeout: return "timeout";
    case AssistantFailureCode::incompleteStream: return "incompleteStream";
    case AssistantFailureCode::refused: return "refused";
    case AssistantFailureCode::invalidResponse: return "invalidResponse";
    case AssistantFailureCode::outputLimit: return "outputLimit";
    case AssistantFailureCode::invalidContext: return "invalidContext";
    case AssistantFailureCode::storage: return "storage";
    case AssistantFailureCode::cancelled: return "cancelled";
    }
    return {};
}

// Gives nothing for a code it does not know, so the caller chooses how to treat it. A code needs
// both its case in the switch above and its entry in allAssistantFailureCodeCases to survive a
// round trip.
std::optional<AssistantFailureCode> assistantFailureCodeFromRaw(std::string_view raw) noexcept {
    for (AssistantFailureCode code : allAssistantFailureCodeCases) {
        if (rawValue(code) == raw) return code;
    }
    return std::nullopt;
}

std::string_view rawValue(AssistantProviderKind kind) noexcept {
    switch (kind) {
    case AssistantProviderKind::openAI: return "openAI";
    case AssistantProviderKind::managedService: return "managedService";
    }
    return {};
}

// Like the other lookups, this leaves the spelling to rawValue, so the writing and the reading
// side cannot drift apart.
std::optional<AssistantProviderKind> assistantProviderKindFromRaw(std::string_view raw) noexcept {
    for (AssistantProviderKind kind : allAssistantProviderKindCases) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

std::string_view rawValue(AssistantEvidenceKind kind) noexcept {
    switch (kind) {
    case AssistantEvidenceKind::transcript: return "transcript";
    case AssistantEvidenceKind::note: return "note";
    }
    return {};
}

// Used when an evidence reference is decoded; the matching rawValue also feeds that reference's
// hash.
std::optional<AssistantEvidenceKind> assistantEvidenceKindFromRaw(std::string_view raw) noexcept {
    for (AssistantEvidenceKind kind : allAssistantEvidenceKindCases) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

// ---- AssistantModelConfiguration --------------------------------------------

json::Value AssistantModelConfiguration::toJSON() const {
    json::Object o;
    o.reserve(4);
    o.add("provider", dj::encodeEnum(provider));
    o.add("modelIdentifier", modelIdentifier);
    o.add("maximumOutputTokens", json::Value(maximumOutputTokens));
    o.add("timeoutSeconds", dj::encodeDouble(timeoutSeconds));
    return json::Value(std::move(o));
}

// All four members are required, so no default fills a gap in stored settings. The token limit and
// the timeout are kept as read, with no range check here.
AssistantModelConfiguration AssistantModelConfiguration::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantModelConfiguration c;
    c.provider = dj::decodeEnum<AssistantProviderKind>(r.required("provider"), assistantProviderKindFromRaw);
    c.modelIdentifier = json::getString(r.required("modelIdentifier"));
    c.maximumOutputTokens = json::getInt64(r.required("maximumOutputTokens"));
    c.timeoutSeconds = json::getDouble(r.required("timeoutSeconds"));
    return c;
}

// The timeout is compared exactly, without tolerance, so even a tiny difference in seconds makes
// two configurations unequal.
bool AssistantModelConfiguration::operator==(const AssistantModelConfiguration& other) const {
    return provider == other.provider && domaintext::same(modelIdentifier, other.modelIdentifier) &&
           maximumOutputTokens == other.maximumOutputTokens && timeoutSeconds == other.timeoutSeconds;
}

// ---- AssistantUsage ---------------------------------------------------------

json::Value AssistantUsage::toJSON() const {
    json::Object o;
    // One encoder serves both counts, since they have the same type.
    auto encode = [](std::int64_t n) { return json::Value(n); };
    dj::addOptional(o, "inputTokens", inputTokens, encode);
    dj::addOptional(o, "outputTokens", outputTokens, encode);
    return json::Value(std::move(o));
}

// Either count may be missing on its own. A usage object with no counts is still a usage object,
// which a request record keeps apart from having no usage at all, and a count of 0 differs from an
// absent one.
AssistantUsage AssistantUsage::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantUsage u;
    u.inputTokens = dj::decodeOptional<std::int64_t>(r, "inputTokens", json::getInt64);
    u.outputTokens = dj::decodeOptional<std::int64_t>(r, "outputTokens", json::getInt64);
    return u;
}

// ---- AssistantProviderEvent -------------------------------------------------

bool AssistantProviderEvent::Started::operator==(const Started& other) const {
    // The sequence number takes part, so the same response id at another place in the stream is a
    // different event.
    return sequence == other.sequence && domaintext::same(responseID, other.responseID);
}

// Two deltas with the same text are equal only if their sequence numbers match too, so a repeated
// piece of text is not taken for the same event.
bool AssistantProviderEvent::Delta::operator==(const Delta& other) const {
    return sequence == other.sequence && domaintext::same(text, other.text);
}

std::int64_t AssistantProviderEvent::sequence() const noexcept {
    // The generic lambda is compiled for every alternative of the variant. An event type added
    // later therefore needs a sequence member of the same type, or this line stops compiling.
    return std::visit([](const auto& event) { return event.sequence; }, value);
}

// ---- Generated meeting notes ------------------------------------------------

json::Value AssistantEvidenceReference::toJSON() const {
    json::Object o;
    o.reserve(3);
    o.add("kind", dj::encodeEnum(kind));
    o.add("id", dj::encodeUUID(id));
    // Optional because a reference may come without a revision; an absent revision is not the same
    // as revision 0, here or in the hash at the end.
    dj::addOptional(o, "noteRevision", noteRevision, [](std::uint64_t n) { return json::Value(n); });
    return json::Value(std::move(o));
}

// No rule ties noteRevision to the kind here: a transcript reference with a revision decodes as
// well as a note without one.
AssistantEvidenceReference AssistantEvidenceReference::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantEvidenceReference e;
    e.kind = dj::decodeEnum<AssistantEvidenceKind>(r.required("kind"), assistantEvidenceKindFromRaw);
    e.id = dj::decodeUUID(r.required("id"));
    e.noteRevision = dj::decodeOptional<std::uint64_t>(r, "noteRevision", json::getUInt64);
    return e;
}

// The evidence list is written even when it is empty, because fromJSON requires the key.
json::Value GroundedNoteItem::toJSON() const {
    json::Object o;
    o.reserve(2);
    o.add("text", text);
    o.add("evidence", dj::encodeList(evidence, encodeRecord<AssistantEvidenceReference>));
    return json::Value(std::move(o));
}

GroundedNoteItem GroundedNoteItem::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    GroundedNoteItem item;
    item.text = json::getString(r.required("text"));
    item.evidence =
        dj::decodeList<AssistantEvidenceReference>(r.required("evidence"), AssistantEvidenceReference::fromJSON);
    return item;
}

// Evidence is compared in order, so an item citing the same sources in another sequence counts as
// different.
bool GroundedNoteItem::operator==(const GroundedNoteItem& other) const {
    return domaintext::same(text, other.text) && evidence == other.evidence;
}

json::Value GroundedActionItem::toJSON() const {
    json::Object o;
    o.reserve(4);
    o.add("text", text);
    dj::addOptional(o, "owner", owner, encodeString);
    // The due date is plain text, unlike the createdAt of an edit, which goes through encodeDate.
    // No calendar rule is applied to it in either direction.
    dj::addOptional(o, "dueDate", dueDate, encodeString);
    o.add("evidence", dj::encodeList(evidence, encodeRecord<AssistantEvidenceReference>));
    return json::Value(std::move(o));
}

// Only owner and dueDate may be missing; an action item always needs its text and an evidence
// list, which may be empty.
GroundedActionItem GroundedActionItem::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    GroundedActionItem item;
    item.text = json::getString(r.required("text"));
    item.owner = json::optionalString(r, "owner");
    item.dueDate = json::optionalString(r, "dueDate");
    item.evidence =
        dj::decodeList<AssistantEvidenceReference>(r.required("evidence"), AssistantEvidenceReference::fromJSON);
    return item;
}

// The owner and due date go through domaintext::same as optional strings, following the text rule
// used for the item's text. Two spellings of one day remain different, since nothing here reads
// them as dates.
bool GroundedActionItem::operator==(const GroundedActionItem& other) const {
    return domaintext::same(text, other.text) && domaintext::same(owner, other.owner) &&
           domaintext::same(dueDate, other.dueDate) && evidence == other.evidence;
}

// Topics, decisions and unresolved questions share one item type, so only the key tells them
// apart. Mixing up two keys here or in fromJSON would still compile and would silently move items
// between sections.
json::Value GeneratedMeetingNotes::toJSON() const {
    json::Object o;
    o.reserve(5);
    o.add("summary", summary.toJSON());
    o.add("topics", dj::encodeList(topics, encodeRecord<GroundedNoteItem>));
    o.add("decisions", dj::encodeList(decisions, encodeRecord<GroundedNoteItem>));
    o.add("actionItems", dj::encodeList(actionItems, encodeRecord<GroundedActionItem>));
    o.add("unresolvedQuestions", dj::encodeList(unresolvedQuestions, encodeRecord<GroundedNoteItem>));
    return json::Value(std::move(o));
}

// The summary is a single item and the rest are lists; all five keys are required. Notes without
// decisions therefore carry an empty list, not a missing key.
GeneratedMeetingNotes GeneratedMeetingNotes::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    GeneratedMeetingNotes notes;
    notes.summary = GroundedNoteItem::fromJSON(r.required("summary"));
    notes.topics = dj::decodeList<GroundedNoteItem>(r.required("topics"), GroundedNoteItem::fromJSON);
    notes.decisions = dj::decodeList<GroundedNoteItem>(r.required("decisions"), GroundedNoteItem::fromJSON);
    notes.actionItems = dj::decodeList<GroundedActionItem>(r.required("actionItems"), GroundedActionItem::fromJSON);
    notes.unresolvedQuestions =
        dj::decodeList<GroundedNoteItem>(r.required("unresolvedQuestions"), GroundedNoteItem::fromJSON);
    return notes;
}

json::Value AssistantNotesEdit::toJSON() const {
    json::Object o;
    o.reserve(4);
    o.add("id", dj::encodeUUID(id));
    o.add("revision", json::Value(revision));
    o.add("text", text);
    o.add("createdAt", dj::encodeDate(createdAt));
    return json::Value(std::move(o));
}

// The revision is read as stored. Nothing here checks that edits come in rising order or that
// their ids are unique.
AssistantNotesEdit AssistantNotesEdit::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantNotesEdit edit;
    edit.id = dj::decodeUUID(r.required("id"));
    edit.revision = json::getUInt64(r.required("revision"));
    edit.text = json::getString(r.required("text"));
    edit.createdAt = dj::decodeDate(r.required("createdAt"));
    return edit;
}

// The id, revision and time count along with the text, so two edits that say the same thing are
// still distinct.
bool AssistantNotesEdit::operator==(const AssistantNotesEdit& other) const {
    return id == other.id && revision == other.revision && domaintext::same(text, other.text) &&
           createdAt == other.createdAt;
}

// ---- AssistantRequestRecord -------------------------------------------------

AssistantRequestRecord::AssistantRequestRecord(AssistantContextSnapshot context,
                                               AssistantModelConfiguration configuration,
                                               std::optional<RequestID> retryOfRequestID,
                                               std::optional<ScreenContextImageMetadata> imageMetadata)
    : updatedAt(context.createdAt),
      context_(std::make_shared<const AssistantContextSnapshot>(std::move(context))),
      configuration_(std::move(configuration)),
      retryOfRequestID_(retryOfRequestID),
      imageMetadata_(std::move(imageMetadata)) {}

// Writes the context in full through the shared pointer that the constructor fills, although
// several records may point to the same context object. Every key added here must also be listed
// in fromJSON's call to assistantRequireKeys; otherwise the record's own output would be refused
// when read.
json::Value AssistantRequestRecord::toJSON() const {
    json::Object o;
    // Room for the 8 members that are always written and the 6 optional ones.
    o.reserve(14);
    o.add("context", context_->toJSON());
    o.add("configuration", configuration_.toJSON());
    dj::addOptional(o, "retryOfRequestID", retryOfRequestID_, dj::encodeID<RequestKind>);
    dj::addOptional(o, "imageMetadata", imageMetadata_, encodeRecord<ScreenContextImageMetadata>);
    o.add("revision", json::Value(revision));
    o.add("state", dj::encodeEnum(state));
    o.add("updatedAt", dj::encodeDate(updatedAt));
    o.add("outputText", outputText);
    dj::addOptional(o, "providerResponseID", providerResponseID, encodeString);
    dj::addOptional(o, "usage", usage, encodeRecord<AssistantUsage>);
    dj::addOptional(o, "failureCode", failureCode, dj::encodeEnum<AssistantFailureCode>);
    // Stored as its own flag next to state and failureCode, so it is never derived from them when
    // the record is read.
    o.add("outcomeUnknown", outcomeUnknown);
    dj::addOptional(o, "generatedNotes", generatedNotes, encodeRecord<GeneratedMeetingNotes>);
    o.add("notesEdits", dj::encodeList(notesEdits, encodeRecord<AssistantNotesEdit>));
    return json::Value(std::move(o));
}

AssistantRequestRecord AssistantRequestRecord::fromJSON(const json::Value& value) {
    // 1. Refuse unknown and missing keys before anything is read.
    assistantRequireKeys(value,
                         {"context", "configuration", "retryOfRequestID", "imageMetadata", "revision", "state",
                          "updatedAt", "outputText", "providerResponseID", "usage", "failureCode", "outcomeUnknown",
                          "generatedNotes", "notesEdits"},
                         {"context", "configuration", "revision", "state", "updatedAt", "outputText",
                          "outcomeUnknown", "notesEdits"});
    // From here on, required() and the optional readers deal only with the listed keys. Six of
    // those may be absent, and these are the ones read below with decodeOptional or
    // optionalString.
    json::ObjectReader r(value);

    // 2. The fixed fields, then the changing ones, in field order; the first
    // failure ends the read and nothing half-built escapes.
    // (Named locals: argument evaluation order would not keep the order.)
    auto context = AssistantContextSnapshot::fromJSON(r.required("context"));
    auto configuration = AssistantModelConfiguration::fromJSON(r.required("configuration"));
    auto retryOf = dj::decodeOptional<RequestID>(r, "retryOfRequestID", dj::decodeID<RequestKind>);
    auto image =
        dj::decodeOptional<ScreenContextImageMetadata>(r, "imageMetadata", ScreenContextImageMetadata::fromJSON);
    // The context, configuration, retry id and image details can only be passed in through this
    // constructor call, so they have to be decoded before the record exists. The moves avoid
    // copying a large context.
    AssistantRequestRecord record(std::move(context), std::move(configuration), retryOf, std::move(image));
    record.revision = json::getUInt64(r.required("revision"));
    record.state = dj::decodeEnum<AssistantRequestState>(r.required("state"), assistantRequestStateFromRaw);
    // Replaces the value the constructor took from the context's creation time. Without this line,
    // a record changed after its creation would come back with its original time.
    record.updatedAt = dj::decodeDate(r.required("updatedAt"));
    record.outputText = json::getString(r.required("outputText"));
    record.providerResponseID = json::optionalString(r, "providerResponseID");
    record.usage = dj::decodeOptional<AssistantUsage>(r, "usage", AssistantUsage::fromJSON);
    // The lambda supplies the string lookup that decodeEnum needs as a second argument, since
    // decodeOptional calls its decoder with the JSON value alone.
    record.failureCode = dj::decodeOptional<AssistantFailureCode>(r, "failureCode", [](const json::Value& v) {
        return dj::decodeEnum<AssistantFailureCode>(v, assistantFailureCodeFromRaw);
    });
    record.outcomeUnknown = json::getBool(r.required("outcomeUnknown"));
    record.generatedNotes =
        dj::decodeOptional<GeneratedMeetingNotes>(r, "generatedNotes", GeneratedMeetingNotes::fromJSON);
    // Required even when there are no edits, in which case the list is empty; generatedNotes above
    // may be left out altogether.
    record.notesEdits = dj::decodeList<AssistantNotesEdit>(r.required("notesEdits"), AssistantNotesEdit::fromJSON);
    return record;
}

bool AssistantRequestRecord::operator==(const AssistantRequestRecord& other) const {
    // Looks at the pointers first, so records sharing one context skip the deep comparison. The
    // second half is still needed: two records decoded separately from the same JSON hold
    // different context objects with equal content.
    return (context_ == other.context_ || *context_ == *other.context_) && configuration_ == other.configuration_ &&
           retryOfRequestID_ == other.retryOfRequestID_ && imageMetadata_ == other.imageMetadata_ &&
           revision == other.revision && state == other.state && updatedAt == other.updatedAt &&
           domaintext::same(outputText, other.outputText) &&
           domaintext::same(providerResponseID, other.providerResponseID) && usage == other.usage &&
           failureCode == other.failureCode && outcomeUnknown == other.outcomeUnknown &&
           generatedNotes == other.generatedNotes && notesEdits == other.notesEdits;
}

} // namespace nimbra

// Lets evidence references serve as keys in std::unordered_map and std::unordered_set. The result
// is meant for use within one run: std::hash promises no stable value between programs or library
// versions, so it should not be stored.
std::size_t std::hash<nimbra::AssistantEvidenceReference>::operator()(
    const nimbra::AssistantEvidenceReference& reference) const noexcept {
    // Kind's raw text, then the UUID, then a presence flag and the revision,
    // so absent and 0 hash apart as they compare apart.
    auto mix = [](std::size_t seed, std::size_t value) {
        // Depends on the order of the calls, because the seed is shifted before the next value
        // comes in. Rearranging the steps below changes the hashes but keeps equal references
        // equal.
        return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    };
    // Hashes the kind's string instead of its number, so reordering the enumerators has no effect.
    std::size_t h = std::hash<std::string_view>{}(nimbra::rawValue(reference.kind));
    h = mix(h, reference.id.hashValue());
    // An absent revision adds one step with 0 and ends there. Revision 0 adds a step with 1 and
    // then another with the hash of 0.
    h = mix(h, reference.noteRevision ? 1 : 0);
    if (reference.noteRevision) h = mix(h, std::hash<std::uint64_t>{}(*reference.noteRevision));
    return h;
}
