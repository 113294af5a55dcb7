/*
 * Turns a signed-in session into one JSON object and back. Both directions name the same six keys,
 * so a key changed on one side must change on the other, or stored records stop decoding.
 */
#include "application/account/StoredAccountSession.hpp"

#include "foundation/json/Json.hpp"

namespace nimbra {

std::string StoredAccountSession::encoded() const {
    json::Object o;
    o.add("schemaVersion", schemaVersion);
    o.add("configurationID", configurationID);
    o.add("accessToken", accessToken);
    o.add("refreshToken", refreshToken.value());
    o.add("expiresAt", expiresAt.secondsSinceReferenceDate);
    o.add("profile", profile.toJSON());
    return json::write(json::Value(std::move(o)));
}

StoredAccountSession StoredAccountSession::decode(std::string_view text) {
    const json::Value value = json::parse(text);
    json::ObjectReader r(value);
    StoredAccountSession s;
    // Any integer is taken: a record with version 2 decodes and keeps the 2.
    s.schemaVersion = json::getInt64(r.required("schemaVersion"));
    s.configurationID = json::getString(r.required("configurationID"));
    s.accessToken = json::getString(r.required("accessToken"));
    s.refreshToken = AccountRefreshToken(json::getString(r.required("refreshToken")));
    s.expiresAt = Date{json::getDouble(r.required("expiresAt"))};
    s.profile = AccountProfile::fromJSON(r.required("profile"));
    return s;
}

} // namespace nimbra
