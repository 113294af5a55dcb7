#include "gui/overlay/OverlayPanelFactory.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreads Asio's coroutine frame allocator (docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QWidget>

#include "appcore/app/AppModel.hpp"
#include "gui/look/OverlaySurface.hpp"
#include "gui/overlay/OverlayPanel.hpp"
#include "gui/overlay/OverlayPanelController.hpp"
#include "gui/overlay/OverlayRecordingControlsView.hpp"

namespace nimbra::gui {

OverlayWindowFactory makeOverlayPanelFactory(std::function<std::shared_ptr<AppModel>()> model) {
    return [model = std::move(model)](OverlayWindowCallbacks callbacks) -> std::shared_ptr<OverlayWindowController> {
        auto content = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(content.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* controls = new OverlayRecordingControlsView(content.get());
        layout->addWidget(controls, 0, Qt::AlignLeft | Qt::AlignTop);
        layout->addStretch(1);
        const std::shared_ptr<AppModel> bound = model ? model() : nullptr;
        if (bound) controls->bind(bound);
        auto controller = std::make_shared<OverlayPanelController>(std::move(content), std::move(callbacks));
        if (bound) {
            // The panel follows the background opacity preference and the
            // capture-privacy mark for as long as it exists.
            const auto follow = [](OverlayPanelController& panel, const AppModel& current) {
                panel.setBackgroundOpacity(current.overlayBackgroundOpacity());
                panel.panel().surface().setCapturePrivacyEnabled(current.capturePrivacyEnabled());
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
