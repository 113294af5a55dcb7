#pragma once

// The program's own settings on this computer (what a desktop keeps as user
// defaults): one JSON object in `$XDG_CONFIG_HOME/nimbra/settings.json`,
// falling back to `~/.config/nimbra/settings.json`.
//
//     SettingsFile settings(*SettingsFile::defaultPath());
//     bool guidance = settings.boolValue("Nimbra.screenPointerEnabled").value_or(true);
//     settings.setBool("Nimbra.screenPointerEnabled", false);
//
// The file is read once, when the object is made. A missing file is empty. A
// damaged file (not JSON, a repeated key, not a JSON object, too large) is
// moved aside whole, as `settings.json.unreadable-<UTC time>` beside it,
// before anything is written; the defaults hold and `movedAside()` names the
// kept file so the user can be told. A file that is there but cannot be read
// at all stays in place, and no change is written over it in this run. Both
// say so once in the log. Each getter answers only a value of
// its own type: a value of another type reads as absent. Every change
// rewrites the whole file atomically (a temporary file renamed over it), with
// mode 0600 in a folder created with mode 0700; keys this program does not
// know survive the rewrite. A write that fails is logged and reported by the
// setter's result; the new value still holds for this run.
//
// Dates are stored as seconds since 2001-01-01T00:00:00Z (a JSON number), as
// the stored records keep them.
//
// Thread-safety: every member may be called from any thread; one mutex
// guards the values and orders the writes. Setters block on the disk (a
// write and two flushes), so they suit occasional changes, not a stream.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Date.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

class SettingsFile {
public:
    // The file's path from the environment: `$XDG_CONFIG_HOME` when it is an
    // absolute path, else `$HOME/.config` (HOME from the password database
    // when unset). None without any home.
    static std::optional<std::filesystem::path> defaultPath();
    // The same rule over given values (none: the variable is unset).
    static std::optional<std::filesystem::path> pathFor(std::optional<std::string_view> xdgConfigHome,
                                                        std::optional<std::string_view> home);

    explicit SettingsFile(std::filesystem::path path);

    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // Where a damaged file found at start was moved; none otherwise.
    const std::optional<std::filesystem::path>& movedAside() const noexcept { return movedAside_; }

    std::optional<bool> boolValue(std::string_view key) const;
    // A non-negative integral number (2.0 counts as 2) that fits 64 bits.
    std::optional<std::uint64_t> unsignedValue(std::string_view key) const;
    std::optional<Date> dateValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;

    // Each returns whether the file now holds the change.
    bool setBool(std::string_view key, bool value);
    bool setUnsigned(std::string_view key, std::uint64_t value);
    // A date that is not finite is refused: nothing changes.
    bool setDate(std::string_view key, Date value);
    bool setString(std::string_view key, std::string value);
    bool remove(std::string_view key);

private:
    bool store(std::string_view key, json::Value value); // takes mutex_
    bool writeLocked();                                  // mutex_ held

    const std::filesystem::path path_;
    std::optional<std::filesystem::path> movedAside_;
    // An unreadable file that could not be moved: never written over.
    bool keepsUnreadableFile_ = false;
    mutable std::mutex mutex_;
    json::Object values_; // guarded by mutex_
};

} // namespace nimbra
