/*
 * Loads the screen tests' fixtures, images through Leptonica into a ScreenBitmap and texts as
 * whole strings, and throws std::runtime_error when one cannot be read.
 */
#include "ScreenTestSupport.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <leptonica/allheaders.h>

namespace nimbra::screentest {

ScreenBitmap loadFixture(const std::string& name) {
    PIX* read = pixRead(fixturePath(name).c_str());
    if (!read) throw std::runtime_error("cannot read fixture " + name);
    // At 32 bits a pixel, pixGetRGBPixel can read grey and palette images too.
    PIX* colour = pixConvertTo32(read);
    // Freed before the check below, so a failed conversion does not leak the source image.
    pixDestroy(&read);
    if (!colour) throw std::runtime_error("cannot convert fixture " + name);
    const int width = static_cast<int>(pixGetWidth(colour));
    const int height = static_cast<int>(pixGetHeight(colour));
    ScreenBitmap bitmap = ScreenBitmap::filled(width, height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            l_int32 r = 0, g = 0, b = 0;
            pixGetRGBPixel(colour, x, y, &r, &g, &b);
            // Packs 0xRRGGBB: 255, 128, 0 becomes 0xff8000.
            bitmap.setRGB(x, y, (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) |
                                    static_cast<std::uint32_t>(b));
        }
    pixDestroy(&colour);
    return bitmap;
}

std::string fixtureText(const std::string& name) {
    std::ifstream in(std::string(NIMBRA_SCREEN_FIXTURE_SOURCES) + "/" + name);
    if (!in) throw std::runtime_error("cannot read fixture text " + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace nimbra::screentest
