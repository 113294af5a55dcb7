/*
 * Paints two overlapping tilted squares, the back one first so that the front one lies over it.
 * Both are sized from the widget's shorter side, and the transparency setting chooses between
 * their own opaque colours and a shared translucent accent with a thin white edge.
 */
#include "gui/account/NimbraLandingMark.hpp"

#include <QtGui/QPainter>

#include "gui/look/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui {

namespace {

// Offsets are multiples of the square's side, so the arrangement keeps its proportions at any
// size. With a side of 100, -0.18 and -0.16 move the centre 18 left and 16 up.
struct markSquare {
    QColor opaque;
    double degrees;
    double dx; // in sides
    double dy;
};

const markSquare& markBackSquare() {
    static const markSquare square{QColor::fromRgbF(0.2F, 0.52F, 0.6F), -14, -0.18, -0.16};
    return square;
}

const markSquare& markFrontSquare() {
    static const markSquare square{QColor::fromRgbF(0.36F, 0.84F, 0.93F), 17, 0.18, 0.16};
    return square;
}

constexpr double markSideRatio = 0.6;
constexpr double markTranslucentFill = 0.5;
constexpr double markEdgeOpacity = 0.16;
constexpr double markEdgeWidth = 0.5;

} // namespace

NimbraLandingMark::NimbraLandingMark(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("landingMark"));
    setFixedSize(frame, frame);
    // Mouse events pass through to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

NimbraLandingMark::~NimbraLandingMark() = default;

void NimbraLandingMark::setReduceTransparency(bool reduce) {
    if (reduceTransparency_ == reduce) return;
    reduceTransparency_ = reduce;
    update();
}

void NimbraLandingMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = markSideRatio * std::min(width(), height());
    const QPointF centre = QRectF(rect()).center();
    for (const markSquare* square : {&markBackSquare(), &markFrontSquare()}) {
        // Saving and restoring keeps the first square's shift and rotation from carrying over into
        // the second.
        painter.save();
        // Moving before rotating puts the origin at the square's own centre, so it turns in place.
        painter.translate(centre + QPointF(square->dx * side, square->dy * side));
        painter.rotate(square->degrees);
        const QRectF box(-side / 2, -side / 2, side, side);
        painter.fillRect(box, reduceTransparency_ ? square->opaque
                                                  : ConsoleLook::withOpacity(NimbraTheme::accent(), markTranslucentFill));
        if (!reduceTransparency_) {
            painter.setPen(QPen(ConsoleLook::white(markEdgeOpacity), markEdgeWidth));
            painter.drawRect(box.adjusted(markEdgeWidth / 2, markEdgeWidth / 2, -markEdgeWidth / 2, -markEdgeWidth / 2));
        }
        painter.restore();
    }
}

} // namespace nimbra::gui
