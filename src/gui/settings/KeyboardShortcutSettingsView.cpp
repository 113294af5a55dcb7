/*
 * Lets the user edit, record, switch, reset and apply keyboard shortcuts through a draft kept
 * apart from the applied set. Edits replace the draft and reads_.run() leads to refresh(), which
 * writes the draft, the registration states and the notices into the widgets; the widgets hold no
 * settings of their own. Only apply() hands the draft to the shortcuts area. A visit runs from
 * appear() to leave(), and recording a key adds a lease and a pause of the shortcuts, which
 * closePicker() gives back. Key caps paint themselves from a label split into tokens.
 */
#include "gui/look/PageScroll.hpp"
#include "gui/settings/KeyboardShortcutSettingsView.hpp"

#include <QtGui/QGuiApplication>
#include <QtGui/QHideEvent>
#include <QtGui/QShowEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/areas/AppOverlay.hpp"
#include "appcore/areas/AppShortcuts.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "appcore/settings/KeyboardShortcutSettingsPolicy.hpp"
#include "gui/look/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/PrimaryButton.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/platform/NativeKeyboardShortcutLabels.hpp"
#include "gui/settings/SettingsPieces.hpp"
#include "gui/settings/ShortcutRecorderSheet.hpp"

namespace nimbra::gui {

namespace {

namespace ShortcutsPolicy = KeyboardShortcutSettingsPolicy;
using ShortcutsDraft = UpdateEditorDraft<KeyboardShortcutConfiguration>;

constexpr int shortcutsSubtitleSize = 14;
constexpr int shortcutsHeaderSize = 10;
constexpr int shortcutsTitleSize = 14;
constexpr int shortcutsStatusSize = 11;
constexpr int shortcutsHintSize = 12;
constexpr int shortcutsNoticeSize = 13;
constexpr int shortcutsFooterSize = 13;
// Used for the header label and for the box around each row's switch; both must change together or
// the column no longer lines up.
constexpr int shortcutsEnabledWidth = 58;
// Between the switches and the table's scroll bar, while it shows.
constexpr int shortcutsScrollBarGap = 14;
constexpr int shortcutsCapSize = 14;
constexpr int shortcutsWholeCapSize = 12;
constexpr int shortcutsCapHeight = 29;
// A cap is at least this wide, otherwise its text plus padding on both sides: text 10 wide gives
// max(28, 10 + 14) = 28, text 20 wide gives 34.
constexpr int shortcutsCapMinimumWidth = 28;
constexpr int shortcutsCapPadding = 7;
constexpr int shortcutsCapSpacing = 4;

QString shortcutsQtext(std::string_view text) { return ConsoleLook::text(text); }

// A notice line: a symbol and orange text; `text` is the label to fill.
QWidget* shortcutsNoticeLine(std::string_view symbol, QLabel** text, QWidget* parent) {
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 14, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(line);
    icon->setPixmap(SymbolIcons::icon(symbol, SettingsPieces::noticeColour(), shortcutsNoticeSize)
                        .pixmap(shortcutsNoticeSize, shortcutsNoticeSize));
    row->addWidget(icon, 0, Qt::AlignTop);
    *text = SettingsPieces::label(QString(), shortcutsNoticeSize, false, line);
    QPalette orange = (*text)->palette();
    orange.setColor(QPalette::WindowText, SettingsPieces::noticeColour());
    (*text)->setPalette(orange);
    row->addWidget(*text, 1);
    // Hidden until setNotice() has a text. That function finds the line as the label's parent
    // widget, so the label must stay a direct child of it.
    line->hide();
    return line;
}

QPushButton* shortcutsPlainButton(std::string_view title, const QColor& colour, QWidget* parent) {
    auto* button = new QPushButton(shortcutsQtext(title), parent);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(ConsoleLook::font(shortcutsFooterSize));
    // The colours are written with their alpha (HexArgb); the plain name would drop it and the
    // disabled colour, which differs only by opacity, would look like the enabled one.
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; background: transparent; padding: 4px 0; }"
                       "QPushButton:disabled { color: %2; }")
            .arg(colour.name(QColor::HexArgb), ConsoleLook::withOpacity(colour, 0.45).name(QColor::HexArgb)));
    return button;
}

} // namespace

// ---- Key caps -------------------------------------------------------------------

ShortcutKeyCapsButton::ShortcutKeyCapsButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedWidth(columnWidth);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

// Keeps the whole label as the button's text and its tokens in caps_. refresh() calls this on
// every pass, so an unchanged label returns before any layout or repaint. A new one may change the
// height as well as the drawing, hence updateGeometry() beside update().
void ShortcutKeyCapsButton::setLabel(const QString& label) {
    if (text() == label) return;
    setText(label);
    caps_.clear();
    for (const std::string& cap : ShortcutsPolicy::keyCaps(label.toStdString()))
        caps_.push_back(QString::fromStdString(cap));
    setAccessibleDescription(label);
    updateGeometry();
    update();
}

// Adds up the caps with a gap after each and takes the last gap off again: caps of 28 and 34 give
// 32 + 38 - 4 = 66. Without caps the result is 0, not -4.
int ShortcutKeyCapsButton::separateWidth() const {
    const QFontMetrics metrics(ConsoleLook::font(shortcutsCapSize, QFont::Medium));
    int total = 0;
    for (const QString& cap : caps_) {
        total += std::max(shortcutsCapMinimumWidth, metrics.horizontalAdvance(cap) + 2 * shortcutsCapPadding) +
                 shortcutsCapSpacing;
    }
    return caps_.isEmpty() ? 0 : total - shortcutsCapSpacing;
}

bool ShortcutKeyCapsButton::showsSeparateCaps() const { return separateWidth() <= width(); }

// Must reach the same choice as paintEvent(), which compares with width(); the fixed width set in
// the constructor keeps the two equal. When the caps don't fit side by side, the height is that of
// the wrapped label in one box.
QSize ShortcutKeyCapsButton::sizeHint() const {
    if (separateWidth() <= columnWidth) return {columnWidth, shortcutsCapHeight};
    QFont whole = ConsoleLook::font(shortcutsWholeCapSize, QFont::Medium);
    whole.setStyleHint(QFont::Monospace);
    // The 16 taken from the width and the 14 added to the height below are the insets of 8 and 7
    // on both sides that paintEvent() uses for the text. Changing one place alone would clip or
    // misplace wrapped lines. The 1000 is only a generous height limit for measuring.
    const QRect box = QFontMetrics(whole).boundingRect(QRect(0, 0, columnWidth - 16, 1000), Qt::TextWordWrap, text());
    return {columnWidth, box.height() + 14};
}

void ShortcutKeyCapsButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Insets the box by half a pixel so that the one-pixel outline falls on whole pixels. It
    // leaves the painter's pen at the stroke colour, so the text colour has to be set again after
    // each call.
    const auto cap = [&](const QRectF& box) {
        QPainterPath shape;
        shape.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.fillPath(shape, NimbraTheme::elevated());
        painter.setPen(QPen(NimbraTheme::stroke(), 1));
        painter.drawPath(shape);
    };
    painter.setPen(NimbraTheme::primaryText());
    if (showsSeparateCaps()) {
        const QFont font = ConsoleLook::font(shortcutsCapSize, QFont::Medium);
        const QFontMetrics metrics(font);
        painter.setFont(font);
        double x = 0;
        // Centres the caps when the button is taller than they are: a height of 43 gives (43 - 29)
        // / 2 = 7.
        const double top = (height() - shortcutsCapHeight) / 2.0;
        for (const QString& token : caps_) {
            // The same formula as in separateWidth(); if they differ, caps may run past the edge
            // although they were judged to fit.
            const double w =
                std::max(shortcutsCapMinimumWidth, metrics.horizontalAdvance(token) + 2 * shortcutsCapPadding);
            const QRectF box(x, top, w, shortcutsCapHeight);
            cap(box);
            painter.setPen(NimbraTheme::primaryText());
            painter.drawText(box, Qt::AlignCenter, token);
            x += w + shortcutsCapSpacing;
        }
    } else {
        QFont font = ConsoleLook::font(shortcutsWholeCapSize, QFont::Medium);
        font.setStyleHint(QFont::Monospace);
        painter.setFont(font);
        const QRectF box = QRectF(rect());
        cap(box);
        painter.setPen(NimbraTheme::primaryText());
        painter.drawText(box.adjusted(8, 7, -8, -7), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, text());
    }
}

// ---- The page -------------------------------------------------------------------

KeyboardShortcutSettingsView::KeyboardShortcutSettingsView(std::shared_ptr<AppShortcuts> shortcuts,
                                                           std::shared_ptr<AppOverlay> overlay,
                                                           std::shared_ptr<AppMeetingRecords> records,
                                                           std::shared_ptr<AppNavigation> navigation,
                                                           std::shared_ptr<AppAssistantViews> assistant,
                                                           SettingsPageOptions options, QWidget* parent)
    : QWidget(parent), shortcuts_(shortcuts), overlay_(overlay), records_(records), navigation_(navigation),
      assistant_(assistant), options_(std::move(options)) {
    setObjectName(QStringLiteral("keyboardShortcutSettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addWidget(new SettingsPageTitle(shortcutsQtext(ShortcutsPolicy::pageTitle), this));
    auto* subtitle =
        SettingsPieces::label(shortcutsQtext(ShortcutsPolicy::subtitle), shortcutsSubtitleSize, true, this);
    subtitle->setContentsMargins(0, 8, 0, 0);
    column->addWidget(subtitle);
    // Global hot keys are X key grabs: say so where there is no X server.
    const bool globalAvailable =
        options_.globalShortcutsAvailable.value_or(QGuiApplication::platformName() == QLatin1String("xcb"));
    session_ = SettingsPieces::label(shortcutsQtext(ShortcutsPolicy::globalShortcutsUnavailable), shortcutsNoticeSize,
                                     true, this);
    session_->setObjectName(QStringLiteral("globalShortcutsUnavailable"));
    session_->setContentsMargins(0, 8, 0, 0);
    session_->setVisible(!globalAvailable);
    column->addWidget(session_);

    // The table scrolls by itself; its scroll bar shows whenever rows lie
    // below the page's bottom, so a row cut there never looks like the last.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("shortcutTableScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    PageScroll::apply(*scroll);
    auto* tableHost = new QWidget(scroll);
    auto* tableColumn = new QVBoxLayout(tableHost);
    tableColumn->setContentsMargins(0, 28, 0, 8);
    tableColumn->setSpacing(0);

    auto* header = new QWidget(tableHost);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 11);
    headerRow->setSpacing(16);
    const auto headerLabel = [header](std::string_view text) {
        auto* label = SettingsPieces::label(shortcutsQtext(text), shortcutsHeaderSize, true, header, QFont::Medium);
        QFont font = label->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
        label->setFont(font);
        label->setWordWrap(false);
        return label;
    };
    headerRow->addWidget(headerLabel(ShortcutsPolicy::actionHeader), 1);
    auto* shortcutHeader = headerLabel(ShortcutsPolicy::shortcutHeader);
    // The header has no grid in common with the rows. The columns line up because both use the
    // same fixed widths for shortcut and switch and the same spacing of 16.
    shortcutHeader->setFixedWidth(ShortcutKeyCapsButton::columnWidth);
    headerRow->addWidget(shortcutHeader);
    auto* enabledHeader = headerLabel(ShortcutsPolicy::enabledHeader);
    enabledHeader->setFixedWidth(shortcutsEnabledWidth);
    enabledHeader->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    headerRow->addWidget(enabledHeader);
    tableColumn->addWidget(header);
    tableColumn->addWidget(new SettingsDivider(tableHost));

    // The rows get a layout of their own so that rebuildRows() can empty it without touching the
    // header above or the hint and notices below.
    table_ = new QVBoxLayout();
    table_->setContentsMargins(0, 0, 0, 0);
    table_->setSpacing(0);
    tableColumn->addLayout(table_);

    auto* hint = SettingsPieces::label(shortcutsQtext(ShortcutsPolicy::hint), shortcutsHintSize, true, tableHost);
    hint->setContentsMargins(0, 18, 0, 0);
    tableColumn->addWidget(hint);
    tableColumn->addWidget(shortcutsNoticeLine("exclamationmark.circle", &validation_, tableHost));
    validation_->setObjectName(QStringLiteral("shortcutValidation"));
    tableColumn->addWidget(shortcutsNoticeLine("info.circle", &shortcutNotice_, tableHost));
    shortcutNotice_->setObjectName(QStringLiteral("shortcutNotice"));
    tableColumn->addWidget(shortcutsNoticeLine("info.circle", &draftNotice_, tableHost));
    draftNotice_->setObjectName(QStringLiteral("shortcutDraftNotice"));
    tableColumn->addStretch(1);
    scroll->setWidget(tableHost);
    column->addWidget(scroll, 1);
    // The switches keep clear of the scroll bar while it shows, and the
    // table reaches the page's edge again once it hides.
    connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, tableHost, [tableColumn](int, int maximum) {
        // A maximum above 0 means the content is taller than the viewport. The other three margins
        // repeat those set on tableColumn above, since the call replaces all four.
        tableColumn->setContentsMargins(0, 28, maximum > 0 ? shortcutsScrollBarGap : 0, 8);
    });

    column->addSpacing(18);
    column->addWidget(new SettingsDivider(this));
    column->addSpacing(20);

    footer_ = new QWidget(this);
    auto* footerColumn = new QVBoxLayout(footer_);
    footerColumn->setContentsMargins(0, 0, 0, 0);
    footerColumn->setSpacing(14);
    // Both rows stay empty here. arrangeFooter() alone places the three buttons, in one row or in
    // two.
    footerTop_ = new QHBoxLayout();
    footerBottom_ = new QHBoxLayout();
    footerColumn->addLayout(footerTop_);
    footerColumn->addLayout(footerBottom_);
    reset_ = shortcutsPlainButton(ShortcutsPolicy::resetTitle, NimbraTheme::accent(), footer_);
    reset_->setObjectName(QStringLiteral("resetShortcuts"));
    reset_->setToolTip(shortcutsQtext(ShortcutsPolicy::resetHelp));
    discard_ = shortcutsPlainButton(ShortcutsPolicy::discardTitle, NimbraTheme::secondaryText(), footer_);
    discard_->setObjectName(QStringLiteral("discardShortcuts"));
    apply_ = new PrimaryButton(shortcutsQtext(ShortcutsPolicy::applyTitle), footer_);
    apply_->setObjectName(QStringLiteral("applyShortcuts"));
    connect(reset_, &QPushButton::clicked, this, [this] { resetToDefaults(); });
    connect(discard_, &QPushButton::clicked, this, [this] { discardChanges(); });
    connect(apply_, &QPushButton::clicked, this, [this] { apply(); });
    column->addWidget(footer_);
    // Comes after all three buttons are made, because it measures their size hints.
    arrangeFooter();

    // Without these areas editor_ stays empty, and appear(), refresh(), apply(), resetToDefaults()
    // and discardChanges() return early, so the page shows its frame but no rows.
    if (!shortcuts || !overlay || !records) return;
    // The draft outlives the page: unsaved edits come back with the next one.
    editor_ = records->updateEditorDrafts()->draft<KeyboardShortcutConfiguration>(
        UpdateEditorDraftStore::keyboardShortcutsKey(), std::nullopt, shortcuts->shortcutConfiguration(),
        ApplicationEditorPurpose::shortcuts);
    // Fills the rows before the page is first shown; appear() runs the reads again once the draft
    // has met the applied set.
    reads_.run();
}

// The base class destructor can no longer reach this class's hideEvent(), so a page destroyed
// while on screen ends its visit here. The reads are cancelled first so that changes made by
// leave() don't bring a refresh to a page being destroyed. After an earlier hide, leave() does
// nothing.
KeyboardShortcutSettingsView::~KeyboardShortcutSettingsView() {
    reads_.cancel();
    leave();
}

// The result points into rows_ and is valid only until rebuildRows() next replaces the rows; null
// means the draft has no binding for the action.
const KeyboardShortcutSettingsView::Row* KeyboardShortcutSettingsView::row(KeyboardShortcutAction action) const {
    for (const Row& candidate : rows_) {
        if (candidate.action == action) return &candidate;
    }
    return nullptr;
}

// Also arrives when a minimised window is restored. The visit was not ended then, so onScreen_ is
// still true and appear() returns at once.
void KeyboardShortcutSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    appear();
}

void KeyboardShortcutSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window hides its pages too; only a real hide ends the visit.
    if (!event->spontaneous()) leave();
}

void KeyboardShortcutSettingsView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrangeFooter();
}

void KeyboardShortcutSettingsView::appear() {
    auto shortcuts = shortcuts_.lock();
    if (onScreen_ || !editor_ || !shortcuts) return;
    // Set once per visit, so the draft's appear() and disappear() calls stay paired however often
    // the window system shows or hides the page.
    onScreen_ = true;
    // A clean draft takes the applied set; a dirty one keeps its edits.
    editor_->appear(shortcuts->shortcutConfiguration());
    reads_.run();
}

// Ends the visit: drops an open recording, gives back its lease and tells the draft. Clearing
// onScreen_ first makes a second call, such as the destructor's after a hide, return at once.
void KeyboardShortcutSettingsView::leave() {
    if (!onScreen_) return;
    onScreen_ = false;
    recording_.reset();
    if (sheet_) {
        // Its end is handled here, once.
        QObject::disconnect(sheet_, nullptr, this, nullptr);
        // The connection to finished is already cut, and with both callbacks emptied close()
        // cannot lead back into finishRecording(). The clean-up that the finished handler would
        // have done follows here instead.
        sheet_->recorded = nullptr;
        sheet_->cancelled = nullptr;
        sheet_->close();
        sheet_->deleteLater();
        sheet_ = nullptr;
    }
    // Runs whether or not a sheet was open; without a lease it only ends the recording state.
    closePicker();
    if (editor_) editor_->disappear();
}

// Shows the notice line with its text, or hides the whole line, symbol included, when there is
// none. The old text stays in the hidden label.
void KeyboardShortcutSettingsView::setNotice(QLabel* label, const std::optional<std::string>& text) {
    QWidget* line = label->parentWidget();
    if (text) {
        const QString shown = QString::fromStdString(*text);
        if (label->text() != shown) label->setText(shown);
    }
    // The two are equal exactly when the line is in the wrong state: hidden with a text, or shown
    // without one. isHidden() is used because isVisible() is also false while the page itself is
    // off screen, which would cause needless changes.
    if (line->isHidden() == text.has_value()) line->setVisible(text.has_value());
}

void KeyboardShortcutSettingsView::refresh() {
    auto shortcuts = shortcuts_.lock();
    auto overlay = overlay_.lock();
    if (!shortcuts || !overlay || !editor_) return;
    const KeyboardShortcutConfiguration& draft = editor_->value();
    const KeyboardShortcutConfiguration& applied = shortcuts->shortcutConfiguration();
    // Must come before the loop: afterwards rows_ has one row per binding in the draft's order,
    // which is what makes the shared index i valid for both.
    rebuildRows(draft);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const KeyboardShortcutBinding& binding = draft.bindings[i];
        Row& shown = rows_[i];
        // Judged from the draft's binding against the applied set, the registration states and
        // whether the overlay is visible, so the text can change without any edit. No value hides
        // the label, and the title then has the cell to itself.
        const auto status = ShortcutsPolicy::registrationLabel(
            binding, applied, shortcuts->shortcutRegistrationStates(), overlay->overlayIsVisible());
        const QString statusText = status ? shortcutsQtext(*status) : QString();
        if (shown.status->text() != statusText) shown.status->setText(statusText);
        if (shown.status->isHidden() == status.has_value()) shown.status->setVisible(status.has_value());
        shown.caps->setLabel(
            QString::fromStdString(NativeKeyboardShortcutLabels::display(binding.keyCode, binding.modifiers)));
        if (shown.toggle->isChecked() != binding.enabled) {
            // setChecked() emits toggled; the blocker keeps a value copied from the draft from
            // passing as a change made at the switch.
            const QSignalBlocker blocker(shown.toggle);
            shown.toggle->setChecked(binding.enabled);
        }
    }
    setNotice(validation_, ShortcutsPolicy::validationMessage(draft));
    setNotice(shortcutNotice_, shortcuts->shortcutNotice());
    setNotice(draftNotice_, editor_->notice());
    // Compares the draft with the applied set on each pass, so the two buttons follow edits as
    // well as changes to the applied set.
    const KeyboardShortcutFooter footer = ShortcutsPolicy::footer(draft, applied);
    if (discard_->isEnabled() != footer.discardEnabled) discard_->setEnabled(footer.discardEnabled);
    if (apply_->isEnabled() != footer.applyEnabled) apply_->setEnabled(footer.applyEnabled);
}

// Builds one row and one divider per binding, but only when the list of actions or its order
// differs. A changed key or switch keeps the widgets, and with them the keyboard focus, and
// refresh() writes just the values.
void KeyboardShortcutSettingsView::rebuildRows(const KeyboardShortcutConfiguration& draft) {
    bool same = rows_.size() == draft.bindings.size();
    for (std::size_t i = 0; same && i < rows_.size(); ++i)
        same = rows_[i].action == draft.bindings[i].action;
    if (same) return;
    // Deleting a widget also removes its item from the layout, so the loop below is left with the
    // dividers. It deletes widget and item separately because a layout item does not own its
    // widget.
    for (Row& old : rows_)
        delete old.widget;
    rows_.clear();
    while (QLayoutItem* item = table_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QWidget* host = table_->parentWidget();
    for (const KeyboardShortcutBinding& binding : draft.bindings) {
        // A copy, because the click handlers below outlive the loop and the draft's binding may
        // have been replaced by the time they run.
        const KeyboardShortcutAction action = binding.action;
        Row made{action};
        made.widget = new QWidget(host);
        made.widget->setObjectName(QStringLiteral("shortcutRow-%1").arg(shortcutsQtext(rawValue(action))));
        // The 10 is the row's top and bottom margin of 5 each, which leaves at least 46 for the
        // content.
        made.widget->setMinimumHeight(46 + 10);
        auto* line = new QHBoxLayout(made.widget);
        line->setContentsMargins(0, 5, 0, 5);
        line->setSpacing(16);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(4);
        texts->addWidget(SettingsPieces::label(shortcutsQtext(ShortcutsPolicy::actionTitle(action)), shortcutsTitleSize,
                                               false, made.widget));
        made.status = SettingsPieces::label(QString(), shortcutsStatusSize, true, made.widget);
        made.status->setObjectName(QStringLiteral("shortcutStatus"));
        made.status->hide();
        texts->addWidget(made.status);
        line->addLayout(texts, 1);
        made.caps = new ShortcutKeyCapsButton(made.widget);
        made.caps->setObjectName(QStringLiteral("shortcutKeyCaps"));
        made.caps->setToolTip(QString::fromStdString(ShortcutsPolicy::recordHelp(action)));
        made.caps->setAccessibleName(QString::fromStdString(ShortcutsPolicy::recordAccessibleName(action)));
        connect(made.caps, &QAbstractButton::clicked, this, [this, action] { startRecording(action); });
        line->addWidget(made.caps);
        auto* toggleBox = new QWidget(made.widget);
        toggleBox->setFixedWidth(shortcutsEnabledWidth);
        auto* toggleRow = new QHBoxLayout(toggleBox);
        toggleRow->setContentsMargins(0, 0, 0, 0);
        toggleRow->addStretch(1);
        made.toggle = new SettingsSwitch(toggleBox);
        made.toggle->setObjectName(QStringLiteral("shortcutEnabled"));
        made.toggle->setAccessibleName(QString::fromStdString(ShortcutsPolicy::enableAccessibleName(action)));
        made.toggle->setChecked(binding.enabled);
        toggleRow->addWidget(made.toggle);
        // Only the user's click writes; a refused edit is put back by the
        // refresh that follows.
        connect(made.toggle, &QAbstractButton::clicked, this, [this, action](bool on) {
            if (!editor_) return;
            (void)editor_->replace(ShortcutsPolicy::switching(editor_->value(), action, on));
            reads_.run();
        });
        line->addWidget(toggleBox);
        table_->addWidget(made.widget);
        table_->addWidget(new SettingsDivider(host));
        // Row only carries pointers; the widgets belong to the table's host through their parents,
        // so copying a row is harmless.
        rows_.push_back(made);
    }
}

// Takes a lease, pauses the application's shortcuts and opens the recorder sheet. It returns while
// the sheet is open; the rest happens in the callbacks. They pass through finishRecording() to the
// sheet's finished signal, whose handler clears up. An open sheet blocks a second start, so there
// is one lease at a time.
void KeyboardShortcutSettingsView::startRecording(KeyboardShortcutAction action) {
    auto shortcuts = shortcuts_.lock();
    auto records = records_.lock();
    auto navigation = navigation_.lock();
    if (!shortcuts || !records || !navigation || sheet_) return;
    // The recording holds a root lease; a refusal opens nothing and says why.
    try {
        // Taken before anything else changes, so a refusal has nothing to undo: no sheet, no pause
        // and pickerLease_ still empty.
        pickerLease_ = records->workGate()->admitRoot(ApplicationActivity::settings);
    } catch (...) {
        navigation->setNotice(std::string(ShortcutsPolicy::recordingRefusedNotice));
        return;
    }
    // The application's shortcuts rest while a key is recorded.
    shortcuts->setShortcutRecording(true);
    // Set before the sheet opens, because the recorded callback reads the action from here and
    // ignores the chord when it is empty.
    recording_ = action;
    sheet_ = new ShortcutRecorderSheet(action, options_.storedKeyCode, this);
    sheet_->recorded = [this](std::uint32_t keyCode, KeyboardShortcutModifiers modifiers) {
        // The chord goes into the draft unjudged; the page shows the verdict.
        if (editor_ && recording_) {
            (void)editor_->replace(ShortcutsPolicy::recording(editor_->value(), *recording_, keyCode, modifiers));
        }
        finishRecording();
    };
    sheet_->cancelled = [this] { finishRecording(); };
    // However the sheet ends.
    connect(sheet_, &QDialog::finished, this, [this] {
        // Does the clean-up for a recorded key, a cancel and a sheet closed in another way. The
        // sheet is still emitting this signal, so it is deleted later and not on the spot.
        recording_.reset();
        if (sheet_) sheet_->deleteLater();
        sheet_ = nullptr;
        closePicker();
    });
    // Unlike exec(), open() does not wait for the sheet, so no code may follow here that relies on
    // a result.
    sheet_->open();
}

// Shared by both callbacks. done() emits finished, and the handler connected in startRecording()
// releases everything. Accepted is used for a cancel as well, since that handler does not look at
// the result.
void KeyboardShortcutSettingsView::finishRecording() {
    recording_.reset();
    if (sheet_) sheet_->done(QDialog::Accepted);
}

void KeyboardShortcutSettingsView::closePicker() {
    auto shortcuts = shortcuts_.lock();
    auto records = records_.lock();
    auto assistant = assistant_.lock();
    if (!shortcuts || !records || !assistant) return;
    // While the application is terminating the recording state is left as it is, so this call does
    // not bring the shortcuts back during shutdown.
    if (!assistant->terminationInProgress()) shortcuts->setShortcutRecording(false);
    // Emptying the lease after finishing it lets this function run again, for example from leave()
    // after a completed recording, without finishing the same lease twice.
    if (pickerLease_) {
        records->workGate()->finish(*pickerLease_);
        pickerLease_.reset();
    }
}

void KeyboardShortcutSettingsView::apply() {
    auto shortcuts = shortcuts_.lock();
    if (!shortcuts || !editor_) return;
    // Value and revision are noted before applyShortcuts() runs, so the acknowledgement names
    // exactly what was submitted even if the draft moves on meanwhile. A refused set is not
    // acknowledged and stays in the draft for correction.
    const ShortcutsDraft::Submission submission{editor_->value(), editor_->revision()};
    if (shortcuts->applyShortcuts(editor_->value())) editor_->acknowledge(submission);
    // Runs after success and refusal alike, so that notices, row states and buttons match the
    // outcome.
    reads_.run();
}

// Unlike the other edits this one takes effect at once: the defaults replace the draft and go
// straight through apply(). If the draft refuses them, nothing is applied and the page is only
// read again.
void KeyboardShortcutSettingsView::resetToDefaults() {
    auto shortcuts = shortcuts_.lock();
    if (!shortcuts || !editor_) return;
    if (!editor_->replace(KeyboardShortcutConfiguration::defaults())) {
        reads_.run();
        return;
    }
    apply();
}

void KeyboardShortcutSettingsView::discardChanges() {
    auto shortcuts = shortcuts_.lock();
    // A draft that is being saved is left alone, so its contents do not change under the running
    // save.
    if (!shortcuts || !editor_ || editor_->isSaving()) return;
    if (!editor_->replace(shortcuts->shortcutConfiguration())) {
        reads_.run();
        return;
    }
    // The draft now equals the set already in force, so it is acknowledged directly, with no call
    // to applyShortcuts(). This settles the edit, where a bare replace() would leave it waiting as
    // a change.
    editor_->acknowledge(ShortcutsDraft::Submission{editor_->value(), editor_->revision()});
    reads_.run();
}

void KeyboardShortcutSettingsView::arrangeFooter() {
    // The width needed for one row: the three buttons, at least 12 of free space and 48 for gaps.
    // With buttons of 100, 60 and 90 that is 310, so a page 309 wide takes two rows and one 310
    // wide takes one. A width of 0 counts as wide.
    const int oneRow =
        reset_->sizeHint().width() + 12 + discard_->sizeHint().width() + apply_->sizeHint().width() + 3 * 16;
    const bool narrow = width() > 0 && width() < oneRow;
    // Resizing calls this constantly; the layouts are touched only when the arrangement actually
    // changes.
    if (narrowFooterShown_ == narrow) return;
    narrowFooterShown_ = narrow;
    narrowFooter_ = narrow;
    for (QHBoxLayout* layout : {footerTop_, footerBottom_}) {
        // Deletes the layout items, stretches included, but not the buttons, which remain children
        // of footer_ and are placed again below.
        while (QLayoutItem* item = layout->takeAt(0))
            delete item;
    }
    if (!narrow) {
        footerTop_->setSpacing(16);
        footerTop_->addWidget(reset_);
        footerTop_->addStretch(1);
        footerTop_->addWidget(discard_);
        footerTop_->addWidget(apply_);
    } else {
        // In two rows, reset and discard share the first with a tighter gap, and apply stands
        // alone at the right of the second.
        footerTop_->setSpacing(8);
        footerTop_->addWidget(reset_);
        footerTop_->addStretch(1);
        footerTop_->addWidget(discard_);
        footerBottom_->addStretch(1);
        footerBottom_->addWidget(apply_);
    }
}

} // namespace nimbra::gui
