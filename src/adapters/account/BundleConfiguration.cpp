#include "adapters/account/BundleConfiguration.hpp"

#include <fstream>
#include <sstream>

#include "foundation/json/Json.hpp"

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

std::optional<ManagedServiceConfiguration> readBundleConfiguration(std::optional<std::filesystem::path> directory) {
    if (!directory) directory = programDirectory();
    if (!directory) return std::nullopt;
    const std::filesystem::path file = *directory / "Info.json";
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size > maximumInfoBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return std::nullopt;
    try {
        return ManagedServiceConfiguration::fromInfoDictionary(json::parse(text.str()));
    } catch (const json::JsonError&) {
        return std::nullopt;
    } catch (const AccountAuthFailure&) {
        return std::nullopt;
    }
}

} // namespace nimbra
