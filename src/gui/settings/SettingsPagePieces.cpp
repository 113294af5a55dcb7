/*
 * Supplies the labels, headings and small controls that settings pages are assembled from. The
 * free functions build stock Qt widgets under the given parent and fix their colours at that
 * moment, while the switch and the outline button paint themselves and read the theme at each
 * paint. A toggle row joins labels and a switch, an adaptive row rearranges two given widgets when
 * it is resized, and a status label recolours its symbol and title when a different look is set.
 * Size hints and paint code share the constants below, so a changed padding moves both.
 */
#include "gui/settings/SettingsPagePieces.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui::settingspieces {

namespace {

constexpr int pieceSwitchWidth = 38;
constexpr int pieceSwitchHeight = 22;
constexpr int pieceKnobInset = 3;
constexpr double pieceDisabledOpacity = 0.4;
// Both the size hint and the painting of the outline button use this padding; if they disagreed,
// the text would no longer fit its box.
constexpr int pieceOutlineHorizontalPadding = 15;
constexpr int pieceOutlineVerticalPadding = 10;
constexpr double pieceOutlineRadius = 7;
constexpr double pieceOutlineStrokeOpacity = 0.8;
constexpr double pieceOutlinePressedFill = 0.1;
constexpr int pieceToggleRowSpacing = 20;
constexpr int pieceToggleRowMargin = 15;
constexpr int pieceLabelsSpacing = 6;
constexpr int pieceStatusSymbolSize = 14;
// Also the gap between icon and text in the outline button, so a change here alters more than the
// status label.
constexpr int pieceStatusSpacing = 6;
constexpr int pieceHeadingGap = 13;

} // namespace

// The secondary tone leaves the switch and shares the final return with any value outside the
// enum, so a colour always comes back.
QColor toneColor(AudioStatusTone tone) {
    switch (tone) {
    case AudioStatusTone::accent:
        return NimbraTheme::accent();
    case AudioStatusTone::warning:
        return NimbraTheme::warning();
    case AudioStatusTone::secondary:
        break;
    }
    return NimbraTheme::secondaryText();
}

// Starts from the application's font to keep its family, then replaces whatever size it had with
// one in pixels.
QFont font(int pixelSize, QFont::Weight weight) {
    QFont made = QApplication::font();
    made.setPixelSize(pixelSize);
    made.setWeight(weight);
    return made;
}

// Sets two palette roles because labels draw their text with WindowText and buttons with
// ButtonText. The palette is a copy of the widget's own, so its other roles stay as they were.
void setTone(QWidget* label, AudioStatusTone tone) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, toneColor(tone));
    palette.setColor(QPalette::ButtonText, toneColor(tone));
    label->setPalette(palette);
}

void setPrimary(QWidget* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, NimbraTheme::primaryText());
    label->setPalette(palette);
}

QLabel* label(const QString& text, int pixelSize, QWidget* parent, bool wraps, QFont::Weight weight) {
    auto* made = new QLabel(text, parent);
    // Without this Qt guesses the format, and a text that looks like HTML would be rendered as
    // markup.
    made->setTextFormat(Qt::PlainText);
    made->setFont(font(pixelSize, weight));
    made->setWordWrap(wraps);
    // Minimum makes the hinted height a floor: the layout may give a wrapped text more height but
    // may not squeeze it below the hint.
    if (wraps) made->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return made;
}

QLabel* pageTitle(const QString& text, QWidget* parent) {
    QLabel* made = label(text, titleSize, parent, true, QFont::Bold);
    made->setObjectName(QStringLiteral("pageTitle"));
    made->setAccessibleName(text);
    // The label is plain static text to assistive technology, so the description is what tells the
    // user it is a heading.
    made->setAccessibleDescription(QStringLiteral("heading"));
    return made;
}

// Returns the holder, not the label: the gap below is the holder's bottom margin, so the page's
// layout needs no spacing of its own. The label inside can be found by its object name.
QWidget* sectionHeading(const QString& text, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, pieceHeadingGap);
    QLabel* heading = label(text, headingSize, holder, false, QFont::DemiBold);
    heading->setObjectName(QStringLiteral("sectionHeading"));
    heading->setAccessibleName(text);
    heading->setAccessibleDescription(QStringLiteral("heading"));
    column->addWidget(heading);
    return holder;
}

QWidget* rule(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setObjectName(QStringLiteral("rule"));
    line->setFixedHeight(1);
    // A plain child widget does not paint its Window colour by itself; without this the line would
    // be invisible.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, NimbraTheme::stroke());
    line->setPalette(palette);
    line->setFocusPolicy(Qt::NoFocus);
    return line;
}

// ---- Switch ---------------------------------------------------------------------------

Switch::Switch(const QString& accessibleName, QWidget* parent) : QAbstractButton(parent) {
    // Being checkable lets the base class flip the state on a click or the space key; this class
    // only has to paint the result.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(accessibleName);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const { return {pieceSwitchWidth, pieceSwitchHeight}; }

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The opacity stays on the painter, so it fades the track, outline and knob drawn after it
    // alike.
    if (!isEnabled()) painter.setOpacity(pieceDisabledOpacity);
    // Half a pixel in on each side centres the 1-pixel outline on whole pixels and keeps it inside
    // the widget.
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = track.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? NimbraTheme::accent() : NimbraTheme::elevated());
    painter.drawRoundedRect(track, radius, radius);
    if (!isChecked()) {
        painter.setPen(QPen(NimbraTheme::stroke(), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track, radius, radius);
    }
    // At 38 by 22 the track is 37 by 21, which leaves a knob of 21 - 2 * 3 = 15. Its left edge is
    // at 0.5 + 3 = 3.5 when off and at 37.5 - 3 - 15 = 19.5 when on, so it travels 16 pixels.
    const double knob = track.height() - 2 * pieceKnobInset;
    const double x = isChecked() ? track.right() - pieceKnobInset - knob : track.left() + pieceKnobInset;
    painter.setPen(Qt::NoPen);
    painter.setBrush(NimbraTheme::primaryText());
    painter.drawEllipse(QRectF(x, track.top() + pieceKnobInset, knob, knob));
    if (hasFocus()) {
        painter.setPen(QPen(NimbraTheme::accent(), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track, radius, radius);
    }
}

// ---- Toggle row -------------------------------------------------------------------------

ToggleRow::ToggleRow(const QString& title, std::optional<QString> detail, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, pieceToggleRowMargin, 0, pieceToggleRowMargin);
    row->setSpacing(pieceToggleRowSpacing);
    auto* labels = new QVBoxLayout();
    labels->setSpacing(pieceLabelsSpacing);
    title_ = label(title, bodySize, this, true);
    title_->setObjectName(QStringLiteral("toggleTitle"));
    labels->addWidget(title_);
    // An empty string still makes a detail label; only an absent value leaves `detail_` null for
    // the row's lifetime.
    if (detail) {
        detail_ = label(*detail, detailSize, this, true);
        detail_->setObjectName(QStringLiteral("toggleDetail"));
        setTone(detail_, AudioStatusTone::secondary);
        labels->addWidget(detail_);
    }
    // Spare height goes below the texts, never between title and detail.
    labels->addStretch(1);
    // The texts take all the spare width, which pushes the switch to the right edge.
    row->addLayout(labels, 1);
    toggle_ = new Switch(title, this);
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
}

// Does nothing on a row built without a detail: no label is added later.
void ToggleRow::setDetail(const QString& detail) {
    if (detail_ && detail_->text() != detail) detail_->setText(detail);
}

// ---- Outline button ---------------------------------------------------------------------

OutlineButton::OutlineButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    // Qualified because inside the class a bare `font` means the widget's own font() getter, which
    // would hide the free function.
    setFont(settingspieces::font(controlSize, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Measures with the same font that paintEvent draws with. A text 60 wide gives 60 + 2 * 15 = 90; a
// 16-pixel icon adds 16 + 6, making 112.
QSize OutlineButton::sizeHint() const {
    const QFontMetrics metrics(font());
    int width = metrics.horizontalAdvance(text()) + 2 * pieceOutlineHorizontalPadding;
    if (!icon().isNull()) width += iconSize().width() + pieceStatusSpacing;
    return {width, metrics.height() + 2 * pieceOutlineVerticalPadding};
}

// Replaces the style's button drawing completely, so the pressed, disabled and focused looks all
// have to be drawn here.
void OutlineButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(pieceDisabledOpacity);
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = NimbraTheme::accent();
    // At rest the fill is fully transparent, which lets one drawing call serve both the resting
    // and the pressed state.
    fill.setAlphaF(isDown() ? pieceOutlinePressedFill : 0.0);
    QColor stroke = NimbraTheme::accent();
    stroke.setAlphaF(pieceOutlineStrokeOpacity);
    painter.setPen(QPen(stroke, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(shape, pieceOutlineRadius, pieceOutlineRadius);
    painter.setPen(NimbraTheme::accent());
    painter.setFont(font());
    // The left and right insets match those counted in sizeHint, so at the hinted width the text
    // fits exactly.
    QRect content = rect().adjusted(pieceOutlineHorizontalPadding, 0, -pieceOutlineHorizontalPadding, 0);
    if (!icon().isNull()) {
        const QSize size = iconSize();
        icon().paint(&painter, QRect(content.left(), (height() - size.height()) / 2, size.width(), size.height()));
        // Moves the text past the icon: with a 16-pixel icon it starts at 15 + 16 + 6 = 37.
        content.setLeft(content.left() + size.width() + pieceStatusSpacing);
    }
    painter.drawText(content, Qt::AlignVCenter | Qt::AlignLeft, text());
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        // The focus ring retraces the outline at full opacity and a little wider, so it stands out
        // from the fainter resting stroke.
        painter.setPen(QPen(NimbraTheme::accent(), 1.5));
        painter.drawRoundedRect(shape, pieceOutlineRadius, pieceOutlineRadius);
    }
}

QPushButton* accentLinkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(font(bodySize));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The colours are written into the style sheet as text once, so a button already made keeps
    // them. The disabled rule is needed because the first rule would otherwise colour that state
    // too.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; color: %1; }"
                                         "QPushButton:disabled { color: %2; }")
                              .arg(NimbraTheme::accent().name(), NimbraTheme::secondaryText().name()));
    return button;
}

// ---- Adaptive row -----------------------------------------------------------------------

AdaptiveRow::AdaptiveRow(QWidget* leading, QWidget* trailing, int horizontalSpacing, int verticalSpacing,
                         int minimumLeadingWidth, QWidget* parent)
    : QWidget(parent),
      leading_(leading),
      trailing_(trailing),
      horizontalSpacing_(horizontalSpacing),
      verticalSpacing_(verticalSpacing),
      minimumLeadingWidth_(minimumLeadingWidth) {
    // Starts side by side to agree with `horizontal_` being true; fit() returns early when the
    // flag already matches, so the two must begin in step.
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(horizontalSpacing_);
    // Both widgets must be non-null. The row becomes their parent and deletes them with itself.
    leading_->setParent(this);
    trailing_->setParent(this);
    layout_->addWidget(leading_, 1);
    layout_->addWidget(trailing_, 0, Qt::AlignVCenter | Qt::AlignRight);
}

// Runs on each resize. A trailing part that is shown, hidden or given a wider hint need not resize
// the row, so such a change calls for another fit() by the owner.
void AdaptiveRow::fit() {
    // For example, a minimum of 200, a spacing of 20 and a trailing part 90 wide need 310: at 310
    // the parts sit side by side, at 309 they stack.
    const int needed = minimumLeadingWidth_ + horizontalSpacing_ + trailing_->sizeHint().width();
    // A hidden trailing part needs no room. isHidden() tells only of an explicit hide, so the
    // answer is right even before the page itself is shown.
    const bool horizontal = trailing_->isHidden() || width() >= needed;
    if (horizontal == horizontal_) return;
    horizontal_ = horizontal;
    layout_->setDirection(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    layout_->setSpacing(horizontal ? horizontalSpacing_ : verticalSpacing_);
    layout_->setAlignment(trailing_, horizontal ? Qt::AlignVCenter | Qt::AlignRight : Qt::AlignLeft);
    // Once stacked, stretch would act on height and pull the two parts apart, so the leading part
    // gives it up.
    layout_->setStretchFactor(leading_, horizontal ? 1 : 0);
}

void AdaptiveRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit();
}

// ---- Status label -----------------------------------------------------------------------

StatusLabel::StatusLabel(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(pieceStatusSpacing);
    symbol_ = new QLabel(this);
    symbol_->setObjectName(QStringLiteral("statusSymbol"));
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    title_ = label(QString(), controlSize, this);
    title_->setObjectName(QStringLiteral("statusTitle"));
    row->addWidget(title_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Comes last because setStatus writes to both labels. The row thus shows the look for an
    // absent state until it is given another.
    setStatus(AudioSetupViewPolicy::status(std::nullopt));
}

void StatusLabel::setStatus(const AudioStatusLook& look) {
    // The empty-title test lets the first look through even when it equals the default `look_`;
    // otherwise the label could stay blank.
    if (look == look_ && !title_->text().isEmpty()) return;
    look_ = look;
    const QColor colour = toneColor(look.tone);
    symbol_->setPixmap(SymbolIcons::icon(look.symbol, colour, pieceStatusSymbolSize).pixmap(pieceStatusSymbolSize));
    // Converted by length, so the label's bytes need no terminating zero.
    title_->setText(QString::fromUtf8(look.label.data(), static_cast<int>(look.label.size())));
    setTone(title_, look.tone);
    setAccessibleName(title_->text());
}

QString StatusLabel::title() const { return title_->text(); }

} // namespace nimbra::gui::settingspieces
