/*
 * Compares the meeting records, turns them into JSON and back, and works out which text a segment
 * or a meeting's notes currently show. MeetingSnapshot is the top of the tree: its toJSON() and
 * fromJSON() call those of the session, generations, segments, gaps and notes, and a segment does
 * the same for its corrections. Corrections and notes are kept as lists of revisions, and the
 * current text is picked from them on each call instead of being stored. Free text is compared
 * through domaintext::same, which is why several records spell out their equality. An exception
 * from a nested record ends the whole read or write.
 */
#include "domain/Meeting.hpp"

#include <utility>

#include "domain/DomainJson.hpp"
#include "domain/TextEquality.hpp"

namespace nimbra {

namespace {

using domainjson::addOptional;
using domainjson::decodeDate;
using domainjson::decodeEnum;
using domainjson::decodeID;
using domainjson::decodeList;
using domainjson::decodeOptional;
using domainjson::decodeUUID;
using domainjson::encodeDate;
using domainjson::encodeEnum;
using domainjson::encodeID;
using domainjson::encodeList;
using domainjson::encodeUUID;

using domainjson::encodeInt64;

// The highest revision wins; of equal revisions the earliest in the list stays
// (the comparison is unsigned, so 2^63 beats 1). Null for an empty list.
template <class Revisioned>
const Revisioned* latestRevision(const std::vector<Revisioned>& items) noexcept {
    // The result points into `items`, so it is good only until that vector changes or is
    // destroyed.
    const Revisioned* best = nullptr;
    for (const Revisioned& item : items) {
        // The strict comparison is what keeps the earliest of equals: for revisions 2, 5, 5 the
        // first 5 stays. With >= the last one would win and the shown text could change.
        if (best == nullptr || item.revision > best->revision) best = &item;
    }
    return best;
}

// Binds the lookup so that a source can be decoded by a function of one argument, the form
// decodeOptional needs for a gap's source.
AudioSourceKind decodeSource(const json::Value& v) { return decodeEnum<AudioSourceKind>(v, audioSourceKindFromRaw); }

} // namespace

// ---- SessionState --------------------------------------------------------

std::string_view rawValue(SessionState state) noexcept {
    switch (state) {
    case SessionState::preparing: return "preparing";
    case SessionState::recording: return "recording";
    case SessionState::paused: return "paused";
    case SessionState::stopping: return "stopping";
    case SessionState::completed: return "completed";
    case SessionState::interrupted: return "interrupted";
    case SessionState::failed: return "failed";
    }
    // A value outside the cases gets an empty name. It matches none of the names above, so a
    // record written with it would be refused on reading.
    return {};
}

std::optional<SessionState> sessionStateFromRaw(std::string_view raw) noexcept {
    // Searches the listed cases with rawValue, so a new state must be added both to the switch and
    // to the case list before stored records can use it.
    for (SessionState state : allSessionStateCases) {
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

// A session counts as active from preparing until it has reached completed, interrupted or failed;
// paused and stopping are still active. A new state has to be placed in one of the two groups, or
// it falls through to not active.
bool isActive(SessionState state) noexcept {
    switch (state) {
    case SessionState::preparing:
    case SessionState::recording:
    case SessionState::paused:
    case SessionState::stopping: return true;
    case SessionState::completed:
    case SessionState::interrupted:
    case SessionState::failed: return false;
    }
    return false;
}

// ---- AudioSourceKind -----------------------------------------------------

std::string_view rawValue(AudioSourceKind source) noexcept {
    switch (source) {
    case AudioSourceKind::microphone: return "microphone";
    case AudioSourceKind::systemAudio: return "systemAudio";
    }
    return {};
}

std::optional<AudioSourceKind> audioSourceKindFromRaw(std::string_view raw) noexcept {
    for (AudioSourceKind source : allAudioSourceKindCases) {
        if (rawValue(source) == raw) return source;
    }
    return std::nullopt;
}

// Wording for people only. Records store rawValue, so these labels can change without affecting
// stored data: "systemAudio" stays in the JSON while the label reads "Computer audio".
std::string_view displayName(AudioSourceKind source) noexcept {
    switch (source) {
    case AudioSourceKind::microphone: return "Microphone";
    case AudioSourceKind::systemAudio: return "Computer audio";
    }
    return {};
}

// ---- CaptureConfiguration ------------------------------------------------

bool CaptureConfiguration::operator==(const CaptureConfiguration& other) const {
    // The buffer duration is compared exactly, without a tolerance, so two values that differ only
    // by rounding make the configurations unequal.
    return sources == other.sources && domaintext::same(localeIdentifier, other.localeIdentifier) &&
           bufferDurationSeconds == other.bufferDurationSeconds;
}

json::Value CaptureConfiguration::toJSON() const {
    json::Array sourceArray;
    sourceArray.reserve(sources.size());
    for (AudioSourceKind source : sources) sourceArray.push_back(encodeEnum(source));
    json::Object o;
    o.add("sources", json::Value(std::move(sourceArray)));
    o.add("localeIdentifier", localeIdentifier);
    // A non-finite duration throws here, and with it the write of the session and the meeting that
    // contain this configuration.
    o.add("bufferDurationSeconds", domainjson::encodeDouble(bufferDurationSeconds));
    return json::Value(std::move(o));
}

CaptureConfiguration CaptureConfiguration::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    CaptureConfiguration c;
    // An empty list is accepted, but one unknown name fails the whole configuration. The items are
    // inserted into a default-constructed configuration, so the result equals the list only as
    // long as that default starts with no sources.
    for (const json::Value& item : json::getArray(r.required("sources"))) c.sources.insert(decodeSource(item));
    c.localeIdentifier = json::getString(r.required("localeIdentifier"));
    c.bufferDurationSeconds = json::getDouble(r.required("bufferDurationSeconds"));
    return c;
}

// ---- SessionRecord -------------------------------------------------------

SessionRecord::SessionRecord(SessionID id, std::string title, Date createdAt, CaptureConfiguration configuration,
                             std::optional<SessionID> recoveryOfSessionID)
    : id(id),
      title(std::move(title)),
      createdAt(createdAt),
      configuration(std::move(configuration)),
      lastDurableCheckpoint(createdAt),
      recoveryOfSessionID(recoveryOfSessionID) {}

// Written out field by field because the title goes through domaintext::same. A new field has to
// be added here by hand, as well as to toJSON() and fromJSON(), or sessions that differ only in it
// compare equal.
bool SessionRecord::operator==(const SessionRecord& other) const {
    return id == other.id && domaintext::same(title, other.title) && createdAt == other.createdAt &&
           startedAt == other.startedAt && endedAt == other.endedAt && state == other.state &&
           configuration == other.configuration && transcriptRevision == other.transcriptRevision &&
           notesRevision == other.notesRevision && lastDurableCheckpoint == other.lastDurableCheckpoint &&
           recoveryOfSessionID == other.recoveryOfSessionID;
}

json::Value SessionRecord::toJSON() const {
    json::Object o;
    // Eleven is the count with all three optional fields present. A session without startedAt,
    // endedAt and recoveryOfSessionID writes eight keys.
    o.reserve(11);
    o.add("id", encodeID(id));
    o.add("title", title);
    o.add("createdAt", encodeDate(createdAt));
    addOptional(o, "startedAt", startedAt, encodeDate);
    addOptional(o, "endedAt", endedAt, encodeDate);
    o.add("state", encodeEnum(state));
    o.add("configuration", configuration.toJSON());
    o.add("transcriptRevision", transcriptRevision);
    o.add("notesRevision", notesRevision);
    o.add("lastDurableCheckpoint", encodeDate(lastDurableCheckpoint));
    addOptional(o, "recoveryOfSessionID", recoveryOfSessionID, encodeID<SessionKind>);
    return json::Value(std::move(o));
}

SessionRecord SessionRecord::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    // Filled field by field from a default record, so the main constructor and the values it
    // derives play no part in reading.
    SessionRecord s;
    s.id = decodeID<SessionKind>(r.required("id"));
    s.title = json::getString(r.required("title"));
    s.createdAt = decodeDate(r.required("createdAt"));
    s.startedAt = decodeOptional<Date>(r, "startedAt", decodeDate);
    s.endedAt = decodeOptional<Date>(r, "endedAt", decodeDate);
    s.state = decodeEnum<SessionState>(r.required("state"), sessionStateFromRaw);
    s.configuration = CaptureConfiguration::fromJSON(r.required("configuration"));
    s.transcriptRevision = json::getUInt64(r.required("transcriptRevision"));
    s.notesRevision = json::getUInt64(r.required("notesRevision"));
    // There is no fallback to createdAt, which is what the constructor uses for a new session: a
    // stored record without a checkpoint does not read.
    s.lastDurableCheckpoint = decodeDate(r.required("lastDurableCheckpoint"));
    s.recoveryOfSessionID = decodeOptional<SessionID>(r, "recoveryOfSessionID", decodeID<SessionKind>);
    return s;
}

// ---- CaptureGenerationRecord ---------------------------------------------

CaptureGenerationRecord::CaptureGenerationRecord(GenerationID id, SessionID sessionID, std::int64_t sequence,
                                                 std::int64_t startOffsetMicroseconds) noexcept
    : id(id), sessionID(sessionID), sequence(sequence), startOffsetMicroseconds(startOffsetMicroseconds) {}

json::Value CaptureGenerationRecord::toJSON() const {
    json::Object o;
    o.reserve(5);
    o.add("id", encodeID(id));
    o.add("sessionID", encodeID(sessionID));
    o.add("sequence", sequence);
    o.add("startOffsetMicroseconds", startOffsetMicroseconds);
    // The key is left out while there is no end offset. Writing 0 instead would read back as an
    // end at offset 0.
    addOptional(o, "endOffsetMicroseconds", endOffsetMicroseconds, encodeInt64);
    return json::Value(std::move(o));
}

CaptureGenerationRecord CaptureGenerationRecord::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    CaptureGenerationRecord g;
    g.id = decodeID<GenerationKind>(r.required("id"));
    g.sessionID = decodeID<SessionKind>(r.required("sessionID"));
    g.sequence = json::getInt64(r.required("sequence"));
    g.startOffsetMicroseconds = json::getInt64(r.required("startOffsetMicroseconds"));
    g.endOffsetMicroseconds = decodeOptional<std::int64_t>(r, "endOffsetMicroseconds", json::getInt64);
    return g;
}

// ---- TranscriptCorrection ------------------------------------------------

bool TranscriptCorrection::operator==(const TranscriptCorrection& other) const {
    // Revision and creation time count as well as the text, so two corrections with the same words
    // at different revisions are not equal.
    return id == other.id && domaintext::same(text, other.text) && revision == other.revision &&
           createdAt == other.createdAt;
}

json::Value TranscriptCorrection::toJSON() const {
    json::Object o;
    o.reserve(4);
    o.add("id", encodeUUID(id));
    o.add("text", text);
    o.add("revision", revision);
    o.add("createdAt", encodeDate(createdAt));
    return json::Value(std::move(o));
}

TranscriptCorrection TranscriptCorrection::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    TranscriptCorrection c;
    c.id = decodeUUID(r.required("id"));
    // An empty text is taken as it is. If this correction has the highest revision,
    // TranscriptSegment::text() returns the empty string and not the recognized words.
    c.text = json::getString(r.required("text"));
    c.revision = json::getUInt64(r.required("revision"));
    c.createdAt = decodeDate(r.required("createdAt"));
    return c;
}

// ---- TranscriptSegment ---------------------------------------------------

const std::string& TranscriptSegment::text() const noexcept {
    // An empty correction still wins: the user cleared the segment on purpose.
    if (const TranscriptCorrection* best = latestRevision(corrections)) return best->text;
    // Reached only when there are no corrections. With revisions 1, 3, 2 the text of 3 is returned
    // above, wherever it stands in the list. Both returns refer into this segment, so the
    // reference must not be used after the segment is gone or its texts have changed.
    return recognizedText;
}

// Compares the recognized text and the full list of corrections, not the result of text(). Two
// segments that show the same words are therefore unequal if their histories differ, or if the
// same corrections stand in another order.
bool TranscriptSegment::operator==(const TranscriptSegment& other) const {
    return id == other.id && sessionID == other.sessionID && generationID == other.generationID &&
           source == other.source && startOffsetMicroseconds == other.startOffsetMicroseconds &&
           endOffsetMicroseconds == other.endOffsetMicroseconds &&
           domaintext::same(recognizedText, other.recognizedText) && finalizedAt == other.finalizedAt &&
           corrections == other.corrections;
}

json::Value TranscriptSegment::toJSON() const {
    json::Object o;
    o.reserve(9);
    o.add("id", encodeID(id));
    o.add("sessionID", encodeID(sessionID));
    o.add("generationID", encodeID(generationID));
    o.add("source", encodeEnum(source));
    o.add("startOffsetMicroseconds", startOffsetMicroseconds);
    o.add("endOffsetMicroseconds", endOffsetMicroseconds);
    // The recognized text is written unchanged, not the corrected one from text(). The corrections
    // go out beside it, so a reader gets both and works out the current text again.
    o.add("recognizedText", recognizedText);
    o.add("finalizedAt", encodeDate(finalizedAt));
    o.add("corrections", encodeList(corrections, [](const TranscriptCorrection& c) { return c.toJSON(); }));
    return json::Value(std::move(o));
}

TranscriptSegment TranscriptSegment::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    TranscriptSegment s;
    s.id = decodeID<SegmentKind>(r.required("id"));
    s.sessionID = decodeID<SessionKind>(r.required("sessionID"));
    s.generationID = decodeID<GenerationKind>(r.required("generationID"));
    s.source = decodeSource(r.required("source"));
    s.startOffsetMicroseconds = json::getInt64(r.required("startOffsetMicroseconds"));
    s.endOffsetMicroseconds = json::getInt64(r.required("endOffsetMicroseconds"));
    s.recognizedText = json::getString(r.required("recognizedText"));
    s.finalizedAt = decodeDate(r.required("finalizedAt"));
    // The order in the file is kept, because the earliest of two corrections with equal revisions
    // decides the text.
    s.corrections = decodeList<TranscriptCorrection>(r.required("corrections"), TranscriptCorrection::fromJSON);
    return s;
}

// ---- TranscriptUpdate ----------------------------------------------------

bool TranscriptUpdate::operator==(const TranscriptUpdate& other) const {
    // The isFinal flag is part of the comparison, so a final update differs from an otherwise
    // identical one that is not final.
    return id == other.id && identity == other.identity && source == other.source &&
           startOffsetMicroseconds == other.startOffsetMicroseconds &&
           endOffsetMicroseconds == other.endOffsetMicroseconds && domaintext::same(text, other.text) &&
           isFinal == other.isFinal;
}

// ---- CoverageGapReason ---------------------------------------------------

std::string_view rawValue(CoverageGapReason reason) noexcept {
    switch (reason) {
    case CoverageGapReason::paused: return "paused";
    case CoverageGapReason::sourceUnavailable: return "sourceUnavailable";
    case CoverageGapReason::processingOverflow: return "processingOverflow";
    case CoverageGapReason::recognitionFailure: return "recognitionFailure";
    case CoverageGapReason::interrupted: return "interrupted";
    case CoverageGapReason::finalizationTimeout: return "finalizationTimeout";
    }
    // As with the session states, a value outside the cases gets an empty name that none of the
    // reasons above matches on reading.
    return {};
}

std::optional<CoverageGapReason> coverageGapReasonFromRaw(std::string_view raw) noexcept {
    for (CoverageGapReason reason : allCoverageGapReasonCases) {
        if (rawValue(reason) == raw) return reason;
    }
    return std::nullopt;
}

// ---- CoverageGap ---------------------------------------------------------

json::Value CoverageGap::toJSON() const {
    json::Object o;
    o.reserve(6);
    o.add("id", encodeUUID(id));
    o.add("sessionID", encodeID(sessionID));
    // encodeEnum is a template, so its type is named to pass it as a function. A gap without a
    // source writes no "source" key.
    addOptional(o, "source", source, encodeEnum<AudioSourceKind>);
    o.add("startOffsetMicroseconds", startOffsetMicroseconds);
    addOptional(o, "endOffsetMicroseconds", endOffsetMicroseconds, encodeInt64);
    o.add("reason", encodeEnum(reason));
    return json::Value(std::move(o));
}

CoverageGap CoverageGap::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    CoverageGap g;
    g.id = decodeUUID(r.required("id"));
    g.sessionID = decodeID<SessionKind>(r.required("sessionID"));
    // Only a missing key or null reads as no source. A name that is present but unknown still
    // throws, so it cannot pass for a gap without a source.
    g.source = decodeOptional<AudioSourceKind>(r, "source", decodeSource);
    g.startOffsetMicroseconds = json::getInt64(r.required("startOffsetMicroseconds"));
    g.endOffsetMicroseconds = decodeOptional<std::int64_t>(r, "endOffsetMicroseconds", json::getInt64);
    g.reason = decodeEnum<CoverageGapReason>(r.required("reason"), coverageGapReasonFromRaw);
    return g;
}

// ---- NoteRevision --------------------------------------------------------

bool NoteRevision::operator==(const NoteRevision& other) const {
    return id == other.id && sessionID == other.sessionID && revision == other.revision &&
           domaintext::same(text, other.text) && createdAt == other.createdAt;
}

json::Value NoteRevision::toJSON() const {
    json::Object o;
    o.reserve(5);
    o.add("id", encodeUUID(id));
    o.add("sessionID", encodeID(sessionID));
    o.add("revision", revision);
    o.add("text", text);
    o.add("createdAt", encodeDate(createdAt));
    return json::Value(std::move(o));
}

NoteRevision NoteRevision::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    NoteRevision n;
    n.id = decodeUUID(r.required("id"));
    n.sessionID = decodeID<SessionKind>(r.required("sessionID"));
    n.revision = json::getUInt64(r.required("revision"));
    n.text = json::getString(r.required("text"));
    n.createdAt = decodeDate(r.required("createdAt"));
    return n;
}

// ---- MeetingSnapshot -----------------------------------------------------

const std::string& MeetingSnapshot::noteText() const noexcept {
    // Static because the method returns a reference: a local string would be destroyed on return
    // and leave the caller with a dangling one.
    static const std::string empty;
    // The note with the highest revision wins, whatever its place in the list. If its text is
    // empty, the result looks the same as for a meeting with no notes.
    if (const NoteRevision* best = latestRevision(notes.items())) return best->text;
    return empty;
}

json::Value MeetingSnapshot::toJSON() const {
    // The auto parameter lets this one lambda serve all four record types below.
    auto encode = [](const auto& record) { return record.toJSON(); };
    json::Object o;
    o.reserve(5);
    o.add("session", session.toJSON());
    o.add("generations", encodeList(generations.items(), encode));
    o.add("segments", encodeList(segments.items(), encode));
    o.add("gaps", encodeList(gaps.items(), encode));
    o.add("notes", encodeList(notes.items(), encode));
    return json::Value(std::move(o));
}

MeetingSnapshot MeetingSnapshot::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    MeetingSnapshot m;
    // The session is read first, so its errors are reported before those of the lists. The records
    // are decoded independently: nothing here compares their sessionID with the id of this
    // session.
    m.session = SessionRecord::fromJSON(r.required("session"));
    // Each list is decoded in full before it is assigned, in the order of the file. An empty list
    // is fine, but a missing or null one fails the meeting.
    m.generations = decodeList<CaptureGenerationRecord>(r.required("generations"), CaptureGenerationRecord::fromJSON);
    m.segments = decodeList<TranscriptSegment>(r.required("segments"), TranscriptSegment::fromJSON);
    m.gaps = decodeList<CoverageGap>(r.required("gaps"), CoverageGap::fromJSON);
    m.notes = decodeList<NoteRevision>(r.required("notes"), NoteRevision::fromJSON);
    return m;
}

} // namespace nimbra
