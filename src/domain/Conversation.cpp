/*
 * Converts a conversation, alone or together with its assistant requests, to and from JSON, and
 * compares conversation records field by field. A snapshot nests the record's own JSON under one
 * key and a list of request objects under another, so decoding runs the key check at each level.
 * Key names are spelled out separately in the writer, the key list and the reads, and the three
 * must change together.
 */
#include "domain/Conversation.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "domain/DomainJson.hpp"
#include "domain/TextEquality.hpp"

namespace nimbra {

// ---- ConversationRecord --------------------------------------------------

ConversationRecord::ConversationRecord(ConversationID id, std::string title, Date createdAt)
    : id(id), createdAt(createdAt), title(std::move(title)), updatedAt(createdAt) {}

// Covers the same seven fields that are stored, so records differing only in a revision counter
// are unequal. The title is compared through the domain's text helper rather than std::string
// equality.
bool ConversationRecord::operator==(const ConversationRecord& other) const {
    return id == other.id && createdAt == other.createdAt && domaintext::same(title, other.title) &&
           updatedAt == other.updatedAt && metadataRevision == other.metadataRevision &&
           historyRevision == other.historyRevision && nextTurnOrdinal == other.nextTurnOrdinal;
}

json::Value ConversationRecord::toJSON() const {
    json::Object o;
    o.reserve(7);
    o.add("id", domainjson::encodeID(id));
    o.add("createdAt", domainjson::encodeDate(createdAt));
    o.add("title", title);
    o.add("updatedAt", domainjson::encodeDate(updatedAt));
    o.add("metadataRevision", metadataRevision);
    o.add("historyRevision", historyRevision);
    o.add("nextTurnOrdinal", nextTurnOrdinal);
    return json::Value(std::move(o));
}

ConversationRecord ConversationRecord::fromJSON(const json::Value& value) {
    const std::initializer_list<std::string_view> keys{
        "id", "createdAt", "title", "updatedAt", "metadataRevision", "historyRevision", "nextTurnOrdinal",
    };
    // One list serves as both key sets, so a new field added to it makes previously stored records
    // without that key fail to decode.
    assistantRequireKeys(value, keys, keys);
    json::ObjectReader r(value);
    ConversationRecord c(domainjson::decodeID<ConversationKind>(r.required("id")),
                         json::getString(r.required("title")), domainjson::decodeDate(r.required("createdAt")));
    // The constructor has just set this to the creation date; a record created at 10:00 and
    // updated at 10:05 would otherwise come back as 10:00.
    c.updatedAt = domainjson::decodeDate(r.required("updatedAt"));
    c.metadataRevision = json::getUInt64(r.required("metadataRevision"));
    c.historyRevision = json::getUInt64(r.required("historyRevision"));
    c.nextTurnOrdinal = json::getUInt64(r.required("nextTurnOrdinal"));
    return c;
}

// ---- ConversationSnapshot ------------------------------------------------

json::Value ConversationSnapshot::toJSON() const {
    json::Object o;
    o.add("conversation", conversation.toJSON());
    o.add("requests",
          domainjson::encodeList(requests, [](const AssistantRequestRecord& request) { return request.toJSON(); }));
    return json::Value(std::move(o));
}

ConversationSnapshot ConversationSnapshot::fromJSON(const json::Value& value) {
    // Checked before either member is decoded; a conversation without requests still needs the
    // "requests" key, which toJSON writes unconditionally.
    assistantRequireKeys(value, {"conversation", "requests"}, {"conversation", "requests"});
    json::ObjectReader r(value);
    ConversationRecord conversation = ConversationRecord::fromJSON(r.required("conversation"));
    std::vector<AssistantRequestRecord> requests =
        domainjson::decodeList<AssistantRequestRecord>(r.required("requests"), AssistantRequestRecord::fromJSON);
    return ConversationSnapshot{std::move(conversation), std::move(requests)};
}

} // namespace nimbra
