/*
 * Turns UUIDs, dates and doubles into JSON values and back, and checks the key set of strictly
 * read records. Dates are written through encodeDouble, so the finite check there covers them as
 * well.
 */
#include "domain/DomainJson.hpp"

#include <algorithm>
#include <cmath>

namespace nimbra {

void assistantRequireKeys(const json::Value& value, std::initializer_list<std::string_view> allowed,
                          std::initializer_list<std::string_view> required) {
    const json::Object& object = json::getObject(value);
    auto refuse = [](std::string detail) {
        throw json::JsonError(json::JsonError::Code::unsupportedKeys, std::move(detail),
                              std::string(unsupportedOwnershipFieldsText));
    };
    // Unexpected keys are looked for before missing ones, so an object with both faults is
    // reported by its first unexpected key.
    for (const auto& [key, _] : object.members()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) refuse("unexpected key \"" + key + "\"");
    }
    for (std::string_view key : required) {
        if (object.find(key) == nullptr) refuse("missing key \"" + std::string(key) + "\"");
    }
}

namespace domainjson {

json::Value encodeUUID(const UUID& id) { return json::Value(id.uppercaseString()); }

UUID decodeUUID(const json::Value& v) {
    const std::string& s = json::getString(v);
    if (auto id = UUID::parse(s)) return *id;
    throw json::JsonError(json::JsonError::Code::invalidValue, "not a UUID: \"" + s + "\"");
}

json::Value encodeDate(const Date& d) { return encodeDouble(d.secondsSinceReferenceDate); }

Date decodeDate(const json::Value& v) { return Date{json::getDouble(v)}; }

json::Value encodeDouble(double d) {
    // JSON has no number for NaN or an infinity. Throwing here unwinds through the toJSON()
    // callers, so no part of the record is written.
    if (!std::isfinite(d)) throw json::JsonError(json::JsonError::Code::nonFinite, "non-finite double");
    return json::Value(d);
}

} // namespace domainjson
} // namespace nimbra
