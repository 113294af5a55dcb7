#pragma once

// Pins the process's fonts to DejaVu (Sans for text, Sans Mono for code), so
// that widget tests and screenshots measure and draw the same glyphs on
// every machine, whatever else its fontconfig knows. It writes a private
// fontconfig file that lists only the DejaVu directory and points
// FONTCONFIG_FILE at it; the file lives as long as the object.
//
//     int main(int argc, char** argv) {
//         PinnedFonts fonts;            // before the QApplication
//         QApplication app(argc, argv);
//
// Thread-safety: construct on the main thread before any font is used.

#include <string>

namespace nimbra::gui {

class PinnedFonts {
public:
    // Where fonts-dejavu-core installs its files.
    static constexpr const char* dejaVuDirectory = "/usr/share/fonts/truetype/dejavu";

    PinnedFonts();
    ~PinnedFonts();
    PinnedFonts(const PinnedFonts&) = delete;
    PinnedFonts& operator=(const PinnedFonts&) = delete;

    // False when the DejaVu fonts are missing or the file could not be
    // written; the process then keeps the system's fonts.
    bool pinned() const noexcept { return pinned_; }

private:
    std::string directory_;
    bool pinned_ = false;
};

} // namespace nimbra::gui
