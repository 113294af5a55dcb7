#pragma once

// The card laid exactly over a drawn diagram: the pointer panel below takes
// no input, so this window catches the mouse over the diagram. Dragging the
// body moves the diagram, the edges and corners resize it, a double click
// focuses it (or puts it back), the small button closes the guidance; each
// gesture becomes an action for the overlay controller. The card draws only
// its hover chrome; the diagram itself stays on the panel. A scroll over it
// lets the scroll through to the window below for 1.2 s. Without a
// compositor the card shows only its chrome (and that only while hovered),
// and a window takes input only where it shows (docs/TRAPS.md): an
// input-only window over the card then takes the mouse in its place.
//
//     auto card = std::make_shared<ScreenDiagramCardWindow>([&] { return compositor.present(); });
//     card->setOnAction([](const ScreenDiagramCardAction& a) { … });
//     card->show(diagramFrame, displayFrame);
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QPointer>
#include <QWidget>

#include "adapters/guidance/ScreenDiagramInteraction.hpp"
#include "adapters/screen/OwnDrawingRegistry.hpp"
#include "appcore/guidance/ScreenPointerOverlayPorts.hpp"

namespace nimbra::gui {
class CompositorCheck;
class X11InputCatcher;
} // namespace nimbra::gui

namespace nimbra::gui::guidance {

class ScreenDiagramCardWindow final : public QWidget, public ScreenDiagramCard {
    Q_OBJECT

public:
    static constexpr const char* title = "Nimbra diagram card";
    static constexpr int passThroughMilliseconds = 1200;
    // Kept on top above the pointer panel.
    static constexpr int stackingLayer = 1;

    explicit ScreenDiagramCardWindow(std::function<bool()> compositorPresent,
                                     std::shared_ptr<OwnDrawingRegistry> ownDrawing = {});
    ~ScreenDiagramCardWindow() override;

    void show(const ScreenRect& frame, const ScreenRect& displayFrame) override;
    void hide() override;
    void setOnAction(std::function<void(const ScreenDiagramCardAction&)> onAction) override;

    bool translucent() const { return translucent_; }
    // Whether an input-only window takes the mouse over the card.
    bool catchesInput() const;
    bool hovering() const { return hovering_; }
    bool passingThrough() const { return passingThrough_; }
    // Drawn chrome, in card coordinates: the shape without a compositor.
    QRegion chromeRegion() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    // The mouse, from Qt or from the input-only window; `global` in Qt's
    // global coordinates, `local` in the card's.
    void entered(QPointF local);
    void left();
    void pressed(QPointF local, QPointF global);
    void pressedTwice(QPointF local, QPointF global);
    void moved(QPointF local, QPointF global);
    void released(QPointF local);
    void scrolled();
    void showCatcher();
    std::optional<ScreenDiagramInteraction::Zone> zoneAt(QPointF point) const;
    void send(const ScreenDiagramCardAction& action);
    void updateCursor(QPointF point);
    void setInputPassThrough(bool through);
    void reshape();

    std::function<bool()> compositorPresent_;
    std::shared_ptr<OwnDrawingRegistry> ownDrawing_;
    std::function<void(const ScreenDiagramCardAction&)> onAction_;
    bool translucent_ = false;
    bool hovering_ = false;
    bool passingThrough_ = false;
    std::optional<ScreenDiagramInteraction::Zone> pressed_;
    QPointF last_;
    std::unique_ptr<X11InputCatcher> catcher_;
};

// The card port over the window, which it makes again when the compositor
// comes or goes (translucency is fixed when a native window is made): a card
// made translucent would show black without a compositor, and one made
// shaped would keep its bare chrome and input-only window beside one.
class ScreenDiagramCardHolder final : public ScreenDiagramCard {
public:
    ScreenDiagramCardHolder(std::shared_ptr<CompositorCheck> compositor, std::shared_ptr<OwnDrawingRegistry> ownDrawing);
    ~ScreenDiagramCardHolder() override;

    void show(const ScreenRect& frame, const ScreenRect& displayFrame) override;
    void hide() override;
    void setOnAction(std::function<void(const ScreenDiagramCardAction&)> onAction) override;

    ScreenDiagramCardWindow& window() { return *window_; }

private:
    void make();
    void remake();

    std::shared_ptr<CompositorCheck> compositor_;
    std::shared_ptr<OwnDrawingRegistry> ownDrawing_;
    std::unique_ptr<ScreenDiagramCardWindow> window_;
    std::function<void(const ScreenDiagramCardAction&)> onAction_;
    std::optional<std::pair<ScreenRect, ScreenRect>> shown_;
    QMetaObject::Connection connection_;
};

} // namespace nimbra::gui::guidance
