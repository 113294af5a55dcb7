/*
 * Provides the text helpers and self-painting controls of the settings pages, with fonts from the
 * console look and colours from it and the theme. The static helpers configure stock Qt widgets
 * and hand them to the given parent, and the classes below build on them. Values and user input
 * take separate paths through a toggle row: setOn moves the switch silently, while a click on it
 * comes out as toggledByUser. The adaptive row follows its own width, and the policy links pass a
 * clicked address to the function they were given.
 */
#include "gui/settings/SettingsPieces.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QStyleOptionButton>
#include <QtWidgets/QVBoxLayout>

#include "gui/look/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui {

namespace {
constexpr int piecesLinkSize = 12;
constexpr int piecesHeadingGap = 13;
constexpr int piecesToggleRowMargin = 15;
constexpr int piecesToggleRowSpacing = 20;
constexpr int piecesToggleLabelsSpacing = 6;
constexpr QSize piecesSwitchSize{34, 20};
// Shared by section headings and page titles, so both are announced in the same way.
const QString piecesHeadingDescription = QStringLiteral("heading");
} // namespace

QFont SettingsPieces::font(int pixelSize, QFont::Weight weight) { return ConsoleLook::font(pixelSize, weight); }

// A lineLabel that may wrap; the two differ in nothing else.
QLabel* SettingsPieces::label(const QString& text, int pixelSize, bool secondary, QWidget* parent,
                              QFont::Weight weight) {
    QLabel* made = lineLabel(text, pixelSize, secondary, parent, weight);
    made->setWordWrap(true);
    return made;
}

QLabel* SettingsPieces::lineLabel(const QString& text, int pixelSize, bool secondary, QWidget* parent,
                                  QFont::Weight weight) {
    auto* made = new QLabel(text, parent);
    made->setTextFormat(Qt::PlainText);
    made->setFont(font(pixelSize, weight));
    // Derived from the label's own palette rather than a fresh one, so the helper has the existing
    // roles to start from.
    if (secondary) made->setPalette(NimbraTheme::secondaryTextPalette(made->palette()));
    return made;
}

QWidget* SettingsPieces::sectionHeading(const QString& text, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* column = new QVBoxLayout(holder);
    // The gap is part of the returned holder, so a page adds the heading without extra spacing.
    column->setContentsMargins(0, 0, 0, piecesHeadingGap);
    QLabel* heading = lineLabel(text, headingSize, false, holder, QFont::DemiBold);
    heading->setObjectName(QStringLiteral("sectionHeading"));
    heading->setAccessibleName(text);
    heading->setAccessibleDescription(piecesHeadingDescription);
    column->addWidget(heading);
    return holder;
}

QPushButton* SettingsPieces::linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(font(bodySize));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Both colours are fixed in the style sheet when the button is made; the disabled rule
    // overrides the general one, which would otherwise apply in that state as well.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; "
                                         "padding: 0; color: %1; }"
                                         "QPushButton:disabled { color: %2; }")
                              .arg(NimbraTheme::accent().name(), NimbraTheme::secondaryText().name()));
    return button;
}

// Labels take their text colour from WindowText and buttons from ButtonText; setting both lets one
// helper serve either kind of widget.
void SettingsPieces::setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

QColor SettingsPieces::noticeColour() { return ConsoleLook::warning(); }

// ---- Title and divider ----------------------------------------------------------

SettingsPageTitle::SettingsPageTitle(const QString& title, QWidget* parent) : QLabel(title, parent) {
    setObjectName(QStringLiteral("settingsPageTitle"));
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(SettingsPieces::font(SettingsPieces::titleSize, QFont::Bold));
    setAccessibleName(title);
    setAccessibleDescription(piecesHeadingDescription);
}

// Grows sideways with its container but never in height; the line itself is filled in paintEvent,
// so its colour is read at each paint.
SettingsDivider::SettingsDivider(QWidget* parent) : QFrame(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

void SettingsDivider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), NimbraTheme::stroke());
}

// ---- Outline button -------------------------------------------------------------

SettingsOutlineButton::SettingsOutlineButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFont(SettingsPieces::font(SettingsPieces::controlSize, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    // Inside a dialog a push button is auto-default, and Enter could then press it while it has
    // the focus.
    setAutoDefault(false);
}

// The extra 2 leaves one pixel for the outline on each side, on top of the padding.
QSize SettingsOutlineButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2 * horizontalPadding + 2, metrics.height() + 2 * verticalPadding};
}

// Draws in layers: the pressed fill, the outline over its edge, then the text. The style draws
// nothing here, so each state has to be visible through these colours.
void SettingsOutlineButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the 1-pixel stroke sharp and within the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, cornerRadius, cornerRadius);
    if (isDown()) painter.fillPath(shape, ConsoleLook::white(pressedFill));
    painter.setPen(QPen(ConsoleLook::white(strokeOpacity()), 1));
    painter.drawPath(shape);
    painter.setPen(isEnabled() ? NimbraTheme::primaryText() : NimbraTheme::secondaryText());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- Switch and toggle row --------------------------------------------------------

SettingsSwitch::SettingsSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Delegates to the constructor above, so both ways of making a switch share one setup.
SettingsSwitch::SettingsSwitch(const QString& accessibleName, QWidget* parent) : SettingsSwitch(parent) {
    setAccessibleName(accessibleName);
}

QSize SettingsSwitch::sizeHint() const { return piecesSwitchSize; }

void SettingsSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The track keeps its 34 by 20 size whatever the widget's height and is centred vertically: in
    // a widget 30 high it starts at y = 5. Dividing by 2.0 keeps the half pixel of an odd
    // difference, such as 2.5 at a height of 25.
    const QRectF track =
        QRectF(QPointF(0, 0), QSizeF(piecesSwitchSize)).translated(0, (height() - piecesSwitchSize.height()) / 2.0);
    const double radius = track.height() / 2;
    QColor fill = isChecked() ? NimbraTheme::accent() : ConsoleLook::white(0.18);
    if (!isEnabled()) fill = ConsoleLook::withOpacity(fill, 0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    // The knob is 20 - 4 = 16 across. Off, its left edge is at 2; on, at 34 - 2 - 16 = 16, which
    // leaves the same 2-pixel gap at either end.
    const double knob = track.height() - 4;
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(isEnabled() ? QColor(Qt::white) : ConsoleLook::white(0.5));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

SettingsToggleRow::SettingsToggleRow(const QString& title, const std::optional<QString>& detail, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, piecesToggleRowMargin, 0, piecesToggleRowMargin);
    row->setSpacing(piecesToggleRowSpacing);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(piecesToggleLabelsSpacing);
    title_ = SettingsPieces::label(title, SettingsPieces::bodySize, false, this);
    title_->setObjectName(QStringLiteral("toggleTitle"));
    texts->addWidget(title_);
    // `detail_` stays null without a detail, and setDetail relies on that.
    if (detail) {
        detail_ = SettingsPieces::label(*detail, SettingsPieces::detailSize, true, this);
        detail_->setObjectName(QStringLiteral("toggleDetail"));
        texts->addWidget(detail_);
    }
    // Spare height goes below the texts, never between title and detail.
    texts->addStretch(1);
    row->addLayout(texts, 1);
    // The title doubles as the switch's accessible name, since the visible label is a separate
    // widget.
    switch_ = new SettingsSwitch(title, this);
    switch_->setObjectName(QStringLiteral("toggleSwitch"));
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    // Only the user's click reports; the model's value arrives through setOn.
    connect(switch_, &QAbstractButton::clicked, this, [this](bool on) { Q_EMIT toggledByUser(on); });
}

// Brings in a value from the model. The blocker also silences the switch's `toggled` signal for
// other listeners; the repaint does not depend on signals and still happens.
void SettingsToggleRow::setOn(bool on) {
    if (switch_->isChecked() == on) return;
    const QSignalBlocker blocker(switch_);
    switch_->setChecked(on);
}

bool SettingsToggleRow::isOn() const { return switch_->isChecked(); }

// Ignored on a row built without a detail, and an unchanged text is not set again.
void SettingsToggleRow::setDetail(const QString& detail) {
    if (detail_ && detail_->text() != detail) detail_->setText(detail);
}

// ---- Adaptive row -----------------------------------------------------------------

SettingsAdaptiveRow::SettingsAdaptiveRow(QWidget* leading, QWidget* trailing, int horizontalSpacing,
                                         int verticalSpacing, int minimumLeadingWidth, QWidget* parent)
    : QWidget(parent), leading_(leading), trailing_(trailing), horizontalSpacing_(horizontalSpacing),
      verticalSpacing_(verticalSpacing), minimumLeadingWidth_(minimumLeadingWidth) {
    // This direction must match the initial `horizontal_`, because fit() changes the layout only
    // when its answer differs from that flag.
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(horizontalSpacing_);
    // The row takes over both widgets, which must not be null, and deletes them along with itself.
    leading_->setParent(this);
    trailing_->setParent(this);
    layout_->addWidget(leading_, 1);
    layout_->addWidget(trailing_, 0, Qt::AlignVCenter | Qt::AlignRight);
}

// Compares the row's present width with the least that side by side needs. With a minimum of 240,
// a spacing of 16 and a trailing part 100 wide that is 356, so 355 stacks. The width left for the
// leading part is its minimum, not its size hint, so its texts may wrap before the row stacks.
void SettingsAdaptiveRow::fit() {
    const int needed = minimumLeadingWidth_ + horizontalSpacing_ + trailing_->sizeHint().width();
    // A trailing part that was explicitly hidden takes no room, so the row then counts as
    // horizontal at any width.
    const bool horizontal = trailing_->isHidden() || width() >= needed;
    // Leaving early spares the layout a new pass on each pixel of a drag; only crossing the
    // threshold rearranges it.
    if (horizontal == horizontal_) return;
    horizontal_ = horizontal;
    layout_->setDirection(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    layout_->setSpacing(horizontal ? horizontalSpacing_ : verticalSpacing_);
    layout_->setAlignment(trailing_, horizontal ? Qt::AlignVCenter | Qt::AlignRight : Qt::AlignLeft);
    // In a column the stretch would go to height, opening a gap above the trailing part.
    layout_->setStretchFactor(leading_, horizontal ? 1 : 0);
}

void SettingsAdaptiveRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit();
}

// ---- Policy links ---------------------------------------------------------------

SettingsPolicyLinks::SettingsPolicyLinks(std::optional<PolicyLinks> links, OpenLink open, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("settingsPolicyLinks"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    // Makes one link label. The function and the address are copied into the click handler,
    // because the handler outlives this constructor and its arguments.
    const auto link = [this, open](const QString& title, const std::string& url) {
        auto* made = new QLabel(this);
        made->setTextFormat(Qt::RichText);
        made->setFont(ConsoleLook::font(piecesLinkSize));
        // The href is only a placeholder that makes the text clickable; the handler ignores it and
        // uses its own copy of the address. The title is escaped because it is inserted into HTML.
        made->setText(QStringLiteral("<a href=\"link\" style=\"color:%1; text-decoration:none\">%2</a>")
                          .arg(NimbraTheme::accent().name(), title.toHtmlEscaped()));
        made->setAccessibleName(title);
        made->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        made->setCursor(Qt::PointingHandCursor);
        // With the label itself as context, the connection ends when the label is destroyed.
        connect(made, &QLabel::linkActivated, made, [open, url] {
            if (open) open(url);
        });
        return made;
    };
    // Without links the row is hidden explicitly, so showing the parent does not bring it back,
    // and neither link is made.
    if (!links) {
        hide();
        return;
    }
    privacy_ = link(QStringLiteral("Privacy policy"), links->privacy);
    privacy_->setObjectName(QStringLiteral("privacyPolicyLink"));
    row->addWidget(privacy_);
    auto* dot = SettingsPieces::lineLabel(QStringLiteral("\u00B7"), piecesLinkSize, true, this);
    row->addWidget(dot);
    terms_ = link(QStringLiteral("Terms"), links->terms);
    terms_->setObjectName(QStringLiteral("termsLink"));
    row->addWidget(terms_);
    // Takes up the remaining width so the links stay together at the left.
    row->addStretch(1);
}

} // namespace nimbra::gui
