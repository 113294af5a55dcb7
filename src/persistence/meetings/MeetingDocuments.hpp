#pragma once

// The two documents the cloud meeting store keeps in the account's workspace,
// and the one place their formats live: one meeting document per meeting (in
// "sessions") and one request document per assistant request owned by a
// meeting (in "requests", under the meeting). How each is addressed, what its
// data, summary and active flag hold, how it is written, and what every
// reader checks before it trusts one.
//
//     std::string key = MeetingDocuments::meetingKey(meeting.session.id);     // "sessions/<lowercase id>"
//     EncodedDocument encoded = MeetingDocuments::encodeMeeting(meeting);
//     MeetingSnapshot read = MeetingDocuments::decodedMeeting(document, id);  // or CloudWorkspaceError(invalid)
//
// Document ids are lowercase UUID text; every id inside the JSON data keeps
// the uppercase form. A stored document with a schema version other than 1
// is refused like undecodable data: there is no migration. Every reader
// refuses the whole document; nothing of a partly valid one is used.
//
// Thread-safety: stateless; every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "application/workspace/CloudWorkspace.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/Meeting.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// The data of a meeting document: {"meeting": {...}, "schemaVersion": 1}.
// Reading requires both keys and ignores any other.
struct MeetingDocument {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    MeetingSnapshot meeting;

    json::Value toJSON() const;
    static MeetingDocument fromJSON(const json::Value& value);
};

// The data of a request document: {"request": {...}, "schemaVersion": 1}.
struct RequestDocument {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    AssistantRequestRecord request;

    json::Value toJSON() const;
    static RequestDocument fromJSON(const json::Value& value);
};

// The summary of a request document: {"requestID": UUID, "state": raw value}.
struct RequestSummary {
    RequestID requestID;
    AssistantRequestState state = AssistantRequestState::preparing;

    bool operator==(const RequestSummary&) const = default;

    json::Value toJSON() const;
    static RequestSummary fromJSON(const json::Value& value);
};

// A document ready to send: data and summary in the codec's canonical form.
struct EncodedDocument {
    std::string data;
    std::string summary;
    bool active = false;

    bool operator==(const EncodedDocument&) const = default;
};

namespace MeetingDocuments {

// The key of a document inside the store: the collection's raw value, "/",
// the document id.
std::string documentKey(CloudWorkspaceCollection collection, std::string_view documentID);

// A meeting's document id: its session id as lowercase UUID text (36 characters).
std::string meetingDocumentID(SessionID id);
// "sessions/" + the meeting's document id.
std::string meetingKey(SessionID id);

// A request's document id: the owning meeting's and the request's lowercase
// ids joined by "." (73 characters). A conversation owner has no document
// here: AssistantRepositoryError(invalidRecord), before anything is read or
// written.
std::string requestDocumentID(const AssistantRequestIdentity& identity);
// "requests/" + the request's document id; the same refusal.
std::string requestKey(const AssistantRequestIdentity& identity);

// Data, summary and active flag of a meeting that has passed
// CloudMeetingPolicy::validate and is in canonical order. The codec's errors
// pass through; then nothing may be sent.
EncodedDocument encodeMeeting(const MeetingSnapshot& meeting);
// The same for a request record.
EncodedDocument encodeRequest(const AssistantRequestRecord& record);

// Reads a fetched meeting document for the meeting `expectedID`: the data
// must be a JSON object within the document limit that decodes as a meeting
// document of schema version 1, holding that meeting, with the document's
// active flag equal to whether the meeting's state is active; else
// CloudWorkspaceError(invalid). Then the meeting passes CloudMeetingPolicy::
// validate (its errors pass through) and is returned in canonical order.
MeetingSnapshot decodedMeeting(const CloudWorkspaceDocument& document, SessionID expectedID);

// Reads one row of the meeting listing: its summary must be a JSON object
// within the document limit that decodes as a session record whose lowercase
// id is the row's document id and whose state's activity equals the row's
// active flag; else CloudWorkspaceError(invalid), for that row.
SessionRecord decodedListingRow(const CloudWorkspaceEntry& entry);

// Reads a fetched request document for `identity`: CloudWorkspaceError(invalid)
// for data that is not an object within the limit, does not decode or has
// another schema version; AssistantRepositoryError(invalidRecord) when the
// record's own identity differs from `identity` or its state's activity from
// the document's active flag; then the record's own validation error.
AssistantRequestRecord decodedRequest(const CloudWorkspaceDocument& document,
                                      const AssistantRequestIdentity& identity);

// The meeting inside meeting-document data, when the data is an object within
// the document limit that decodes as a meeting document; its schema version
// and meeting id are not compared. None otherwise. For judging whether a
// meeting version still supports a request, never for reading a meeting.
std::optional<MeetingSnapshot> meetingInData(std::string_view data);

} // namespace MeetingDocuments

} // namespace nimbra
