#pragma once

// Makes the overlay panel for the application model, on its first showing:
// the panel's content is the assistant's overlay view over the model the
// lookup answers.
//
//     environment.makeOverlayWindow = makeOverlayPanelFactory([weak] { return weak.lock(); });
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>

#include "appcore/app/AppModelPorts.hpp"

namespace nimbra {
class AppModel;
}

namespace nimbra::gui {

OverlayWindowFactory makeOverlayPanelFactory(std::function<std::shared_ptr<AppModel>()> model);

} // namespace nimbra::gui
