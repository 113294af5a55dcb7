/*
 * Holds a symbol label and a title label in a row over a capsule painted from the same colour. The
 * constructor and the symbol and colour setters go through applyColor(), which recolours the text
 * and fetches a matching icon.
 */
#include "gui/look/StatusPill.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int pillSymbolSpacing = 5;

} // namespace

StatusPill::StatusPill(const QString& title, std::string_view symbol, const QColor& color, QWidget* parent)
    : QWidget(parent), symbol_(symbol), color_(color) {
    setObjectName(QStringLiteral("statusPill"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(horizontalPadding, verticalPadding, horizontalPadding, verticalPadding);
    layout->setSpacing(pillSymbolSpacing);
    symbolLabel_ = new QLabel(this);
    symbolLabel_->setObjectName(QStringLiteral("statusPillSymbol"));
    layout->addWidget(symbolLabel_, 0, Qt::AlignVCenter);
    titleLabel_ = new QLabel(title, this);
    titleLabel_->setObjectName(QStringLiteral("statusPillTitle"));
    titleLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setFont(TextStyles::font(TextStyle::caption, QFont::Medium));
    layout->addWidget(titleLabel_, 0, Qt::AlignVCenter);
    setAccessibleName(title);
    // Comes last because it needs both labels and measures the title's font to size the symbol.
    applyColor();
}

StatusPill::~StatusPill() = default;

void StatusPill::setTitle(const QString& title) {
    titleLabel_->setText(title);
    setAccessibleName(title);
}

void StatusPill::setSymbol(std::string_view symbol) {
    if (symbol == symbol_) return;
    symbol_ = symbol;
    applyColor();
}

void StatusPill::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    applyColor();
    // applyColor() changes only the labels; the capsule is painted from color_ and needs its own
    // repaint.
    update();
}

QString StatusPill::title() const { return titleLabel_->text(); }

void StatusPill::applyColor() {
    QPalette palette = titleLabel_->palette();
    palette.setColor(QPalette::WindowText, color_);
    titleLabel_->setPalette(palette);
    // The symbol stands as tall as a capital of the caption text.
    const int size = titleLabel_->fontMetrics().capHeight() + 4;
    const QIcon icon = SymbolIcons::icon(symbol_, color_, size);
    // A hidden label takes no room in the layout, so an unknown symbol leaves no gap before the
    // title.
    symbolLabel_->setVisible(!icon.isNull());
    if (!icon.isNull()) symbolLabel_->setPixmap(icon.pixmap(QSize(size, size), devicePixelRatioF()));
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = color_;
    // Scales the colour's own opacity: one at 0.5 gives a fill at 0.05.
    fill.setAlphaF(static_cast<float>(color_.alphaF() * fillOpacity));
    const QRectF area = rect();
    // Half the height makes each end a semicircle: a pill 24 pixels high gets a radius of 12.
    const double radius = area.height() / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(area, radius, radius);
    painter.fillPath(capsule, fill);
}

} // namespace nimbra::gui
