/*
 * Builds the JSON requests of the workspace call and turns each answer into checked values or a
 * CloudWorkspaceError. The request builders leave out the version, which encodeRequestBody adds as
 * it serializes. On the way back readReply must run first: it checks size, syntax, version and
 * account and throws for a non-2xx status, so the reader for each action deals with successful
 * replies. Those readers test the key set with keysWithin before they dereference a required
 * field, then share the field readers at the end. Nothing is kept between calls.
 */
#include "adapters/workspace/CloudWorkspaceWireProtocol.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <unordered_set>
#include <utility>

#include "application/workspace/CloudWorkspaceCodec.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/Text.hpp"

namespace nimbra::CloudWorkspaceWire {

namespace {

using Code = CloudWorkspaceError::Code;

// Does not return, so callers may dereference a pointer or optional straight after the check that
// calls this.
[[noreturn]] void fail(Code code) { throw CloudWorkspaceError(code); }

// True when every key of `object` is among `allowed` and every key of
// `required` is present. Objects from the reader hold each key once.
bool keysWithin(const json::Object& object, std::initializer_list<std::string_view> required,
                std::initializer_list<std::string_view> optional = {}) {
    // Unknown keys are caught in this pass, missing ones in the next. With "id" and "data"
    // required, {id, data, x} fails here at x, while {id} gets through and fails below. A key
    // whose value is JSON null counts as present, which readGetReply relies on.
    for (const auto& [key, value] : object.members()) {
        const bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                           std::find(optional.begin(), optional.end(), key) != optional.end();
        if (!known) return false;
    }
    return std::all_of(required.begin(), required.end(),
                       [&](std::string_view key) { return object.find(key) != nullptr; });
}

// An absent key and a value of another type both give null, so callers need one test for the two.
// The pointer refers into the JSON value and is good only while that value lives.
const std::string* stringValue(const json::Value* value) noexcept {
    return value && value->isString() ? &value->asString() : nullptr;
}

// A string that parses as a UUID in either letter case.
std::optional<UUID> uuidValue(const json::Value* value) noexcept {
    const std::string* text = stringValue(value);
    if (!text) return std::nullopt;
    return UUID::parse(*text);
}

// The number 1, written as an integer or as a whole floating value (1.0).
bool isVersionOne(const json::Value* value) noexcept {
    if (!value) return false;
    // Each accessor is called only for its own kind. The string "1" and true reach the default and
    // are refused.
    switch (value->kind()) {
    case json::Value::Kind::unsignedInteger: return value->asUInt64() == 1;
    case json::Value::Kind::integer: return value->asInt64() == 1;
    case json::Value::Kind::floating: return value->asDouble() == 1.0;
    default: return false;
    }
}

// Decides for writes and deletes only; lease and release requests carry the writer ID whatever the
// collection.
bool sendsWriterID(CloudWorkspaceCollection collection) noexcept {
    return collection == CloudWorkspaceCollection::sessions || collection == CloudWorkspaceCollection::requests;
}

// The fields a document object and a write receipt share, after the key
// test: revision, write ID, summary, active flag and lease.
void readCommonFields(const json::Object& object, CloudWorkspaceDocument& document) {
    // Parsing only checks the revision. The text is stored in the letter case received, while the
    // write ID below is stored as a UUID value.
    const std::string* revision = stringValue(object.find("revision"));
    if (!revision || !UUID::parse(*revision)) fail(Code::invalid);
    document.revision = *revision;

    std::optional<UUID> writeID = uuidValue(object.find("writeID"));
    if (!writeID) fail(Code::invalid);
    document.writeID = *writeID;
}

// Runs after the caller has dealt with the data or its digest. It dereferences "summary" and
// "active" without a null test, so the caller must first have passed the object through keysWithin
// with both as required keys.
void readTrailingFields(const json::Object& object, CloudWorkspaceDocument& document) {
    document.summary = base64(*object.find("summary"), CloudWorkspaceCodec::maximumSummaryBytes);
    std::optional<bool> active = boolean(*object.find("active"));
    // This tests whether a boolean was present at all; an "active" of false is a valid value and
    // passes.
    if (!active) fail(Code::invalid);
    document.active = *active;
    Lease lease = decodeLease(object);
    document.leaseOwner = lease.owner;
    document.leaseExpiresAt = lease.expiresAt;
}

// The comparison is byte for byte, so an id that differs only in letter case fails. The returned
// reference points into `object`.
const std::string& checkedID(const json::Object& object, std::string_view expectedID) {
    const std::string* id = stringValue(object.find("id"));
    if (!id || *id != expectedID) fail(Code::invalid);
    return *id;
}

// Unreadable replies: the outcome of a document change stays open; anything
// else simply could not be understood.
[[noreturn]] void failUnreadable(Action action) {
    fail(changesDocument(action) ? Code::outcomeUnknown : Code::invalid);
}

} // namespace

URL endpoint(const URL& apiBaseURL) { return apiBaseURL.appendingPathComponent(endpointPathComponent); }

std::string_view rawValue(Action action) noexcept {
    switch (action) {
    case Action::get: return "get";
    case Action::list: return "list";
    case Action::put: return "put";
    case Action::admit: return "admit";
    // `delete` is a C++ keyword, so the enumerator has another name than the text on the wire.
    case Action::remove: return "delete";
    case Action::lease: return "lease";
    case Action::release: return "release";
    }
    // Reached only for a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new action lacks a case.
    return "get";
}

std::optional<Action> actionFromRaw(std::string_view raw) noexcept {
    // Searches by calling rawValue for each action, so the names are spelled in one place. A new
    // action must be added to this list too, or its name gives none.
    for (Action action :
         {Action::get, Action::list, Action::put, Action::admit, Action::remove, Action::lease, Action::release}) {
        if (rawValue(action) == raw) return action;
    }
    return std::nullopt;
}

// ---- Requests ----------------------------------------------------------------

json::Object getRequest(CloudWorkspaceCollection collection, std::string_view id) {
    json::Object request;
    request.add("action", rawValue(Action::get));
    request.add("collection", rawValue(collection));
    request.add("id", id);
    return request;
}

json::Object listRequest(CloudWorkspaceCollection collection, const std::optional<std::string>& parentID,
                         const std::optional<std::string>& cursor) {
    json::Object request;
    request.add("action", rawValue(Action::list));
    request.add("collection", rawValue(collection));
    // An argument not given leaves its key out, unlike "expectedRevision" in writeRequest, which
    // is sent as null. An empty string that was given is still sent.
    if (parentID) request.add("parentID", *parentID);
    if (cursor) request.add("cursor", *cursor);
    return request;
}

json::Object writeRequest(const WriteRequest& write) {
    // The parent revision alone makes this an admission, the same test WriteRequest::action()
    // uses. The two must stay in step, or the action name would disagree with the fields below.
    const bool admission = write.parentRevision.has_value();
    const CloudWorkspaceCollection collection = admission ? CloudWorkspaceCollection::requests : write.collection;

    json::Object request;
    request.add("action", rawValue(write.action()));
    request.add("collection", rawValue(collection));
    request.add("id", write.id);
    // Always present: null says "create", which the service must see as a
    // condition, not as a missing argument.
    if (!admission && write.expectedRevision) {
        // A revision set on an admission is ignored here and goes out as null.
        request.add("expectedRevision", *write.expectedRevision);
    } else {
        request.add("expectedRevision", nullptr);
    }
    request.add("writeID", write.writeID.lowercaseString());
    request.add("data", crypto::base64Encode(write.data));
    request.add("summary", crypto::base64Encode(write.summary));
    request.add("active", admission ? true : write.active);
    // Tests the collection actually sent, not `write.collection`, so an admission always carries
    // the writer ID.
    if (sendsWriterID(collection)) request.add("writerID", write.writerID.lowercaseString());
    // readWriteReply uses the same flag to choose between receipt and document, so it must be
    // given the request that was sent.
    if (write.leanResponse) request.add("leanResponse", true);
    if (admission) {
        request.add("parentRevision", *write.parentRevision);
        // An empty list leaves the key out rather than sending []. Otherwise the ids go out in
        // their given order, duplicates included.
        if (!write.parentWriteIDs.empty()) {
            json::Array ids;
            ids.reserve(write.parentWriteIDs.size());
            for (const UUID& id : write.parentWriteIDs)
                ids.emplace_back(id.lowercaseString());
            request.add("parentWriteIDs", std::move(ids));
        }
    }
    return request;
}

json::Object deleteRequest(CloudWorkspaceCollection collection, std::string_view id, std::string_view expectedRevision,
                           const UUID& writeID, const UUID& writerID) {
    json::Object request;
    request.add("action", rawValue(Action::remove));
    request.add("collection", rawValue(collection));
    request.add("id", id);
    // A delete has no null form: it always names the revision it expects to remove.
    request.add("expectedRevision", expectedRevision);
    request.add("writeID", writeID.lowercaseString());
    if (sendsWriterID(collection)) request.add("writerID", writerID.lowercaseString());
    return request;
}

namespace {

// Lease and release differ only in the action name. The writer sent here is the one readLeaseReply
// later requires as the lease's owner.
json::Object leaseLikeRequest(Action action, CloudWorkspaceCollection collection, std::string_view id,
                              const UUID& writerID) {
    json::Object request;
    request.add("action", rawValue(action));
    request.add("collection", rawValue(collection));
    request.add("id", id);
    request.add("writerID", writerID.lowercaseString());
    return request;
}

} // namespace

json::Object leaseRequest(CloudWorkspaceCollection collection, std::string_view id, const UUID& writerID) {
    return leaseLikeRequest(Action::lease, collection, id, writerID);
}

json::Object releaseRequest(CloudWorkspaceCollection collection, std::string_view id, const UUID& writerID) {
    return leaseLikeRequest(Action::release, collection, id, writerID);
}

std::string encodeRequestBody(json::Object request) {
    // A version already in the object is overwritten, not added a second time, so the key occurs
    // once.
    if (json::Value* version = request.find("version")) {
        *version = json::Value(1);
    } else {
        request.add("version", 1);
    }
    std::string body = json::write(json::Value(std::move(request)), json::Profile::canonical);
    // The limit applies to the finished text, after base64 has turned every 3 bytes into 4. Data
    // of 4,718,592 bytes alone becomes 6,291,456 characters, which uses up the whole limit before
    // any other field is counted.
    if (body.size() > maximumBodyBytes) fail(Code::limit);
    return body;
}

// ---- Access token --------------------------------------------------------------

namespace {

bool usableTokenValue(const std::string& value) noexcept {
    // The bound is inclusive: 8,192 bytes pass, 8,193 fail. Testing it first also bounds the scans
    // below.
    if (value.empty() || value.size() > maximumTokenBytes) return false;
    if (value.find('\r') != std::string::npos || value.find('\n') != std::string::npos) return false;
    return text::isValidUTF8(value);
}

} // namespace

void checkAccessToken(const AccountAccessToken& token, const CloudWorkspaceScope& scope) {
    // A token without a subject is treated like one that belongs to another account.
    if (!token.subject() || *token.subject() != scope.subject) fail(Code::accountChanged);
    if (!usableTokenValue(token.value())) fail(Code::accountChanged);
}

std::string authorizationHeaderValue(const AccountAccessToken& token) {
    // A value that could split the header is never written, whoever calls.
    if (!usableTokenValue(token.value())) fail(Code::accountChanged);
    // The prefix takes 7 bytes, so a token of 8,185 bytes just fits, while one of 8,186 to 8,192
    // passes checkAccessToken and is refused here.
    if (bearerPrefix.size() + token.value().size() > maximumHeaderValueBytes) fail(Code::signedOut);
    std::string value;
    value.reserve(bearerPrefix.size() + token.value().size());
    value.append(bearerPrefix);
    value.append(token.value());
    return value;
}

// ---- Replies -----------------------------------------------------------------

CloudWorkspaceError errorForStatus(int status, std::string_view code, Action action) {
    struct Row {
        int status;
        std::string_view code;
        Code error;
    };
    // Status and code must match in the same row. A 409 with "conflict" gives `conflict`, but a
    // 409 with "busy" matches nothing and takes the fallback at the end.
    static constexpr Row rows[] = {
        {400, "invalid", Code::invalid},
        {401, "authentication", Code::signedOut},
        {404, "missing", Code::missing},
        {409, "conflict", Code::conflict},
        {413, "limit", Code::limit},
        {423, "busy", Code::busy},
        {503, "unavailable", Code::unavailable},
    };
    for (const Row& row : rows) {
        if (row.status == status && row.code == code) return CloudWorkspaceError(row.error);
    }
    // Kept out of the table because it depends on the action as well: the same reply to a "put"
    // becomes `outcomeUnknown`.
    if (status == 412 && code == "parentChanged" && action == Action::admit) {
        return CloudWorkspaceError(Code::parentChanged);
    }
    return CloudWorkspaceError(changesDocument(action) ? Code::outcomeUnknown : Code::invalid);
}

json::Object readReply(Action action, int status, std::string_view body, std::string_view subject,
                       bool recordingReliability) {
    const bool read = action == Action::get || action == Action::list;
    // These rules go by status alone and run before the body is examined, so an empty or non-JSON
    // body cannot turn a throttled reply into an unreadable one. With the flag off, a 429 goes
    // through the body checks and, having no row in errorForStatus, ends in its fallback.
    if (recordingReliability) {
        if (status == 429) {
            if (read) throw ThrottledReadSignal();
            fail(Code::temporarilyLimited);
        }
        // A 5xx to any other action continues below: a 503 whose body says "unavailable" still
        // maps to `unavailable`, and other 5xx replies leave a document change open.
        if (status >= 500 && status <= 599 && read) fail(Code::unavailable);
    }

    // Tested before parsing, so an oversized body costs no parse.
    if (body.size() > maximumBodyBytes) failUnreadable(action);
    json::Value parsed;
    try {
        parsed = json::parse(body);
    } catch (const json::JsonError&) {
        failUnreadable(action);
    }
    if (!parsed.isObject()) failUnreadable(action);
    json::Object& object = parsed.asObject();
    if (!isVersionOne(object.find("version"))) failUnreadable(action);

    if (status >= 200 && status <= 299) {
        const std::string* accountID = stringValue(object.find("accountID"));
        // This applies to document changes too: a 2xx reply to a "put" with another account ID is
        // `accountChanged`, not `outcomeUnknown`.
        if (!accountID || *accountID != subject) fail(Code::accountChanged);
        // `object` is a reference into `parsed`, so without the explicit move the whole reply
        // would be copied.
        return std::move(object);
    }

    // The match is exact: an additional key such as "message" makes the error reply unreadable,
    // and its code is then not looked at.
    if (!keysWithin(object, {"version", "error"})) failUnreadable(action);
    const json::Value& error = *object.find("error");
    if (!error.isObject() || !keysWithin(error.asObject(), {"code"})) failUnreadable(action);
    const std::string* code = stringValue(error.asObject().find("code"));
    if (!code) failUnreadable(action);
    // Every path for a non-2xx status throws, so a normal return means success.
    throw errorForStatus(status, *code, action);
}

std::optional<CloudWorkspaceDocument> readGetReply(const json::Object& reply, std::string_view requestedID) {
    if (!keysWithin(reply, {"version", "accountID", "document"})) fail(Code::invalid);
    const json::Value& document = *reply.find("document");
    // Null is the successful answer for a document that does not exist. A 404 with "missing" does
    // not come this way; readReply has already thrown for it.
    if (document.isNull()) return std::nullopt;
    if (!document.isObject()) fail(Code::invalid);
    return decodeDocument(document, requestedID);
}

CloudWorkspacePage readListReply(const json::Object& reply) {
    if (!keysWithin(reply, {"version", "accountID", "documents"}, {"cursor"})) fail(Code::invalid);
    const json::Value& rows = *reply.find("documents");
    // The row count is checked before any row is decoded.
    if (!rows.isArray() || rows.asArray().size() > maximumPageRows) fail(Code::invalid);

    CloudWorkspacePage page;
    if (const json::Value* cursor = reply.find("cursor")) {
        if (!cursor->isString() || cursor->asString().size() > maximumCursorBytes) fail(Code::invalid);
        page.cursor = cursor->asString();
    }
    page.documents.reserve(rows.asArray().size());
    std::unordered_set<std::string> ids;
    for (const json::Value& row : rows.asArray()) {
        CloudWorkspaceEntry entry = decodeEntry(row);
        // One repeated id or one bad row refuses the whole page. The set takes its copy of the id
        // before the entry is moved into the page; the other order would read a moved-from string.
        if (!ids.insert(entry.id).second) fail(Code::invalid);
        page.documents.push_back(std::move(entry));
    }
    return page;
}

CloudWorkspaceDocument readWriteReply(const json::Object& reply, const WriteRequest& sent) {
    // The service answered 2xx: whatever is wrong with the reply, the write
    // may have landed, so every broken rule leaves the outcome open.
    try {
        if (!keysWithin(reply, {"version", "accountID", "document"})) fail(Code::invalid);
        const json::Value& value = *reply.find("document");
        if (!value.isObject()) fail(Code::invalid);
        // A receipt's data is filled in from `sent.data` once its digest matches, so for a receipt
        // the data comparison below cannot fail.
        CloudWorkspaceDocument document =
            sent.leanResponse ? decodeReceipt(value, sent.id, sent.data) : decodeDocument(value, sent.id);
        // writeRequest sends true for an admission whatever `sent.active` holds, so the reply is
        // compared with what went out.
        const bool active = sent.parentRevision ? true : sent.active;
        if (document.writeID != sent.writeID || document.data != sent.data || document.summary != sent.summary ||
            document.active != active) {
            fail(Code::invalid);
        }
        return document;
    } catch (const CloudWorkspaceError&) {
        // Replaces the code of any CloudWorkspaceError raised above, including those from the
        // field readers. Exceptions of other types pass through unchanged.
        fail(Code::outcomeUnknown);
    }
}

void readDeleteReply(const json::Object& reply, std::string_view id, const UUID& writeID) {
    if (!keysWithin(reply, {"version", "accountID", "id", "revision", "writeID", "deleted"})) {
        fail(Code::outcomeUnknown);
    }
    const std::string* replyID = stringValue(reply.find("id"));
    if (!replyID || *replyID != id) fail(Code::outcomeUnknown);
    // Comparing with an optional holding true refuses false and non-boolean values in one test.
    if (boolean(*reply.find("deleted")) != std::optional<bool>(true)) fail(Code::outcomeUnknown);
    // Only the form is checked, as there is no sent value to compare the revision with.
    if (!uuidValue(reply.find("revision"))) fail(Code::outcomeUnknown);
    // Both sides are UUID values, so the letter case of the reply does not matter.
    if (uuidValue(reply.find("writeID")) != std::optional<UUID>(writeID)) fail(Code::outcomeUnknown);
}

void readLeaseReply(const json::Object& reply, std::string_view id, const UUID& writerID) {
    if (!keysWithin(reply, {"version", "accountID", "id", "leaseOwner", "leaseExpiresAt"})) fail(Code::invalid);
    // Called for its check alone; the returned id is not needed.
    checkedID(reply, id);
    Lease lease = decodeLease(reply);
    // Both lease keys are required above, so decodeLease cannot return an empty lease here. The
    // expiry is checked for form but not compared with the current time.
    if (lease.owner != std::optional<UUID>(writerID)) fail(Code::invalid);
}

void readReleaseReply(const json::Object& reply, std::string_view id) {
    if (!keysWithin(reply, {"version", "accountID", "id", "released"})) fail(Code::invalid);
    checkedID(reply, id);
    if (boolean(*reply.find("released")) != std::optional<bool>(true)) fail(Code::invalid);
}

// ---- Field readers ---------------------------------------------------------------

CloudWorkspaceDocument decodeDocument(const json::Value& value, std::string_view expectedID) {
    if (!value.isObject()) fail(Code::invalid);
    const json::Object& object = value.asObject();
    // "dataSHA256" is not an accepted key, so a write receipt cannot pass as a document.
    if (!keysWithin(object, {"id", "revision", "writeID", "data", "summary", "active"},
                    {"leaseOwner", "leaseExpiresAt"})) {
        fail(Code::invalid);
    }
    CloudWorkspaceDocument document;
    document.id = checkedID(object, expectedID);
    readCommonFields(object, document);
    // The body is parsed once, here, to check it; the parsed value goes on
    // with the document so that its decoder does not parse it again.
    std::string data = base64Bytes(*object.find("data"), CloudWorkspaceCodec::maximumDocumentBytes);
    json::Value parsed = CloudWorkspaceCodec::validatedObject(data, CloudWorkspaceCodec::maximumDocumentBytes);
    // Must come before the move on the next line: the parsed value is stored together with the
    // bytes it came from, and `data` no longer holds them afterwards.
    document.parsedData = CloudWorkspaceParsedData(std::move(parsed), data);
    document.data = std::move(data);
    readTrailingFields(object, document);
    return document;
}

CloudWorkspaceDocument decodeReceipt(const json::Value& value, std::string_view expectedID, std::string_view sentData) {
    if (!value.isObject()) fail(Code::invalid);
    const json::Object& object = value.asObject();
    if (!keysWithin(object, {"id", "revision", "writeID", "dataSHA256", "summary", "active"},
                    {"leaseOwner", "leaseExpiresAt"})) {
        fail(Code::invalid);
    }
    CloudWorkspaceDocument document;
    document.id = checkedID(object, expectedID);
    readCommonFields(object, document);
    // A plain comparison with the lowercase digest: an uppercase one fails.
    const std::string* digest = stringValue(object.find("dataSHA256"));
    if (!digest || *digest != crypto::sha256Hex(sentData)) fail(Code::invalid);
    // The bytes are copied because `sentData` is only a view. `parsedData` is not filled in for a
    // receipt, so code that takes this document cannot count on a parsed value.
    document.data = std::string(sentData);
    readTrailingFields(object, document);
    return document;
}

CloudWorkspaceEntry decodeEntry(const json::Value& value) {
    if (!value.isObject()) fail(Code::invalid);
    const json::Object& object = value.asObject();
    // A row has no "data" or "writeID", so a full document object in a listing is refused.
    if (!keysWithin(object, {"id", "revision", "summary", "active"}, {"leaseOwner", "leaseExpiresAt"})) {
        fail(Code::invalid);
    }
    CloudWorkspaceEntry entry;
    const std::string* id = stringValue(object.find("id"));
    // A listing has no expected id to compare with, so being non-empty is the only rule;
    // readListReply adds that ids are distinct.
    if (!id || id->empty()) fail(Code::invalid);
    entry.id = *id;
    const std::string* revision = stringValue(object.find("revision"));
    if (!revision || !UUID::parse(*revision)) fail(Code::invalid);
    entry.revision = *revision;
    entry.summary = base64(*object.find("summary"), CloudWorkspaceCodec::maximumSummaryBytes);
    std::optional<bool> active = boolean(*object.find("active"));
    if (!active) fail(Code::invalid);
    entry.active = *active;
    Lease lease = decodeLease(object);
    entry.leaseOwner = lease.owner;
    entry.leaseExpiresAt = lease.expiresAt;
    return entry;
}

Lease decodeLease(const json::Object& object) {
    const json::Value* owner = object.find("leaseOwner");
    const json::Value* expiresAt = object.find("leaseExpiresAt");
    if (!owner && !expiresAt) return Lease{};
    // One key without the other is an error. Two keys that are both null do not mean "no lease"
    // either: they count as present, and the null owner fails the UUID check below.
    if (!owner || !expiresAt) fail(Code::invalid);

    std::optional<UUID> ownerID = uuidValue(owner);
    if (!ownerID) fail(Code::invalid);

    double seconds = 0;
    switch (expiresAt->kind()) {
    // The conversion to double is exact up to 2^53 seconds.
    case json::Value::Kind::unsignedInteger: seconds = static_cast<double>(expiresAt->asUInt64()); break;
    case json::Value::Kind::floating:
        seconds = expiresAt->asDouble();
        // 1700000000.0 passes; 1700000000.5 and -1.0 fail. The finite test is needed for infinity,
        // which is not negative and equals its own floor.
        if (!std::isfinite(seconds) || seconds < 0 || std::floor(seconds) != seconds) fail(Code::invalid);
        break;
    default: fail(Code::invalid); // negative integers, strings, booleans, null
    }
    return Lease{ownerID, Date::fromUnixSeconds(seconds)};
}

std::string base64Bytes(const json::Value& value, std::size_t limit) {
    if (!value.isString()) fail(Code::invalid);
    const std::string& text = value.asString();
    // Rejects overlong text before decoding, but only to the nearest group of four characters. A
    // limit of 10 allows 16 characters, which can hold 12 bytes, so both callers hand the same
    // limit to the codec's check of the decoded bytes.
    if (text.size() > maximumBase64Length(limit)) fail(Code::invalid);
    // The decoder accepts only the canonical text (padding, no white space,
    // zero unused bits), so encoding the bytes again gives `text` back.
    std::optional<std::string> decoded = crypto::base64DecodeToString(text);
    if (!decoded) fail(Code::invalid);
    // `*decoded` is not a local variable's name, so only the explicit move avoids copying the
    // bytes.
    return std::move(*decoded);
}

std::string base64(const json::Value& value, std::size_t limit) {
    std::string decoded = base64Bytes(value, limit);
    // Only the check is wanted here; decodeDocument calls validatedObject instead because it keeps
    // the parsed value.
    CloudWorkspaceCodec::validateObject(decoded, limit);
    return decoded;
}

// None means "not a boolean" and differs from false, so callers must test for a value before they
// read it.
std::optional<bool> boolean(const json::Value& value) noexcept {
    if (!value.isBool()) return std::nullopt;
    return value.asBool();
}

} // namespace nimbra::CloudWorkspaceWire
