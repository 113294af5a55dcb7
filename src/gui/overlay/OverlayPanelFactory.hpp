#pragma once

// Makes the overlay panel for the application model, on its first showing:
// the panel's content is the assistant's overlay view over the areas the
// lookup answers (empty ones: a panel without a model).
//
//     environment.makeOverlayWindow = makeOverlayPanelFactory([weak] { return areasOf(weak.lock()); });
//
// Thread-safety: GUI thread only.

#include <functional>

#include "appcore/areas/AppAreas.hpp"
#include "appcore/areas/AppModelPorts.hpp"

namespace nimbra::gui {

OverlayWindowFactory makeOverlayPanelFactory(std::function<AppAreas()> areas);

} // namespace nimbra::gui
