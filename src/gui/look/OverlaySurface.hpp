#pragma once

// The background and edge of the floating overlay: wraps the overlay's
// content in a rounded rectangle (radius 14) that is see-through to the
// desktop behind it.
//
// Background, behind the content:
// - translucent: the theme's surface at the background opacity (clamped to
//   0.2 ... 1, 0.65 when it is not a number), and over it the theme's
//   background at the tint opacity (as given: a caller's tint is its own);
// - opaque, the plain surface colour, when the user asked to reduce
//   transparency or when no compositing manager runs (then the window's
//   transparent pixels would show as black, so the whole rectangle is
//   filled, corners included).
// Pressing and dragging any part of the background that no control covers
// moves the window.
//
// Edge, over the content: the dotted capture-privacy ring while capture
// privacy is on, a 1-pixel hairline otherwise. It lets every click through
// to the controls beneath and covers only a thin ring along the shape.
//
//     auto* surface = new OverlaySurface(content, panel);
//     surface->followCompositor(compositor);
//     surface->setBackgroundOpacity(model->overlayBackgroundOpacity());
//
// Thread-safety: GUI thread only.

#include <QtCore/QPoint>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

namespace nimbra::gui {

class CompositorCheck;

// What the surface paints for a set of its settings: a pure answer, so that
// tests can read every case without pixels.
struct OverlaySurfaceLook {
    // The plain surface colour fills the shape; no opacity applies.
    bool opaque = true;
    // The surface colour's opacity under the tint (translucent only).
    double materialOpacity = 1;
    // The background colour's opacity over it (translucent only).
    double tintOpacity = 0;
    // Dotted accent ring, or the hairline.
    bool dottedEdge = false;
};

class OverlaySurface final : public QWidget {
    Q_OBJECT

public:
    static constexpr double cornerRadius = 14;
    static constexpr double minimumBackgroundOpacity = 0.2;
    static constexpr double maximumBackgroundOpacity = 1.0;
    static constexpr double fallbackBackgroundOpacity = 0.65;

    struct Settings {
        double tintOpacity = 0;
        double backgroundOpacity = fallbackBackgroundOpacity;
        bool capturePrivacyEnabled = false;
        bool reduceTransparency = false;
        // Whether a compositing manager runs (the window may be see-through).
        bool compositing = false;
    };

    // `backgroundOpacity` clamped to 0.2 ... 1; 0.65 when it is not finite.
    static double clampedBackgroundOpacity(double backgroundOpacity) noexcept;
    static OverlaySurfaceLook lookFor(const Settings& settings) noexcept;

    // `content` (may be null) becomes the surface's child, laid out with
    // `contentMargin` pixels around it.
    explicit OverlaySurface(QWidget* content = nullptr, int contentMargin = 12, QWidget* parent = nullptr);
    ~OverlaySurface() override;

    void setTintOpacity(double opacity);
    void setBackgroundOpacity(double opacity);
    void setCapturePrivacyEnabled(bool enabled);
    void setReduceTransparency(bool reduce);
    void setCompositing(bool compositing);
    // Follows `compositor` from now on (its present answer and each change).
    void followCompositor(CompositorCheck& compositor);

    const Settings& settings() const { return settings_; }
    OverlaySurfaceLook look() const { return lookFor(settings_); }
    QWidget* content() const { return content_; }
    // The edge's widget, drawn over the content.
    QWidget* edge() const { return edge_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void changeSettings(const Settings& settings);
    template <class Value>
    void changeSetting(Value Settings::*field, Value value);
    // Whether the pixels around the rounded shape may be see-through.
    bool roundedCorners() const;
    // The edge covers only a ring along the outline: Qt moves the drawn
    // pixels of content that scrolls only where no sibling lies over them.
    void maskEdge();

    Settings settings_;
    QWidget* content_ = nullptr;
    QWidget* edge_ = nullptr;
    // A drag the window manager does not move for us: where in the window
    // it started.
    bool dragging_ = false;
    QPoint dragOffset_;
};

} // namespace nimbra::gui
