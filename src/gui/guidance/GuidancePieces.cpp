/*
 * Paints a guidance piece by rendering it once into an image and copying that image on later
 * frames. drawCached asks placePiece for a picture; placePiece splits the position into a whole
 * device pixel and a quarter-pixel remainder, and looks the result up in one cache shared by the
 * process. Painters that placePiece turns down get the drawing run directly instead. A returned
 * image belongs to the cache and may go with the next piece rendered, so copy it before asking for
 * another.
 */
#include "gui/guidance/GuidancePieces.hpp"

#include <cmath>

#include <QHash>
#include <QPaintDevice>
#include <QPainter>
#include <QTransform>

namespace nimbra::gui::guidance {

namespace {

// A piece as rendered: its key, the quarter-pixel offset it was drawn at and
// the painter's hints.
struct RenderedKey {
    PieceKey piece;
    int quarterX = 0;
    int quarterY = 0;
    int hints = 0;
    // Drawn at the origin, for pieces that are then scaled.
    bool atOrigin = false;

    bool operator==(const RenderedKey&) const = default;
};

// Takes in every field that equality compares; a new field in either key belongs here too, or keys
// that differ only in it will collide.
size_t qHash(const RenderedKey& key, size_t seed = 0) {
    const PieceKey& p = key.piece;
    return qHashMulti(seed, int(p.piece), p.opaqueOnly, p.width, p.height, p.detail, key.quarterX, key.quarterY,
                      key.hints, key.atOrigin);
}

class PieceCache {
public:
    static PieceCache& shared() {
        static PieceCache cache;
        return cache;
    }
    const QImage* find(const RenderedKey& key) const {
        const auto at = images_.constFind(key);
        return at == images_.constEnd() ? nullptr : &*at;
    }
    // Inserting can clear or rehash the table, which ends the life of pointers and references
    // handed out earlier.
    const QImage& insert(const RenderedKey& key, QImage image) {
        // A bound, not a policy: a long session's sizes never pile up.
        if (images_.size() >= 256) images_.clear();
        return *images_.insert(key, std::move(image));
    }

private:
    QHash<RenderedKey, QImage> images_;
};

// On a hit the bounds and the drawing are ignored, so one key must stand for one size and look.
const QImage& rendered(const RenderedKey& key, const QRect& bounds, QPointF origin, QPainter::RenderHints hints,
                       const PieceDrawing& draw) {
    if (const QImage* image = PieceCache::shared().find(key)) return *image;
    QImage image(bounds.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter piece(&image);
        piece.setRenderHints(hints);
        piece.translate(origin - QPointF(bounds.topLeft()));
        draw(piece);
    }
    return PieceCache::shared().insert(key, std::move(image));
}

} // namespace

std::optional<PlacedPiece> placePiece(QPainter& painter, const PieceKey& key, const QRectF& local, QPointF at,
                                      const PieceDrawing& draw) {
    const QTransform& transform = painter.worldTransform();
    if (transform.type() > QTransform::TxTranslate || painter.device()->devicePixelRatioF() != 1) return std::nullopt;
    const QPointF device = transform.map(at);
    // Floor keeps the remainder positive left of zero too. For x = 10.3 the whole pixel is 10 and
    // 0.3 * 4 rounds to 1, a quarter pixel; for 10.9 the remainder rounds to 4, a full pixel,
    // which the bounds below then take in.
    const double wholeX = std::floor(device.x());
    const double wholeY = std::floor(device.y());
    const int quarterX = static_cast<int>(std::lround((device.x() - wholeX) * 4));
    const int quarterY = static_cast<int>(std::lround((device.y() - wholeY) * 4));
    const QPointF fraction(quarterX / 4.0, quarterY / 4.0);
    const QRect bounds = local.translated(fraction).toAlignedRect();
    const RenderedKey rkey{key, quarterX, quarterY, int(painter.renderHints()), false};
    const QImage& image = rendered(rkey, bounds, fraction, painter.renderHints(), draw);
    return PlacedPiece{&image, QPoint(int(wholeX), int(wholeY)) + bounds.topLeft()};
}

// The atOrigin flag keeps these entries apart from placed ones with the same piece key and no
// offset.
const QImage& originPiece(const PieceKey& key, const QRect& bounds, const PieceDrawing& draw) {
    return rendered(RenderedKey{key, 0, 0, int(QPainter::Antialiasing), true}, bounds, QPointF(),
                    QPainter::Antialiasing, draw);
}

void drawAtDevicePixel(QPainter& painter, QPoint deviceTopLeft, const QImage& image, const QRect& source) {
    // Only the world transform moves: a save and restore of the whole state
    // would cost more than a small piece's copy.
    const QTransform world = painter.worldTransform();
    painter.setWorldTransform(QTransform());
    if (source.isNull()) painter.drawImage(deviceTopLeft, image);
    else painter.drawImage(deviceTopLeft, image, source);
    painter.setWorldTransform(world);
}

void drawCached(QPainter& painter, const PieceKey& key, const QRectF& local, QPointF at, const PieceDrawing& draw) {
    if (const auto placed = placePiece(painter, key, local, at, draw)) {
        drawAtDevicePixel(painter, placed->deviceTopLeft, *placed->image);
        return;
    }
    painter.save();
    painter.translate(at);
    draw(painter);
    painter.restore();
}

} // namespace nimbra::gui::guidance
