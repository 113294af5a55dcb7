#pragma once

// The content of the pointer panel: everything the markers model holds,
// drawn with QPainter. The view reads the model on its change announcement
// and ticks only while the model animates or a looping animation (the pulse
// ring, a scroll cue, a drag ghost, the spinner) is on screen; each tick
// repaints only the rectangles of what moves, never the whole panel.
//
//     auto view = new ScreenPointerMarkersView(markers, [&] { return Style{!compositor.present()}; });
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QRegion>
#include <QTimer>
#include <QWidget>

#include "appcore/guidance/ScreenPointerMarkersModel.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "gui/guidance/GuidancePainting.hpp"

namespace nimbra::gui::guidance {

// One thing drawn on the panel and the rectangle it paints.
struct SceneLayer {
    enum class Kind { fading, visited, current, pointer, status, callout };
    Kind kind = Kind::current;
    QRectF box;
    // Changes from one tick to the next.
    bool moving = false;
    // Keeps moving forever while shown (pulse, cue, ghost, spinner).
    bool looping = false;
    std::optional<ScreenPointerMarker> marker{};
    int number = 0;
    double progress = 1;
    double labelPop = 1;
    double opacity = 1;
    bool live = false;

    bool operator==(const SceneLayer&) const = default;
};

struct Scene {
    double elapsed = 0;
    ScreenPoint pointer;
    bool settled = true;
    std::vector<SceneLayer> layers;
};

// The layers of one frame at `now` (media seconds).
Scene buildScene(const ScreenPointerMarkersModel& model, double now);
// The rectangle a marker's view paints (outline or drawing, badge, guides, glow).
QRectF markerBox(const ScreenPointerMarker& marker);
void paintLayer(QPainter& painter, const SceneLayer& layer, const Scene& scene, const ScreenPointerMarkersModel& model,
                Style style);
// Paints the layers of `scene` that meet `clip`.
void paintScene(QPainter& painter, const Scene& scene, const ScreenPointerMarkersModel& model, const QRegion& clip,
                Style style);

class ScreenPointerMarkersView final : public QWidget {
    Q_OBJECT

public:
    ScreenPointerMarkersView(std::shared_ptr<ScreenPointerMarkersModel> model, std::function<Style()> style,
                             QWidget* parent = nullptr);
    ~ScreenPointerMarkersView() override;

    // Recomputes the frame and repaints what changed; the timer calls it.
    void tick();
    // Re-reads the model now, in a pass that follows what it read.
    void refresh() { reads_.run(); }
    bool ticking() const { return timer_.isActive(); }
    // The rectangles the last frame painted, in panel coordinates.
    QRegion paintedRegion() const;
    // The pixels the last frame paints opaque (at least half, drawn as
    // without a compositor: strokes, badges, the pointer, bubbles; never an
    // outline's faint interior), in panel coordinates: the shape of the
    // panel without a compositor, and what screen reads black out. Worked
    // out anew only inside the rectangles repainted since the last call (the
    // whole panel after a resize); the rest of the panel kept its pixels, so
    // it keeps its shape.
    QRegion opaqueRegion() const;
#if defined(NIMBRA_TESTING_SEAMS)
    // Every rectangle handed to update() since the last call.
    std::vector<QRect> takeUpdatesForTesting();
#endif

Q_SIGNALS:
    void painted();
    // The frame was recomputed (the painted region may differ).
    void sceneChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    // A new size changes what the panel shows (a still scene repaints
    // nothing else that would tell).
    void resizeEvent(QResizeEvent* event) override;

private:
    void invalidate(const QRectF& box);
    // The opaque pixels of the current frame inside `area`, rendered.
    QRegion renderOpaque(const QRegion& area) const;

    std::shared_ptr<ScreenPointerMarkersModel> model_;
    std::function<Style()> style_;
    // Builds the scene from the model: runs only as the pass of `reads_`.
    void rebuildScene();
    FollowedReads reads_{[this] { rebuildScene(); }};
    QTimer timer_;
    Scene scene_;
#if defined(NIMBRA_TESTING_SEAMS)
    std::vector<QRect> updates_;
#endif
    // The shape as last worked out, the view's size then (invalid: never
    // worked out) and the rectangles repainted since.
    mutable QRegion opaque_;
    mutable QSize opaqueSize_;
    mutable QRegion shapeStale_;
};

} // namespace nimbra::gui::guidance
