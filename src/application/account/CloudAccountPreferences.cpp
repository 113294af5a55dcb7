/*
 * Checks account preferences and converts them to and from JSON. fromJSON() covers presence, types
 * and the base64 text, while the version and opacity range are left to validated(), so loaded
 * preferences need both calls. Shortcut settings stay raw bytes throughout and are decoded only to
 * check them.
 */
#include "application/account/CloudAccountPreferences.hpp"

#include <cmath>

#include "application/context/KeyboardShortcutPolicy.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "foundation/Crypto.hpp"

namespace nimbra {

// Returns the object itself so the call can be chained; on a temporary, the reference is valid
// only within that full expression.
const CloudAccountPreferences& CloudAccountPreferences::validated() const {
    // `!(a <= x && x <= b)` also refuses NaN, which compares false with anything.
    if (version != currentVersion || !std::isfinite(backgroundOpacity) ||
        !(minimumBackgroundOpacity <= backgroundOpacity && backgroundOpacity <= maximumBackgroundOpacity)) {
        throw CloudWorkspaceError(CloudWorkspaceError::Code::invalid);
    }
    if (shortcutConfiguration) {
        // Only the checks matter; the decoded settings are not kept here.
        (void)KeyboardShortcutPolicy::enforcingDefaultScopes(KeyboardShortcutPolicy::decode(*shortcutConfiguration));
    }
    return *this;
}

json::Value CloudAccountPreferences::toJSON() const {
    json::Object o;
    o.add("backgroundOpacity", backgroundOpacity)
        .add("cloudNotesEnabled", cloudNotesEnabled)
        .add("notesContextEnabled", notesContextEnabled);
    // An absent value leaves the key out instead of writing null, matching the optional read in
    // fromJSON(). Its place here keeps the keys in alphabetical order.
    if (shortcutConfiguration) o.add("shortcutConfiguration", crypto::base64Encode(*shortcutConfiguration));
    o.add("showOverlayOnStart", showOverlayOnStart).add("version", version);
    return json::Value(std::move(o));
}

CloudAccountPreferences CloudAccountPreferences::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    CloudAccountPreferences prefs;
    prefs.version = json::getInt64(r.required("version"));
    prefs.backgroundOpacity = json::getDouble(r.required("backgroundOpacity"));
    prefs.showOverlayOnStart = json::getBool(r.required("showOverlayOnStart"));
    prefs.cloudNotesEnabled = json::getBool(r.required("cloudNotesEnabled"));
    prefs.notesContextEnabled = json::getBool(r.required("notesContextEnabled"));
    if (const json::Value* shortcuts = r.optional("shortcutConfiguration")) {
        auto bytes = crypto::base64Decode(json::getString(*shortcuts));
        if (!bytes) throw CloudWorkspaceError(CloudWorkspaceError::Code::invalid);
        // Empty text that decodes to no bytes still sets the field, so it stays distinct from a
        // missing key.
        prefs.shortcutConfiguration.emplace(bytes->begin(), bytes->end());
    }
    return prefs;
}

} // namespace nimbra
