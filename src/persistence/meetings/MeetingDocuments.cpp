/*
 * Turns meetings and assistant requests into the text and keys of workspace documents, and back.
 * Writing wraps a record with a schema version, encodes it, and derives a smaller summary and an
 * active flag from the same record. Reading decodes the data and then compares it with what was
 * stored or asked for beside it, before a fetched document's content goes to a policy class. The
 * id functions serve both key building and the listing check, so a change to the id format reaches
 * both. No state is kept between calls.
 */
#include "persistence/meetings/MeetingDocuments.hpp"

#include <exception>

#include "application/context/AssistantPortTypes.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/workspace/CloudWorkspaceCodec.hpp"
#include "domain/DomainJson.hpp"
#include "persistence/meetings/CloudMeetingPolicy.hpp"

namespace nimbra {

using namespace domainjson;

namespace {

// Ends the calling reader by throwing, so the lines after a failed comparison can rely on it
// having held.
[[noreturn]] void refuseDocument() { throw CloudWorkspaceError(CloudWorkspaceError::Code::invalid); }

} // namespace

json::Value MeetingDocument::toJSON() const {
    json::Object object;
    object.add("meeting", meeting.toJSON());
    object.add("schemaVersion", schemaVersion);
    return json::Value(std::move(object));
}

// Reads the version without judging it. decodedMeeting does the comparison, while meetingInData
// depends on other versions getting through here.
MeetingDocument MeetingDocument::fromJSON(const json::Value& value) {
    json::ObjectReader reader(value);
    MeetingDocument document;
    document.schemaVersion = json::getInt64(reader.required("schemaVersion"));
    document.meeting = MeetingSnapshot::fromJSON(reader.required("meeting"));
    return document;
}

json::Value RequestDocument::toJSON() const {
    json::Object object;
    object.add("request", request.toJSON());
    object.add("schemaVersion", schemaVersion);
    return json::Value(std::move(object));
}

RequestDocument RequestDocument::fromJSON(const json::Value& value) {
    json::ObjectReader reader(value);
    std::int64_t version = json::getInt64(reader.required("schemaVersion"));
    return RequestDocument{version, AssistantRequestRecord::fromJSON(reader.required("request"))};
}

json::Value RequestSummary::toJSON() const {
    json::Object object;
    object.add("requestID", encodeID(requestID));
    object.add("state", encodeEnum(state));
    return json::Value(std::move(object));
}

RequestSummary RequestSummary::fromJSON(const json::Value& value) {
    json::ObjectReader reader(value);
    return RequestSummary{decodeID<RequestKind>(reader.required("requestID")),
                          decodeEnum<AssistantRequestState>(reader.required("state"),
                                                            assistantRequestStateFromRaw)};
}

namespace MeetingDocuments {

// The document id is joined unescaped. The ids built below are UUID text, with a "." between two
// of them for requests, so the "/" added here is the only one after the collection name.
std::string documentKey(CloudWorkspaceCollection collection, std::string_view documentID) {
    std::string key(rawValue(collection));
    key += '/';
    key += documentID;
    return key;
}

std::string meetingDocumentID(SessionID id) { return id.rawValue.lowercaseString(); }

std::string meetingKey(SessionID id) {
    return documentKey(CloudWorkspaceCollection::sessions, meetingDocumentID(id));
}

std::string requestDocumentID(const AssistantRequestIdentity& identity) {
    std::optional<SessionID> meeting = identity.owner.sessionID();
    if (!meeting) throw AssistantRepositoryError::invalidRecord();
    // UUID text contains no ".", so the two halves stay distinguishable, and putting the meeting
    // first gives the requests of one meeting a common id prefix.
    return meetingDocumentID(*meeting) + "." + identity.requestID.rawValue.lowercaseString();
}

std::string requestKey(const AssistantRequestIdentity& identity) {
    return documentKey(CloudWorkspaceCollection::requests, requestDocumentID(identity));
}

// The summary is the bare session record, the type decodedListingRow decodes, so a listing row can
// be read without the full meeting. The flag must come from the same state, because both readers
// refuse a document where they disagree.
EncodedDocument encodeMeeting(const MeetingSnapshot& meeting) {
    MeetingDocument document{MeetingDocument::currentSchemaVersion, meeting};
    return EncodedDocument{CloudWorkspaceCodec::encode(document), CloudWorkspaceCodec::encode(meeting.session),
                           isActive(meeting.session.state)};
}

EncodedDocument encodeRequest(const AssistantRequestRecord& record) {
    RequestDocument document{RequestDocument::currentSchemaVersion, record};
    return EncodedDocument{CloudWorkspaceCodec::encode(document),
                           CloudWorkspaceCodec::encode(RequestSummary{record.id(), record.state}),
                           isActive(record.state)};
}

MeetingSnapshot decodedMeeting(const CloudWorkspaceDocument& document, SessionID expectedID) {
    // decode() validates the object and its size before decoding, and turns
    // every decoding failure into `invalid`.
    MeetingDocument decoded = CloudWorkspaceCodec::decode<MeetingDocument>(document.data, document.parsedData);
    if (decoded.schemaVersion != MeetingDocument::currentSchemaVersion) refuseDocument();
    // A well-formed meeting stored under another meeting's key is caught here.
    if (decoded.meeting.session.id != expectedID) refuseDocument();
    if (document.active != isActive(decoded.meeting.session.state)) refuseDocument();
    CloudMeetingPolicy::validate(decoded.meeting);
    // Sorting comes after validation, so the policy sees the order as stored. The meeting is moved
    // out, and `decoded` must not be read afterwards.
    return CloudMeetingPolicy::sorted(std::move(decoded.meeting));
}

SessionRecord decodedListingRow(const CloudWorkspaceEntry& entry) {
    SessionRecord record = CloudWorkspaceCodec::decode<SessionRecord>(entry.summary);
    // Compares text, not parsed ids: a row id with uppercase hex letters is refused even if it
    // names the same UUID.
    if (meetingDocumentID(record.id) != entry.id) refuseDocument();
    if (isActive(record.state) != entry.active) refuseDocument();
    return record;
}

AssistantRequestRecord decodedRequest(const CloudWorkspaceDocument& document,
                                      const AssistantRequestIdentity& identity) {
    RequestDocument decoded = CloudWorkspaceCodec::decode<RequestDocument>(document.data, document.parsedData);
    if (decoded.schemaVersion != RequestDocument::currentSchemaVersion) refuseDocument();
    if (!(decoded.request.identity() == identity) || document.active != isActive(decoded.request.state)) {
        throw AssistantRepositoryError::invalidRecord();
    }
    AssistantRecordPolicy::validate(decoded.request);
    // The explicit move is needed because returning a member of a local would otherwise copy the
    // record.
    return std::move(decoded.request);
}

// Turns every standard exception into an empty result, so a caller cannot tell why the data was
// unreadable.
std::optional<MeetingSnapshot> meetingInData(std::string_view data) {
    try {
        return CloudWorkspaceCodec::decode<MeetingDocument>(data).meeting;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace MeetingDocuments

} // namespace nimbra
