#pragma once

// The workspace call as the client speaks it: one HTTPS POST of a JSON object
// to "<api base>/v1/workspace", naming an action and its arguments, answered
// by a JSON object with a fixed key set per action or by an error object.
// This file builds every request object, checks every reply and maps statuses
// and error codes to CloudWorkspaceError. It sends nothing: the client runs
// the exchange over its transport and calls these functions around it.
//
//     json::Object request = CloudWorkspaceWire::getRequest(CloudWorkspaceCollection::sessions, id);
//     std::string body = CloudWorkspaceWire::encodeRequestBody(std::move(request)); // adds "version": 1
//     CloudWorkspaceWire::checkAccessToken(token, scope);
//     std::string authorization = CloudWorkspaceWire::authorizationHeaderValue(token);
//     ... transport answers status + body ...
//     json::Object reply = CloudWorkspaceWire::readReply(Action::get, status, body, scope.subject, reliability);
//     std::optional<CloudWorkspaceDocument> doc = CloudWorkspaceWire::readGetReply(reply, id);
//
// Every reader fails at the first rule broken, with the error its comment
// names (CloudWorkspaceError); nothing is partially read.
//
// Thread-safety: stateless; every function may be called from any thread.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/workspace/CloudWorkspace.hpp"
#include "domain/Account.hpp"
#include "foundation/Date.hpp"
#include "foundation/URL.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::CloudWorkspaceWire {

// ---- Limits and fixed texts ------------------------------------------------

// Appended to the account API base URL as one path component.
inline constexpr std::string_view endpointPathComponent = "v1/workspace";
inline constexpr std::string_view method = "POST";
inline constexpr std::string_view contentType = "application/json";
inline constexpr std::string_view bearerPrefix = "Bearer ";

// Request and reply bodies, each way.
inline constexpr std::size_t maximumBodyBytes = 6'291'456;
// An access token's value: 1 to this many UTF-8 bytes, no CR or LF.
inline constexpr std::size_t maximumTokenBytes = 8'192;
// The transport refuses a header value longer than this (UTF-8 bytes).
inline constexpr std::size_t maximumHeaderValueBytes = 8'192;
inline constexpr std::size_t maximumPageRows = 100;
inline constexpr std::size_t maximumCursorBytes = 8'192;
inline constexpr std::size_t minimumParentWriteIDs = 1;
inline constexpr std::size_t maximumParentWriteIDs = 6;

// The longest canonical base64 text of at most `decodedLimit` bytes.
constexpr std::size_t maximumBase64Length(std::size_t decodedLimit) noexcept { return 4 * ((decodedLimit + 2) / 3); }

// The workspace endpoint under an account API base URL.
URL endpoint(const URL& apiBaseURL);

// ---- Actions ---------------------------------------------------------------

enum class Action { get, list, put, admit, remove, lease, release };

// "get", "list", "put", "admit", "delete", "lease", "release".
std::string_view rawValue(Action action) noexcept;
std::optional<Action> actionFromRaw(std::string_view raw) noexcept;

// True for the actions that change a document ("put", "admit", "delete"):
// an unreadable or unmapped reply to them leaves the outcome open
// (`outcomeUnknown`) instead of being `invalid`.
constexpr bool changesDocument(Action action) noexcept {
    return action == Action::put || action == Action::admit || action == Action::remove;
}

// ---- Request objects (without "version"; encodeRequestBody adds it) ---------

json::Object getRequest(CloudWorkspaceCollection collection, std::string_view id);

// "parentID" and "cursor" only when given.
json::Object listRequest(CloudWorkspaceCollection collection, const std::optional<std::string>& parentID,
                         const std::optional<std::string>& cursor);

// A conditional write: "put", or "admit" when `parentRevision` is given.
struct WriteRequest {
    CloudWorkspaceCollection collection = CloudWorkspaceCollection::sessions;
    std::string id;
    std::optional<std::string> expectedRevision; // none creates; always none for an admission
    UUID writeID;
    std::string data;    // JSON object bytes, sent as base64
    std::string summary; // JSON object bytes, sent as base64
    bool active = false;
    UUID writerID;     // the scope's writer; sent for "sessions" and "requests" only
    bool leanResponse = false;                 // ask for a write receipt instead of the document
    std::optional<std::string> parentRevision; // an admission's parent meeting revision
    std::vector<UUID> parentWriteIDs;          // the writer-fenced admission's accepted writes; empty: not sent

    Action action() const noexcept { return parentRevision ? Action::admit : Action::put; }
};

// A "put" sends "expectedRevision" null when creating; an "admit" sends
// "collection" "requests", "expectedRevision" null and "active" true whatever
// the request holds, plus "parentRevision" and, when any, "parentWriteIDs".
// UUIDs go out lowercase.
json::Object writeRequest(const WriteRequest& write);

// "writerID" only for "sessions" and "requests".
json::Object deleteRequest(CloudWorkspaceCollection collection, std::string_view id,
                           std::string_view expectedRevision, const UUID& writeID, const UUID& writerID);
json::Object leaseRequest(CloudWorkspaceCollection collection, std::string_view id, const UUID& writerID);
json::Object releaseRequest(CloudWorkspaceCollection collection, std::string_view id, const UUID& writerID);

// Sets "version" to 1 and writes the object canonically (sorted keys, "/"
// not escaped). `limit` when the body exceeds maximumBodyBytes. A writer
// failure passes through as json::JsonError.
std::string encodeRequestBody(json::Object request);

// ---- Access token ----------------------------------------------------------

// `accountChanged` unless the token's subject is present and equals the
// scope's, and its value is 1 to maximumTokenBytes UTF-8 bytes with no CR and
// no LF.
void checkAccessToken(const AccountAccessToken& token, const CloudWorkspaceScope& scope);

// "Bearer " and the token's value. A token that passed `checkAccessToken`
// may still be too long for the header once prefixed; the service could
// never accept it, so it is refused here, before anything is sent, as the
// authentication failure it is (`signedOut`), rather than left to the
// transport to report as a connection problem.
std::string authorizationHeaderValue(const AccountAccessToken& token);

// ---- Replies ---------------------------------------------------------------

// Thrown by `readReply` for a throttled read ("get" or "list" answered 429
// with the recording-reliability rules on). The client's retry loop catches
// it; it never leaves the client.
class ThrottledReadSignal final : public std::exception {
public:
    const char* what() const noexcept override { return "workspace read throttled"; }
};

// The error a non-2xx status and error code map to. The code must be the one
// of the status's row ("conflict" for 409, ...; "parentChanged" on 412 only
// for an admission); anything else is `outcomeUnknown` for the actions that
// change a document and `invalid` for the others.
CloudWorkspaceError errorForStatus(int status, std::string_view code, Action action);

// Reads the reply the transport returned for `action`:
// - with `recordingReliability`: a 429 throws ThrottledReadSignal for "get"
//   and "list" and `temporarilyLimited` for the others; a 500 to 599 to
//   "get" or "list" is `unavailable`;
// - an unreadable body (over maximumBodyBytes, not a JSON object, "version"
//   not the number 1) is `outcomeUnknown` for the actions that change a
//   document and `invalid` for the others;
// - 2xx: "accountID" must be a string equal to `subject` (`accountChanged`);
//   returns the reply object;
// - otherwise the body must be exactly {"version", "error": {"code": string}}
//   (else unreadable, as above), mapped by `errorForStatus`.
json::Object readReply(Action action, int status, std::string_view body, std::string_view subject,
                       bool recordingReliability);

// "get": exactly {"version", "accountID", "document"}; "document" null gives
// none, an object is read by `decodeDocument` with the requested id. Breaks:
// `invalid`.
std::optional<CloudWorkspaceDocument> readGetReply(const json::Object& reply, std::string_view requestedID);

// "list": "version", "accountID", "documents", optional "cursor" and nothing
// else; at most maximumPageRows valid listing rows with distinct ids; the
// cursor, when present, a string of at most maximumCursorBytes (an empty
// string passes, null does not). Breaks: `invalid`.
CloudWorkspacePage readListReply(const json::Object& reply);

// "put" and "admit": exactly {"version", "accountID", "document"}; the
// document is read as a receipt when `sent.leanResponse`, else as a document
// object, with the id sent; its write ID, data, summary and active flag must
// equal those sent. Breaks: `outcomeUnknown` (the service answered 2xx, so
// the write may well have landed; it is never called `invalid`).
CloudWorkspaceDocument readWriteReply(const json::Object& reply, const WriteRequest& sent);

// "delete": exactly {"version", "accountID", "id", "revision", "writeID",
// "deleted"}; the id sent, "deleted" true, a UUID revision, the write ID
// sent. Breaks: `outcomeUnknown`.
void readDeleteReply(const json::Object& reply, std::string_view id, const UUID& writeID);

// "lease": exactly {"version", "accountID", "id", "leaseOwner",
// "leaseExpiresAt"}; the id sent; a valid lease owned by `writerID`. Breaks:
// `invalid`.
void readLeaseReply(const json::Object& reply, std::string_view id, const UUID& writerID);

// "release": exactly {"version", "accountID", "id", "released"}; the id sent;
// "released" true. Breaks: `invalid`.
void readReleaseReply(const json::Object& reply, std::string_view id);

// ---- Field readers (all fail with `invalid`) ---------------------------------

// A document object: keys among "id", "revision", "writeID", "data",
// "summary", "active", "leaseOwner", "leaseExpiresAt", only the lease keys
// optional; "id" equal to `expectedID`; UUID "revision" (kept as received)
// and "writeID"; canonical base64 of JSON objects within their limits; a
// JSON boolean "active"; the lease fields.
CloudWorkspaceDocument decodeDocument(const json::Value& value, std::string_view expectedID);

// A write receipt: a document object with "data" replaced by "dataSHA256",
// the 64 lowercase hex digits of the SHA-256 of `sentData`. The document's
// data is `sentData`.
CloudWorkspaceDocument decodeReceipt(const json::Value& value, std::string_view expectedID, std::string_view sentData);

// A listing row: keys among "id", "revision", "summary", "active",
// "leaseOwner", "leaseExpiresAt", only the lease keys optional; a non-empty
// string id; the other fields as in a document object.
CloudWorkspaceEntry decodeEntry(const json::Value& value);

struct Lease {
    std::optional<UUID> owner;
    std::optional<Date> expiresAt;

    bool operator==(const Lease&) const = default;
};

// Both lease keys absent (no lease), or both present: a UUID "leaseOwner" and
// a finite, non-negative, whole "leaseExpiresAt" in seconds since 1970.
Lease decodeLease(const json::Object& object);

// A string of at most maximumBase64Length(limit) characters that decodes as
// canonical standard base64 (padding required, no white space) to bytes that
// pass CloudWorkspaceCodec::validateObject with `limit`.
std::string base64(const json::Value& value, std::size_t limit);
// The same text check and decoding, without the object check of the bytes.
std::string base64Bytes(const json::Value& value, std::size_t limit);

// A JSON true or false; none for anything else (numbers included).
std::optional<bool> boolean(const json::Value& value) noexcept;

} // namespace nimbra::CloudWorkspaceWire
