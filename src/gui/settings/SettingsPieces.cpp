#include "gui/settings/SettingsPieces.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QStyleOptionButton>
#include <QtWidgets/QVBoxLayout>

#include "gui/console/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui {

namespace {
constexpr int piecesTitleSize = 27;
constexpr int piecesButtonTextSize = 13;
constexpr int piecesToggleTitleSize = 14;
constexpr int piecesToggleDetailSize = 12;
constexpr int piecesLinkSize = 12;
constexpr QSize piecesSwitchSize{34, 20};
} // namespace

QLabel* SettingsPieces::label(const QString& text, int pixelSize, bool secondary, QWidget* parent,
                              QFont::Weight weight) {
    auto* made = new QLabel(text, parent);
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(true);
    made->setFont(ConsoleLook::font(pixelSize, weight));
    if (secondary) made->setPalette(NimbraTheme::secondaryTextPalette(made->palette()));
    return made;
}

QColor SettingsPieces::noticeColour() { return ConsoleLook::warning(); }

// ---- Title and divider ----------------------------------------------------------

SettingsPageTitle::SettingsPageTitle(const QString& title, QWidget* parent) : QLabel(title, parent) {
    setObjectName(QStringLiteral("settingsPageTitle"));
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(ConsoleLook::font(piecesTitleSize, QFont::Bold));
    setAccessibleName(title);
}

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
    setFont(ConsoleLook::font(piecesButtonTextSize, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
}

QSize SettingsOutlineButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2 * horizontalPadding + 2, metrics.height() + 2 * verticalPadding};
}

void SettingsOutlineButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, cornerRadius, cornerRadius);
    if (isDown()) painter.fillPath(shape, ConsoleLook::white(pressedFill));
    painter.setPen(QPen(ConsoleLook::white(strokeOpacity()), 1));
    painter.drawPath(shape);
    painter.setPen(isEnabled() ? NimbraTheme::primaryText() : NimbraTheme::secondaryText());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
        painter.setPen(QPen(NimbraTheme::accent(), 1));
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), cornerRadius - 1, cornerRadius - 1);
    }
}

// ---- Switch and toggle row --------------------------------------------------------

SettingsSwitch::SettingsSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SettingsSwitch::sizeHint() const { return piecesSwitchSize; }

void SettingsSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track =
        QRectF(QPointF(0, 0), QSizeF(piecesSwitchSize)).translated(0, (height() - piecesSwitchSize.height()) / 2.0);
    const double radius = track.height() / 2;
    QColor fill = isChecked() ? NimbraTheme::accent() : ConsoleLook::white(0.18);
    if (!isEnabled()) fill = ConsoleLook::withOpacity(fill, 0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const double knob = track.height() - 4;
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(isEnabled() ? QColor(Qt::white) : ConsoleLook::white(0.5));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(ConsoleLook::white(0.6), 1));
        painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
    }
}

SettingsToggleRow::SettingsToggleRow(const QString& title, const std::optional<QString>& detail, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 15, 0, 15);
    row->setSpacing(20);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(6);
    auto* titleLabel = SettingsPieces::label(title, piecesToggleTitleSize, false, this);
    titleLabel->setObjectName(QStringLiteral("toggleTitle"));
    texts->addWidget(titleLabel);
    if (detail) {
        detail_ = SettingsPieces::label(*detail, piecesToggleDetailSize, true, this);
        detail_->setObjectName(QStringLiteral("toggleDetail"));
        texts->addWidget(detail_);
    }
    row->addLayout(texts, 1);
    switch_ = new SettingsSwitch(this);
    switch_->setObjectName(QStringLiteral("toggleSwitch"));
    switch_->setAccessibleName(title);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    // Only the user's click reports; the model's value arrives through setOn.
    connect(switch_, &QAbstractButton::clicked, this, [this](bool on) { Q_EMIT toggledByUser(on); });
}

void SettingsToggleRow::setOn(bool on) {
    if (switch_->isChecked() == on) return;
    const QSignalBlocker blocker(switch_);
    switch_->setChecked(on);
}

bool SettingsToggleRow::isOn() const { return switch_->isChecked(); }

// ---- Policy links ---------------------------------------------------------------

SettingsPolicyLinks::SettingsPolicyLinks(std::optional<PolicyLinks> links, OpenLink open, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("settingsPolicyLinks"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    const auto link = [this, open](const QString& title, const std::string& url) {
        auto* made = new QLabel(this);
        made->setTextFormat(Qt::RichText);
        made->setFont(ConsoleLook::font(piecesLinkSize));
        made->setText(QStringLiteral("<a href=\"link\" style=\"color:%1; text-decoration:none\">%2</a>")
                          .arg(NimbraTheme::accent().name(), title.toHtmlEscaped()));
        made->setAccessibleName(title);
        made->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        made->setCursor(Qt::PointingHandCursor);
        connect(made, &QLabel::linkActivated, made, [open, url] {
            if (open) open(url);
        });
        return made;
    };
    if (!links) {
        hide();
        return;
    }
    privacy_ = link(QStringLiteral("Privacy policy"), links->privacy);
    privacy_->setObjectName(QStringLiteral("privacyPolicyLink"));
    row->addWidget(privacy_);
    auto* dot = SettingsPieces::label(QStringLiteral("\u00B7"), piecesLinkSize, true, this);
    dot->setWordWrap(false);
    row->addWidget(dot);
    terms_ = link(QStringLiteral("Terms"), links->terms);
    terms_->setObjectName(QStringLiteral("termsLink"));
    row->addWidget(terms_);
    row->addStretch(1);
}

} // namespace nimbra::gui
