#include "gui/look/EmptyState.hpp"

#include <algorithm>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int spacing = 12;

} // namespace

EmptyState::EmptyState(std::string_view symbol, const QString& title, const QString& detail, QWidget* parent)
    : QWidget(parent), symbol_(symbol) {
    setObjectName(QStringLiteral("emptyState"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto* layout = new QVBoxLayout(this);
    // The texts' sizes follow the width given (`fitTexts`): they must not
    // in turn hold the widget at its present width.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    layout->addStretch(1);

    // The symbol is decoration: the title says the same to a screen reader.
    symbolLabel_ = new QLabel(this);
    symbolLabel_->setObjectName(QStringLiteral("emptyStateSymbol"));
    const QIcon icon = SymbolIcons::icon(symbol_, NimbraTheme::accent(), symbolSize);
    if (icon.isNull()) {
        symbolLabel_->hide();
    } else {
        symbolLabel_->setPixmap(icon.pixmap(QSize(symbolSize, symbolSize), devicePixelRatioF()));
    }
    symbolLabel_->setFixedSize(symbolSize, symbolSize);
    symbolLabel_->setAccessibleName(QString());
    symbolLabel_->setAccessibleDescription(QString());
    layout->addWidget(symbolLabel_, 0, Qt::AlignHCenter);

    titleLabel_ = new QLabel(title, this);
    titleLabel_->setObjectName(QStringLiteral("emptyStateTitle"));
    titleLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setFont(TextStyles::font(TextStyle::title3, QFont::DemiBold));
    titleLabel_->setAlignment(Qt::AlignHCenter);
    titleLabel_->setWordWrap(true);
    layout->addWidget(titleLabel_, 0, Qt::AlignHCenter);

    detailLabel_ = new QLabel(detail, this);
    detailLabel_->setObjectName(QStringLiteral("emptyStateDetail"));
    detailLabel_->setTextFormat(Qt::PlainText);
    detailLabel_->setFont(TextStyles::font(TextStyle::body));
    detailLabel_->setPalette(NimbraTheme::secondaryTextPalette(detailLabel_->palette()));
    detailLabel_->setAlignment(Qt::AlignHCenter);
    detailLabel_->setWordWrap(true);
    layout->addWidget(detailLabel_, 0, Qt::AlignHCenter);

    layout->addStretch(1);
    fitTexts();
}

EmptyState::~EmptyState() = default;

QSize EmptyState::minimumSizeHint() const {
    return {2 * padding + symbolSize, 2 * padding + symbolSize};
}

void EmptyState::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitTexts();
}

void EmptyState::fitTexts() {
    // A box layout sizes a wrapped label for the layout's whole width, not
    // for the narrower width a centred label gets: it would cut the lines
    // that wrap. So each text gets the size its wrapped lines need.
    const int available = std::max(1, width() - 2 * padding);
    const auto fit = [](QLabel* label, int wide) {
        // A label answers for widths within its own bounds: lift the last fit.
        label->setMinimumSize(0, 0);
        label->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        label->setFixedSize(wide, label->heightForWidth(wide));
    };
    fit(titleLabel_, available);
    fit(detailLabel_, std::min(detailMaximumWidth, available));
}

QString EmptyState::title() const { return titleLabel_->text(); }

QString EmptyState::detail() const { return detailLabel_->text(); }

} // namespace nimbra::gui
