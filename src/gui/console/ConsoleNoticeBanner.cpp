/*
 * Lays out a symbol, a wrapping text label and a dismiss button in one row over a tinted fill. The
 * banner decides nothing about its own visibility: apply shows or hides it from the optional
 * notice, and the dismiss button only runs the callback given at construction. A dismissed notice
 * therefore goes away when the owner calls apply again with no value.
 */
#include "gui/console/ConsoleNoticeBanner.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include "gui/look/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int bannerSymbolSize = 16;

} // namespace

ConsoleNoticeBanner::ConsoleNoticeBanner(std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), dismissAction_(std::move(dismiss)) {
    setObjectName(QStringLiteral("noticeBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(inset, inset, inset, inset);
    row->setSpacing(spacing);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(SymbolIcons::icon("exclamationmark.circle", NimbraTheme::warning(), bannerSymbolSize)
                          .pixmap(bannerSymbolSize, bannerSymbolSize));
    row->addWidget(symbol, 0, Qt::AlignTop);
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("noticeText"));
    // Plain text keeps a notice that contains markup from being rendered as rich text; its tags
    // show as written.
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setFont(TextStyles::font(TextStyle::callout));
    // The stretch of 1 gives the label the spare width, which keeps the dismiss button at the
    // right edge; top alignment holds the symbol and button at the first line when the text wraps.
    row->addWidget(text_, 1, Qt::AlignTop);
    dismiss_ = new QToolButton(this);
    dismiss_->setObjectName(QStringLiteral("dismissNotice"));
    dismiss_->setAutoRaise(true);
    dismiss_->setIcon(SymbolIcons::icon("xmark", NimbraTheme::secondaryText(), bannerSymbolSize));
    dismiss_->setAccessibleName(QStringLiteral("Dismiss message"));
    dismiss_->setToolTip(QStringLiteral("Dismiss message"));
    connect(dismiss_, &QToolButton::clicked, this, [this] {
        // An empty callback is allowed; the click then does nothing.
        if (dismissAction_) dismissAction_();
    });
    row->addWidget(dismiss_, 0, Qt::AlignTop);
    // Hidden explicitly, so showing the parent doesn't reveal an empty banner before the first
    // notice.
    hide();
}

ConsoleNoticeBanner::~ConsoleNoticeBanner() = default;

QString ConsoleNoticeBanner::text() const {
    return text_->text();
}

void ConsoleNoticeBanner::apply(const std::optional<std::string>& notice) {
    // Only a missing value hides the banner; an empty string still shows it. The label keeps its
    // old text while hidden, so text() can return the previous notice.
    if (!notice) {
        setVisible(false);
        return;
    }
    const QString shown = QString::fromStdString(*notice);
    if (text_->text() != shown) text_->setText(shown);
    setVisible(true);
}

void ConsoleNoticeBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ConsoleLook::withOpacity(NimbraTheme::warning(), fillOpacity));
}

} // namespace nimbra::gui
