#pragma once

#include <string>

#include "adapters/screen/ScreenGeometry.hpp"

namespace nimbra {

// One line of recognised screen text with its bounds, normalised to the
// image: x, y, width and height are fractions 0…1 of the image's size, the
// origin at the image's lower-left corner and y growing upwards.
struct ScreenTextLine {
    std::string text;
    ScreenRect box;

    bool operator==(const ScreenTextLine&) const = default;
};

} // namespace nimbra
