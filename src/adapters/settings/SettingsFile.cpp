#include "adapters/settings/SettingsFile.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
constexpr mode_t folderMode = 0700;

json::Object readValues(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error == std::errc::no_such_file_or_directory) return {};
    if (error) {
        settingsLog.error("settings_unreadable", {{"reason", "read_failed"}, {"error", error.message()}});
        return {};
    }
    if (size > maximumSettingsBytes) {
        settingsLog.error("settings_unreadable", {{"reason", "too_large"}, {"bytes", size}});
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        settingsLog.error("settings_unreadable", {{"reason", "read_failed"}, {"error", std::strerror(errno)}});
        return {};
    }
    try {
        json::Value value = json::parse(text.str());
        if (!value.isObject()) {
            settingsLog.error("settings_unreadable", {{"reason", "not_object"}});
            return {};
        }
        return std::move(value.asObject());
    } catch (const json::JsonError& failure) {
        settingsLog.error("settings_unreadable", {{"reason", "not_json"}, {"error", failure.detail()}});
        return {};
    }
}

// Makes every missing folder of `folder`, each private to the user.
int makeFolders(const fs::path& folder) {
    fs::path built;
    for (const fs::path& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), folderMode) != 0 && errno != EEXIST) return errno;
    }
    return 0;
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

SettingsFile::SettingsFile(fs::path path) : path_(std::move(path)), values_(readValues(path_)) {}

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
    std::string text;
    try {
        text = json::write(json::Value(values_));
    } catch (const json::JsonError& failure) {
        // Values are checked before they are kept; this is a fault.
        settingsLog.fault("settings_not_saved", {{"reason", "not_encodable"}, {"error", failure.detail()}});
        return false;
    }
    if (const int error = makeFolders(path_.parent_path())) {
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
