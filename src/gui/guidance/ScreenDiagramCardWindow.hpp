#pragma once

// The card laid exactly over a drawn diagram: the pointer panel below takes
// no input, so this window catches the mouse over the diagram. Dragging the
// body moves the diagram, the edges and corners resize it, a double click
// focuses it (or puts it back), the small button closes the guidance; each
// gesture becomes an action for the overlay controller. The card draws only
// its hover chrome; the diagram itself stays on the panel. A scroll over it
// lets the scroll through to the window below for 1.2 s.
//
//     auto card = std::make_shared<ScreenDiagramCardWindow>([&] { return compositor.present(); });
//     card->setOnAction([](const ScreenDiagramCardAction& a) { … });
//     card->show(diagramFrame, displayFrame);
//
// Thread-safety: GUI thread only.

#include <functional>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "adapters/guidance/ScreenDiagramInteraction.hpp"
#include "appcore/guidance/ScreenPointerOverlayPorts.hpp"

namespace nimbra::gui::guidance {

class ScreenDiagramCardWindow final : public QWidget, public ScreenDiagramCard {
    Q_OBJECT

public:
    static constexpr const char* title = "Nimbra diagram card";
    static constexpr int passThroughMilliseconds = 1200;
    // Kept on top above the pointer panel.
    static constexpr int stackingLayer = 1;

    explicit ScreenDiagramCardWindow(std::function<bool()> compositorPresent);
    ~ScreenDiagramCardWindow() override;

    void show(const ScreenRect& frame, const ScreenRect& displayFrame) override;
    void hide() override;
    void setOnAction(std::function<void(const ScreenDiagramCardAction&)> onAction) override;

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
    std::optional<ScreenDiagramInteraction::Zone> zoneAt(QPointF point) const;
    void send(const ScreenDiagramCardAction& action);
    void updateCursor(QPointF point);
    void setInputPassThrough(bool through);
    void reshape();

    std::function<bool()> compositorPresent_;
    std::function<void(const ScreenDiagramCardAction&)> onAction_;
    bool translucent_ = false;
    bool hovering_ = false;
    bool passingThrough_ = false;
    std::optional<ScreenDiagramInteraction::Zone> pressed_;
    QPointF last_;
};

} // namespace nimbra::gui::guidance
