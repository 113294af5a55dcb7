/*
 * Converts the meeting evidence frozen into an assistant request to and from JSON, and maps the
 * reasons for leaving out notes to and from their raw strings. The meeting object is the root: its
 * toJSON and fromJSON walk the segments, gaps, notes, omission counts and live excerpts, handing
 * each to its own type. Strictness differs by level, since the root and the live excerpts check
 * their key sets before reading, while the other records go straight to the reader. Types holding
 * free text define equality by hand so that the text goes through domaintext::same; the root's
 * defaulted equality then picks up those operators.
 */
#include "domain/AssistantMeetingContext.hpp"

#include <utility>

#include "domain/DomainJson.hpp"
#include "domain/TextEquality.hpp"

namespace nimbra {

namespace dj = domainjson;

namespace {

using domainjson::encodeUInt64;
using domainjson::encodeInt64;

} // namespace

// ---- AssistantTranscriptContext ---------------------------------------------

json::Value AssistantTranscriptContext::toJSON() const {
    json::Object o;
    // Room for the seven fixed keys and the two optional correction keys.
    o.reserve(9);
    o.add("segmentID", dj::encodeID(segmentID));
    o.add("generationID", dj::encodeID(generationID));
    o.add("source", dj::encodeEnum(source));
    o.add("startOffsetMicroseconds", encodeInt64(startOffsetMicroseconds));
    o.add("endOffsetMicroseconds", encodeInt64(endOffsetMicroseconds));
    o.add("finalizedAt", dj::encodeDate(finalizedAt));
    o.add("text", text);
    // The two correction fields are written independently of each other. That they are present or
    // absent together is up to whoever fills the record; neither this method nor fromJSON checks
    // it.
    dj::addOptional(o, "correctionID", correctionID, dj::encodeUUID);
    dj::addOptional(o, "correctionRevision", correctionRevision, encodeUInt64);
    return json::Value(std::move(o));
}

AssistantTranscriptContext AssistantTranscriptContext::fromJSON(const json::Value& value) {
    // There is no assistantRequireKeys call before the reader, and that is what makes this record
    // lenient: only the keys named below are looked up.
    json::ObjectReader r(value);
    AssistantTranscriptContext c;
    c.segmentID = dj::decodeID<SegmentKind>(r.required("segmentID"));
    c.generationID = dj::decodeID<GenerationKind>(r.required("generationID"));
    // The enum type is given explicitly, and the function passed along supplies the mapping from
    // raw string to enumerator.
    c.source = dj::decodeEnum<AudioSourceKind>(r.required("source"), audioSourceKindFromRaw);
    c.startOffsetMicroseconds = json::getInt64(r.required("startOffsetMicroseconds"));
    c.endOffsetMicroseconds = json::getInt64(r.required("endOffsetMicroseconds"));
    c.finalizedAt = dj::decodeDate(r.required("finalizedAt"));
    c.text = json::getString(r.required("text"));
    c.correctionID = dj::decodeOptional<UUID>(r, "correctionID", dj::decodeUUID);
    c.correctionRevision = dj::decodeOptional<std::uint64_t>(r, "correctionRevision", json::getUInt64);
    return c;
}

// A defaulted operator would compare `text` with std::string equality instead of domaintext::same.
// Each new field must be added to this chain, or two segments that differ only there would count
// as equal.
bool AssistantTranscriptContext::operator==(const AssistantTranscriptContext& other) const {
    return segmentID == other.segmentID && generationID == other.generationID && source == other.source &&
           startOffsetMicroseconds == other.startOffsetMicroseconds &&
           endOffsetMicroseconds == other.endOffsetMicroseconds && finalizedAt == other.finalizedAt &&
           domaintext::same(text, other.text) && correctionID == other.correctionID &&
           correctionRevision == other.correctionRevision;
}

// ---- AssistantLiveTranscriptContext -----------------------------------------

json::Value AssistantLiveTranscriptContext::toJSON() const {
    json::Object o;
    o.reserve(7);
    o.add("segmentID", dj::encodeID(segmentID));
    o.add("generationID", dj::encodeID(generationID));
    o.add("source", dj::encodeEnum(source));
    o.add("startOffsetMicroseconds", encodeInt64(startOffsetMicroseconds));
    o.add("endOffsetMicroseconds", encodeInt64(endOffsetMicroseconds));
    o.add("capturedAt", dj::encodeDate(capturedAt));
    o.add("text", text);
    return json::Value(std::move(o));
}

AssistantLiveTranscriptContext AssistantLiveTranscriptContext::fromJSON(const json::Value& value) {
    // The allowed and required lists are identical, so no key is optional. A new field has to go
    // into both lists as well as into toJSON and the reads below.
    assistantRequireKeys(value,
                         {"segmentID", "generationID", "source", "startOffsetMicroseconds", "endOffsetMicroseconds",
                          "capturedAt", "text"},
                         {"segmentID", "generationID", "source", "startOffsetMicroseconds", "endOffsetMicroseconds",
                          "capturedAt", "text"});
    json::ObjectReader r(value);
    AssistantLiveTranscriptContext c;
    c.segmentID = dj::decodeID<SegmentKind>(r.required("segmentID"));
    c.generationID = dj::decodeID<GenerationKind>(r.required("generationID"));
    c.source = dj::decodeEnum<AudioSourceKind>(r.required("source"), audioSourceKindFromRaw);
    c.startOffsetMicroseconds = json::getInt64(r.required("startOffsetMicroseconds"));
    c.endOffsetMicroseconds = json::getInt64(r.required("endOffsetMicroseconds"));
    c.capturedAt = dj::decodeDate(r.required("capturedAt"));
    c.text = json::getString(r.required("text"));
    return c;
}

// Uses the same text comparison as the final segments, but with `capturedAt` in place of
// `finalizedAt` and no correction fields.
bool AssistantLiveTranscriptContext::operator==(const AssistantLiveTranscriptContext& other) const {
    return segmentID == other.segmentID && generationID == other.generationID && source == other.source &&
           startOffsetMicroseconds == other.startOffsetMicroseconds &&
           endOffsetMicroseconds == other.endOffsetMicroseconds && capturedAt == other.capturedAt &&
           domaintext::same(text, other.text);
}

// ---- AssistantCoverageGapContext --------------------------------------------

json::Value AssistantCoverageGapContext::toJSON() const {
    json::Object o;
    o.reserve(5);
    o.add("gapID", dj::encodeUUID(gapID));
    // encodeEnum is passed here as a function, not called, so there is no argument to deduce its
    // type from and it must be named. The call for `reason` below can deduce it.
    dj::addOptional(o, "source", source, dj::encodeEnum<AudioSourceKind>);
    o.add("reason", dj::encodeEnum(reason));
    o.add("startOffsetMicroseconds", encodeInt64(startOffsetMicroseconds));
    // A gap that has not ended stays distinct from one that ends at offset 0, because the optional
    // itself is encoded and not a default number.
    dj::addOptional(o, "endOffsetMicroseconds", endOffsetMicroseconds, encodeInt64);
    return json::Value(std::move(o));
}

AssistantCoverageGapContext AssistantCoverageGapContext::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantCoverageGapContext c;
    c.gapID = dj::decodeUUID(r.required("gapID"));
    // decodeOptional expects a decoder taking just the JSON value, while decodeEnum also needs the
    // raw-string mapping; the lambda supplies that second argument.
    c.source = dj::decodeOptional<AudioSourceKind>(r, "source", [](const json::Value& v) {
        return dj::decodeEnum<AudioSourceKind>(v, audioSourceKindFromRaw);
    });
    c.reason = dj::decodeEnum<CoverageGapReason>(r.required("reason"), coverageGapReasonFromRaw);
    c.startOffsetMicroseconds = json::getInt64(r.required("startOffsetMicroseconds"));
    c.endOffsetMicroseconds = dj::decodeOptional<std::int64_t>(r, "endOffsetMicroseconds", json::getInt64);
    return c;
}

// ---- AssistantNoteContext ---------------------------------------------------

json::Value AssistantNoteContext::toJSON() const {
    json::Object o;
    o.reserve(4);
    o.add("noteID", dj::encodeUUID(noteID));
    o.add("revision", encodeUInt64(revision));
    o.add("createdAt", dj::encodeDate(createdAt));
    o.add("text", text);
    return json::Value(std::move(o));
}

AssistantNoteContext AssistantNoteContext::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantNoteContext c;
    c.noteID = dj::decodeUUID(r.required("noteID"));
    c.revision = json::getUInt64(r.required("revision"));
    c.createdAt = dj::decodeDate(r.required("createdAt"));
    c.text = json::getString(r.required("text"));
    return c;
}

// Two copies of the notes with the same text still differ if their id, revision or creation time
// differs.
bool AssistantNoteContext::operator==(const AssistantNoteContext& other) const {
    return noteID == other.noteID && revision == other.revision && createdAt == other.createdAt &&
           domaintext::same(text, other.text);
}

// ---- AssistantNotesOmission -------------------------------------------------

std::string_view rawValue(AssistantNotesOmission omission) noexcept {
    // There is no default case, so a new enumerator without its own case would fall through to the
    // empty view at the end. These strings are stored in JSON, so changing one stops earlier data
    // from matching.
    switch (omission) {
    case AssistantNotesOmission::notRequested: return "notRequested";
    case AssistantNotesOmission::empty: return "empty";
    case AssistantNotesOmission::notesLimit: return "notesLimit";
    case AssistantNotesOmission::payloadBudget: return "payloadBudget";
    }
    return {};
}

std::optional<AssistantNotesOmission> assistantNotesOmissionFromRaw(std::string_view raw) noexcept {
    // Searches by calling rawValue on each case, so the strings are spelled in one place only:
    // "notesLimit" matches on the third step. An enumerator missing from
    // allAssistantNotesOmissionCases could be turned into a string but never found again here.
    for (AssistantNotesOmission omission : allAssistantNotesOmissionCases) {
        if (rawValue(omission) == raw) return omission;
    }
    return std::nullopt;
}

// ---- AssistantContextOmissions ----------------------------------------------

json::Value AssistantContextOmissions::toJSON() const {
    json::Object o;
    o.reserve(9);
    o.add("totalSegmentCount", encodeInt64(totalSegmentCount));
    o.add("omittedEmptySegmentCount", encodeInt64(omittedEmptySegmentCount));
    o.add("omittedForSegmentLimitCount", encodeInt64(omittedForSegmentLimitCount));
    o.add("omittedForByteBudgetCount", encodeInt64(omittedForByteBudgetCount));
    o.add("totalGapCount", encodeInt64(totalGapCount));
    o.add("omittedForGapLimitCount", encodeInt64(omittedForGapLimitCount));
    o.add("omittedGapsForByteBudgetCount", encodeInt64(omittedGapsForByteBudgetCount));
    dj::addOptional(o, "notesOmission", notesOmission, dj::encodeEnum<AssistantNotesOmission>);
    o.add("titleOmitted", titleOmitted);
    return json::Value(std::move(o));
}

AssistantContextOmissions AssistantContextOmissions::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantContextOmissions c;
    // Counts are taken as stored and not compared with the lists they describe. As an example of
    // the builder's rule, 40 segments in total with 3 empty, 10 over the segment limit and 2 over
    // the byte budget leave 25 in `segments`.
    c.totalSegmentCount = json::getInt64(r.required("totalSegmentCount"));
    c.omittedEmptySegmentCount = json::getInt64(r.required("omittedEmptySegmentCount"));
    c.omittedForSegmentLimitCount = json::getInt64(r.required("omittedForSegmentLimitCount"));
    c.omittedForByteBudgetCount = json::getInt64(r.required("omittedForByteBudgetCount"));
    c.totalGapCount = json::getInt64(r.required("totalGapCount"));
    c.omittedForGapLimitCount = json::getInt64(r.required("omittedForGapLimitCount"));
    c.omittedGapsForByteBudgetCount = json::getInt64(r.required("omittedGapsForByteBudgetCount"));
    // Absent means the notes are in the context, so a missing reason must stay empty and not turn
    // into one of the enumerators.
    c.notesOmission = dj::decodeOptional<AssistantNotesOmission>(r, "notesOmission", [](const json::Value& v) {
        return dj::decodeEnum<AssistantNotesOmission>(v, assistantNotesOmissionFromRaw);
    });
    c.titleOmitted = json::getBool(r.required("titleOmitted"));
    return c;
}

// ---- AssistantMeetingContext ------------------------------------------------

json::Value AssistantMeetingContext::toJSON() const {
    json::Object o;
    o.reserve(9);
    o.add("sessionID", dj::encodeID(sessionID));
    o.add("sessionState", dj::encodeEnum(sessionState));
    o.add("transcriptRevision", encodeUInt64(transcriptRevision));
    // Separate from `notes` below: a revision without notes is a normal state, for example when
    // notes exist but were not requested.
    dj::addOptional(o, "noteRevision", noteRevision, encodeUInt64);
    o.add("segments", dj::encodeList(segments, [](const AssistantTranscriptContext& s) { return s.toJSON(); }));
    o.add("gaps", dj::encodeList(gaps, [](const AssistantCoverageGapContext& g) { return g.toJSON(); }));
    dj::addOptional(o, "notes", notes, [](const AssistantNoteContext& n) { return n.toJSON(); });
    o.add("omissions", omissions.toJSON());
    // Two levels of encoding: the outer lambda handles a list that is present, the inner one each
    // excerpt in it. Testing for an empty vector instead of an absent optional would merge two
    // states that have to stay different.
    dj::addOptional(o, "liveTranscript", liveTranscript, [](const std::vector<AssistantLiveTranscriptContext>& l) {
        return dj::encodeList(l, [](const AssistantLiveTranscriptContext& e) { return e.toJSON(); });
    });
    return json::Value(std::move(o));
}

AssistantMeetingContext AssistantMeetingContext::fromJSON(const json::Value& value) {
    // `noteRevision`, `notes` and `liveTranscript` appear only in the first list, so they may be
    // missing; the other six may not. The check sees only this object's own keys: an extra key
    // inside a segment is ignored, while one inside a live excerpt is refused by that type's own
    // check.
    assistantRequireKeys(value,
                         {"sessionID", "sessionState", "transcriptRevision", "noteRevision", "segments", "gaps",
                          "notes", "omissions", "liveTranscript"},
                         {"sessionID", "sessionState", "transcriptRevision", "segments", "gaps", "omissions"});
    json::ObjectReader r(value);
    AssistantMeetingContext c;
    c.sessionID = dj::decodeID<SessionKind>(r.required("sessionID"));
    c.sessionState = dj::decodeEnum<SessionState>(r.required("sessionState"), sessionStateFromRaw);
    c.transcriptRevision = json::getUInt64(r.required("transcriptRevision"));
    c.noteRevision = dj::decodeOptional<std::uint64_t>(r, "noteRevision", json::getUInt64);
    c.segments = dj::decodeList<AssistantTranscriptContext>(r.required("segments"), AssistantTranscriptContext::fromJSON);
    c.gaps = dj::decodeList<AssistantCoverageGapContext>(r.required("gaps"), AssistantCoverageGapContext::fromJSON);
    c.notes = dj::decodeOptional<AssistantNoteContext>(r, "notes", AssistantNoteContext::fromJSON);
    c.omissions = AssistantContextOmissions::fromJSON(r.required("omissions"));
    // The optional wraps the whole list, not its elements. The lambda is needed because decodeList
    // takes an element decoder as well as the value, and passing the strict fromJSON there checks
    // each excerpt's keys.
    c.liveTranscript =
        dj::decodeOptional<std::vector<AssistantLiveTranscriptContext>>(r, "liveTranscript", [](const json::Value& v) {
            return dj::decodeList<AssistantLiveTranscriptContext>(v, AssistantLiveTranscriptContext::fromJSON);
        });
    return c;
}

} // namespace nimbra
