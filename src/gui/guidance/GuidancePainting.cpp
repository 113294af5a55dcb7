/*
 * Paints the on-screen guidance: outlines, strokes, badges, the pointer, scroll and drag hints,
 * callouts, the status bubble and the diagram. Shapes that look the same wherever they stand are
 * drawn about a local origin by a `…Now` function or a lambda and placed through the piece
 * helpers, under a key of their look; the others are painted directly. Animation comes in as
 * `progress`, `pop` or `time`, so a frame follows from its arguments. `Style::opaqueOnly` picks
 * solid colours and drops halos and shadows. The text measurements used for layout share
 * `guidanceFont` with the painting.
 */
#include "gui/guidance/GuidancePainting.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include <QApplication>
#include <QFontMetricsF>
#include <QHashFunctions>
#include <QImage>
#include <QLinearGradient>
#include <QPaintDevice>
#include <QPainter>
#include <QTransform>

#include "adapters/guidance/ScreenDrawingGeometry.hpp"
#include "adapters/guidance/ScreenPointerChoreography.hpp"
#include "gui/guidance/GuidancePieces.hpp"
#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui::guidance {

namespace {

constexpr double pi = std::numbers::pi;

// Multiplies the colour's own alpha instead of replacing it, so calls can be nested: for an opaque
// colour, 0.65 and then 0.12 gives 0.078.
QColor alpha(QColor colour, double opacity) {
    colour.setAlphaF(std::clamp(colour.alphaF() * opacity, 0.0, 1.0));
    return colour;
}

QColor accent() { return NimbraTheme::accent(); }
QColor backgroundColour() { return NimbraTheme::background(); }
// The diagram's card colour and node fill.
QColor ink() { return QColor::fromRgbF(0.045f, 0.05f, 0.052f); }
QColor nodeFill() { return QColor::fromRgbF(0.07f, 0.1f, 0.11f, 0.98f); }

// No points give an empty path, and a single point gives a path without any line.
QPainterPath polyline(const std::vector<ScreenPoint>& points) {
    QPainterPath path;
    if (points.empty()) return path;
    path.moveTo(toQt(points.front()));
    for (std::size_t i = 1; i < points.size(); ++i) path.lineTo(toQt(points[i]));
    return path;
}

// A soft halo under a stroke: a few wider, fainter strokes (never without a compositor).
void glow(QPainter& painter, const QPainterPath& path, const QColor& colour, double width, double radius, Style style,
          Qt::PenJoinStyle join = Qt::RoundJoin) {
    if (style.opaqueOnly) return;
    // The wider stroke goes first and the narrower one over it, so the halo is denser near the
    // line. With width 3 and radius 5 the strokes are 8 and 5.5 wide; where both lie they cover 1
    // - 0.88² = about 23 % of the colour's strength.
    for (int i = 2; i >= 1; --i) {
        QPen pen(alpha(colour, 0.12), width + radius * i / 2, Qt::SolidLine, Qt::RoundCap, join);
        painter.strokePath(path, pen);
    }
}

void paintOutlineNow(QPainter& painter, const ScreenRect& rect, bool circle, double progress, bool dashed,
                     Style style, bool interior);

// The part of the plane a pen drawing `points` (a closed outline that every
// ray from `centre` meets once) has swept by `progress`: the sector from the
// centre through the points drawn so far, `reach` beyond each of them, so
// that it covers the line and its halo up to the pen and little else.
QPainterPath uncovered(const std::vector<ScreenPoint>& points, double progress, ScreenPoint centre, double reach) {
    QPainterPath sector(toQt(centre));
    for (const ScreenPoint& p : partial(points, progress)) {
        const double dx = p.x - centre.x;
        const double dy = p.y - centre.y;
        const double length = std::hypot(dx, dy);
        // Pushes the point outwards along its ray by `reach`: at distance 50 and reach 14 the
        // scale is 1.28, which puts it at 64. A point on the centre has no direction and stays
        // there, which also avoids a division by zero.
        const double scale = length > 0 ? (length + reach) / length : 1;
        sector.lineTo(centre.x + dx * scale, centre.y + dy * scale);
    }
    sector.closeSubpath();
    return sector;
}
void paintStrokeNow(QPainter& painter, const std::vector<ScreenPoint>& points, Style style);
void paintBadgeNow(QPainter& painter, const QRectF& box, int number, double pop, Style style);

// Draws `text` in one line centred in `box`, cut with "…" when it is wider.
void centredLine(QPainter& painter, const QRectF& box, const QString& text, const QFont& font, const QColor& colour) {
    const QFontMetricsF metrics(font);
    // A box narrowed below nothing by its insets counts as width 0 here.
    const QString shown = metrics.elidedText(text, Qt::ElideRight, std::max(box.width(), 0.0));
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, shown);
}

} // namespace

QRectF toQt(const ScreenRect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }
QPointF toQt(ScreenPoint point) { return {point.x, point.y}; }

QFont guidanceFont(double size, bool bold) {
    // Sizes are points of the overlay's space, one pixel each.
    QFont font = QApplication::font();
    // Qt refuses pixel sizes of 0 or less, hence the minimum of 1. Sizes round to whole pixels,
    // halves upwards, so 10.5 becomes 11, and text width grows in steps as a scale changes.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    font.setWeight(bold ? QFont::DemiBold : QFont::Normal);
    return font;
}

// Measures with the font the painting uses, rounding included, so that a box laid out from the
// result fits the text drawn in it. The length is passed on, as a `string_view` need not end in a
// null character.
double measureText(std::string_view text, double size, bool bold) {
    return QFontMetricsF(guidanceFont(size, bold))
        .horizontalAdvance(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// Returns the start of the line up to `fraction` of its length, ending in an interpolated point.
// For (0,0), (10,0), (10,10) at 0.75 the distance is 15: the first leg uses 10, and the remaining
// 5 of the next leg's 10 end the line at (10,5). From 1 upwards the points come back untouched, so
// a finished line is exact; below 0 counts as 0.
std::vector<ScreenPoint> partial(const std::vector<ScreenPoint>& points, double fraction) {
    if (fraction >= 1 || points.size() < 2) return points;
    double d = std::max(fraction, 0.0) * ScreenDrawingGeometry::length(points);
    std::vector<ScreenPoint> out{points.front()};
    for (std::size_t i = 1; i < points.size(); ++i) {
        const double leg = std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
        if (d >= leg) {
            out.push_back(points[i]);
            d -= leg;
            continue;
        }
        if (leg > 0) {
            const double u = d / leg;
            out.push_back({points[i - 1].x + u * (points[i].x - points[i - 1].x),
                           points[i - 1].y + u * (points[i].y - points[i - 1].y)});
        }
        break;
    }
    return out;
}

std::vector<ScreenPoint> outlinePoints(const ScreenRect& rect, bool circle) {
    if (!circle) return ScreenDiagramRenderer::outline(rect, ScreenPointerChoreography::cornerRadius);
    // The circle takes the shorter side and sits in the middle of the rectangle: 40 × 30 gives
    // radius 15.
    const double r = std::min(rect.width, rect.height) / 2;
    std::vector<ScreenPoint> points;
    constexpr int steps = 64;
    for (int i = 0; i <= steps; ++i) {
        // Starts at the upper left and, as y points down, runs clockwise. Step 64 lands on the
        // start again, so the 65 points form a closed outline, which `uncovered` relies on.
        const double a = -3 * pi / 4 + 2 * pi * i / steps;
        points.push_back({rect.midX() + r * std::cos(a), rect.midY() + r * std::sin(a)});
    }
    return points;
}

// Has three ways: an outline not yet begun or without area goes straight to `paintOutlineNow`, a
// finished one is placed as one picture, and one being drawn is put together from an interior and
// an uncovered part of the line.
void paintOutline(QPainter& painter, const ScreenRect& rect, bool circle, double progress, bool dashed, Style style) {
    if (progress <= 0 || rect.width <= 0 || rect.height <= 0) {
        paintOutlineNow(painter, rect, circle, progress, dashed, style, true);
        return;
    }
    // The same picture wherever the outline stands.
    const ScreenRect local{0, 0, rect.width, rect.height};
    // Size and look make the key, position does not. The last field packs two flags: circle in bit
    // 0 and dashed in bit 1, so a dashed circle has 3.
    PieceKey key{PieceKey::Piece::outline, style.opaqueOnly, rect.width, rect.height,
                 std::size_t(circle) | std::size_t(dashed) << 1};
    // The margin has to hold the line and its halo: the widest stroke is 2.5 + 6 = 8.5, which
    // reaches 4.25 beyond the outline, well within 10.
    const QRectF area = toQt(local).adjusted(-10, -10, 10, 10);
    const QPointF at = toQt(ScreenPoint{rect.x, rect.y});
    if (progress >= 1) {
        drawCached(painter, key, area, at, [&](QPainter& p) { paintOutlineNow(p, local, circle, 1, dashed, style, true); });
        return;
    }
    // Drawing itself: the interior fades in as a whole, and the line is the
    // finished line's picture uncovered up to where the pen has got, so that
    // a frame costs two blits and a small fill rather than stroking the line
    // and its halo again.
    if (!style.opaqueOnly) {
        // The interior is drawn at its final 0.1 and faded by the painter's opacity. At progress
        // 0.5 it shows at 0.05, as `paintOutlineNow` would give, but from one picture for the
        // whole animation.
        key.piece = PieceKey::Piece::outlineInterior;
        const double opacity = painter.opacity();
        painter.setOpacity(opacity * progress);
        drawCached(painter, key, area, at, [&](QPainter& p) {
            p.fillPath(polyline(outlinePoints(local, circle)), alpha(accent(), 0.1));
        });
        // Put back before the line is placed, as the line is uncovered at full strength and does
        // not fade in.
        painter.setOpacity(opacity);
    }
    // A key of its own: this picture leaves the interior out, which was painted above and would
    // otherwise show twice within the sector.
    key.piece = PieceKey::Piece::outlineLine;
    const PieceDrawing line = [&](QPainter& p) { paintOutlineNow(p, local, circle, 1, dashed, style, false); };
    // Built from `rect` and not `local`, so the sector is in the painter's coordinates. The reach
    // of 14 clears the halo's 4.25 with room to spare.
    const QPainterPath sector = uncovered(outlinePoints(rect, circle), progress, {rect.midX(), rect.midY()}, 14);
    const auto placed = placePiece(painter, key, area, at, line);
    if (!placed) {
        painter.save();
        // The clip comes before the translation: the sector is already in place, while `line`
        // draws about the origin and needs the shift.
        painter.setClipPath(sector, Qt::IntersectClip);
        painter.translate(at);
        line(painter);
        painter.restore();
        return;
    }
    // The swept sector cuts the picture in a scratch image of its own size: a
    // clip path on the panel's painter is rasterised for the whole panel and
    // cost more than the rest of a small frame, and it has no smooth edge.
    // Only the part of the picture the sector spans is cut and copied.
    const QTransform toScratch = painter.worldTransform() * QTransform::fromTranslate(-placed->deviceTopLeft.x(),
                                                                                      -placed->deviceTopLeft.y());
    // `toScratch` leads from the painter's coordinates to pixels of the picture: with its corner
    // at device pixel (100,40), a sector point at device (110,50) falls on (10,10). The sector
    // reaches beyond the picture, so the rectangle is cut to the picture's own.
    const QRect spanned = toScratch.mapRect(sector.boundingRect()).toAlignedRect() & placed->image->rect();
    if (spanned.isEmpty()) return;
    // Kept between calls and enlarged when a larger piece needs it, so most frames allocate
    // nothing. Its contents are left over from earlier calls, and just the top left
    // `spanned.size()` belongs to this one.
    static QImage scratch;
    if (scratch.width() < spanned.width() || scratch.height() < spanned.height())
        scratch = QImage(std::max(scratch.width(), spanned.width()), std::max(scratch.height(), spanned.height()),
                         QImage::Format_ARGB32_Premultiplied);
    {
        // Lives in its own block so that painting on the scratch image has ended before the image
        // is drawn from.
        QPainter cut(&scratch);
        cut.setCompositionMode(QPainter::CompositionMode_Source);
        // Needs the Source mode: a transparent fill in the usual mode would change nothing and
        // leave the last call's pixels.
        cut.fillRect(QRect(QPoint(0, 0), spanned.size()), Qt::transparent);
        cut.setCompositionMode(QPainter::CompositionMode_SourceOver);
        cut.setRenderHint(QPainter::Antialiasing);
        cut.setTransform(toScratch * QTransform::fromTranslate(-spanned.x(), -spanned.y()));
        // The black serves as a mask: its antialiased coverage is what counts, since SourceIn
        // below replaces the colour with the picture's, weighted by that coverage.
        cut.fillPath(sector, Qt::black);
        // From here on coordinates are scratch pixels, so the picture is copied one to one without
        // resampling.
        cut.resetTransform();
        cut.setCompositionMode(QPainter::CompositionMode_SourceIn);
        cut.drawImage(QPoint(0, 0), *placed->image, spanned);
    }
    // The scratch begins at the spanned part and not at the picture's corner, so that offset is
    // added back.
    drawAtDevicePixel(painter, placed->deviceTopLeft + spanned.topLeft(), scratch, QRect(QPoint(0, 0), spanned.size()));
}

namespace {

void paintOutlineNow(QPainter& painter, const ScreenRect& rect, bool circle, double progress, bool dashed,
                     Style style, bool interior) {
    const auto points = outlinePoints(rect, circle);
    // The interior stays nearly clear, so a field typed into still reads as changed.
    if (interior && !style.opaqueOnly) painter.fillPath(polyline(points), alpha(accent(), progress * 0.1));
    // Shortens the line to `progress`; the cached pictures pass 1 here and get the whole outline.
    const QPainterPath drawn = polyline(partial(points, progress));
    // The outline is a fine polyline (its corners and circles many short
    // legs): bevel joins look the same as round ones there and spare the
    // stroker an arc at every leg, which is most of a frame that draws it.
    glow(painter, drawn, alpha(accent(), 0.65), 2.5, 6, style, Qt::BevelJoin);
    QPen pen(accent(), 2.5, dashed ? Qt::CustomDashLine : Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin);
    // Qt counts dash lengths in pen widths, so dividing by 2.5 gives dashes of 6 and gaps of 4.
    if (dashed) pen.setDashPattern({6 / 2.5, 4 / 2.5});
    painter.strokePath(drawn, pen);
}

} // namespace

// Moves the points so that the first is the origin, which lets equal shapes in different places
// share a picture. Fewer than two points make no line.
void paintStroke(QPainter& painter, const std::vector<ScreenPoint>& points, Style style) {
    if (points.size() < 2) return;
    // One picture per shape (its points relative to the first) and style.
    const ScreenPoint origin = points.front();
    std::vector<ScreenPoint> local;
    local.reserve(points.size());
    for (const ScreenPoint& p : points) local.push_back({p.x - origin.x, p.y - origin.y});
    // The key carries the number of points in a size field and a hash of their coordinates as its
    // detail. Hashing the raw bytes takes `ScreenPoint` to be plain coordinates without padding.
    const PieceKey key{PieceKey::Piece::stroke, style.opaqueOnly, 0, double(local.size()),
                       qHashBits(local.data(), local.size() * sizeof(ScreenPoint))};
    // The widest halo stroke is 3 + 5 = 8, so it reaches 4 beyond the line and stays within the
    // margin of 8.
    drawCached(painter, key, polyline(local).boundingRect().adjusted(-8, -8, 8, 8), toQt(origin),
               [&](QPainter& p) { paintStrokeNow(p, local, style); });
}

namespace {

void paintStrokeNow(QPainter& painter, const std::vector<ScreenPoint>& points, Style style) {
    const QPainterPath path = polyline(points);
    glow(painter, path, alpha(accent(), 0.6), 3, 5, style);
    painter.strokePath(path, QPen(accent(), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

} // namespace

// A number below 1 means no badge. The disc is drawn about its own centre, which is why
// `box.center()` is the place handed on.
void paintBadge(QPainter& painter, const QRectF& box, int number, double pop, Style style) {
    if (number < 1 || pop <= 0) return;
    const QRectF local(-box.width() / 2, -box.height() / 2, box.width(), box.height());
    PieceKey key{PieceKey::Piece::badge, style.opaqueOnly, box.width(), box.height(), std::size_t(number)};
    // One more unit at the bottom than on the other sides, for the shadow, which lies 1 lower than
    // the disc.
    const QRectF area = local.adjusted(-2, -2, 2, 3);
    if (pop >= 1) {
        drawCached(painter, key, area, box.center(), [&](QPainter& p) { paintBadgeNow(p, local, number, 1, style); });
        return;
    }
    // Popping in: the finished badge's picture, growing and fading in about
    // its centre, so that the number is not laid out and rasterised again at
    // every size of the pop.
    const QRect bounds = area.toAlignedRect();
    key.piece = PieceKey::Piece::badgePop;
    // Drawn over whole-pixel bounds, the same rectangle it is painted into below, so the disc's
    // centre stays at the origin and the pop grows about it.
    const QImage& image = originPiece(key, bounds, [&](QPainter& p) { paintBadgeNow(p, local, number, 1, style); });
    painter.save();
    // Without a compositor nothing may fade; the badge only grows.
    if (!style.opaqueOnly) painter.setOpacity(painter.opacity() * pop);
    // Grows from half size to full: at pop 0.5 the badge is at 0.75 of its size and, where fading
    // is allowed, half opaque.
    const double scale = 0.5 + 0.5 * pop;
    painter.translate(box.center());
    painter.scale(scale, scale);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(bounds), image);
    painter.restore();
}

namespace {

void paintBadgeNow(QPainter& painter, const QRectF& box, int number, double pop, Style style) {
    painter.save();
    painter.setOpacity(painter.opacity() * std::min(pop, 1.0));
    const double scale = 0.5 + 0.5 * std::min(pop, 1.0);
    painter.translate(box.center());
    painter.scale(scale, scale);
    const QRectF local(-box.width() / 2, -box.height() / 2, box.width(), box.height());
    if (!style.opaqueOnly) {
        painter.setBrush(alpha(Qt::black, 0.35));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(local.translated(0, 1));
    }
    painter.setBrush(accent());
    painter.setPen(QPen(style.opaqueOnly ? QColor(Qt::white) : alpha(Qt::white, 0.9), 1.5));
    // Drawn in by half of the 1.5 wide border, so that the border's outer edge meets the box
    // instead of crossing it.
    painter.drawEllipse(local.adjusted(0.75, 0.75, -0.75, -0.75));
    centredLine(painter, local, QString::number(number), guidanceFont(11, true), backgroundColour());
    painter.restore();
}

} // namespace

namespace {

QPainterPath guideArrow(const QRectF& r) {
    // Places the shape's points as fractions of the box, so the arrow takes whatever size `r` has.
    // The curve ends at (0.06, 0.16), where it began, and the tip is at the upper left.
    auto at = [&](double a, double b) { return QPointF(r.x() + a * r.width(), r.y() + b * r.height()); };
    QPainterPath p;
    p.moveTo(at(0.06, 0.16));
    p.quadTo(at(0.03, 0.03), at(0.17, 0.07));
    p.quadTo(at(0.58, 0.28), at(0.90, 0.55));
    p.quadTo(at(1.00, 0.64), at(0.82, 0.68));
    p.quadTo(at(0.64, 0.68), at(0.50, 0.70));
    p.quadTo(at(0.40, 0.80), at(0.31, 0.93));
    p.quadTo(at(0.24, 1.00), at(0.17, 0.90));
    p.quadTo(at(0.08, 0.55), at(0.06, 0.16));
    p.closeSubpath();
    return p;
}

constexpr double pulsePeriod = 1.4;
constexpr double ghostPeriod = 1.8;
// The ghost travels for 1.2 of its 1.8 seconds and is away for the remaining 0.6, so each round
// reads as a new drag.
constexpr double ghostTravel = 1.2;
constexpr double cuePeriod = 1.1;

// Everything scroll-shaped is drawn pointing down, then turned (degrees, clockwise on screen).
double directionAngle(ScreenPointerScrollDirection direction) {
    switch (direction) {
    case ScreenPointerScrollDirection::up: return 180;
    case ScreenPointerScrollDirection::down: return 0;
    // A positive turn is clockwise on screen, so what points down points left after 90 degrees and
    // right after -90.
    case ScreenPointerScrollDirection::left: return 90;
    case ScreenPointerScrollDirection::right: return -90;
    }
    return 0;
}

} // namespace

// Gives the area `paintPointer` may touch. The ring's centre offset (-5.5, -7.5) stands in both
// functions and has to change in both.
QRectF pointerRect(ScreenPoint centre, bool settled) {
    // The ring reaches 1.5 × 28 points around the tip; the arrow is 15 × 19.
    const QRectF arrow(centre.x - 7.5, centre.y - 9.5, 15, 19);
    if (!settled) return arrow.adjusted(-6, -6, 6, 6);
    const QPointF ring(centre.x - 5.5, centre.y - 7.5);
    // The ring grows to a radius of 14 × 1.5 = 21 and its pen adds 1, so the 46 wide square holds
    // it with 1 to spare on each side, before the further margin of 3.
    return arrow.united(QRectF(ring.x() - 23, ring.y() - 23, 46, 46)).adjusted(-3, -3, 3, 3);
}

void paintPointer(QPainter& painter, ScreenPoint centre, bool settled, double time, Style style) {
    painter.save();
    if (settled) {
        // Negative times are raised to 0, as `fmod` would keep their sign. At 0.7 seconds the
        // phase is 0.5 and `eased` 0.75, so the radius is 14 × 1.3 = 18.2 and the opacity 0.15:
        // the ring spreads fast at first and fades as it slows.
        const double phase = std::fmod(std::max(time, 0.0), pulsePeriod) / pulsePeriod;
        const double eased = 1 - (1 - phase) * (1 - phase);
        const double radius = 14 * (0.7 + 0.8 * eased);
        const double opacity = 0.6 * (1 - eased);
        QColor ring = accent();
        if (!style.opaqueOnly) ring = alpha(ring, opacity);
        // Without a compositor the ring cannot fade: it only grows.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(ring, 2));
        if (style.opaqueOnly || opacity > 0.01) painter.drawEllipse(QPointF(centre.x - 5.5, centre.y - 7.5), radius, radius);
    }
    // The arrow with its shadow, glow and gradient looks the same wherever it is.
    const QRectF box(-7.5, -9.5, 15, 19);
    // The arrow has one fixed size, so the key needs just the piece and the style. The extra unit
    // at the bottom is for the shadow.
    drawCached(painter, PieceKey{PieceKey::Piece::pointer, style.opaqueOnly}, box.adjusted(-6, -6, 6, 7), toQt(centre),
               [&](QPainter& p) {
                   const QPainterPath arrow = guideArrow(box);
                   if (!style.opaqueOnly) {
                       p.fillPath(arrow.translated(0, 1), alpha(Qt::black, 0.3));
                       glow(p, arrow, alpha(accent(), 0.55), 1, 4, style);
                   }
                   QLinearGradient gradient(box.topLeft(), box.bottomRight());
                   gradient.setColorAt(0, QColor::fromRgbF(0.55f, 0.93f, 0.97f));
                   gradient.setColorAt(0.5, accent());
                   gradient.setColorAt(1, QColor::fromRgbF(0.16f, 0.62f, 0.70f));
                   p.fillPath(arrow, gradient);
                   p.strokePath(arrow, QPen(style.opaqueOnly ? QColor(Qt::white) : alpha(Qt::white, 0.95), 1.1,
                                            Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
               });
    painter.restore();
}

void paintScrollChevrons(QPainter& painter, ScreenPoint centre, ScreenPointerScrollDirection direction, Style) {
    // The "chevron.down.2" mark: two stacked chevrons, turned to the direction.
    const double angle = directionAngle(direction);
    painter.save();
    painter.translate(centre.x, centre.y);
    painter.rotate(angle);
    QPen pen(accent(), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Both chevrons are drawn pointing down about the origin; the rotation set above turns the
    // pair as a whole.
    for (double y : {-6.0, 2.0}) {
        const QPointF v[] = {{-8, y - 3}, {0, y + 4}, {8, y - 3}};
        painter.drawPolyline(v, 3);
    }
    painter.restore();
}

void paintScrollCue(QPainter& painter, const QRectF& box, ScreenPointerScrollDirection direction, double time,
                    Style style) {
    const double angle = directionAngle(direction);
    painter.save();
    painter.translate(box.center());
    painter.rotate(angle);
    painter.setBrush(style.opaqueOnly ? backgroundColour() : alpha(backgroundColour(), 0.55));
    painter.setPen(QPen(style.opaqueOnly ? accent() : alpha(accent(), 0.8), 1.5));
    painter.drawEllipse(QPointF(0, 0), 24, 24);
    for (int i = 0; i < 3; ++i) {
        // A light runs from the first chevron to the last, in the scroll direction.
        const double t = std::fmod(std::max(time - 0.18 * i, 0.0), cuePeriod) / cuePeriod;
        // Rises from 0.25 to 1 over the first 30 % of the period, falls back by 70 % and then
        // rests. Each chevron runs 0.18 seconds behind the one before, and the clamp above keeps
        // it at its dim start until its turn comes.
        const double light = t < 0.3 ? 0.25 + 0.75 * t / 0.3 : t < 0.7 ? 1 - 0.75 * (t - 0.3) / 0.4 : 0.25;
        // Without transparency the light is a switch between two solid colours: bright while
        // `light` is above 0.6, which is from about 0.14 to 0.51 of the period.
        QColor colour = style.opaqueOnly ? (light > 0.6 ? accent() : accent().darker(250)) : alpha(accent(), light);
        painter.setPen(QPen(colour, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const double y = -8 + 8 * i;
        const QPointF v[] = {{-9, y - 3.5}, {0, y + 3.5}, {9, y - 3.5}};
        painter.drawPolyline(v, 3);
    }
    painter.restore();
}

// Takes the midpoint, moves it sideways by 0.15 of the distance and then up by 20. From (0,0) to
// (200,0) the control point is (100, 30 - 20) = (100,10); for the way back it is (100,-50), so the
// bend depends on the direction. The dashed track and the ghost both use it, which keeps the ghost
// on the track.
ScreenPoint dragControl(ScreenPoint from, ScreenPoint to) {
    return {(from.x + to.x) / 2 - 0.15 * (to.y - from.y), (from.y + to.y) / 2 + 0.15 * (to.x - from.x) - 20};
}

QPainterPath dragPath(ScreenPoint from, ScreenPoint to) {
    QPainterPath path(toQt(from));
    path.quadTo(toQt(dragControl(from, to)), toQt(to));
    return path;
}

void paintDragGuide(QPainter& painter, const ScreenRect& outline, const ScreenRect& destination, bool approximate,
                    double pop, Style style) {
    if (pop <= 0) return;
    painter.save();
    painter.setOpacity(painter.opacity() * std::min(pop, 1.0));
    QPen track(style.opaqueOnly ? accent() : alpha(accent(), 0.85), 2, Qt::CustomDashLine, Qt::RoundCap,
               Qt::MiterJoin);
    // In pen widths: at width 2 this makes dashes of 7 and gaps of 6.
    track.setDashPattern({7 / 2.0, 6 / 2.0});
    painter.strokePath(dragPath(outline.center(), destination.center()), track);
    const ScreenRect ghost = ScreenPointerChoreography::dropGhost(outline, destination);
    // An approximate destination gets corners of half its width, which makes a square ghost round;
    // an exact one is a box with corners of 7.
    const double radius = approximate ? ghost.width / 2 : 7;
    const QRectF box = toQt(ghost).adjusted(1, 1, -1, -1);
    if (!style.opaqueOnly) {
        QPainterPath fill;
        fill.addRoundedRect(box, radius, radius);
        painter.fillPath(fill, alpha(accent(), 0.1));
    }
    QPen border(accent(), 2, Qt::CustomDashLine, Qt::FlatCap);
    border.setDashPattern({5 / 2.0, 4 / 2.0});
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box, radius, radius);
    painter.restore();
}

// Gives nothing during the pause at the end of a round. At 0.6 seconds the ghost is half way
// through its travel time, and so it is at 2.4, one period later; `ease` turns that share of time
// into a place on the curve.
std::optional<ScreenPoint> ghostPosition(ScreenPoint from, ScreenPoint to, double time) {
    const double t = std::fmod(std::max(time, 0.0), ghostPeriod);
    if (t >= ghostTravel) return std::nullopt;
    const double u = ScreenPointerChoreography::ease(t / ghostTravel);
    return ScreenDrawingGeometry::bezier(from, dragControl(from, to), to, u);
}

void paintDragGhost(QPainter& painter, ScreenPoint from, ScreenPoint to, double time, Style style) {
    const auto at = ghostPosition(from, to, time);
    if (!at) return;
    const double t = std::fmod(std::max(time, 0.0), ghostPeriod) / ghostTravel;
    // Fades in over the first 12 % of the travel and out over the last 15 %. `ghostPosition` has
    // already returned nothing for the pause, so `t` stays below 1 and the opacity does not go
    // negative.
    const double opacity = t < 0.12 ? t / 0.12 : t > 0.85 ? (1 - t) / 0.15 : 1;
    painter.save();
    if (!style.opaqueOnly) painter.setOpacity(painter.opacity() * opacity);
    painter.setBrush(accent());
    painter.setPen(QPen(Qt::white, 1.5));
    painter.drawEllipse(toQt(*at), 7, 7);
    painter.restore();
}

CalloutText calloutText(const ScreenPointerCallout& callout, double width) {
    CalloutText text;
    // Takes off the margins of 10 on each side and, with a number, the 18 wide badge and its gap
    // of 8: a numbered box 200 wide leaves 154 for text. `paintCallout` places its text by the
    // same numbers.
    const double columnWidth = std::max(width - (callout.number >= 1 ? 26.0 : 0.0) - 20, 1.0);
    const QFontMetricsF main(guidanceFont(ScreenPointerCallout::textFontSize, true));
    const QString whole = QString::fromStdString(callout.text).simplified();
    // At most two lines, broken at a word where one fits, the second cut with "…".
    QString rest = whole;
    for (int line = 0; line < 2 && !rest.isEmpty(); ++line) {
        // The second line takes whatever is left and is shortened if need be; the first is taken
        // whole when everything fits, otherwise it is broken below.
        if (line == 1 || main.horizontalAdvance(rest) <= columnWidth) {
            text.lines.push_back(main.elidedText(rest, Qt::ElideRight, columnWidth));
            break;
        }
        qsizetype cut = rest.size();
        while (cut > 0 && main.horizontalAdvance(rest.left(cut)) > columnWidth) {
            // Goes back word by word: "alpha beta gamma" is tried at 16 characters, then 10
            // ("alpha beta"), then 5 ("alpha"). Once no space is left it gives up one character at
            // a time, so a long word is split.
            const qsizetype space = rest.lastIndexOf(QLatin1Char(' '), cut - 1);
            cut = space > 0 ? space : cut - 1;
        }
        // Takes at least one character even when none fits, so the first line is not empty and the
        // rest gets shorter.
        if (cut <= 0) cut = 1;
        text.lines.push_back(rest.left(cut).trimmed());
        rest = rest.mid(cut).trimmed();
    }
    if (callout.note) {
        const QFontMetricsF small(guidanceFont(ScreenPointerCallout::noteFontSize, false));
        text.note = small.elidedText(QString::fromStdString(*callout.note), Qt::ElideRight, columnWidth);
    }
    return text;
}

void paintCallout(QPainter& painter, const QRectF& box, const ScreenPointerCallout& callout, Style style) {
    painter.save();
    QPainterPath shape;
    // The inset of half a unit puts the 1 wide border inside the box.
    shape.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    if (!style.opaqueOnly) painter.fillPath(shape.translated(0, 2), alpha(Qt::black, 0.3));
    painter.fillPath(shape, style.opaqueOnly ? backgroundColour() : alpha(backgroundColour(), 0.94));
    painter.strokePath(shape, QPen(style.opaqueOnly ? accent() : alpha(accent(), 0.75), 1));
    double x = box.x() + 10;
    const double top = box.y() + 6;
    if (callout.number >= 1) {
        const QRectF badge(x, top, 18, 18);
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent());
        painter.drawEllipse(badge);
        centredLine(painter, badge, QString::number(callout.number), guidanceFont(11, true), backgroundColour());
        x += 26;
    }
    // Breaks the text again from the box's width, so a box of another width than the one laid out
    // may get other lines.
    const CalloutText text = calloutText(callout, box.width());
    const QFont main = guidanceFont(ScreenPointerCallout::textFontSize, true);
    const QFontMetricsF mainMetrics(main);
    double y = top;
    painter.setFont(main);
    painter.setPen(Qt::white);
    for (const QString& line : text.lines) {
        // A point given to `drawText` is on the baseline, so the ascent is added to make `y` the
        // top of the line.
        painter.drawText(QPointF(x, y + mainMetrics.ascent()), line);
        y += mainMetrics.height();
    }
    if (text.note) {
        const QFont small = guidanceFont(ScreenPointerCallout::noteFontSize, false);
        painter.setFont(small);
        painter.setPen(style.opaqueOnly ? QColor(200, 200, 200) : alpha(Qt::white, 0.7));
        painter.drawText(QPointF(x, y + 2 + QFontMetricsF(small).ascent()), *text.note);
    }
    painter.restore();
}

QString statusText(ScreenPointerMarkersModel::Status status) {
    return status == ScreenPointerMarkersModel::Status::looking ? QStringLiteral("Looking at your screen\u2026")
                                                                 : QStringLiteral("Done");
}

// Margin 10, icon 14, gap 6, the text and margin 10 again. `paintStatusBubble` places its parts by
// the same numbers and uses the same bold font of 12.
QSizeF statusBubbleSize(ScreenPointerMarkersModel::Status status) {
    const double text = QFontMetricsF(guidanceFont(12, true)).horizontalAdvance(statusText(status));
    return {10 + 14 + 6 + text + 10, 26};
}

void paintStatusBubble(QPainter& painter, const QRectF& box, ScreenPointerMarkersModel::Status status, double time,
                       Style style) {
    painter.save();
    QPainterPath capsule;
    capsule.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), box.height() / 2, box.height() / 2);
    painter.fillPath(capsule, style.opaqueOnly ? backgroundColour() : alpha(backgroundColour(), 0.92));
    painter.strokePath(capsule, QPen(style.opaqueOnly ? accent() : alpha(accent(), 0.7), 1));
    const QRectF icon(box.x() + 10, box.center().y() - 7, 14, 14);
    if (status == ScreenPointerMarkersModel::Status::looking) {
        // A spinner: an arc turning once a second.
        const int start = static_cast<int>(-std::fmod(std::max(time, 0.0), 1.0) * 360 * 16);
        painter.setPen(QPen(accent(), 2, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise; the negative start
        // therefore turns the arc clockwise, to -90 × 16 after a quarter of a second. It spans 270
        // degrees, which leaves a gap that makes the turning visible.
        painter.drawArc(icon.adjusted(1, 1, -1, -1), start, 270 * 16);
    } else {
        // "checkmark.circle.fill": an accent disc with a check cut out in the background colour.
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent());
        painter.drawEllipse(icon);
        painter.setPen(QPen(backgroundColour(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF check[] = {icon.topLeft() + QPointF(3.8, 7.2), icon.topLeft() + QPointF(6.2, 9.6),
                                 icon.topLeft() + QPointF(10.4, 4.6)};
        painter.drawPolyline(check, 3);
    }
    painter.setFont(guidanceFont(12, true));
    painter.setPen(Qt::white);
    painter.drawText(QRectF(icon.right() + 6, box.y(), box.right() - icon.right() - 6, box.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, statusText(status));
    painter.restore();
}

// ---- The diagram ----------------------------------------------------------------------------

namespace {

QPainterPath roundedRect(const ScreenRect& r, double radius) {
    QPainterPath path;
    // Limits the radius to half of the shorter side, so callers can ask for more than a small box
    // allows.
    const double c = std::min({radius, r.width / 2, r.height / 2});
    path.addRoundedRect(toQt(r), c, c);
    return path;
}

// Returns the outline to fill and stroke. For the cylinder kinds it also fills `rim` with the
// lid's front edge; for the others `rim` stays empty, which the caller tests.
QPainterPath nodeBody(const ScreenRect& r, ScreenDiagramSpec::NodeKind kind, double s, QPainterPath* rim) {
    using K = ScreenDiagramSpec::NodeKind;
    QPainterPath path;
    if (kind == K::database || kind == K::cache || kind == K::storage) {
        const double k = std::min(0.2 * r.height, 8 * s);
        path.moveTo(r.minX(), r.minY() + k);
        // The control points lie 0.33 k above the box so that the middle of the curve just touches
        // its top: 0.25 k - 0.75 × 0.33 k is nearly 0. The rim's 2.33 k brings its middle to about
        // 2 k, and the two make an ellipse.
        path.cubicTo(r.minX(), r.minY() - 0.33 * k, r.maxX(), r.minY() - 0.33 * k, r.maxX(), r.minY() + k);
        path.lineTo(r.maxX(), r.maxY() - k);
        path.cubicTo(r.maxX(), r.maxY() + 0.33 * k, r.minX(), r.maxY() + 0.33 * k, r.minX(), r.maxY() - k);
        path.closeSubpath();
        rim->moveTo(r.minX(), r.minY() + k);
        rim->cubicTo(r.minX(), r.minY() + 2.33 * k, r.maxX(), r.minY() + 2.33 * k, r.maxX(), r.minY() + k);
        return path;
    }
    if (kind == K::client || kind == K::user) return roundedRect(r, r.height / 2);
    return roundedRect(r, 9 * s);
}

void spacedLine(QPainter& painter, const QRectF& box, const QString& text, double size, bool bold, double kerning,
                const QColor& colour) {
    QFont font = guidanceFont(size, bold);
    if (kerning != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, kerning);
    centredLine(painter, box, text, font, colour);
}

} // namespace

// Paints from back to front: card and title, group boxes, edges with heads and labels, group
// labels, then nodes. The layout decides from `progress` how far each edge and node has come, and
// sizes are multiplied by the layout's scale.
void paintDiagram(QPainter& painter, const ScreenDiagramLayout& layout, double progress, Style style) {
    const double s = layout.scale;
    const double a = std::clamp(progress / 0.04, 0.0, 1.0);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The card fades in during the first 4 % of the drawing.
    const QPainterPath card = roundedRect(layout.frame, 16 * s);
    painter.save();
    // Applies inside the inner save and restore, so the fade touches the card, border and title
    // but not what follows. At progress 0.02 the card is half there.
    painter.setOpacity(a);
    if (!style.opaqueOnly) painter.fillPath(card.translated(0, 4 * s), alpha(Qt::black, 0.3));
    painter.fillPath(card, style.opaqueOnly ? ink() : alpha(ink(), 0.82));
    // Border and title.
    painter.strokePath(roundedRect(layout.frame.insetBy(0.5, 0.5), 16 * s),
                       QPen(style.opaqueOnly ? accent().darker(180) : alpha(accent(), 0.35), 1));
    if (layout.title && layout.titleRect) {
        spacedLine(painter, toQt(layout.titleRect->insetBy(-4, 0)), QString::fromStdString(*layout.title), 14 * s,
                   true, 0, Qt::white);
        const ScreenRect bar{layout.titleRect->midX() - 14 * s, layout.titleRect->maxY() + 4 * s, 28 * s, 2 * s};
        painter.fillPath(roundedRect(bar, s), accent());
    }
    painter.restore();
    // Groups appear once one of their nodes is complete: their boxes here,
    // under the edges, and their labels after the edges, over them.
    auto groupShown = [&](const ScreenDiagramLayout::PlacedGroup& group) {
        for (int i = 0; i < static_cast<int>(layout.nodes.size()); ++i) {
            // Membership is judged by overlap: a node that touches the group's box counts. Boxes
            // and labels ask the same question at the same progress, so they appear together.
            if (!layout.nodes[std::size_t(i)].rect.intersects(group.rect)) continue;
            if (layout.nodeFraction(i, progress) >= 1) return true;
        }
        return false;
    };
    for (const auto& group : layout.groups) {
        if (!groupShown(group)) continue;
        const QPainterPath box = roundedRect(group.rect, 12 * s);
        if (!style.opaqueOnly) painter.fillPath(box, alpha(accent(), 0.05));
        QPen dashed(style.opaqueOnly ? accent() : alpha(accent(), 0.45), 1, Qt::CustomDashLine);
        dashed.setDashPattern({5 * s, 4 * s});
        painter.strokePath(box, dashed);
    }
    // Edges, as far as the drawing has come; a complete one gets its head
    // and label.
    for (int i = 0; i < static_cast<int>(layout.edges.size()); ++i) {
        const auto& edge = layout.edges[std::size_t(i)];
        const double f = layout.edgeFraction(i, progress);
        if (f <= 0) continue;
        const auto shown = partial(edge.path, f);
        // A line needs two points; this also guarantees the second to last point read below for a
        // finished edge.
        if (shown.size() < 2) continue;
        const QPainterPath path = polyline(shown);
        if (!style.opaqueOnly)
            painter.strokePath(path, QPen(alpha(Qt::black, 0.45), 5 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.strokePath(path, QPen(style.opaqueOnly ? accent() : alpha(accent(), 0.95), 1.8 * s, Qt::SolidLine,
                                      Qt::RoundCap, Qt::RoundJoin));
        if (f < 1) continue;
        const ScreenPoint tip = edge.path.back();
        ScreenPoint base = edge.path[edge.path.size() - 2];
        // Looks back from the tip for a point more than 6 s away, so that a very short last leg
        // does not set the arrow's direction. If the whole path is shorter, the point before the
        // tip is used.
        for (auto it = edge.path.rbegin(); it != edge.path.rend(); ++it) {
            if (std::hypot(it->x - tip.x, it->y - tip.y) > 6 * s) {
                base = *it;
                break;
            }
        }
        // With the tip at (100,50), a line coming from the left and scale 1, the barbs fall at
        // about (91.8, 53.7) and (91.8, 46.3) and the notch at (94.6, 50).
        const double th = std::atan2(tip.y - base.y, tip.x - base.x);
        QPainterPath head(toQt(tip));
        head.lineTo(tip.x - 9 * s * std::cos(th - 0.42), tip.y - 9 * s * std::sin(th - 0.42));
        head.lineTo(tip.x - 5.4 * s * std::cos(th), tip.y - 5.4 * s * std::sin(th));
        head.lineTo(tip.x - 9 * s * std::cos(th + 0.42), tip.y - 9 * s * std::sin(th + 0.42));
        head.closeSubpath();
        painter.fillPath(head, accent());
        if (edge.label && edge.labelRect) {
            const QPainterPath pill = roundedRect(*edge.labelRect, edge.labelRect->height / 2);
            painter.fillPath(pill, style.opaqueOnly ? ink() : alpha(ink(), 0.94));
            painter.strokePath(pill, QPen(style.opaqueOnly ? accent() : alpha(accent(), 0.5), 0.8));
            spacedLine(painter, toQt(edge.labelRect->insetBy(5 * s, 0)), QString::fromStdString(*edge.label), 10.5 * s,
                       false, 0, style.opaqueOnly ? QColor(Qt::white) : alpha(Qt::white, 0.85));
        }
    }
    // The shown groups' labels.
    for (const auto& group : layout.groups) {
        if (!groupShown(group)) continue;
        const QString text = QString::fromStdString(group.label).toUpper();
        // The measured width does not contain the letter spacing, so 0.6 s is added per character,
        // besides 12 s for the insets. The cap leaves 8 s free on either side of the group.
        const double width =
            std::min(12 * s + measureText(text.toStdString(), 9 * s, true) + 0.6 * s * double(text.size()),
                     group.rect.width - 16 * s);
        // In a group narrower than 16 s the capped width is negative, hence the floor of 0.
        const ScreenRect tab{group.rect.minX() + 8 * s, group.rect.minY() + 4 * s, std::max(width, 0.0), 14 * s};
        painter.fillPath(roundedRect(tab, 7 * s), style.opaqueOnly ? ink() : alpha(ink(), 0.92));
        spacedLine(painter, toQt(tab.insetBy(6 * s, 0)), text, 9 * s, true, 0.6 * s,
                   style.opaqueOnly ? accent() : alpha(accent(), 0.9));
    }
    // Nodes.
    using K = ScreenDiagramSpec::NodeKind;
    for (int i = 0; i < static_cast<int>(layout.nodes.size()); ++i) {
        const auto& node = layout.nodes[std::size_t(i)];
        const double f = layout.nodeFraction(i, progress);
        if (f <= 0) continue;
        if (f < 1) {
            // While it is being drawn a node of any kind shows as a plain rounded box; its own
            // shape, fill and label come at completion.
            const auto drawn = partial(ScreenDiagramRenderer::outline(node.rect, 9 * s), f);
            if (drawn.size() >= 2)
                painter.strokePath(polyline(drawn), QPen(accent(), 2 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            continue;
        }
        QPainterPath rim;
        const QPainterPath body = nodeBody(node.rect, node.kind, s, &rim);
        if (!style.opaqueOnly) painter.fillPath(body.translated(0, 2 * s), alpha(Qt::black, 0.35));
        painter.fillPath(body, style.opaqueOnly ? QColor::fromRgbF(0.07f, 0.1f, 0.11f) : nodeFill());
        QPen outline(accent(), 1.6 * s);
        if (node.kind == K::external) {
            outline.setStyle(Qt::CustomDashLine);
            // In pen widths again: at 1.6 s wide this gives dashes of 5 s and gaps of 3 s.
            outline.setDashPattern({5 / 1.6, 3 / 1.6});
        }
        painter.strokePath(body, outline);
        if (!rim.isEmpty()) painter.strokePath(rim, QPen(accent(), 1.2 * s));
        if (node.kind == K::queue) {
            painter.setPen(QPen(style.opaqueOnly ? accent() : alpha(accent(), 0.6), 1.4 * s));
            for (double dx : {7.0, 11.0, 15.0})
                painter.drawLine(QPointF(node.rect.minX() + dx * s, node.rect.minY() + 10 * s),
                                 QPointF(node.rect.minX() + dx * s, node.rect.maxY() - 10 * s));
        }
        // A queue's bars stand up to 15 s from the left edge, so its text starts at 20 s. The same
        // inset on the right keeps the text centred in the node.
        const double c = (node.kind == K::queue ? 20 : 10) * s;
        // Moves the text of cylinder shapes down, away from the lid's rim.
        const double R = (node.kind == K::database || node.kind == K::storage || node.kind == K::cache) ? 5 * s : 0;
        const QString label = QString::fromStdString(node.label);
        if (const auto caption = ScreenDiagramRenderer::caption(node.kind)) {
            spacedLine(painter,
                       QRectF(node.rect.minX() + c, node.rect.minY() + 7 * s + R, node.rect.width - 2 * c, 11 * s),
                       QString::fromStdString(*caption), 8.5 * s, true, 0.7 * s,
                       style.opaqueOnly ? accent() : alpha(accent(), 0.9));
            // The label's box ends 6 s above the node's bottom whatever R is: at height 56, scale
            // 1 and R 5 it runs from 25 to 50.
            spacedLine(painter,
                       QRectF(node.rect.minX() + c, node.rect.minY() + 20 * s + R, node.rect.width - 2 * c,
                              node.rect.height - 26 * s - R),
                       label, 13 * s, true, 0, Qt::white);
        } else {
            // Without a caption the label has the node's full height, moved down by half of R to
            // look centred in the body below the lid.
            spacedLine(painter,
                       QRectF(node.rect.minX() + c, node.rect.minY() + R / 2, node.rect.width - 2 * c, node.rect.height),
                       label, 13 * s, true, 0, Qt::white);
        }
    }
    painter.restore();
}

} // namespace nimbra::gui::guidance
