#pragma once

// The pieces the pointer overlay and the diagram card are drawn from, with
// QPainter in overlay view coordinates (origin top-left, y down): outlines
// that draw themselves, strokes, badges, the pointer arrow and its pulse, the
// callout and status bubbles, the scroll cue, the drag path and ghost, and
// the diagram. Animated pieces take the time in seconds since they appeared;
// every piece says which rectangle it paints, so that a frame repaints only
// what moved.
//
//     QPainter painter(this);
//     paintOutline(painter, outline, /*circle=*/false, progress, /*dashed=*/false, style);
//
// Without a compositor nothing translucent may reach the screen (it would
// come out black), so `Style::opaqueOnly` drops fills, glows and shadows.
//
// Thread-safety: GUI thread only (fonts).

#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QRectF>

#include "adapters/guidance/ScreenDiagramLayout.hpp"
#include "adapters/guidance/ScreenPointerMarker.hpp"
#include "appcore/guidance/ScreenPointerMarkersModel.hpp"

class QPainter;

namespace nimbra::gui::guidance {

struct Style {
    // No compositor: only opaque paint.
    bool opaqueOnly = false;
};

QRectF toQt(const ScreenRect& rect);
QPointF toQt(ScreenPoint point);

// The application font, bold or not, at `size` points.
QFont guidanceFont(double size, bool bold);
// Text widths measured with that font, for laying out diagrams and callouts.
double measureText(std::string_view text, double size, bool bold);

// The first `fraction` of a polyline (0: the first point twice).
std::vector<ScreenPoint> partial(const std::vector<ScreenPoint>& points, double fraction);
// The outline a marker draws around `rect`: a circle from the upper left, or
// a rounded rectangle from its top edge, clockwise; as a polyline.
std::vector<ScreenPoint> outlinePoints(const ScreenRect& rect, bool circle);

void paintOutline(QPainter& painter, const ScreenRect& rect, bool circle, double progress, bool dashed, Style style);
void paintStroke(QPainter& painter, const std::vector<ScreenPoint>& points, Style style);
void paintBadge(QPainter& painter, const QRectF& box, int number, double pop, Style style);
// The arrow pointer placed by its centre; the pulse ring when settled.
void paintPointer(QPainter& painter, ScreenPoint centre, bool settled, double time, Style style);
QRectF pointerRect(ScreenPoint centre, bool settled);
void paintScrollCue(QPainter& painter, const QRectF& box, ScreenPointerScrollDirection direction, double time,
                    Style style);
// The still chevrons of a scroll marker that is not current.
void paintScrollChevrons(QPainter& painter, ScreenPoint centre, ScreenPointerScrollDirection direction, Style style);
QPainterPath dragPath(ScreenPoint from, ScreenPoint to);
// The drag path's control point.
ScreenPoint dragControl(ScreenPoint from, ScreenPoint to);
void paintDragGuide(QPainter& painter, const ScreenRect& outline, const ScreenRect& destination, bool approximate,
                    double pop, Style style);
// Where the ghost disc is at `time`, or none while it is hidden.
std::optional<ScreenPoint> ghostPosition(ScreenPoint from, ScreenPoint to, double time);
void paintDragGhost(QPainter& painter, ScreenPoint from, ScreenPoint to, double time, Style style);

// The callout's lines as drawn: the text in at most two lines, the note in one.
struct CalloutText {
    std::vector<QString> lines;
    std::optional<QString> note;
};
CalloutText calloutText(const ScreenPointerCallout& callout, double width);
void paintCallout(QPainter& painter, const QRectF& box, const ScreenPointerCallout& callout, Style style);
QSizeF statusBubbleSize(ScreenPointerMarkersModel::Status status);
QString statusText(ScreenPointerMarkersModel::Status status);
void paintStatusBubble(QPainter& painter, const QRectF& box, ScreenPointerMarkersModel::Status status, double time,
                       Style style);

// The diagram as far as `progress` reveals it.
void paintDiagram(QPainter& painter, const ScreenDiagramLayout& layout, double progress, Style style);

} // namespace nimbra::gui::guidance
