/*
 * Lays the column out once in the constructor and updates it afterwards through apply. Clicks go
 * out through the actions and select nothing here; the selected row moves when apply brings an
 * input with the new destination. The constructor fills rows_ in the order of
 * ConsoleSidebarPolicy::rows(), and apply pairs the two by index, so that list must keep its
 * length and order while the sidebar lives.
 */
#include "gui/console/ConsoleSidebar.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include "gui/console/ConsoleAccountButton.hpp"
#include "gui/console/ConsoleNavigationRow.hpp"
#include "gui/look/ConsoleLook.hpp"
#include "gui/look/FocusRing.hpp"
#include "gui/look/NimbraBrandArtwork.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui {

namespace {

constexpr int sidebarBrandIconSize = 42;
constexpr int sidebarBrandSpacing = 12;
constexpr int sidebarBrandNameSize = 21;
constexpr int sidebarBrandInset = 24;
constexpr int sidebarBrandTop = 27;
constexpr int sidebarBrandBottom = 34;
// Replaces the 34 of the plain header when the testing line follows, which brings its own 19 of
// space below it.
constexpr int sidebarBrandBottomTesting = 13;
constexpr int sidebarTestingSize = 10;
constexpr double sidebarTestingTracking = 1.2;
constexpr int sidebarTestingInset = 29;
constexpr int sidebarTestingBottom = 19;
constexpr int sidebarRowSpacing = 5;
constexpr int sidebarRowsInset = 14;
constexpr int sidebarMinimumGap = 24;
constexpr int sidebarFooterSpacing = 5;
constexpr int sidebarFooterInset = 22;
constexpr int sidebarFooterBottom = 24;
constexpr int sidebarToggleSymbolSize = 15;
constexpr QSize sidebarToggleSize(28, 34);

} // namespace

ConsoleSidebar::ConsoleSidebar(bool isTestingEnvironment, ConsoleSidebarActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("consoleSidebar"));
    setMinimumWidth(minimumWidth);
    setMaximumWidth(maximumWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The brand header.
    auto* brand = new QHBoxLayout;
    brand->setSpacing(sidebarBrandSpacing);
    brand->setContentsMargins(sidebarBrandInset, sidebarBrandTop, sidebarBrandInset,
                              isTestingEnvironment ? sidebarBrandBottomTesting : sidebarBrandBottom);
    brand->addWidget(new NimbraBrandIcon(sidebarBrandIconSize, this));
    auto* name = new QLabel(QStringLiteral("Nimbra"), this);
    name->setObjectName(QStringLiteral("brandName"));
    name->setFont(ConsoleLook::font(sidebarBrandNameSize, QFont::Bold));
    brand->addWidget(name);
    brand->addStretch(1);
    column->addLayout(brand);

    if (isTestingEnvironment) {
        auto* testing = new QLabel(ConsoleLook::text(ConsoleSidebarPolicy::testEnvironmentLine), this);
        testing->setObjectName(QStringLiteral("testEnvironmentLine"));
        QFont font = ConsoleLook::font(sidebarTestingSize, QFont::DemiBold);
        // Absolute spacing adds 1.2 pixels between letters whatever the font's size; the
        // percentage kind would scale with it.
        font.setLetterSpacing(QFont::AbsoluteSpacing, sidebarTestingTracking);
        testing->setFont(font);
        QPalette palette = testing->palette();
        palette.setColor(QPalette::WindowText, NimbraTheme::warning());
        testing->setPalette(palette);
        testing->setContentsMargins(sidebarTestingInset, 0, sidebarTestingInset, sidebarTestingBottom);
        column->addWidget(testing);
    }

    // The rows.
    auto* rows = new QVBoxLayout;
    rows->setSpacing(sidebarRowSpacing);
    rows->setContentsMargins(sidebarRowsInset, 0, sidebarRowsInset, 0);
    for (const ConsoleNavigationItem& item : ConsoleSidebarPolicy::rows()) {
        auto* row = new ConsoleNavigationRow(ConsoleLook::text(item.title), item.symbol, this);
        // The click handler keeps its own copy, so it does not depend on the loop's reference.
        const ConsoleDestination destination = item.destination;
        connect(row, &QAbstractButton::clicked, this, [this, destination] {
            // Each action may be left empty; its click then does nothing.
            if (actions_.navigate) actions_.navigate(destination);
        });
        rows->addWidget(row);
        rows_.push_back(row);
    }
    column->addLayout(rows);
    // The fixed 24 pixels keep rows and footer apart even when the window is low; the stretch
    // after them takes the remaining height and holds the footer at the bottom.
    column->addSpacing(sidebarMinimumGap);
    column->addStretch(1);

    // The footer.
    auto* footer = new QHBoxLayout;
    footer->setSpacing(sidebarFooterSpacing);
    footer->setContentsMargins(sidebarFooterInset, 0, sidebarFooterInset, sidebarFooterBottom);
    account_ = new ConsoleAccountButton(this);
    connect(account_, &QAbstractButton::clicked, this, [this] {
        if (actions_.openAccount) actions_.openAccount();
    });
    // The stretch factor gives the account button the width that the fixed-size toggle leaves.
    footer->addWidget(account_, 1);
    overlayToggle_ = new QToolButton(this);
    overlayToggle_->setObjectName(QStringLiteral("overlayToggle"));
    overlayToggle_->setAutoRaise(true);
    overlayToggle_->setFixedSize(sidebarToggleSize);
    overlayToggle_->setIcon(SymbolIcons::icon("rectangle.on.rectangle", NimbraTheme::secondaryText(), sidebarToggleSymbolSize));
    overlayToggle_->setIconSize(QSize(sidebarToggleSymbolSize, sidebarToggleSymbolSize));
    overlayToggle_->setToolTip(ConsoleLook::text(ConsoleSidebarPolicy::overlayToggleHelp));
    // Starts with the name for a hidden overlay; apply puts in the one for the real state.
    overlayToggle_->setAccessibleName(ConsoleLook::text(ConsoleSidebarPolicy::overlayToggleName(false)));
    connect(overlayToggle_, &QToolButton::clicked, this, [this] {
        if (actions_.toggleOverlay) actions_.toggleOverlay();
    });
    footer->addWidget(overlayToggle_);
    column->addLayout(footer);
}

ConsoleSidebar::~ConsoleSidebar() = default;

// Replaces just the width of the layout's own hint, so the column asks for 250 within its limits
// of 200 and 280 while the height still follows the content.
QSize ConsoleSidebar::sizeHint() const {
    return {idealWidth, QWidget::sizeHint().height()};
}

void ConsoleSidebar::apply(const SidebarInput& input) {
    // shown_ is empty before the first call, so the first input is always applied. Later an equal
    // input returns before any widget or the focus is touched.
    if (shown_ && *shown_ == input) return;
    const auto& items = ConsoleSidebarPolicy::rows();
    // Stays null when no row matches the destination; all rows are then unselected and the focus
    // is left where it is.
    ConsoleNavigationRow* selected = nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool chosen = ConsoleSidebarPolicy::isSelected(items[i], input.destination);
        // Set on every row, not just the chosen one, so the former selection is cleared.
        rows_[i]->setSelected(chosen);
        if (chosen) selected = rows_[i];
    }
    // The focus in the rows follows the selection, so the ring never stays
    // on a row the user left; it stays a ring only if it was one.
    if (selected && !selected->hasFocus()) {
        for (ConsoleNavigationRow* row : rows_) {
            // Focus moves only if one of the rows holds it, so a refresh never pulls it out of the
            // page or the footer.
            if (!row->hasFocus()) continue;
            // The ring is looked up before the focus moves, while it can still be compared with
            // the row that is losing it.
            selected->setFocus(FocusRing::shownOn() == row ? Qt::TabFocusReason : Qt::OtherFocusReason);
            // The selected row has been given the focus by now and could match on its own turn, so
            // the search ends here.
            break;
        }
    }
    account_->apply(ConsoleSidebarPolicy::accountButton(input.account),
                    ConsoleSidebarPolicy::captureDotColor(input.phase),
                    QString::fromStdString(input.account.captureStatusLabel));
    overlayToggle_->setAccessibleName(ConsoleLook::text(ConsoleSidebarPolicy::overlayToggleName(input.overlayIsVisible)));
    shown_ = input;
}

void ConsoleSidebar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The ground covers the whole widget, so it has to be painted before the line, which takes the
    // last pixel column: x = 249 at a width of 250.
    painter.fillRect(rect(), NimbraTheme::surface());
    // The hairline between the sidebar and the page.
    painter.fillRect(QRect(width() - 1, 0, 1, height()), NimbraTheme::stroke());
}

} // namespace nimbra::gui
