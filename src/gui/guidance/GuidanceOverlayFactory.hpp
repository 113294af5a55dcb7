#pragma once

// Builds the on-screen guidance of the program: the pointer overlay
// controller over its Qt windows (panel and diagram card), the X displays,
// the XInput 2 watchers, the screen sampler and the reduce-motion setting.
// The panel tells `ownDrawing` what it shows; the sampler reads it, as the
// program's screen captures do. Without an X display there is no guidance:
// the factory answers none and logs `unavailableText` once.
//
//     ports.makeScreenPointerOverlay = makeGuidanceOverlayFactory(*main, SystemClock::shared(), drawing);
//
// Thread-safety: GUI thread only.

#include <memory>
#include <string_view>

#include "adapters/screen/OwnDrawingRegistry.hpp"
#include "appcore/areas/AppModelPorts.hpp"
#include "foundation/Clock.hpp"

namespace nimbra {
class MainExecutor;
} // namespace nimbra

namespace nimbra::gui::guidance {

inline constexpr std::string_view unavailableText = "On-screen guidance needs an X11 session.";

ScreenPointerOverlayFactory makeGuidanceOverlayFactory(MainExecutor& main, const Clock& clock,
                                                       std::shared_ptr<OwnDrawingRegistry> ownDrawing);

} // namespace nimbra::gui::guidance
