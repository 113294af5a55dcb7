/*
 * Turns one JSON request body into a status and a JSON reply, working on one account's documents
 * in a store. performAction checks size, syntax and version and picks a handler by the request's
 * action; the handler checks keys and fields through RequestObject before it touches the store.
 * Puts, admissions, deletes and leases then load the stored row, test it in a fixed order and save
 * a whole row. A broken rule is thrown as a Refusal from any depth and becomes an error reply in
 * performAction alone. The time comes from the context, so one action sees a single instant
 * throughout.
 */
#include "services/workspace/WorkspaceActions.hpp"

#include "foundation/Crypto.hpp"
#include "foundation/UUID.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

namespace nimbra::services::workspace {
namespace {

// A request the service refuses, with its error code.
struct Refusal {
    // Looked up in the table of statusOfErrorCode; a code added here but not there would be
    // answered with 500.
    std::string code;
};

// Throws, so a failed check ends the action on the spot. The noreturn mark lets a function such as
// readCursor end in a refusal without returning a value.
[[noreturn]] void refuse(std::string_view code) {
    throw Refusal{std::string(code)};
}

// Padded base64 spends four characters on each started group of three bytes: 3 bytes need 4, and 4
// bytes need 4 * (6 / 3) = 8.
constexpr std::size_t base64Length(std::size_t bytes) {
    return 4 * ((bytes + 2) / 3);
}

// Writes the parsed UUID back and compares, so only one spelling of each passes. Write and writer
// ids can then be compared as plain strings.
bool isLowercaseUUID(std::string_view text) {
    const auto parsed = UUID::parse(text);
    return parsed && parsed->lowercaseString() == text;
}

// Documents of these collections are written by one app instance at a time,
// so their writes name the writer.
bool namesWriter(std::string_view collection) {
    return collection == "sessions" || collection == "requests";
}

// The expiry second itself is outside the lease: one that expires at 1000 is live at 999 and over
// at 1000. An expired lease may stay in the row; it simply counts as none.
bool leaseIsLive(const StoredWorkspaceDocument& row, std::int64_t now) {
    return row.leaseOwner && row.leaseExpiresAt && *row.leaseExpiresAt > now;
}

// A caller that names no writer counts as another, so a live lease also blocks writes to
// collections whose requests carry no writerID.
bool leaseHeldByAnother(const StoredWorkspaceDocument& row, const std::optional<std::string>& writerID,
                        std::int64_t now) {
    return leaseIsLive(row, now) && (!writerID || *row.leaseOwner != *writerID);
}

// The meeting a request document belongs to: its id up to the first ".".
std::optional<std::string> parentOf(std::string_view collection, std::string_view id) {
    if (collection != "requests") return std::nullopt;
    const auto dot = id.find('.');
    // A dot in first place would leave an empty meeting id. "m1.r2" and "m1.r2.x" both belong to
    // "m1", while "m1" and ".r2" have no parent.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(id.substr(0, dot));
}

// Field access on one request object; every broken rule refuses with "invalid"
// unless the rule is a size limit.
class RequestObject {
public:
    explicit RequestObject(const json::Object& object) : object_(object) {}

    // The object must hold every key of `required`, and no key outside
    // `required` and `optional`.
    void expectKeys(const std::vector<std::string_view>& required,
                    const std::vector<std::string_view>& optional) const {
        // Unknown keys are refused rather than ignored, so a misspelled optional key shows up as
        // an error instead of silently changing what the request means.
        for (const auto& [key, value] : object_.members()) {
            const bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                               std::find(optional.begin(), optional.end(), key) != optional.end();
            if (!known) refuse("invalid");
        }
        for (std::string_view key : required) {
            if (!object_.find(key)) refuse("invalid");
        }
    }

    bool has(std::string_view key) const { return object_.find(key) != nullptr; }

    // The reference points into the parsed request and lasts no longer than it; a value to be kept
    // must be copied.
    const std::string& string(std::string_view key) const {
        const json::Value* value = object_.find(key);
        if (!value || !value->isString()) refuse("invalid");
        return value->asString();
    }

    // Only a missing key gives nullopt. A key that is present with null or a number is refused by
    // string().
    std::optional<std::string> optionalString(std::string_view key) const {
        if (!has(key)) return std::nullopt;
        return string(key);
    }

    // A string or null (the "expectedRevision" of a put).
    std::optional<std::string> nullableString(std::string_view key) const {
        // Leaving the key out is an error, while null is an answer of its own: in a put it says
        // that the document must not exist yet.
        const json::Value* value = object_.find(key);
        if (!value) refuse("invalid");
        if (value->isNull()) return std::nullopt;
        return string(key);
    }

    bool boolean(std::string_view key) const {
        const json::Value* value = object_.find(key);
        if (!value || !value->isBool()) refuse("invalid");
        return value->asBool();
    }

    std::string collection() const {
        const std::string& name = string("collection");
        static const std::set<std::string, std::less<>> known{"sessions", "requests", "modes", "preferences"};
        if (!known.contains(name)) refuse("invalid");
        return name;
    }

    // The length limit counts bytes, not characters, so an id outside ASCII reaches it with fewer
    // characters.
    std::string id(std::string_view key = "id") const {
        const std::string& value = string(key);
        if (value.empty() || value.size() > maximumIDBytes) refuse("invalid");
        return value;
    }

    std::string lowercaseUUID(std::string_view key) const {
        const std::string& value = string(key);
        if (!isLowercaseUUID(value)) refuse("invalid");
        return value;
    }

    // An array of 1 to 6 distinct lowercase UUID strings.
    std::vector<std::string> distinctLowercaseUUIDs(std::string_view key) const {
        const json::Value* value = object_.find(key);
        if (!value || !value->isArray()) refuse("invalid");
        const json::Array& array = value->asArray();
        if (array.empty() || array.size() > maximumParentWriteIDs) refuse("invalid");
        std::vector<std::string> ids;
        for (const json::Value& element : array) {
            if (!element.isString() || !isLowercaseUUID(element.asString())) refuse("invalid");
            if (std::find(ids.begin(), ids.end(), element.asString()) != ids.end()) refuse("invalid");
            ids.push_back(element.asString());
        }
        return ids;
    }

    // Canonical base64 of a JSON object of at most `limit` bytes. Too large is
    // "limit"; anything else wrong is "invalid".
    std::string jsonObjectBytes(std::string_view key, std::size_t limit) const {
        const std::string& text = string(key);
        // Refuses an oversized field before spending memory on decoding it. This bound is rounded
        // up to whole groups, so the exact test follows the decoding: with a limit of 4 bytes, 8
        // characters pass here but can hold 6 bytes.
        if (text.size() > base64Length(limit)) refuse("limit");
        const auto bytes = crypto::base64Decode(text);
        if (!bytes) refuse("invalid");
        if (bytes->size() > limit) refuse("limit");
        std::string decoded(bytes->begin(), bytes->end());
        if (decoded.empty()) refuse("invalid");
        try {
            // The refusal inside this try is not a JsonError, so it passes the catch below
            // untouched.
            if (!json::parse(decoded).isObject()) refuse("invalid");
        } catch (const json::JsonError&) {
            refuse("invalid");
        }
        // These are the client's own bytes, not rewritten JSON, so the repeat check in writeAction
        // and the dataSHA256 of a receipt both work on exactly what was sent.
        return decoded;
    }

private:
    // Borrowed: the parsed value this object belongs to must outlive the RequestObject.
    const json::Object& object_;
};

json::Object replyObject(const ActionContext& context) {
    json::Object reply;
    reply.add("version", 1);
    reply.add("accountID", context.account);
    return reply;
}

// An expired lease is left out even while the row still holds it, so a reply without these two
// fields means that nobody holds the document.
void addLease(json::Object& object, const StoredWorkspaceDocument& row, std::int64_t now) {
    if (!leaseIsLive(row, now)) return;
    object.add("leaseOwner", *row.leaseOwner);
    object.add("leaseExpiresAt", *row.leaseExpiresAt);
}

json::Value documentObject(const StoredWorkspaceDocument& row, std::int64_t now, bool lean) {
    json::Object document;
    document.add("id", row.id);
    document.add("revision", row.revision);
    document.add("writeID", row.writeID);
    // A lean reply carries a digest in place of the data, enough for the client to confirm which
    // bytes are stored without receiving them again.
    if (lean) document.add("dataSHA256", crypto::sha256Hex(row.data));
    else document.add("data", crypto::base64Encode(row.data));
    document.add("summary", crypto::base64Encode(row.summary));
    document.add("active", row.active);
    addLease(document, row, now);
    return document;
}

// Leaves out the data and the write id to keep a page small; a client fetches the content of one
// document with "get".
json::Value listingRow(const StoredWorkspaceDocument& row, std::int64_t now) {
    json::Object entry;
    entry.add("id", row.id);
    entry.add("revision", row.revision);
    entry.add("summary", crypto::base64Encode(row.summary));
    entry.add("active", row.active);
    addLease(entry, row, now);
    return entry;
}

// MARK: Cursors

// A cursor is opaque to clients: base64url of the position and of the listing
// it belongs to, so a cursor handed to another listing is refused.
std::string makeCursor(const std::string& collection, const std::optional<std::string>& parentID,
                       const std::string& afterID) {
    json::Object position;
    position.add("after", afterID);
    position.add("collection", collection);
    // Written as null when there is no parent, because readCursor insists on all three keys and on
    // the same parent, none included.
    position.add("parentID", parentID ? json::Value(*parentID) : json::Value(nullptr));
    return crypto::base64URLEncode(json::write(json::Value(std::move(position))));
}

// The cursor comes back from a client, so it is checked like any other field: text that does not
// decode, has another shape or names another listing is refused as "invalid".
std::string readCursor(const std::string& cursor, const std::string& collection,
                       const std::optional<std::string>& parentID) {
    const auto bytes = crypto::base64URLDecode(cursor);
    if (!bytes) refuse("invalid");
    try {
        const json::Value value = json::parse(std::string(bytes->begin(), bytes->end()));
        if (!value.isObject() || value.asObject().size() != 3) refuse("invalid");
        const RequestObject position(value.asObject());
        if (position.string("collection") != collection) refuse("invalid");
        if (position.nullableString("parentID") != parentID) refuse("invalid");
        return position.string("after");
    } catch (const json::JsonError&) {
        refuse("invalid");
    }
}

// MARK: Actions

json::Value getAction(const RequestObject& request, const ActionContext& context) {
    request.expectKeys({"version", "action", "collection", "id"}, {});
    const auto row = context.store.load(context.account, request.collection(), request.id());
    json::Object reply = replyObject(context);
    // A document that never existed and a deleted one look the same here: a null document with
    // status 200, not the "missing" that a delete or lease gives.
    if (row && !row->deleted) reply.add("document", documentObject(*row, context.nowUnixSeconds, false));
    else reply.add("document", nullptr);
    return reply;
}

json::Value listAction(const RequestObject& request, const ActionContext& context) {
    request.expectKeys({"version", "action", "collection"}, {"parentID", "cursor"});
    const std::string collection = request.collection();
    const std::optional<std::string> parentID =
        request.has("parentID") ? std::optional<std::string>(request.id("parentID")) : std::nullopt;
    std::optional<std::string> after;
    if (const auto cursor = request.optionalString("cursor")) after = readCursor(*cursor, collection, parentID);

    // At least one row per page, even when the context says 0: rows.back() below relies on the
    // page not being empty once there is more to come.
    const std::size_t pageSize = std::clamp<std::size_t>(context.pageSize, 1, maximumPageRows);
    // Asks for one row beyond the page to learn whether another follows. With a page of 50, a 51st
    // row is dropped and the cursor names the 50th; exactly 50 rows give no cursor.
    auto rows = context.store.page(context.account, collection, parentID, after, pageSize + 1);
    const bool more = rows.size() > pageSize;
    if (more) rows.resize(pageSize);

    json::Array documents;
    for (const auto& row : rows) documents.push_back(listingRow(row, context.nowUnixSeconds));
    json::Object reply = replyObject(context);
    reply.add("documents", std::move(documents));
    if (more) reply.add("cursor", makeCursor(collection, parentID, rows.back().id));
    return reply;
}

// A put or an admission after all its fields have passed their checks; nothing here has been
// compared with the store yet.
struct Write {
    std::string collection;
    std::string id;
    // Empty means create: no live document may stand under the id.
    std::optional<std::string> expectedRevision;
    std::string writeID;
    std::string data;
    std::string summary;
    bool active = false;
    // Set exactly for the collections that namesWriter accepts.
    std::optional<std::string> writerID;
    bool lean = false;
    // Set only for an admission, and writeAction takes its presence as the sign to check the
    // meeting.
    std::optional<UUID> parentRevision;
    std::vector<std::string> parentWriteIDs;
};

Write readWrite(const RequestObject& request, bool admission) {
    Write write;
    // Read before the key check, since the collection decides whether writerID is required. For
    // the other collections that key is unknown and gets the request refused.
    write.collection = request.collection();
    std::vector<std::string_view> required{"version", "action",  "collection", "id",    "expectedRevision",
                                           "writeID", "data",    "summary",    "active"};
    std::vector<std::string_view> optional{"leanResponse"};
    if (namesWriter(write.collection)) required.push_back("writerID");
    if (admission) {
        required.push_back("parentRevision");
        optional.push_back("parentWriteIDs");
    }
    request.expectKeys(required, optional);

    write.id = request.id();
    write.expectedRevision = request.nullableString("expectedRevision");
    write.writeID = request.lowercaseUUID("writeID");
    write.data = request.jsonObjectBytes("data", maximumDataBytes);
    write.summary = request.jsonObjectBytes("summary", maximumSummaryBytes);
    write.active = request.boolean("active");
    if (namesWriter(write.collection)) write.writerID = request.lowercaseUUID("writerID");
    if (request.has("leanResponse")) {
        // Sent only to ask for a receipt; false is not a value the protocol uses.
        if (!request.boolean("leanResponse")) refuse("invalid");
        write.lean = true;
    }
    if (admission) {
        // An admission always creates an active request document under a meeting.
        if (write.collection != "requests" || write.expectedRevision || !write.active) refuse("invalid");
        if (!parentOf(write.collection, write.id)) refuse("invalid");
        // Kept parsed, and writeAction parses the meeting's stored revision as well, so the two
        // are compared as UUIDs. The expectedRevision of a put is compared as text.
        write.parentRevision = UUID::parse(request.string("parentRevision"));
        if (!write.parentRevision) refuse("invalid");
        if (request.has("parentWriteIDs")) write.parentWriteIDs = request.distinctLowercaseUUIDs("parentWriteIDs");
    }
    return write;
}

// The order of the numbered steps decides which code a client gets when several apply: a put with
// a stale revision on a document another instance holds is told "busy", not "conflict". Nothing is
// saved before step 6, so a refusal leaves the store as it was.
json::Value writeAction(const RequestObject& request, const ActionContext& context, bool admission,
                        bool& applied) {
    const Write write = readWrite(request, admission);
    const std::int64_t now = context.nowUnixSeconds;
    const auto existing = context.store.load(context.account, write.collection, write.id);
    // A tombstone counts as no document, so a deleted id can be created again with a null
    // expectedRevision.
    const bool live = existing && !existing->deleted;

    const auto reply = [&](const StoredWorkspaceDocument& row) {
        json::Object object = replyObject(context);
        object.add("document", documentObject(row, now, write.lean));
        return json::Value(std::move(object));
    };

    // 1. The same write again (a client resolving a lost reply, or a retry):
    //    answer with what is stored, whatever has happened since.
    if (context.replaysWriteIDs && live && existing->writeID == write.writeID && existing->data == write.data &&
        existing->summary == write.summary && existing->active == write.active) {
        // Nothing is saved now, but the write took effect when it first came, so it is reported as
        // applied. This has to precede step 4: the first write replaced the revision the retry
        // still expects, and the retry would end in "conflict".
        applied = true;
        return reply(*existing);
    }
    // 2. Another instance is writing this document.
    if (live && leaseHeldByAnother(*existing, write.writerID, now)) refuse("busy");
    // 3. An admission needs its meeting at the revision the client saw, or at
    //    one of the meeting writes it vouches for.
    if (write.parentRevision) {
        // parentOf has a value here, because readWrite refuses an admission whose id names no
        // meeting. An absent or deleted meeting is also answered with "parentChanged", and a
        // stored revision that does not parse matches nothing.
        const auto parent = context.store.load(context.account, "sessions", *parentOf(write.collection, write.id));
        const bool atRevision = parent && !parent->deleted &&
                                (UUID::parse(parent->revision) == write.parentRevision ||
                                 std::find(write.parentWriteIDs.begin(), write.parentWriteIDs.end(),
                                           parent->writeID) != write.parentWriteIDs.end());
        if (!atRevision) refuse("parentChanged");
    }
    // 4. The condition on the stored revision.
    if (!write.expectedRevision) {
        if (live) refuse("conflict");
    } else {
        // Expecting a revision of a document that is gone is "missing", so the client can tell a
        // deletion from a change by someone else.
        if (!live) refuse("missing");
        if (existing->revision != *write.expectedRevision) refuse("conflict");
    }
    // 5. Capacity counts live documents; replacing one never needs room.
    if (!live && context.documentCapacity && context.store.liveCount(context.account) >= *context.documentCapacity)
        refuse("limit");

    // 6. Store it under a fresh revision. An active write of a named writer
    //    takes (or renews) the lease; an inactive one gives that writer's lease up.
    StoredWorkspaceDocument row;
    row.collection = write.collection;
    row.id = write.id;
    row.parentID = parentOf(write.collection, write.id);
    // Every stored write gets a new revision, so a client still holding the former one is refused
    // at step 4 instead of overwriting this write.
    row.revision = UUID::random().lowercaseString();
    row.writeID = write.writeID;
    row.data = write.data;
    row.summary = write.summary;
    row.active = write.active;
    row.writerID = write.writerID;
    // Past step 2 a live lease can only be this writer's own, so the branches below either renew
    // it or give it up. An expired one is not carried over.
    if (live && leaseIsLive(*existing, now)) {
        row.leaseOwner = existing->leaseOwner;
        row.leaseExpiresAt = existing->leaseExpiresAt;
    }
    if (write.active && write.writerID) {
        row.leaseOwner = write.writerID;
        // Counted from now, not from the former expiry: with a duration of 60, a write at 1000
        // holds the document through 1059.
        row.leaseExpiresAt = now + context.leaseDuration.count();
    } else if (!write.active && row.leaseOwner && row.leaseOwner == write.writerID) {
        row.leaseOwner.reset();
        row.leaseExpiresAt.reset();
    }
    context.store.save(context.account, row);
    applied = true;
    return reply(row);
}

json::Value deleteAction(const RequestObject& request, const ActionContext& context, bool& applied) {
    // As in readWrite, the collection comes first because it decides whether writerID is among the
    // required keys.
    const std::string collection = request.collection();
    std::vector<std::string_view> required{"version", "action", "collection", "id", "expectedRevision", "writeID"};
    if (namesWriter(collection)) required.push_back("writerID");
    request.expectKeys(required, {});
    const std::string id = request.id();
    // Unlike a put, a delete must name a revision; null is refused.
    const std::string expectedRevision = request.string("expectedRevision");
    const std::string writeID = request.lowercaseUUID("writeID");
    const std::optional<std::string> writerID =
        namesWriter(collection) ? std::optional<std::string>(request.lowercaseUUID("writerID")) : std::nullopt;
    const std::int64_t now = context.nowUnixSeconds;

    const auto reply = [&](const StoredWorkspaceDocument& tombstone) {
        json::Object object = replyObject(context);
        object.add("id", tombstone.id);
        object.add("revision", tombstone.revision);
        object.add("writeID", tombstone.writeID);
        object.add("deleted", true);
        return json::Value(std::move(object));
    };

    const auto existing = context.store.load(context.account, collection, id);
    // The same delete again is answered as the first one was.
    if (context.replaysWriteIDs && existing && existing->deleted && existing->writeID == writeID) {
        // Must come before the "missing" test below, which would otherwise turn away a client that
        // repeats a delete because it lost the reply. A delete has no content, so the write id
        // alone identifies it.
        applied = true;
        return reply(*existing);
    }
    if (!existing || existing->deleted) refuse("missing");
    if (leaseHeldByAnother(*existing, writerID, now)) refuse("busy");
    if (existing->revision != expectedRevision) refuse("conflict");

    // Only this document goes: a meeting's request documents stay.
    StoredWorkspaceDocument tombstone;
    // The tombstone keeps the id, parent and write id but no data, summary or lease. The write id
    // is what lets a repeated delete be recognised, and the new revision is the one its reply
    // repeats.
    tombstone.collection = collection;
    tombstone.id = id;
    tombstone.parentID = existing->parentID;
    tombstone.revision = UUID::random().lowercaseString();
    tombstone.writeID = writeID;
    tombstone.writerID = writerID;
    tombstone.deleted = true;
    context.store.save(context.account, tombstone);
    applied = true;
    return reply(tombstone);
}

// Serves both "lease" and "release". The revision and write id stay untouched, so taking, renewing
// or releasing a lease does not make a put that expects the current revision fail.
json::Value leaseAction(const RequestObject& request, const ActionContext& context, bool release, bool& applied) {
    request.expectKeys({"version", "action", "collection", "id", "writerID"}, {});
    const std::string collection = request.collection();
    const std::string id = request.id();
    const std::string writerID = request.lowercaseUUID("writerID");
    const std::int64_t now = context.nowUnixSeconds;

    auto row = context.store.load(context.account, collection, id);
    if (!row || row->deleted) refuse("missing");
    if (leaseHeldByAnother(*row, writerID, now)) refuse("busy");

    json::Object reply = replyObject(context);
    reply.add("id", id);
    if (release) {
        // Releasing a document without a lease succeeds and saves nothing, so a release can be
        // repeated. An expired lease is cleared whoever held it, since only a live one is refused
        // above.
        if (row->leaseOwner) {
            row->leaseOwner.reset();
            row->leaseExpiresAt.reset();
            context.store.save(context.account, *row);
        }
        reply.add("released", true);
    } else {
        // The current holder passes the same test, so a second "lease" from it is a renewal.
        row->leaseOwner = writerID;
        row->leaseExpiresAt = now + context.leaseDuration.count();
        context.store.save(context.account, *row);
        reply.add("leaseOwner", writerID);
        reply.add("leaseExpiresAt", *row->leaseExpiresAt);
    }
    applied = true;
    return reply;
}

} // namespace

int statusOfErrorCode(std::string_view code) {
    static const std::pair<std::string_view, int> table[] = {
        {"invalid", 400}, {"authentication", 401}, {"missing", 404}, {"conflict", 409},
        {"parentChanged", 412}, {"limit", 413}, {"busy", 423}, {"unavailable", 503},
    };
    for (const auto& [name, status] : table) {
        if (name == code) return status;
    }
    return 500;
}

json::Value errorBody(std::string_view code) {
    json::Object error;
    error.add("code", std::string(code));
    json::Object body;
    body.add("version", 1);
    body.add("error", std::move(error));
    return body;
}

// Gives the action's name without judging the request: a body that is too large, not JSON, not an
// object or without a string action yields an empty string, not an error. The size test comes
// first so that an oversized body is not parsed.
std::string peekAction(std::string_view body) {
    if (body.size() > maximumBodyBytes) return {};
    try {
        const json::Value value = json::parse(body);
        if (!value.isObject()) return {};
        const json::Value* action = value.asObject().find("action");
        return action && action->isString() ? action->asString() : std::string();
    } catch (const json::JsonError&) {
        return {};
    }
}

ActionResult performAction(std::string_view body, const ActionContext& context) {
    ActionResult result;
    // Set before any check, so a refused request still reports the action it named. The text is
    // the client's own and may be no known action.
    result.action = peekAction(body);
    try {
        if (body.size() > maximumBodyBytes) refuse("limit");
        // Declared outside the inner try because the RequestObject below refers into it until the
        // handler returns.
        json::Value value;
        try {
            value = json::parse(body);
        } catch (const json::JsonError&) {
            refuse("invalid");
        }
        if (!value.isObject()) refuse("invalid");
        const RequestObject request(value.asObject());
        const json::Value* version = value.asObject().find("version");
        try {
            // Reading the number can itself throw a JsonError. It is turned into a refusal here,
            // as the outer catch takes nothing but Refusal.
            if (!version || !version->isNumber() || json::getUInt64(*version) != 1) refuse("invalid");
        } catch (const json::JsonError&) {
            refuse("invalid");
        }
        const std::string& action = request.string("action");
        if (action == "get") result.body = getAction(request, context);
        else if (action == "list") result.body = listAction(request, context);
        else if (action == "put") result.body = writeAction(request, context, false, result.applied);
        else if (action == "admit") result.body = writeAction(request, context, true, result.applied);
        else if (action == "delete") result.body = deleteAction(request, context, result.applied);
        else if (action == "lease") result.body = leaseAction(request, context, false, result.applied);
        else if (action == "release") result.body = leaseAction(request, context, true, result.applied);
        else refuse("invalid");
        result.status = 200;
    } catch (const Refusal& refusal) {
        // Other exceptions, such as one thrown by the store, are not turned into a reply and go on
        // to the caller.
        result.status = statusOfErrorCode(refusal.code);
        result.errorCode = refusal.code;
        result.body = errorBody(refusal.code);
        result.applied = false;
    }
    return result;
}

} // namespace nimbra::services::workspace
