/*
 * Writes a fontconfig file into a fresh temporary directory when constructed and removes that
 * directory when destroyed. Each early return leaves the environment variable untouched and
 * pinned_ false.
 */
#include "gui/look/PinnedFonts.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace nimbra::gui {

namespace {

std::string configText(const std::string& cacheDirectory) {
    std::string text =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n  <dir>";
    text += PinnedFonts::dejaVuDirectory;
    text += "</dir>\n  <cachedir>" + cacheDirectory + "</cachedir>\n";
    const char* aliases[][2] = {{"sans-serif", "DejaVu Sans"}, {"Sans Serif", "DejaVu Sans"},
                                {"sans", "DejaVu Sans"},       {"monospace", "DejaVu Sans Mono"},
                                {"serif", "DejaVu Serif"}};
    for (const auto& alias : aliases) {
        text += "  <alias binding=\"same\"><family>";
        text += alias[0];
        text += "</family><prefer><family>";
        text += alias[1];
        text += "</family></prefer></alias>\n";
    }
    text += "</fontconfig>\n";
    return text;
}

} // namespace

PinnedFonts::PinnedFonts() {
    std::error_code error;
    if (!std::filesystem::is_directory(dejaVuDirectory, error)) return;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "nimbra-fonts-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern names the real directory only after this call.
    // On failure directory_ stays empty and the destructor has nothing to remove.
    if (error || ::mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    const std::string file = directory_ + "/fonts.conf";
    std::ofstream out(file);
    out << configText(directory_ + "/cache");
    out.close();
    // Closing flushes the buffer, so a failed write may show only now. directory_ is already set,
    // so the destructor still removes a partial file.
    if (!out) return;
    ::setenv("FONTCONFIG_FILE", file.c_str(), 1);
    pinned_ = true;
}

PinnedFonts::~PinnedFonts() {
    if (directory_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

} // namespace nimbra::gui
