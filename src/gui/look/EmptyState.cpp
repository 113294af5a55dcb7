#include "gui/look/EmptyState.hpp"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int padding = 32;
constexpr int spacing = 12;

} // namespace

EmptyState::EmptyState(std::string_view symbol, const QString& title, const QString& detail, QWidget* parent)
    : QWidget(parent), symbol_(symbol) {
    setObjectName(QStringLiteral("emptyState"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto* layout = new QVBoxLayout(this);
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
    detailLabel_->setMaximumWidth(detailMaximumWidth);
    layout->addWidget(detailLabel_, 0, Qt::AlignHCenter);

    layout->addStretch(1);
}

EmptyState::~EmptyState() = default;

QString EmptyState::title() const { return titleLabel_->text(); }

QString EmptyState::detail() const { return detailLabel_->text(); }

} // namespace nimbra::gui
