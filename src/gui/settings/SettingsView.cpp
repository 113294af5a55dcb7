/*
 * Draws the settings frame: a column of section rows, a separator, and a page column that holds
 * one page at a time under an optional notice. The chosen section lives in the navigation area,
 * not here. A row click writes it there, and refresh() reads it back to mark the rows, update the
 * notice and, when the section has changed, have showSection() replace the page. Leaving a section
 * destroys its page. The app areas are held weakly and locked only for the moment of use, and
 * applyLayout() switches between two sets of sizes by the frame's width.
 */
#include "gui/look/PageScroll.hpp"
#include "gui/settings/SettingsView.hpp"

#include <QtGui/QFocusEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "appcore/areas/AppAccount.hpp"
#include "appcore/settings/SettingsShellPolicy.hpp"
#include "gui/look/ConsoleLook.hpp"
#include "gui/look/FocusRing.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/settings/SettingsPages.hpp"
#include "gui/settings/SettingsPieces.hpp"

namespace nimbra::gui {

namespace {
namespace Shell = SettingsShellPolicy;
constexpr int shellBaseFontSize = 14;
constexpr int shellHeadingSize = 22;
constexpr int shellNavigationInset = 10;
constexpr int shellRowSpacing = 4;
constexpr int shellPageTop = 30;
constexpr int shellPageBottom = 24;
// The 24 lies outside the scroll area and this 12 scrolls with the page, so the end of a scrolled
// page rests at least 36 pixels above the frame's bottom edge.
constexpr int shellPageBelow = 12;
} // namespace

// ---- Navigation row -------------------------------------------------------------

SettingsNavigationRow::SettingsNavigationRow(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setCheckable(true);
    setFont(ConsoleLook::font(shellBaseFontSize));
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // Keyboard users reach the rows with Tab; a click leaves no focus ring.
    setFocusPolicy(Qt::TabFocus);
    setProperty(FocusRing::radiusProperty, cornerRadius);
    setMinimumHeight(minimumHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
}

void SettingsNavigationRow::setSelected(bool selected) {
    if (isChecked() == selected) return;
    // Keeps toggled() quiet, so marking a row from the model cannot pass for a choice by the user.
    const QSignalBlocker blocker(this);
    setChecked(selected);
    update();
}

// Selection wins over hover, so the current row does not change under the pointer; 0 makes
// paintEvent() skip the fill.
double SettingsNavigationRow::backgroundOpacity() const {
    if (isChecked()) return selectedOpacity;
    return hovering_ ? hoverOpacity : 0.0;
}

QSize SettingsNavigationRow::sizeHint() const {
    return {QFontMetrics(font()).horizontalAdvance(text()) + 2 * horizontalInset, minimumHeight};
}

void SettingsNavigationRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (const double opacity = backgroundOpacity(); opacity > 0) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        painter.fillPath(shape, ConsoleLook::white(opacity));
    }
    painter.setPen(NimbraTheme::primaryText());
    painter.setFont(font());
    const QRect textBox = rect().adjusted(horizontalInset, 0, -horizontalInset, 0);
    painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textBox.width()));
}

// backgroundOpacity() reads hovering_ only while painting, so a change of it needs an update().
void SettingsNavigationRow::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SettingsNavigationRow::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ---- The frame ------------------------------------------------------------------

SettingsView::HeldAreas::HeldAreas(const AppAreas& areas)
    : navigation(areas.navigation), meetings(areas.meetings), capture(areas.capture), recovery(areas.recovery),
      records(areas.records), overlay(areas.overlay), shortcuts(areas.shortcuts), account(areas.account),
      preferences(areas.preferences), assistant(areas.assistant) {}

// Gives strong pointers for as long as the caller keeps the result. An area that has gone comes
// back null, so check each one before use. Designated initialisers must follow the order of the
// fields in AppAreas.
AppAreas SettingsView::HeldAreas::lock() const {
    return AppAreas{
        .navigation = navigation.lock(),
        .meetings = meetings.lock(),
        .capture = capture.lock(),
        .recovery = recovery.lock(),
        .records = records.lock(),
        .overlay = overlay.lock(),
        .shortcuts = shortcuts.lock(),
        .account = account.lock(),
        .preferences = preferences.lock(),
        .assistant = assistant.lock(),
    };
}

SettingsView::SettingsView(const AppAreas& areas, SettingsPageOptions options, QWidget* parent)
    : QWidget(parent), areas_(areas), options_(std::move(options)) {
    setObjectName(QStringLiteral("settingsView"));
    setFont(ConsoleLook::font(shellBaseFontSize));
    setAutoFillBackground(true);
    QPalette ground = palette();
    ground.setColor(QPalette::Window, NimbraTheme::background());
    setPalette(ground);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // 1. The navigation column.
    navigation_ = new QWidget(this);
    navigation_->setObjectName(QStringLiteral("settingsNavigation"));
    auto* column = new QVBoxLayout(navigation_);
    column->setContentsMargins(shellNavigationInset, 0, shellNavigationInset, 0);
    column->setSpacing(0);
    auto* heading =
        SettingsPieces::label(ConsoleLook::text(Shell::heading), shellHeadingSize, false, navigation_, QFont::Bold);
    heading->setObjectName(QStringLiteral("settingsHeading"));
    heading->setWordWrap(false);
    // The column is already inset by 10, so 22 - 10 = 12 more puts the heading 22 pixels from the
    // edge, while the rows start at 10.
    heading->setContentsMargins(22 - shellNavigationInset, 0, 22 - shellNavigationInset, 0);
    column->addSpacing(30);
    column->addWidget(heading);
    column->addSpacing(28);
    // Only titles and sections are used here, not which item is selected; refresh() sets that. It
    // pairs rows_ with the policy's list by index, so both must keep the same order.
    for (const SettingsNavigationItem& item : Shell::rows(SettingsSection::account)) {
        auto* navigationRow = new SettingsNavigationRow(ConsoleLook::text(item.title), navigation_);
        navigationRow->setObjectName(
            QStringLiteral("settingsRow-%1").arg(ConsoleLook::text(Shell::rawValue(item.section))));
        // Qt has already flipped the checkable row when clicked arrives. Clicking the current
        // section would thus leave its row unmarked, with no change in the model to correct it, so
        // the handler asks for a fresh read itself.
        connect(navigationRow, &QAbstractButton::clicked, this, [this, section = item.section] {
            if (auto bound = areas_.navigation.lock()) bound->setSettingsSection(section);
            // The row shows the model's selection, never its own click.
            reads_.run();
        });
        column->addWidget(navigationRow);
        column->addSpacing(shellRowSpacing);
        rows_.push_back(navigationRow);
    }
    column->addStretch(1);
    row->addWidget(navigation_);

    // 2. The separator.
    auto* separator = new SettingsDivider(this);
    // Stands the divider upright: one pixel wide, with its height limits lifted so that it runs
    // down the whole frame.
    separator->setFixedWidth(1);
    separator->setMinimumHeight(0);
    separator->setMaximumHeight(QWIDGETSIZE_MAX);
    separator->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    row->addWidget(separator);

    // 3. The page column: the notice, then the page.
    pageColumn_ = new QWidget(this);
    pageColumn_->setObjectName(QStringLiteral("settingsPageColumn"));
    pageLayout_ = new QVBoxLayout(pageColumn_);
    pageLayout_->setSpacing(16);
    notice_ = new QWidget(pageColumn_);
    notice_->setObjectName(QStringLiteral("settingsWorkspaceNotice"));
    auto* noticeColumn = new QVBoxLayout(notice_);
    noticeColumn->setContentsMargins(0, 0, 0, 0);
    noticeColumn->setSpacing(6);
    noticeText_ = new QLabel(notice_);
    noticeText_->setTextFormat(Qt::PlainText);
    noticeText_->setWordWrap(true);
    noticeText_->setFont(TextStyles::font(TextStyle::caption));
    noticeText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette orange = noticeText_->palette();
    orange.setColor(QPalette::WindowText, SettingsPieces::noticeColour());
    noticeText_->setPalette(orange);
    noticeColumn->addWidget(noticeText_);
    reviewAccount_ = new QPushButton(ConsoleLook::text(Shell::reviewAccountTitle), notice_);
    reviewAccount_->setObjectName(QStringLiteral("reviewAccountSettings"));
    reviewAccount_->setFlat(true);
    reviewAccount_->setCursor(Qt::PointingHandCursor);
    reviewAccount_->setFont(TextStyles::font(TextStyle::caption));
    reviewAccount_->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; background: transparent; padding: 0; "
                       "text-align: left; }")
            .arg(NimbraTheme::accent().name()));
    connect(reviewAccount_, &QPushButton::clicked, this, [this] {
        if (auto bound = areas_.navigation.lock()) bound->setSettingsSection(SettingsSection::account);
    });
    noticeColumn->addWidget(reviewAccount_, 0, Qt::AlignLeft);
    notice_->hide();
    pageLayout_->addWidget(notice_);
    row->addWidget(pageColumn_, 1);

    // The margins are set before the first page is made, and the read comes last because refresh()
    // needs the rows and the notice. The width may still be Qt's starting size here; resizeEvent()
    // chooses again.
    applyLayout();
    reads_.run();
}

SettingsView::~SettingsView() {
    // Ends the reads first, so that a change made while the page goes cannot call refresh() and
    // build a new page in a dying frame.
    reads_.cancel();
    // The page goes first, while the frame it reads is whole.
    delete page_;
    page_ = nullptr;
}

int SettingsView::pageInset() const { return pageLayout_->contentsMargins().left(); }

void SettingsView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyLayout();
}

void SettingsView::applyLayout() {
    const SettingsShellLayout layout = Shell::layout(width());
    // Sizes are applied only when compact flips, so navigationWidth and pageInset have to be
    // constant within each mode; a value that grew with the width would go stale between flips.
    if (compact_ == layout.compact) return;
    compact_ = layout.compact;
    navigation_->setFixedWidth(layout.navigationWidth);
    pageLayout_->setContentsMargins(layout.pageInset, shellPageTop, layout.pageInset, shellPageBottom);
}

void SettingsView::refresh() {
    auto navigation = areas_.navigation.lock();
    auto account = areas_.account.lock();
    if (!navigation || !account) return;
    const SettingsSection section = navigation->settingsSection();
    const auto items = Shell::rows(section);
    for (std::size_t i = 0; i < rows_.size() && i < items.size(); ++i)
        rows_[i]->setSelected(items[i].selected);

    const std::optional<std::string> notice = Shell::workspaceNotice(section, account->cloudWorkspaceNotice());
    if (notice) {
        const QString text = QString::fromStdString(*notice);
        if (noticeText_->text() != text) noticeText_->setText(text);
    }
    // isHidden() tells whether the notice itself was hidden, while isVisible() would also be false
    // whenever the frame is not on screen. Equal values mean a mismatch: hidden with a notice to
    // show, or showing without one.
    if (notice_->isHidden() == notice.has_value()) notice_->setVisible(notice.has_value());
    // A refresh for the same section, such as one for a changed notice, leaves the open page and
    // its scroll position alone.
    if (shown_ != section) showSection(section);
}

void SettingsView::showSection(SettingsSection section) {
    // Strong pointers held to the end of the call, so no area can go away between removing the old
    // page and making the new one.
    const AppAreas areas = areas_.lock();
    // The old page goes before the new one is made: its leaving steps run
    // first (a shortcut recording ends, its draft is hidden).
    if (scroll_) {
        pageLayout_->removeWidget(scroll_);
        // The page sits inside the scroll area and is deleted with it, so page_ is only cleared.
        delete scroll_;
        scroll_ = nullptr;
        page_ = nullptr;
    } else if (page_) {
        pageLayout_->removeWidget(page_);
        delete page_;
        page_ = nullptr;
    }
    // Set before the page is made: a refresh() that comes in meanwhile finds this section shown
    // and does not start a second page.
    shown_ = section;
    if (Shell::scrollsInFrame(section)) {
        scroll_ = new QScrollArea(pageColumn_);
        scroll_->setObjectName(QStringLiteral("settingsScroll"));
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setWidgetResizable(true);
        PageScroll::apply(*scroll_);
        auto* holder = new QWidget(scroll_);
        auto* holderColumn = new QVBoxLayout(holder);
        holderColumn->setContentsMargins(0, 0, 0, shellPageBelow);
        holderColumn->setSpacing(0);
        page_ = makeSettingsPage(section, areas, options_, holder);
        holderColumn->addWidget(page_);
        // Takes up the spare height, so a short page stays at the top.
        holderColumn->addStretch(1);
        scroll_->setWidget(holder);
        pageLayout_->addWidget(scroll_, 1);
        // A child made after its parent is on screen stays hidden until it is shown.
        scroll_->show();
    } else {
        page_ = makeSettingsPage(section, areas, options_, pageColumn_);
        pageLayout_->addWidget(page_, 1);
        page_->show();
    }
}

} // namespace nimbra::gui
