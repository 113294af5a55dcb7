#pragma once

// The application's widget style: the platform's own style with the check
// box indicator and the down arrow (a chevron, for menus and combo boxes)
// drawn by the look. The stock indicator outlines its box in a
// shade of the window colour, which vanishes on a dark ground; ours outlines
// it in the window text colour at half strength, so it stands out on a dark
// ground and on a light one alike, and fills a ticked box with the accent
// under a check mark of the contrasting ink.
//
//     application.setStyle(new NimbraStyle);   // the application owns it
//
// Thread-safety: GUI thread only.

#include <QtWidgets/QProxyStyle>

namespace nimbra::gui {

class NimbraStyle final : public QProxyStyle {
    Q_OBJECT

public:
    // `base`: the style drawn through (owned); none: the platform's default.
    explicit NimbraStyle(QStyle* base = nullptr);

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

    // The outline of an unticked box on `palette`, and the ink of the check
    // mark over the accent.
    static QColor boxOutline(const QPalette& palette);
    static QColor checkInk();

private:
    static void drawChevron(const QStyleOption* option, QPainter* painter);
};

} // namespace nimbra::gui
