#pragma once

// Pieces of the guidance drawing that look the same wherever they stand (the
// pointer with its shadow, glow and gradient, a finished outline or stroke
// with its glow, a popped badge) are rendered once per size, style and
// quarter-pixel offset and then copied: a frame that moves them costs a blit,
// not their strokes and halos again.
//
//     drawCached(painter, {PieceKey::Piece::pointer, style.opaqueOnly}, area, centre,
//                [&](QPainter& p) { /* the pointer around the origin */ });
//
// Thread-safety: GUI thread only, like all painting of the guidance windows.

#include <cstddef>
#include <functional>
#include <optional>

#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRectF>

class QPainter;

namespace nimbra::gui::guidance {

// What a cached picture shows. A plain value: looking one up every frame
// must not format numbers into a string.
struct PieceKey {
    enum class Piece : unsigned char { outline, outlineLine, outlineInterior, stroke, badge, badgePop, pointer };
    Piece piece = Piece::outline;
    bool opaqueOnly = false;
    double width = 0;
    double height = 0;
    // Per piece: the outline's circle and dash bits, the badge's number, the
    // stroke's shape.
    std::size_t detail = 0;

    bool operator==(const PieceKey&) const = default;
};

// A cached picture and where its top-left pixel lands on the device.
struct PlacedPiece {
    const QImage* image = nullptr;
    QPoint deviceTopLeft;
};

using PieceDrawing = std::function<void(QPainter&)>;

// The picture of what `draw` paints around the local origin (inside `local`)
// placed with that origin at `at`, rendered on first use. None for painters
// that scale or turn and for devices with more than one pixel a point: they
// get the drawing itself.
std::optional<PlacedPiece> placePiece(QPainter& painter, const PieceKey& key, const QRectF& local, QPointF at,
                                      const PieceDrawing& draw);
// The picture for a key that ignores where it stands (drawn at the origin,
// no quarter-pixel offset), e.g. one that is then scaled.
const QImage& originPiece(const PieceKey& key, const QRect& bounds, const PieceDrawing& draw);

// Copies `image` (or its part `source`) to the device pixel `deviceTopLeft`,
// whatever the painter's translation.
void drawAtDevicePixel(QPainter& painter, QPoint deviceTopLeft, const QImage& image, const QRect& source = {});

// placePiece, then the copy; or the drawing itself where there is no picture.
void drawCached(QPainter& painter, const PieceKey& key, const QRectF& local, QPointF at, const PieceDrawing& draw);

} // namespace nimbra::gui::guidance
