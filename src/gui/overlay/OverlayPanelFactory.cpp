#include "gui/overlay/OverlayPanelFactory.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreads Asio's coroutine frame allocator (docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <QtWidgets/QLineEdit>

#include "appcore/app/AppModel.hpp"
#include "gui/assistant/OverlayView.hpp"
#include "gui/look/OverlaySurface.hpp"
#include "gui/overlay/OverlayPanel.hpp"
#include "gui/overlay/OverlayPanelController.hpp"

namespace nimbra::gui {

OverlayWindowFactory makeOverlayPanelFactory(std::function<std::shared_ptr<AppModel>()> model) {
    return [model = std::move(model)](OverlayWindowCallbacks callbacks) -> std::shared_ptr<OverlayWindowController> {
        const std::shared_ptr<AppModel> bound = model ? model() : nullptr;
        // The assistant's overlay view is the whole content; its question
        // field is where the focus hot key puts the keyboard focus.
        auto content = std::make_unique<OverlayView>(bound);
        OverlayView* view = content.get();
        auto controller =
            std::make_shared<OverlayPanelController>(std::move(content), std::move(callbacks), view->questionField());
        view->setPanelExpander([weakPanel = std::weak_ptr<OverlayPanelController>(controller)](bool expanded) {
            if (auto panel = weakPanel.lock()) panel->setExpanded(expanded);
        });
        if (bound) {
            // The panel follows the background opacity preference, the
            // capture-privacy mark and the reduce-transparency choice for as
            // long as it exists.
            const auto follow = [](OverlayPanelController& panel, const AppModel& current) {
                panel.setBackgroundOpacity(current.overlayBackgroundOpacity());
                panel.panel().surface().setCapturePrivacyEnabled(current.capturePrivacyEnabled());
                panel.panel().surface().setReduceTransparency(current.reduceTransparency());
            };
            follow(*controller, *bound);
            auto subscription = std::make_shared<ObjectWillChange::Subscription>(bound->objectWillChange().subscribe(
                [follow, weakController = std::weak_ptr<OverlayPanelController>(controller),
                 weakModel = std::weak_ptr<AppModel>(bound)] {
                    auto panel = weakController.lock();
                    auto current = weakModel.lock();
                    if (panel && current) follow(*panel, *current);
                }));
            QObject::connect(&controller->panel(), &QObject::destroyed, [subscription] {});
        }
        return controller;
    };
}

} // namespace nimbra::gui
