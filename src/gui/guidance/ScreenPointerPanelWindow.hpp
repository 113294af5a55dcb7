#pragma once

// The click-through window over the armed display that shows the markers.
// It never takes focus or input, stays above other windows (raised again at
// every show) and is skipped by the window manager. With a compositor it is
// translucent; without one it is shaped to what it paints, which is then
// drawn fully opaque, so it never shows black. It tells the screen reads
// what it shows opaque now (`OwnDrawingRegistry`), after every frame and
// when it hides.
//
//     auto panel = std::make_shared<ScreenPointerPanelWindow>(markers, [&] { return compositor.present(); }, drawing);
//     panel->show(frame);                    // global, origin bottom-left
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>

#include <QWidget>

#include "adapters/screen/OwnDrawingRegistry.hpp"
#include "appcore/guidance/ScreenPointerOverlayPorts.hpp"
#include "gui/guidance/ScreenPointerMarkersView.hpp"

namespace nimbra::gui::guidance {

class ScreenPointerPanelWindow final : public QWidget, public ScreenPointerPanel {
    Q_OBJECT

public:
    static constexpr const char* title = "Nimbra screen pointer";
    // Kept on top below the diagram card.
    static constexpr int stackingLayer = 0;

    ScreenPointerPanelWindow(std::shared_ptr<ScreenPointerMarkersModel> markers, std::function<bool()> compositorPresent,
                             std::shared_ptr<OwnDrawingRegistry> ownDrawing = {});
    ~ScreenPointerPanelWindow() override;

    void show(const ScreenRect& frame) override;
    void hide() override;
    bool isVisible() const override { return shown_; }

    bool translucent() const { return translucent_; }
    ScreenPointerMarkersView& view() { return *view_; }

private:
    void reshape();
    void report(const QRegion& shown);

    std::function<bool()> compositorPresent_;
    std::shared_ptr<OwnDrawingRegistry> ownDrawing_;
    ScreenPointerMarkersView* view_ = nullptr;
    bool translucent_ = false;
    bool shown_ = false;
};

} // namespace nimbra::gui::guidance
