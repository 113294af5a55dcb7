/*
 * Gives owners and request identities their JSON form, their hash, and typed access to the id
 * inside an owner, and does the same conversion for questions. An identity builds on its owner:
 * its hash starts from the owner's hash, and its JSON nests the owner's object. Decoding an owner
 * checks the key set first, then turns the kind string into a choice of payload type.
 */
#include "domain/AssistantOwnership.hpp"

#include <utility>

#include "domain/DomainJson.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace {

// Mixes `value` into `seed` (the boost::hash_combine recipe, 64-bit).
void combine(std::size_t& seed, std::size_t value) noexcept {
    // The old seed is shifted and added in, so the order of calls matters: mixing a and then b
    // generally gives another result than b and then a. Overflow simply wraps, as the arithmetic
    // is unsigned.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

// ---- AssistantOwnerKind ------------------------------------------------

std::string_view rawValue(AssistantOwnerKind kind) noexcept {
    switch (kind) {
    case AssistantOwnerKind::meeting: return "meeting";
    case AssistantOwnerKind::conversation: return "conversation";
    }
    // Reached only by a value outside the enumerators; the empty view matches no kind on the way
    // back.
    return {};
}

// Searches the list of cases with rawValue, so the spellings exist only in the switch above. A new
// kind must also join allAssistantOwnerKindCases, or its string will not be recognised.
std::optional<AssistantOwnerKind> assistantOwnerKindFromRaw(std::string_view raw) noexcept {
    for (AssistantOwnerKind kind : allAssistantOwnerKindCases) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

// ---- AssistantOwner ----------------------------------------------------

const UUID& AssistantOwner::rawValue() const noexcept {
    // The explicit return type is needed: without it the lambda would return a copy and the method
    // a reference to a dead temporary. The reference points into this owner and must not outlive
    // it.
    return std::visit([](const auto& id) -> const UUID& { return id.rawValue; }, payload_);
}

std::optional<SessionID> AssistantOwner::sessionID() const noexcept {
    // get_if gives a null pointer when the other alternative is held, so a wrong guess yields
    // nothing instead of an exception.
    if (const auto* id = std::get_if<SessionID>(&payload_)) return *id;
    return std::nullopt;
}

std::optional<ConversationID> AssistantOwner::conversationID() const noexcept {
    if (const auto* id = std::get_if<ConversationID>(&payload_)) return *id;
    return std::nullopt;
}

std::size_t AssistantOwner::hashValue() const noexcept {
    // The case first, so a meeting and a conversation with one UUID are
    // different keys.
    std::size_t seed = payload_.index();
    combine(seed, rawValue().hashValue());
    return seed;
}

json::Value AssistantOwner::toJSON() const {
    json::Object o;
    o.add("kind", domainjson::encodeEnum(kind()));
    o.add("id", domainjson::encodeUUID(rawValue()));
    return json::Value(std::move(o));
}

AssistantOwner AssistantOwner::fromJSON(const json::Value& value) {
    assistantRequireKeys(value, {"kind", "id"}, {"kind", "id"});
    json::ObjectReader r(value);
    // Both kinds store a bare UUID, so the id can be decoded before the kind decides which typed
    // id wraps it.
    UUID id = domainjson::decodeUUID(r.required("id"));
    switch (domainjson::decodeEnum<AssistantOwnerKind>(r.required("kind"), assistantOwnerKindFromRaw)) {
    case AssistantOwnerKind::meeting: return meeting(SessionID(id));
    case AssistantOwnerKind::conversation: return conversation(ConversationID(id));
    }
    // Reached only if a kind is decoded that has no case above.
    throw json::JsonError(json::JsonError::Code::invalidValue, "owner kind");
}

// ---- AssistantRequestIdentity -----------------------------------------

std::size_t AssistantRequestIdentity::hashValue() const noexcept {
    // Starting from the owner's hash lets one request id under two owners lead to different seeds.
    std::size_t seed = owner.hashValue();
    combine(seed, requestID.rawValue.hashValue());
    return seed;
}

json::Value AssistantRequestIdentity::toJSON() const {
    json::Object o;
    o.add("owner", owner.toJSON());
    o.add("requestID", domainjson::encodeID(requestID));
    return json::Value(std::move(o));
}

AssistantRequestIdentity AssistantRequestIdentity::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    // Named locals fix the order: the owner is read, and can fail, before the request id.
    AssistantOwner owner = AssistantOwner::fromJSON(r.required("owner"));
    RequestID requestID = domainjson::decodeID<RequestKind>(r.required("requestID"));
    return AssistantRequestIdentity(owner, requestID);
}

// ---- AssistantQuestion -------------------------------------------------

bool AssistantQuestion::operator==(const AssistantQuestion& other) const {
    // An "é" stored as one code point equals "e" followed by a combining acute accent, though
    // their bytes differ; upper and lower case stay different.
    return text::canonicallyEquivalent(text, other.text);
}

json::Value AssistantQuestion::toJSON() const {
    json::Object o;
    o.add("text", text);
    return json::Value(std::move(o));
}

AssistantQuestion AssistantQuestion::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    return AssistantQuestion{json::getString(r.required("text"))};
}

} // namespace nimbra
