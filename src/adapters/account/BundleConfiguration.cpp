/*
 * Locates the running program, parses the Info.json beside it and offers the result as single
 * typed values or as a whole service configuration. Nothing is cached, so each call reads the file
 * again.
 */
#include "adapters/account/BundleConfiguration.hpp"

#include <fstream>
#include <sstream>
#include <utility>

namespace nimbra {
namespace {

// Larger files are no configuration.
constexpr std::uintmax_t maximumInfoBytes = 1 << 20;

} // namespace

std::optional<std::filesystem::path> programDirectory() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return program.parent_path();
}

json::Object readBundleInfo(std::optional<std::filesystem::path> directory) {
    if (!directory) directory = programDirectory();
    if (!directory) return {};
    const std::filesystem::path file = *directory / "Info.json";
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    // The size is checked before the file is opened, so an oversized one is never loaded; exactly
    // 1,048,576 bytes still passes.
    if (error || size > maximumInfoBytes) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    try {
        json::Value info = json::parse(text.str());
        if (!info.isObject()) return {};
        return std::move(info.asObject());
    } catch (const json::JsonError&) {
        return {};
    }
}

std::optional<bool> bundleBoolean(const json::Object& info, std::string_view key) {
    const json::Value* value = info.find(key);
    // Nothing is converted: the number 1 or the string "true" gives nullopt, not true.
    if (value == nullptr || !value->isBool()) return std::nullopt;
    return value->asBool();
}

std::optional<std::string> bundleString(const json::Object& info, std::string_view key) {
    const json::Value* value = info.find(key);
    if (value == nullptr || !value->isString()) return std::nullopt;
    return value->asString();
}

std::optional<ManagedServiceConfiguration> readBundleConfiguration(std::optional<std::filesystem::path> directory) {
    try {
        // Parse errors have already become an empty object in readBundleInfo, so these handlers
        // serve the building of the configuration. Exceptions of other types reach the caller.
        return ManagedServiceConfiguration::fromInfoDictionary(json::Value(readBundleInfo(std::move(directory))));
    } catch (const json::JsonError&) {
        return std::nullopt;
    } catch (const AccountAuthFailure&) {
        return std::nullopt;
    }
}

} // namespace nimbra
