#pragma once

// The user's product preferences that follow the account: the overlay's
// background opacity, whether the overlay shows at start, cloud notes, the
// user's notes as AI context, and the keyboard shortcut settings. Kept as one
// document ("preferences" / "main") of the account's cloud workspace.
//
//     CloudAccountPreferences prefs = CloudAccountPreferences::decode(document.data).validated();
//     prefs.backgroundOpacity = 0.8;
//     std::string data = CloudWorkspaceCodec::encode(prefs.validated());
//
// Plain value; copies pass freely between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json/Json.hpp"

namespace nimbra {

struct CloudAccountPreferences {
    static constexpr std::int64_t currentVersion = 1;
    static constexpr double minimumBackgroundOpacity = 0.2;
    static constexpr double maximumBackgroundOpacity = 1.0;
    // Where the document lives in the workspace, and its fixed summary.
    static constexpr std::string_view documentID = "main";
    static constexpr std::string_view documentSummary = "{}";

    std::int64_t version = currentVersion;
    double backgroundOpacity = 0.65;
    bool showOverlayOnStart = false;
    bool cloudNotesEnabled = false;
    bool notesContextEnabled = false;
    // The shortcut settings in their stored form (KeyboardShortcutPolicy);
    // base64 in the document, left out when absent.
    std::optional<std::string> shortcutConfiguration{};

    // The value unchanged when it may be stored: version 1, an opacity that
    // is a finite number in 0.2...1.0, and shortcut settings (when present)
    // that decode and keep their scopes. Throws CloudWorkspaceError(invalid)
    // for the first two, the KeyboardShortcutPolicyError unchanged for the
    // shortcuts.
    const CloudAccountPreferences& validated() const;

    // The document's JSON object. The five keys other than
    // `shortcutConfiguration` are required, each of its JSON type; unknown
    // keys are ignored. Reading checks types only (json::JsonError, or
    // CloudWorkspaceError(invalid) for shortcut text that is not base64);
    // `validated()` applies the rules.
    json::Value toJSON() const;
    static CloudAccountPreferences fromJSON(const json::Value& value);

    bool operator==(const CloudAccountPreferences&) const = default;
};

} // namespace nimbra
