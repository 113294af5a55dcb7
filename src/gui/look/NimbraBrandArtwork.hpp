#pragma once

// Nimbra's own brand images, drawn from one SVG of our making (a teal mark
// on a dark rounded square): the application's icon, the brand mark shown in
// windows at any size, the 18-pixel icon of the tray, and the tray's
// recording icon (a red filled circle in a ring).
//
//     setWindowIcon(NimbraBrandArtwork::icon());
//     tray->setIcon(recording ? nimbraRecordingIcon() : nimbraMenuBarIcon());
//     layout->addWidget(new NimbraBrandIcon(48));
//
// Thread-safety: GUI thread only (pixmaps). The images are made once, on
// first use, and never change.

#include <string_view>

#include <QtGui/QIcon>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

namespace nimbra::gui {

namespace NimbraBrandArtwork {

// The drawing, a square SVG in full colour.
std::string_view svg() noexcept;
// The application's icon, with pixmaps from 16 to 256 pixels.
const QIcon& icon();
// The drawing at `size` logical pixels for `devicePixelRatio`.
QPixmap pixmap(int size, qreal devicePixelRatio = 1.0);

} // namespace NimbraBrandArtwork

// The tray's icon: the brand drawing at 18 by 18 pixels, in its own colours.
const QIcon& nimbraMenuBarIcon();
inline constexpr int menuBarIconSize = 18;

// The tray's icon while a meeting records: the "record.circle.fill" symbol
// in the recording red, 18 by 18 pixels.
const QIcon& nimbraRecordingIcon();

// The brand mark as a widget: the drawing fitted into a `size` square,
// centred, in its own colours; decoration only, hidden from screen readers.
class NimbraBrandIcon final : public QWidget {
    Q_OBJECT

public:
    explicit NimbraBrandIcon(int size, QWidget* parent = nullptr);
    ~NimbraBrandIcon() override;

    int iconSize() const { return size_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int size_;
};

} // namespace nimbra::gui
