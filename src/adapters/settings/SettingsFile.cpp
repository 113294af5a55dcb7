#include "adapters/settings/SettingsFile.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "foundation/AtomicFileWriter.hpp"
#include "foundation/Text.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra {
namespace {

namespace fs = std::filesystem;

constexpr log::Logger settingsLog("com.tolvane.Nimbra", "Settings");

// A settings file larger than this is not ours.
constexpr std::uintmax_t maximumSettingsBytes = 1 << 20;

constexpr fs::perms fileMode = static_cast<fs::perms>(0600);

// What the constructor found at the path.
struct ReadOutcome {
    json::Object values;
    // Something is there whose settings could not be taken in.
    bool unusable = false;
    // ... because of what it holds (not JSON, not an object, too large),
    // rather than because it could not be read at all.
    bool damaged = false;
    const char* reason = "";
    std::string detail;
};

ReadOutcome readValues(const fs::path& path) {
    ReadOutcome outcome;
    const auto unusable = [&outcome](const char* reason, std::string detail, bool damaged) {
        outcome.unusable = true;
        outcome.damaged = damaged;
        outcome.reason = reason;
        outcome.detail = std::move(detail);
        return std::move(outcome);
    };
    // Nothing at the path is the ordinary first start. A path that cannot
    // be looked at holds nothing this program could write over either.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return outcome;
        settingsLog.error("settings_unreadable", {{"reason", "read_failed"}, {"error", std::strerror(errno)}});
        return outcome;
    }
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return unusable("read_failed", error.message(), false);
    if (size > maximumSettingsBytes) return unusable("too_large", std::to_string(size), true);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) return unusable("read_failed", std::strerror(errno), false);
    try {
        json::Value value = json::parse(text.str());
        if (!value.isObject()) return unusable("not_object", {}, true);
        outcome.values = std::move(value.asObject());
        return outcome;
    } catch (const json::JsonError& failure) {
        return unusable("not_json", failure.detail(), true);
    }
}

// `settings.json.unreadable-20261216T071200Z`, with "-2", "-3", … when that
// name is taken: an earlier damaged file is never replaced.
std::optional<fs::path> moveAside(const fs::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char stamp[32] = "unknown-time";
    if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path.filename().string() + ".unreadable-" + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const fs::path target = path.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EINVAL) {
            // A file system without the no-replace rename: look first.
            struct stat existing {};
            if (::lstat(target.c_str(), &existing) == 0) continue;
            if (::rename(path.c_str(), target.c_str()) == 0) return target;
            return std::nullopt;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> homeFromPasswordDatabase() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return std::nullopt;
    return std::string(found->pw_dir);
}

} // namespace

std::optional<fs::path> SettingsFile::pathFor(std::optional<std::string_view> xdgConfigHome,
                                              std::optional<std::string_view> home) {
    // Relative values are invalid by the base-directory rules and ignored.
    if (xdgConfigHome && !xdgConfigHome->empty() && fs::path(*xdgConfigHome).is_absolute())
        return fs::path(*xdgConfigHome) / "nimbra" / "settings.json";
    if (home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / ".config" / "nimbra" / "settings.json";
    return std::nullopt;
}

std::optional<fs::path> SettingsFile::defaultPath() {
    const std::optional<std::string> xdg = environmentValue("XDG_CONFIG_HOME");
    std::optional<std::string> home = environmentValue("HOME");
    if (!home || home->empty()) home = homeFromPasswordDatabase();
    return pathFor(xdg ? std::optional<std::string_view>(*xdg) : std::nullopt,
                   home ? std::optional<std::string_view>(*home) : std::nullopt);
}

SettingsFile::SettingsFile(fs::path path) : path_(std::move(path)) {
    ReadOutcome read = readValues(path_);
    values_ = std::move(read.values);
    if (!read.unusable) return;
    // What cannot be read is never written over: a damaged file goes aside,
    // whole, before anything is written, and the defaults hold until the
    // user changes something. What could not even be read stays where it is
    // and nothing is written over it in this run.
    if (read.damaged) movedAside_ = moveAside(path_);
    if (!movedAside_) keepsUnreadableFile_ = true;
    const std::string_view detailKey = read.reason == std::string_view("too_large") ? "bytes" : "error";
    const std::string keptAs = movedAside_ ? movedAside_->filename().string() : std::string("in_place");
    if (read.detail.empty()) {
        settingsLog.error("settings_unreadable", {{"reason", read.reason}, {"kept_as", keptAs}});
    } else {
        settingsLog.error("settings_unreadable",
                          {{"reason", read.reason}, {detailKey, read.detail}, {"kept_as", keptAs}});
    }
}

std::optional<bool> SettingsFile::boolValue(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const json::Value* value = values_.find(key);
    if (value == nullptr || !value->isBool()) return std::nullopt;
    return value->asBool();
}

std::optional<std::uint64_t> SettingsFile::unsignedValue(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const json::Value* value = values_.find(key);
    if (value == nullptr || !value->isNumber()) return std::nullopt;
    try {
        return json::getUInt64(*value);
    } catch (const json::JsonError&) {
        return std::nullopt; // negative, fractional or too large
    }
}

std::optional<Date> SettingsFile::dateValue(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const json::Value* value = values_.find(key);
    if (value == nullptr || !value->isNumber()) return std::nullopt;
    return Date{json::getDouble(*value)};
}

std::optional<std::string> SettingsFile::stringValue(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const json::Value* value = values_.find(key);
    if (value == nullptr || !value->isString()) return std::nullopt;
    return value->asString();
}

bool SettingsFile::setBool(std::string_view key, bool value) { return store(key, json::Value(value)); }

bool SettingsFile::setUnsigned(std::string_view key, std::uint64_t value) { return store(key, json::Value(value)); }

bool SettingsFile::setDate(std::string_view key, Date value) {
    if (!std::isfinite(value.secondsSinceReferenceDate)) return false;
    return store(key, json::Value(value.secondsSinceReferenceDate));
}

bool SettingsFile::setString(std::string_view key, std::string value) {
    return store(key, json::Value(std::move(value)));
}

bool SettingsFile::remove(std::string_view key) {
    const std::lock_guard lock(mutex_);
    auto& members = values_.members();
    const auto found = std::find_if(members.begin(), members.end(), [key](const auto& m) { return m.first == key; });
    if (found == members.end()) return true;
    members.erase(found);
    return writeLocked();
}

bool SettingsFile::store(std::string_view key, json::Value value) {
    // Refused before it is kept: a text JSON cannot hold would make every
    // later write of the file fail too.
    if (!text::isValidUTF8(key) || (value.isString() && !text::isValidUTF8(value.asString()))) {
        settingsLog.error("settings_not_saved", {{"reason", "not_utf8"}});
        return false;
    }
    const std::lock_guard lock(mutex_);
    if (json::Value* existing = values_.find(key)) {
        *existing = std::move(value);
    } else {
        values_.add(std::string(key), std::move(value));
    }
    return writeLocked();
}

bool SettingsFile::writeLocked() {
    if (keepsUnreadableFile_) {
        settingsLog.error("settings_not_saved", {{"reason", "unreadable_file_kept"}});
        return false;
    }
    std::string text;
    try {
        text = json::write(json::Value(values_));
    } catch (const json::JsonError& failure) {
        // Values are checked before they are kept; this is a fault.
        settingsLog.fault("settings_not_saved", {{"reason", "not_encodable"}, {"error", failure.detail()}});
        return false;
    }
    if (const int error = makePrivateFolders(path_.parent_path())) {
        settingsLog.error("settings_not_saved", {{"reason", "no_folder"}, {"error", std::strerror(error)}});
        return false;
    }
    try {
        writeFileAtomically(path_, text, fileMode);
    } catch (const FileWriteError& failure) {
        settingsLog.error("settings_not_saved",
                          {{"reason", "write_failed"}, {"error", std::strerror(failure.systemError())}});
        return false;
    }
    return true;
}

} // namespace nimbra
