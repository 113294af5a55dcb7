#pragma once

// The JSON conventions shared by every domain record:
// - a record is one object whose keys are its field names;
// - a missing key and null both mean an absent optional; a missing or null
//   required field fails the whole record;
// - dates are numbers of seconds since 2001-01-01T00:00:00Z;
// - UUIDs and typed identifiers are bare upper-case strings (read in any case);
// - enumerations are their exact raw string (letter case included);
// - lists are always written, as [] when empty;
// - a non-finite double makes the whole write fail.
//
// Records expose `json::Value toJSON() const` and `static T fromJSON(const
// json::Value&)`; failures are json::JsonError.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/Identity.hpp"
#include "foundation/Date.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// The sentence of every strict-key refusal.
inline constexpr std::string_view unsupportedOwnershipFieldsText = "Unsupported or mixed assistant ownership fields.";

// Strict key check run by the decoders of records that cross a trust or
// version boundary, before any field is read: every key present must be in
// `allowed` and every key of `required` must be present. Otherwise throws
// JsonError(unsupportedKeys) with the sentence above. A value that is not an
// object throws JsonError(typeMismatch).
void assistantRequireKeys(const json::Value& value, std::initializer_list<std::string_view> allowed,
                          std::initializer_list<std::string_view> required);

namespace domainjson {

json::Value encodeUUID(const UUID& id);
UUID decodeUUID(const json::Value& v);

template <class Kind>
json::Value encodeID(const Identifier<Kind>& id) { return encodeUUID(id.rawValue); }
template <class Kind>
Identifier<Kind> decodeID(const json::Value& v) { return Identifier<Kind>(decodeUUID(v)); }

// Whole numbers as JSON integers (never through a double).
inline json::Value encodeInt64(std::int64_t n) { return json::Value(static_cast<long long>(n)); }
inline json::Value encodeUInt64(std::uint64_t n) { return json::Value(static_cast<unsigned long long>(n)); }

json::Value encodeDate(const Date& d);
Date decodeDate(const json::Value& v);

// Fails the whole write (JsonError nonFinite) for NaN or an infinity.
// Negative zero is written as 0, so a record reads back to the same bytes.
json::Value encodeDouble(double d);

// Enumerations: every enum E has `rawValue(E)` beside it, and a lookup from the
// raw string named after the enum, e.g. `sessionStateFromRaw(std::string_view)
// -> std::optional<SessionState>` (one name per enum, since overloads cannot
// differ by return type alone). Pass that lookup to `decodeEnum`.
template <class E>
json::Value encodeEnum(E e) { return json::Value(std::string(rawValue(e))); }

template <class E, class FromRaw>
E decodeEnum(const json::Value& v, FromRaw fromRaw) {
    const std::string& s = json::getString(v);
    if (auto e = fromRaw(s)) return *e;
    throw json::JsonError(json::JsonError::Code::invalidValue, "unknown raw value \"" + s + "\"");
}

// Optional fields: absent values are left out of the object, never written as
// null; a missing key and null both read as absent.
template <class T, class Encode>
void addOptional(json::Object& object, std::string key, const std::optional<T>& value, Encode encode) {
    if (value) object.add(std::move(key), encode(*value));
}

template <class T, class Decode>
std::optional<T> decodeOptional(const json::ObjectReader& reader, std::string_view key, Decode decode) {
    if (const json::Value* v = reader.optional(key)) return decode(*v);
    return std::nullopt;
}

// Lists of records or values, written in order.
template <class T, class Encode>
json::Value encodeList(const std::vector<T>& items, Encode encode) {
    json::Array a;
    a.reserve(items.size());
    for (const T& item : items) a.push_back(encode(item));
    return json::Value(std::move(a));
}

template <class T, class Decode>
std::vector<T> decodeList(const json::Value& v, Decode decode) {
    const json::Array& a = json::getArray(v);
    std::vector<T> out;
    out.reserve(a.size());
    for (const json::Value& item : a) out.push_back(decode(item));
    return out;
}

} // namespace domainjson
} // namespace nimbra
