#include "gui/look/NimbraTheme.hpp"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>

#include "gui/look/FocusRing.hpp"
#include "gui/look/NimbraStyle.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui::NimbraTheme {

namespace {

QColor rgb(double red, double green, double blue, double alpha = 1.0) {
    return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue),
                            static_cast<float>(alpha));
}

} // namespace

const QColor& background() {
    static const QColor colour = rgb(0.045, 0.05, 0.052);
    return colour;
}

const QColor& surface() {
    static const QColor colour = rgb(0.055, 0.06, 0.065);
    return colour;
}

const QColor& elevated() {
    static const QColor colour = rgb(0.085, 0.09, 0.095);
    return colour;
}

const QColor& accent() {
    static const QColor colour = rgb(0.27, 0.82, 0.88);
    return colour;
}

const QColor& stroke() {
    static const QColor colour = rgb(1, 1, 1, 0.09);
    return colour;
}

const QColor& primaryText() {
    static const QColor colour = rgb(1, 1, 1, 0.88);
    return colour;
}

const QColor& secondaryText() {
    static const QColor colour = rgb(1, 1, 1, 0.55);
    return colour;
}

const QColor& codeBackground() {
    static const QColor colour = rgb(1, 1, 1, 0.035);
    return colour;
}

const QColor& recording() {
    static const QColor colour = rgb(0.96, 0.27, 0.25);
    return colour;
}

const QColor& warning() {
    static const QColor colour = rgb(0.98, 0.68, 0.25);
    return colour;
}

const QColor& success() {
    static const QColor colour = rgb(0.35, 0.82, 0.5);
    return colour;
}

QPalette secondaryTextPalette(QPalette base) {
    base.setColor(QPalette::WindowText, secondaryText());
    base.setColor(QPalette::Text, secondaryText());
    base.setColor(QPalette::ButtonText, secondaryText());
    return base;
}

namespace {

QString rgba(const QColor& colour) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

} // namespace

QString accentCapsuleStyleSheet(double fillOpacity, int radius) {
    QColor fill = accent();
    fill.setAlphaF(static_cast<float>(fillOpacity));
    return QStringLiteral("QToolButton { background: %1; color: %2; border: none; border-radius: %3px; "
                          "padding: 7px 10px; }"
                          "QToolButton:disabled { color: %4; }")
        .arg(rgba(fill), rgba(accent()))
        .arg(radius)
        .arg(rgba(secondaryText()));
}

QString destructiveButtonStyleSheet() {
    const QColor& red = recording();
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %1; border-radius: 8px; "
                          "padding: 6px 14px; }"
                          "QPushButton:pressed { background: %3; border-color: %3; }"
                          "QPushButton:disabled { background: %4; color: %5; }")
        .arg(rgba(red), rgba(QColor(Qt::white)), rgba(red.darker(125)), rgba(elevated()), rgba(secondaryText()));
}

namespace {

// A style sheet takes its images by file name only, so the combo box's
// chevron is written once per process as two PNG files (plain and a
// "@2x" one for scaled screens) of the symbol in `colour`, in a folder
// removed at exit. Its URL, or an empty one when nothing could be written.
QString chevronFile(const QString& name, const QColor& colour) {
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/nimbra-look-XXXXXX"));
    if (!folder.isValid()) return {};
    constexpr int side = 10;
    const QIcon icon = SymbolIcons::icon("chevron.down", colour, side);
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    if (!icon.pixmap(QSize(side, side), 1.0).save(path) ||
        !icon.pixmap(QSize(side, side), 2.0).save(folder.filePath(name + QStringLiteral("@2x.png")))) {
        return {};
    }
    return path;
}

// The combo box's drop-down: no square button of the base style over the
// box's rounded edge, only the chevron in the text colour inside it.
QString comboDropDownStyleSheet() {
    static const QString enabled = chevronFile(QStringLiteral("chevron"), primaryText());
    static const QString disabled = chevronFile(QStringLiteral("chevron-disabled"), secondaryText());
    if (enabled.isEmpty() || disabled.isEmpty()) return {};
    return QStringLiteral("QComboBox { padding-right: 26px; }"
                          "QComboBox::drop-down { subcontrol-origin: border; subcontrol-position: center right; "
                          "width: 24px; border: none; background: transparent; }"
                          "QComboBox::down-arrow { image: url(\"%1\"); width: 10px; height: 10px; }"
                          "QComboBox::down-arrow:disabled { image: url(\"%2\"); }")
        .arg(enabled, disabled);
}

// The controls beyond the plain ones: a tool button that opens a menu, the
// combo box, the slider and the divider lines of `QFrame`. A menu button's
// arrow is the style's chevron (`NimbraStyle`), drawn where the sheet
// leaves room; the combo box's is an image of the same symbol.
QString controlsStyleSheet() {
    QColor pressed = elevated().lighter(140);
    QColor track = primaryText();
    track.setAlphaF(0.16F);
    QColor selection = accent();
    selection.setAlphaF(0.35F);
    // A tool button that opens its menu at once and is not a flat symbol
    // button ("Export"): rounded like the push buttons, room on the right
    // for the chevron, and no corner triangle.
    const QString menuButton = QStringLiteral("QToolButton[popupMode=\"InstantPopup\"][autoRaise=\"false\"]");
    return (menuButton + QStringLiteral(" { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; "
                                        "padding: 5px 24px 5px 10px; }") +
            menuButton + QStringLiteral(":pressed, ") + menuButton + QStringLiteral(":open { background: %4; }") +
            menuButton + QStringLiteral(":disabled { color: %5; border-color: %6; }") +
            menuButton + QStringLiteral("::menu-indicator { subcontrol-origin: padding; subcontrol-position: "
                                        "center right; width: 9px; height: 9px; right: 9px; }") +
            QStringLiteral(
                "QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; "
                "padding: 5px 10px; }"
                "QComboBox:on { background: %4; }"
                "QComboBox:disabled { color: %5; }"
                "QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3; "
                "selection-background-color: %8; outline: 0; padding: 4px; }"
                "QSlider:horizontal { min-height: 18px; }"
                "QSlider::groove:horizontal { height: 4px; background: %9; border-radius: 2px; }"
                "QSlider::sub-page:horizontal { background: %7; border-radius: 2px; }"
                "QSlider::add-page:horizontal { background: %9; border-radius: 2px; }"
                "QSlider::handle:horizontal { background: %2; width: 16px; height: 16px; margin: -6px 0; "
                "border-radius: 8px; }"
                "QSlider::sub-page:horizontal:disabled { background: %5; }"
                "QSlider::handle:horizontal:disabled { background: %5; }"
                // Divider lines: one hairline in the stroke colour, never the
                // bright bevel of a sunken frame.
                "QFrame[frameShape=\"HLine\"] { border: none; background: %3; min-height: 1px; max-height: 1px; }"
                "QFrame[frameShape=\"VLine\"] { border: none; background: %3; min-width: 1px; max-width: 1px; }"))
        .arg(rgba(elevated()), rgba(primaryText()), rgba(stroke()), rgba(pressed), rgba(secondaryText()),
             rgba(codeBackground()), rgba(accent()), rgba(selection), rgba(track)) +
           comboDropDownStyleSheet();
}

} // namespace

QString styleSheet() {
    QColor selection = accent();
    selection.setAlphaF(0.35F);
    QColor pressed = elevated().lighter(140);
    QColor faintStroke = stroke();
    faintStroke.setAlphaF(stroke().alphaF() / 2);
    // `.QPushButton` matches plain push buttons only, not subclasses that
    // draw themselves.
    return QStringLiteral(
               "QToolTip { background: %1; color: %2; border: 1px solid %3; padding: 4px 6px; }"
               // A menu's or a tooltip's window is square: so is its border
               // (a rounded one would leave the window's corners outside it).
               "QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px; }"
               "QMenu::item { padding: 5px 22px 5px 12px; border-radius: 5px; }"
               "QMenu::item:selected { background: %4; }"
               "QMenu::item:disabled { color: %5; }"
               "QMenu::separator { height: 1px; background: %3; margin: 4px 8px; }"
               "QMenuBar { background: %6; color: %2; }"
               "QMenuBar::item:selected { background: %4; border-radius: 4px; }"
               "QLineEdit, QTextEdit, QPlainTextEdit { background: %7; color: %2; border: 1px solid %3; "
               "border-radius: 8px; padding: 5px 8px; selection-background-color: %4; }"
               ".QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; "
               "padding: 6px 14px; }"
               ".QPushButton:pressed { background: %9; }"
               // The choice Return presses (a dialog's default) is filled
               // with the accent.
               ".QPushButton:default { background: %8; color: %6; border-color: %8; }"
               // Disabled, the whole button recedes: the fill sinks to the
               // surface and the edge to half the hairline, not the title alone.
               ".QPushButton:disabled { color: %5; background: %7; border-color: %10; }"
               // A plain push button whose `tint` property says "accent" shows
               // its title in the accent: the rule above would cover its palette.
               ".QPushButton[tint=\"accent\"] { color: %8; }"
               ".QPushButton[tint=\"accent\"]:disabled { color: %5; }"
               "QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
               "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }"
               "QScrollBar::handle { background: %3; border-radius: 4px; min-height: 24px; min-width: 24px; "
               "margin: 2px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
               .arg(rgba(elevated()), rgba(primaryText()), rgba(stroke()), rgba(selection), rgba(secondaryText()),
                    rgba(background()), rgba(surface()), rgba(accent()), rgba(pressed), rgba(faintStroke)) +
           controlsStyleSheet();
}

void applyTo(QApplication& application) {
    // The style first: setting one puts the palette back to its defaults.
    application.setStyle(new NimbraStyle);
    QPalette palette;
    palette.setColor(QPalette::Window, background());
    palette.setColor(QPalette::Base, surface());
    palette.setColor(QPalette::AlternateBase, elevated());
    palette.setColor(QPalette::Button, elevated());
    palette.setColor(QPalette::ToolTipBase, elevated());
    palette.setColor(QPalette::WindowText, primaryText());
    palette.setColor(QPalette::Text, primaryText());
    palette.setColor(QPalette::ButtonText, primaryText());
    palette.setColor(QPalette::ToolTipText, primaryText());
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, secondaryText());
    palette.setColor(QPalette::Highlight, rgb(0.27, 0.82, 0.88, 0.35));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accent());
    palette.setColor(QPalette::Mid, stroke());
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, rgb(1, 1, 1, 0.3));
    }
    application.setPalette(palette);
    application.setFont(TextStyles::font(TextStyle::body));
    application.setStyleSheet(styleSheet());
    // Focus shows one way everywhere: the ring, for keyboard focus only.
    FocusRing::install(application);
}

} // namespace nimbra::gui::NimbraTheme
