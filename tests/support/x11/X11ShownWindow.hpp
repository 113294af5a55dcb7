#pragma once

// Another program's window found by its title through our own connection to
// the server of $DISPLAY. `xdotool search` walks the whole window tree and
// ends on the server's BadWindow error when any window goes away while it
// walks (a program of the test before, just stopped); this lookup skips such
// a window instead.
//
//     ASSERT_TRUE(pumpUntil([] { return nimbra::testing::shownWindow("Form").has_value(); }));
//     ... stop the program ...
//     EXPECT_TRUE(pumpUntil([] { return !nimbra::testing::shownWindow("Form"); })); // gone before the next one
//
// Header-only: the binaries that use it already link the screen adapters.

#include <optional>
#include <string_view>

#include "adapters/screen/X11Screen.hpp"

namespace nimbra::testing {

// The viewable window the window manager manages under `title`, if any.
inline std::optional<X11Window> shownWindow(std::string_view title) {
    auto screen = X11Screen::open();
    if (!screen) return std::nullopt;
    for (X11Window& w : screen->windows())
        if (w.viewable && w.title && *w.title == title) return std::move(w);
    return std::nullopt;
}

} // namespace nimbra::testing
