#include "gui/overlay/OverlayGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace nimbra::gui::OverlayGeometry {

namespace {

bool finiteRect(const QRectF& rect) {
    return std::isfinite(rect.x()) && std::isfinite(rect.y()) && std::isfinite(rect.width()) &&
           std::isfinite(rect.height());
}

double overlapArea(const QRectF& a, const QRectF& b) {
    // Negative extents count as nothing.
    const double width = std::max(0.0, std::min(a.right(), b.right()) - std::max(a.left(), b.left()));
    const double height = std::max(0.0, std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top()));
    return width * height;
}

} // namespace

QRectF clamped(const QRectF& frame, const QRectF& bounds) {
    // 1. A display too small (or not finite) to hold the panel is left alone.
    if (!(bounds.width() > smallestDisplay && bounds.height() > smallestDisplay && finiteRect(bounds))) return frame;
    // 2. The margin stays free on every side.
    const QRectF inner = bounds.adjusted(margin, margin, -margin, -margin);
    // 3. A frame that is not finite restarts at the inner top left.
    QRectF source = frame;
    if (!finiteRect(source)) source = QRectF(inner.topLeft(), QSizeF(defaultWidth, collapsedHeight));
    // 4. At least the minimum size, at most the inner size.
    const double width = std::min(inner.width(), std::max(source.width(), minimumWidth));
    const double height = std::min(inner.height(), std::max(source.height(), minimumHeight));
    // 5. Pushed inside, the far edges first so that the near ones win.
    const double x = std::min(inner.right() - width, std::max(source.left(), inner.left()));
    const double y = std::min(inner.bottom() - height, std::max(source.top(), inner.top()));
    return {x, y, width, height};
}

std::optional<std::size_t> targetDisplay(const QRectF& frame, std::span<const QRectF> displays) {
    if (displays.empty()) return std::nullopt;
    std::size_t best = 0;
    double bestArea = overlapArea(frame, displays[0]);
    for (std::size_t index = 1; index < displays.size(); ++index) {
        const double area = overlapArea(frame, displays[index]);
        if (area > bestArea) {
            best = index;
            bestArea = area;
        }
    }
    return best;
}

QRectF initialFrame(const QSizeF& size, const QRectF& available) {
    return {available.center().x() - size.width() * 0.5, available.top() + topGap, size.width(), size.height()};
}

QRectF initialFrame(const QSizeF& size, const QRectF& available, const ConsolePlace& console) {
    const QRectF top = initialFrame(size, available);
    if (console.frame.isEmpty()) return top;
    const double width = size.width();
    const double height = size.height();
    const QRectF inner = available.adjusted(margin, margin, -margin, -margin);
    const double centred = top.x();
    const double besideTop = std::max(top.y(), console.frame.top());
    const QRectF places[] = {
        top,
        {centred, console.header.top() - margin - height, width, height},
        {console.frame.right() + margin, besideTop, width, height},
        {console.frame.left() - margin - width, besideTop, width, height},
        {centred, console.frame.bottom() + margin, width, height},
        {centred, inner.bottom() - height, width, height},
    };
    // The panel grows downwards from where it starts: a place low on the
    // display would grow over its lower part and whatever shows there (or
    // be pushed up over it by the clamp), so a place must leave the lower
    // third free with the panel at its tallest.
    const double lowerThird = freeBelow(available);
    const double tallest = std::max(height, expandedMaximum(available));
    const auto fits = [&](const QRectF& place) {
        return inner.contains(place) && place.top() + tallest <= lowerThird;
    };
    for (const QRectF& place : places) {
        if (fits(place) && !place.intersects(console.frame)) return place;
    }
    // No such place is clear of the console (one centred or maximised on a
    // display with no room around it): below the top of the display, where
    // it keeps the lower third free as it grows.
    return top;
}

double freeBelow(const QRectF& available) { return available.top() + available.height() * 2 / 3; }

double expandedMaximum(const QRectF& available) {
    const double room = available.height() * 2 / 3 - topGap;
    return std::clamp(room, collapsedHeight, expandedHeight);
}

QRectF expanded(const QRectF& frame, bool expanded, double wanted, const std::optional<QRectF>& available) {
    if (!expanded) {
        // As tall as the composer and controls ask, when known.
        const double height =
            std::isfinite(wanted) && wanted > 0 ? std::clamp(std::ceil(wanted), minimumHeight, collapsedHeight)
                                                : collapsedHeight;
        return {frame.x(), frame.y(), frame.width(), height};
    }
    const double most = available && finiteRect(*available) ? expandedMaximum(*available) : expandedHeight;
    const double height = std::isfinite(wanted) ? std::clamp(std::ceil(wanted), collapsedHeight, most) : most;
    return {frame.x(), frame.y(), frame.width(), height};
}

std::optional<QRectF> moved(const QRectF& frame, KeyboardShortcutAction action) {
    switch (action) {
    case KeyboardShortcutAction::moveUp:
        return frame.translated(0, -moveStep);
    case KeyboardShortcutAction::moveDown:
        return frame.translated(0, moveStep);
    case KeyboardShortcutAction::moveLeft:
        return frame.translated(-moveStep, 0);
    case KeyboardShortcutAction::moveRight:
        return frame.translated(moveStep, 0);
    case KeyboardShortcutAction::toggleOverlay:
    case KeyboardShortcutAction::ask:
    case KeyboardShortcutAction::newQuestion:
    case KeyboardShortcutAction::openSettings:
    case KeyboardShortcutAction::toggleSession:
        break;
    }
    return std::nullopt;
}

} // namespace nimbra::gui::OverlayGeometry
