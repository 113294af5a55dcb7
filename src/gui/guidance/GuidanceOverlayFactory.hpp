#pragma once

// Builds the on-screen guidance of the program: the pointer overlay
// controller over its Qt windows (panel and diagram card), the X displays,
// the XInput 2 watchers, the screen sampler and the reduce-motion setting.
// Without an X display there is no guidance: the factory answers none and
// logs `unavailableText` once.
//
//     ports.makeScreenPointerOverlay = makeGuidanceOverlayFactory(*main, SystemClock::shared());
//
// Thread-safety: GUI thread only.

#include <string_view>

#include "appcore/app/AppModelPorts.hpp"
#include "foundation/Clock.hpp"

namespace nimbra {
class MainExecutor;
} // namespace nimbra

namespace nimbra::gui::guidance {

inline constexpr std::string_view unavailableText = "On-screen guidance needs an X11 session.";

ScreenPointerOverlayFactory makeGuidanceOverlayFactory(MainExecutor& main, const Clock& clock);

// GNOME's "enable-animations" switched off, when it can be read; else false.
bool systemReducesMotion();

} // namespace nimbra::gui::guidance
