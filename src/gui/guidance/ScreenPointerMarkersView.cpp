/*
 * Draws the markers, the pointer and its bubbles as a list of layers, and repaints only the boxes
 * of layers that changed. buildScene turns the model and a time into that list, back to front;
 * paintScene and paintLayer draw it, both on the widget and into images for the opaque shape.
 * rebuildScene answers changes in the model and starts the timer, tick advances the animation and
 * stops the timer once nothing moves. Both replace scene_ and compare it with the one before, so
 * painting uses the last scene built. Each layer's box must cover all its paint, or traces are
 * left behind.
 */
#include "gui/guidance/ScreenPointerMarkersView.hpp"

#include <algorithm>
#include <cmath>

#include <QBitmap>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>

#include "adapters/guidance/ScreenDrawingGeometry.hpp"

namespace nimbra::gui::guidance {

namespace {

using Status = ScreenPointerMarkersModel::Status;
using MarkerKind = ScreenPointerActionKind;

// About 62 ticks a second.
constexpr double tickMilliseconds = 16;
constexpr double badgePopSeconds = 0.18;
constexpr double pointerFadeSeconds = 0.15;

// Key and wait markers have no place for the pointer to go: buildScene leaves it at the model's
// current position and adds no current or fading layer for them.
bool travels(const ScreenPointerMarker& m) { return m.kind != MarkerKind::key && m.kind != MarkerKind::wait; }

QRectF grown(const QRectF& r, double d) { return r.adjusted(-d, -d, d, d); }

// Where a drawing's badge goes: off the text the drawing starts from (a
// sketch's source is its own bounds, no text).
QRectF drawingBadge(const ScreenPointerMarker& m) {
    // Needs a path with at least one point, as the badge is placed from the first; both callers
    // check this.
    const bool fromText = m.sourceRect && m.shape != ScreenDrawingShape::sketch;
    return toQt(ScreenPointerChoreography::drawingBadgeRect(m.drawPath.front(), 18,
                                                            fromText ? *m.sourceRect : ScreenRect{}, m.textBoxes));
}

} // namespace

// The branches must follow the same order as in paintLayer, diagram first, and the margins leave
// room for line widths, glows and badges. The result is used to invalidate, to skip layers and to
// find the opaque shape.
QRectF markerBox(const ScreenPointerMarker& m) {
    if (m.diagram) return grown(toQt(m.diagram->frame), 30);
    if (m.kind == MarkerKind::draw) {
        QRectF box = grown(toQt(ScreenDrawingGeometry::bounds(m.drawPath)), 14);
        if (!m.drawPath.empty()) box |= grown(drawingBadge(m), 3);
        return box;
    }
    if (m.kind == MarkerKind::scroll) {
        const QPointF c = toQt(m.rect.center());
        // Covers both forms of a scroll marker: the live cue, 60 wide around the centre, and the
        // still chevrons, centred 26 below it. A centre of (100, 100) gives x from 68 to 132 and y
        // from 68 to 142.
        return QRectF(c.x() - 32, c.y() - 32, 64, 64) | QRectF(c.x() - 16, c.y() + 10, 32, 32);
    }
    const ScreenRect o = m.outline();
    QRectF box = grown(toQt(o), 12) | grown(toQt(ScreenPointerChoreography::badgeRect(o, 20, m.rect)), 3);
    if (m.destination) {
        const ScreenRect ghost = ScreenPointerChoreography::dropGhost(o, *m.destination);
        box |= grown(toQt(ghost), 3);
        // The drag path bends, so its own bounding box is added; the two end rectangles alone
        // might not contain it.
        box |= grown(dragPath(o.center(), m.destination->center()).boundingRect(), 10);
    }
    return box;
}

// Only reads the model, so it can be called for each tick. The order in which layers are pushed is
// the order they are painted: fading, visited, current, pointer, then the status bubble or the
// callout. With reduced motion the settled frame is used and the current marker is complete at
// once.
Scene buildScene(const ScreenPointerMarkersModel& model, double now) {
    Scene scene;
    const bool reduce = model.reduceMotion();
    const double elapsed = now - model.origin();
    scene.elapsed = elapsed;
    const auto& choreography = model.choreography();
    const ScreenPointerChoreography::Frame frame = reduce ? choreography.settledFrame() : choreography.frame(elapsed);
    const auto item = model.currentItem();
    const bool moves = item && travels(*item);
    // No progress entry means that nothing is drawn yet.
    const double progress = reduce ? 1 : (frame.progress.empty() ? 0 : frame.progress.front());
    if (!moves) {
        scene.pointer = model.currentPointer();
        scene.settled = true;
    } else {
        scene.pointer = frame.pointer;
        scene.settled = frame.finished;
        // Once arrived, the pointer of a scroll marker rests in the middle of its rectangle.
        if (item->kind == MarkerKind::scroll && frame.finished) scene.pointer = item->rect.center();
    }
    double labelPop = 1;
    if (!reduce) {
        const auto drawEnd = choreography.drawEnd(0);
        // The badge starts to pop when the drawing ends. With an end at 1.2 s and 1.29 s elapsed,
        // 0.09 / 0.18 gives 0.5; before the end it is held at 0.
        labelPop = std::clamp((elapsed - drawEnd.value_or(0)) / badgePopSeconds, 0.0, 1.0);
    }
    const Status status = model.status();

    // The marker just left stays faintly visible only while the status is looking. Its number is
    // raised to at least 1.
    if (const auto& fading = model.fading(); fading && travels(*fading) && status == Status::looking) {
        scene.layers.push_back({SceneLayer::Kind::fading, markerBox(*fading), false, false, *fading,
                                std::max(model.number(), 1), 1, 1, 0.3, false});
    }
    for (const auto& [number, marker] : model.visitedLookMarks()) {
        if (marker.hidden) continue;
        scene.layers.push_back(
            {SceneLayer::Kind::visited, markerBox(marker), false, false, marker, number, 1, 1, 0.75, false});
    }
    if (moves && !item->hidden) {
        // The layer counts as moving until both the drawing and the badge pop are done.
        const bool drawing = !reduce && (progress < 1 || labelPop < 1);
        // A live scroll cue and a live drag ghost keep moving.
        const bool loop = !reduce && ((item->kind == MarkerKind::scroll && !item->diagram) || (item->destination && progress >= 1));
        // The label stays at 0 until the drawing is complete, whatever labelPop says.
        scene.layers.push_back({SceneLayer::Kind::current, markerBox(*item), drawing, loop, *item, model.number(),
                                progress, progress >= 1 ? labelPop : 0, 1, true});
    }
    // Reduced motion shows no pointer at all, and neither does an empty model without a status.
    const bool pointerShown = !reduce && !(model.items().empty() && status == Status::none);
    const bool pointerSettled = scene.settled && status == Status::none && !(item && item->kind == MarkerKind::scroll);
    if (pointerShown) {
        // From the pointer's position to the arrow's centre. paintLayer adds the same offset, and
        // the two must agree, or the box misses the arrow.
        const ScreenPoint centre{scene.pointer.x + 6.5, scene.pointer.y + 8.5};
        SceneLayer pointer{SceneLayer::Kind::pointer, pointerRect(centre, pointerSettled), !frame.finished,
                           pointerSettled};
        // Fades in over 0.15 s: at 0.06 s the opacity is 0.4. A time before the origin counts as
        // 0.
        pointer.opacity = std::min(std::max(elapsed, 0.0) / pointerFadeSeconds, 1.0);
        pointer.live = pointerSettled;
        // A settled pointer that is still fading would otherwise not be marked as moving.
        if (pointer.opacity < 1) pointer.moving = true;
        scene.layers.push_back(pointer);
    }
    const ScreenSize display = model.displaySize();
    // The bubble and the callout exclude each other, and the status wins.
    if (status != Status::none) {
        const QSizeF size = statusBubbleSize(status);
        // Centres the bubble 70 right of and 34 below the pointer. For a pointer at (200, 100) and
        // a size of 80 by 24, the corner is (230, 122).
        const QRectF box(scene.pointer.x + 70 - size.width() / 2, scene.pointer.y + 34 - size.height() / 2,
                         size.width(), size.height());
        // The box is 2 larger than the bubble, and the callout's 3 larger; paintLayer takes off
        // the same amounts to get the drawn size back.
        SceneLayer bubble{SceneLayer::Kind::status, grown(box, 2), !scene.settled, status == Status::looking && !reduce};
        scene.layers.push_back(bubble);
    } else if (model.callout() && scene.settled) {
        const ScreenSize size = ScreenPointerCallout::size(*model.callout(), measureText);
        std::vector<ScreenRect> target;
        if (item) target = ScreenPointerMarkerPlacement::occupied(*item);
        // The callout keeps away from the target and from the obstacles, which are widened by 8 on
        // each side. The target is also passed on its own.
        std::vector<ScreenRect> avoid = target;
        for (const ScreenRect& o : model.obstacles()) avoid.push_back(o.outsetBy(8, 8));
        const ScreenRect box = ScreenPointerChoreography::calloutRect(scene.pointer, size, avoid,
                                                                      {0, 0, display.width, display.height}, target);
        scene.layers.push_back({SceneLayer::Kind::callout, grown(toQt(box), 3), false, false});
    }
    return scene;
}

void paintLayer(QPainter& painter, const SceneLayer& layer, const Scene& scene, const ScreenPointerMarkersModel& model,
                Style style) {
    painter.save();
    // Without a compositor layer opacity is ignored, so faded and visited markers are drawn in
    // full.
    painter.setOpacity(style.opaqueOnly ? 1 : layer.opacity);
    switch (layer.kind) {
    case SceneLayer::Kind::fading:
    case SceneLayer::Kind::visited:
    case SceneLayer::Kind::current: {
        // Only the three marker kinds come here, and buildScene gives each of them a marker; the
        // other layers have none to read.
        const ScreenPointerMarker& m = *layer.marker;
        if (m.diagram) {
            paintDiagram(painter, *m.diagram, layer.progress, style);
        } else if (m.kind == MarkerKind::draw) {
            paintStroke(painter, partial(m.drawPath, layer.progress), style);
            // The head is taken from the whole path, not the drawn part, so it appears at its
            // final place just before the line gets there.
            if (m.shape && (*m.shape == ScreenDrawingShape::arrow || *m.shape == ScreenDrawingShape::curve) &&
                layer.progress >= 0.97)
                paintStroke(painter, ScreenDrawingGeometry::arrowHead(m.drawPath, 11), style);
            if (!m.drawPath.empty() && layer.number >= 1)
                paintBadge(painter, drawingBadge(m), layer.number, layer.labelPop, style);
        } else if (m.kind == MarkerKind::scroll) {
            const auto direction = m.direction.value_or(ScreenPointerScrollDirection::down);
            const QPointF c = toQt(m.rect.center());
            if (layer.live) {
                paintScrollCue(painter, QRectF(c.x() - 30, c.y() - 30, 60, 60), direction, scene.elapsed, style);
            } else {
                paintScrollChevrons(painter, {c.x(), c.y() + 26}, direction, style);
            }
        } else {
            const ScreenRect o = m.outline();
            paintOutline(painter, o, m.approximate, layer.progress, m.approximate, style);
            // Destination and ghost wait for the finished outline. The ghost belongs to the
            // current marker alone.
            if (m.destination && layer.progress >= 1) {
                paintDragGuide(painter, o, *m.destination, m.approximate, layer.labelPop, style);
                if (layer.live) {
                    painter.setOpacity(painter.opacity() * layer.labelPop);
                    paintDragGhost(painter, o.center(), m.destination->center(), scene.elapsed, style);
                }
            }
            paintBadge(painter, toQt(ScreenPointerChoreography::badgeRect(o, 20, m.rect)), layer.number,
                       layer.labelPop, style);
        }
        break;
    }
    case SceneLayer::Kind::pointer:
        paintPointer(painter, {scene.pointer.x + 6.5, scene.pointer.y + 8.5}, layer.live, scene.elapsed, style);
        break;
    case SceneLayer::Kind::status:
        paintStatusBubble(painter, grown(layer.box, -2), model.status(), scene.elapsed, style);
        break;
    case SceneLayer::Kind::callout:
        paintCallout(painter, grown(layer.box, -3), *model.callout(), style);
        break;
    }
    painter.restore();
}

// The clip only decides which layers are skipped; it isn't set on the painter, so a layer that
// touches it is drawn whole and the caller's surface limits the paint.
void paintScene(QPainter& painter, const Scene& scene, const ScreenPointerMarkersModel& model, const QRegion& clip,
                Style style) {
    painter.setRenderHint(QPainter::Antialiasing);
    for (const SceneLayer& layer : scene.layers) {
        if (!clip.intersects(layer.box.toAlignedRect())) continue;
        paintLayer(painter, layer, scene, model, style);
    }
}

ScreenPointerMarkersView::ScreenPointerMarkersView(std::shared_ptr<ScreenPointerMarkersModel> model,
                                                   std::function<Style()> style, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), style_(std::move(style)) {
    // Mouse events pass the view by, and with no system background paintEvent has to clear its own
    // area.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    timer_.setInterval(static_cast<int>(tickMilliseconds));
    connect(&timer_, &QTimer::timeout, this, &ScreenPointerMarkersView::tick);
    // The model announces before it changes; the announcement is delivered
    // on a later main-thread turn, when the new values can be read.
    reads_.run();
}

ScreenPointerMarkersView::~ScreenPointerMarkersView() = default;

void ScreenPointerMarkersView::invalidate(const QRectF& box) {
    // Rounds outwards to whole pixels, so an edge at 10.4 starts at 10 and one at 20.2 ends at 21.
    // Boxes outside the view are dropped.
    const QRect r = box.toAlignedRect().intersected(rect());
    if (r.isEmpty()) return;
#if defined(NIMBRA_TESTING_SEAMS)
    updates_.push_back(r); // read only by takeUpdatesForTesting
#endif
    // Kept only for a view whose shape is asked for (a panel asks after
    // every frame).
    if (opaqueSize_.isValid()) shapeStale_ += r;
    update(r);
}

// Compares in both directions: old layers without an equal in the new scene are invalidated to
// erase them, new ones without an equal in the old scene to draw them. Moving and looping layers
// never count as unchanged.
void ScreenPointerMarkersView::rebuildScene() {
    const Scene before = std::move(scene_);
    scene_ = buildScene(*model_, model_->now());
    // A layer drawn the same as before (a diagram given the same layout and
    // progress) is not painted again.
    auto unchanged = [](const SceneLayer& layer, const Scene& other) {
        return !layer.moving && !layer.looping &&
               std::find(other.layers.begin(), other.layers.end(), layer) != other.layers.end();
    };
    for (const SceneLayer& layer : before.layers)
        if (!unchanged(layer, scene_)) invalidate(layer.box);
    for (const SceneLayer& layer : scene_.layers)
        if (!unchanged(layer, before)) invalidate(layer.box);
    const bool loops = std::any_of(scene_.layers.begin(), scene_.layers.end(), [](const SceneLayer& l) {
        return l.looping || l.moving;
    });
    if (model_->animating() || loops) {
        if (!timer_.isActive()) timer_.start();
    } else {
        timer_.stop();
    }
    Q_EMIT sceneChanged();
}

// The old boxes matter as well as the new: they erase the place a layer has left, and they give a
// layer that came to rest in this tick its final paint, as its old entry still counts as moving.
void ScreenPointerMarkersView::tick() {
    const Scene before = std::move(scene_);
    scene_ = buildScene(*model_, model_->now());
    // Only what moves: the old and new boxes of every moving or looping layer.
    for (const SceneLayer& layer : before.layers)
        if (layer.moving || layer.looping) invalidate(layer.box);
    for (const SceneLayer& layer : scene_.layers)
        if (layer.moving || layer.looping) invalidate(layer.box);
    // A layer that came or went this tick (the callout after the pointer settles).
    if (before.layers.size() != scene_.layers.size()) {
        for (const SceneLayer& layer : before.layers) invalidate(layer.box);
        for (const SceneLayer& layer : scene_.layers) invalidate(layer.box);
    }
    const bool loops = std::any_of(scene_.layers.begin(), scene_.layers.end(), [](const SceneLayer& l) {
        return l.looping || l.moving;
    });
    // Only rebuildScene starts the timer again.
    if (!model_->animating() && !loops) timer_.stop();
    Q_EMIT sceneChanged();
}

QRegion ScreenPointerMarkersView::paintedRegion() const {
    QRegion region;
    for (const SceneLayer& layer : scene_.layers) region += layer.box.toAlignedRect();
    return region;
}

// The whole shape is rendered on the first call and after a change of size. Otherwise the stale
// rectangles are cut out and only they are rendered again, so a small movement costs little.
// Clearing the stale region afterwards starts the collection for the next call.
QRegion ScreenPointerMarkersView::opaqueRegion() const {
    if (opaqueSize_ != size()) {
        opaque_ = renderOpaque(paintedRegion().intersected(rect()));
        opaqueSize_ = size();
    } else if (!shapeStale_.isEmpty()) {
        // Outside the repainted rectangles the pixels, and so the shape, are
        // those of the frame before.
        const QRegion stale = shapeStale_.intersected(rect());
        opaque_ = opaque_.subtracted(stale).united(renderOpaque(stale.intersected(paintedRegion())));
    }
    shapeStale_ = QRegion();
    return opaque_;
}

QRegion ScreenPointerMarkersView::renderOpaque(const QRegion& area) const {
    // What is drawn opaque without a compositor is what is drawn (nearly)
    // opaque with one: fills, glows and shadows are left out either way.
    const Style style{true};
    QRegion region;
    // Each rectangle on its own, so that the image stays small.
    for (const QRect& box : area) {
        QImage image(box.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            // Moves the rectangle's corner to the image's origin; the finished region is moved
            // back by the same amount.
            painter.translate(-box.topLeft());
            paintScene(painter, scene_, *model_, QRegion(box), style);
        }
        region += QRegion(QBitmap::fromImage(image.createAlphaMask())).translated(box.topLeft());
    }
    return region;
}

#if defined(NIMBRA_TESTING_SEAMS)
std::vector<QRect> ScreenPointerMarkersView::takeUpdatesForTesting() { return std::exchange(updates_, {}); }
#endif

// The changed size alone makes opaqueRegion start afresh; the signal tells listeners to ask.
void ScreenPointerMarkersView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Q_EMIT sceneChanged();
}

void ScreenPointerMarkersView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const Style style = style_ ? style_() : Style{};
    // Source mode replaces the old pixels, where blending a transparent colour over them would
    // change nothing. The mode must be set back before the scene is painted, or each piece's clear
    // parts would erase what lies beneath.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& r : event->region()) painter.fillRect(r, style.opaqueOnly ? QColor(Qt::black) : QColor(Qt::transparent));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    paintScene(painter, scene_, *model_, event->region(), style);
    Q_EMIT painted();
}

} // namespace nimbra::gui::guidance
