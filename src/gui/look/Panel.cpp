/*
 * Lays out a title label and a content widget in one column when constructed, then paints the card
 * itself beneath them. Both are Qt children of the panel, which deletes them with itself.
 */
#include "gui/look/Panel.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

Panel::Panel(const QString& title, QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
    setObjectName(QStringLiteral("panel"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    if (!title.isEmpty()) {
        titleLabel_ = new QLabel(title, this);
        titleLabel_->setObjectName(QStringLiteral("panelTitle"));
        // Keeps a title that contains tags from being drawn as rich text.
        titleLabel_->setTextFormat(Qt::PlainText);
        titleLabel_->setFont(TextStyles::font(TextStyle::headline));
        layout->addWidget(titleLabel_);
    }
    // A null content leaves the title alone, or an empty padded card.
    if (content_ != nullptr) layout->addWidget(content_);
}

Panel::~Panel() = default;

// An untitled panel has no label, so the null pointer is what stands for an empty title.
QString Panel::title() const { return titleLabel_ == nullptr ? QString() : titleLabel_->text(); }

void Panel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, so the 1-pixel outline falls on whole pixels.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    painter.fillPath(shape, NimbraTheme::surface());
    painter.setPen(QPen(NimbraTheme::stroke(), 1));
    painter.drawPath(shape);
}

} // namespace nimbra::gui
