/*
 * Builds the overlay window as a controller that owns the panel, with the assistant's view as the
 * panel's content. The wiring runs both ways: the view asks the controller to expand or change
 * height, and preference and privacy values flow from the application areas to the panel's
 * surface. Callbacks stored in the view or kept with the panel hold the controller weakly, so the
 * caller's shared pointer decides how long everything lives.
 */
#include "gui/overlay/OverlayPanelFactory.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <QtWidgets/QLineEdit>

#include "appcore/areas/AppOverlay.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "gui/assistant/OverlayView.hpp"
#include "gui/look/OverlaySurface.hpp"
#include "gui/overlay/OverlayPanel.hpp"
#include "gui/overlay/OverlayPanelController.hpp"

namespace nimbra::gui {

OverlayWindowFactory makeOverlayPanelFactory(std::function<AppAreas()> areas) {
    return [areas = std::move(areas)](OverlayWindowCallbacks callbacks) -> std::shared_ptr<OverlayWindowController> {
        // The lookup runs on each call of the factory, not when the factory is made; without a
        // lookup the view gets empty areas.
        const AppAreas bound = areas ? areas() : AppAreas{};
        // The assistant's overlay view is the whole content; its question
        // field is where the focus hot key puts the keyboard focus.
        auto content = std::make_unique<OverlayView>(bound);
        // Taken before the move below empties `content`; the view itself lives on inside the
        // panel.
        OverlayView* view = content.get();
        auto controller =
            std::make_shared<OverlayPanelController>(std::move(content), std::move(callbacks), view->questionField());
        // A strong pointer here would form a cycle, since the controller owns the panel that holds
        // this view.
        view->setPanelExpander([weakPanel = std::weak_ptr<OverlayPanelController>(controller)](bool expanded) {
            if (auto panel = weakPanel.lock()) panel->setExpanded(expanded);
        });
        // Expanded, the panel is as tall as what it shows asks.
        view->setWantedHeightFollower([weakPanel = std::weak_ptr<OverlayPanelController>(controller)](int height) {
            if (auto panel = weakPanel.lock()) panel->setWantedContentHeight(height);
        });
        if (bound.overlay && bound.preferences) {
            // The panel follows the background opacity preference, the
            // capture-privacy mark and the reduce-transparency choice for as
            // long as it exists.
            const auto follow = [](OverlayPanelController& panel, const AppPreferences& preferences,
                                   const AppOverlay& overlay) {
                panel.setBackgroundOpacity(preferences.overlayBackgroundOpacity());
                panel.panel().surface().setCapturePrivacyEnabled(overlay.capturePrivacyEnabled());
                panel.panel().surface().setReduceTransparency(preferences.reduceTransparency());
            };
            // The panel keeps this object alive, so owning the controller from here would keep
            // both from ever being destroyed.
            auto reads = std::make_shared<FollowedReads>(
                [follow, weakController = std::weak_ptr<OverlayPanelController>(controller),
                 weakPreferences = std::weak_ptr<AppPreferences>(bound.preferences),
                 weakOverlay = std::weak_ptr<AppOverlay>(bound.overlay)] {
                    auto panel = weakController.lock();
                    auto preferences = weakPreferences.lock();
                    auto overlay = weakOverlay.lock();
                    // One missing party is enough to skip the update.
                    if (panel && preferences && overlay) follow(*panel, *preferences, *overlay);
                });
            reads->run();
            // The empty slot exists for its capture: the connection holds `reads` past this block
            // and releases it when the panel is destroyed.
            QObject::connect(&controller->panel(), &QObject::destroyed, [reads] {});
        }
        return controller;
    };
}

} // namespace nimbra::gui
