/*
 * Edits the draft of the selected mode, or shows a fixed description when there is no draft, above
 * a footer with the save state and the main button. The constructor builds the fixed widgets once,
 * and refresh() copies the library's state into them. User input goes the other way, to the
 * library, the controller or the page's callbacks, and comes back through a later refresh. While
 * applying_ is set, field changes count as the refresh's own and not as typing. shown_ holds the
 * UTF-8 text the instructions field stands for, and documentsShown_ tells whether the file rows
 * are still current.
 */
#include "gui/look/PageScroll.hpp"
#include "gui/modes/ModeEditorPane.hpp"

#include <utility>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextDocument>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "appcore/modes/ModesPagePolicy.hpp"
#include "gui/look/ActivitySpinner.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/modes/ModesWidgets.hpp"

namespace nimbra::gui {

namespace Policy = ModesPagePolicy;

using modeswidgets::setOrange;
using modeswidgets::setShown;

namespace {

QLabel* secondaryLabel(std::string_view value, TextStyle style, QWidget* parent) {
    return modeswidgets::plainLabel(modeswidgets::text(value), style, true, parent);
}

// Gives its one child its whole area, without a layout: what the child does
// (shows, hides, takes another text) lays out nothing around it.
class FillingHolder final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // children() also lists objects that are not widgets, hence the cast. A hidden child gets its
    // geometry as well, so it is already in place when it is shown later.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        for (QObject* child : children()) {
            if (auto* widget = qobject_cast<QWidget*>(child)) widget->setGeometry(rect());
        }
    }
};

} // namespace

// ---- The save button ------------------------------------------------------------------------

ModeSaveButton::ModeSaveButton(QWidget* parent) : QPushButton(parent) {
    // Both sizeHint() and paintEvent() use this font, so the measured and the drawn text agree.
    setFont(TextStyles::font(TextStyle::body, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
}

// Leaves 22 pixels on each side of the text and 12 above and below. A title 100 wide in a font 16
// high gives 144 by 40.
QSize ModeSaveButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 44, metrics.height() + 24};
}

// Draws the whole button without the style, so the enabled and pressed looks come only from the
// two opacities the policy returns.
void ModeSaveButton::paintEvent(QPaintEvent*) {
    const Policy::SaveButtonLook look = Policy::saveButtonLook(isEnabled(), isDown());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The half pixel puts the middle of the one pixel border on pixel centres. On a button 144
    // wide the path runs from 0.5 to 143.5, so the pen covers 0 to 144 and is neither cut off nor
    // smeared over two pixels.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
    QColor fill = NimbraTheme::accent();
    fill.setAlphaF(static_cast<float>(look.fillOpacity));
    painter.fillPath(shape, fill);
    QColor border(Qt::white);
    border.setAlphaF(static_cast<float>(look.borderOpacity));
    painter.setPen(QPen(border, 1));
    painter.drawPath(shape);
    painter.setPen(Qt::black);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- The pane --------------------------------------------------------------------------------

ModeEditorPane::ModeEditorPane(ModesPageController& controller, Actions actions, QWidget* parent)
    : QWidget(parent), controller_(controller), actions_(std::move(actions)) {
    // Only builds and connects widgets; nothing is read from the library here. The owner calls
    // refresh() to show the draft and to choose between the editor and the general description.
    setObjectName(QStringLiteral("modeEditor"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    scroll_ = new QScrollArea(this);
    // The content follows the width of the viewport, which lets the wrapped labels break their
    // lines instead of making the page scroll sideways.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    PageScroll::apply(*scroll_);
    auto* content = new QWidget(scroll_);
    column_ = new QVBoxLayout(content);
    column_->setSpacing(32);
    column_->setAlignment(Qt::AlignTop);
    buildHeading(column_);

    // Shares the column with the instructions and files blocks. refresh() shows either this widget
    // or those two, depending on whether there is a draft.
    generalDescription_ = new QWidget(content);
    generalDescription_->setObjectName(QStringLiteral("generalDescription"));
    auto* general = new QVBoxLayout(generalDescription_);
    general->setContentsMargins(0, 10, 0, 0);
    general->setSpacing(18);
    auto* ready = new QLabel(modeswidgets::text(Policy::generalReady), generalDescription_);
    ready->setFont(TextStyles::font(TextStyle::headline));
    general->addWidget(ready);
    general->addWidget(secondaryLabel(Policy::generalStandard, TextStyle::body, generalDescription_));
    general->addWidget(secondaryLabel(Policy::generalCreateHint, TextStyle::body, generalDescription_));
    general->addStretch(1);
    generalDescription_->setMinimumHeight(220);
    column_->addWidget(generalDescription_);

    buildInstructions(column_);
    buildFiles(column_);
    column_->addStretch(1);
    scroll_->setWidget(content);
    outer->addWidget(scroll_, 1);
    // The footer is added to the outer layout and not to the scrolled column, so the save button
    // stays in view however long the page gets.
    footer_ = buildFooter();
    outer->addWidget(footer_);
}

ModeEditorPane::~ModeEditorPane() {
    // The fields lose focus while the window goes; nothing they say then
    // may reach the model (docs/TRAPS.md).
    QObject::disconnect(name_, nullptr, this, nullptr);
    // The base class deletes the child widgets after this class's own members, shown_ among them,
    // are gone. A handler still connected at that point would work on destroyed members.
    QObject::disconnect(instructions_, nullptr, this, nullptr);
    // The document is a sender of its own: disconnecting the editor does not stop contentsChange,
    // which would still patch shown_.
    QObject::disconnect(instructions_->document(), nullptr, this, nullptr);
}

void ModeEditorPane::buildHeading(QBoxLayout* column) {
    // The pane is only the first parent. Adding the heading to the column moves it into the
    // scrolled content, which owns that layout; the other blocks are handed over in the same way.
    auto* heading = new QWidget(this);
    auto* row = new QHBoxLayout(heading);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);
    row->setAlignment(Qt::AlignTop);

    // The title and the name column sit in the same row with the same stretch, and refresh() shows
    // exactly one of them.
    generalTitle_ = new QLabel(modeswidgets::text(Policy::generalName), heading);
    generalTitle_->setObjectName(QStringLiteral("generalTitle"));
    row->addWidget(generalTitle_, 1, Qt::AlignTop);

    nameColumn_ = new QWidget(heading);
    auto* names = new QVBoxLayout(nameColumn_);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(6);
    name_ = new QLineEdit(nameColumn_);
    name_->setObjectName(QStringLiteral("modeName"));
    name_->setFrame(false);
    name_->setPlaceholderText(modeswidgets::text(Policy::namePlaceholder));
    name_->setAccessibleName(modeswidgets::text(Policy::namePlaceholder));
    name_->setToolTip(modeswidgets::text(Policy::nameHelp));
    names->addWidget(name_);
    nameCounter_ = secondaryLabel("", TextStyle::caption, nameColumn_);
    nameCounter_->setObjectName(QStringLiteral("nameCounter"));
    nameCounter_->hide();
    names->addWidget(nameCounter_);
    row->addWidget(nameColumn_, 1);
    // textEdited is sent for the user's typing only, unlike textChanged, so the setText() in
    // refresh() does not come back as an edit.
    connect(name_, &QLineEdit::textEdited, this, &ModeEditorPane::nameEdited);

    options_ = new QToolButton(heading);
    options_->setObjectName(QStringLiteral("modeOptions"));
    options_->setIcon(SymbolIcons::icon("ellipsis", NimbraTheme::primaryText(), 18));
    options_->setIconSize(QSize(18, 18));
    options_->setFixedSize(28, 36);
    options_->setAutoRaise(true);
    // A press opens the menu at once, as the button has no action of its own. The style sheet
    // below takes away the arrow that would otherwise be drawn beside the icon.
    options_->setPopupMode(QToolButton::InstantPopup);
    options_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    options_->setAccessibleName(modeswidgets::text(Policy::optionsLabel));
    options_->setToolTip(modeswidgets::text(Policy::optionsLabel));
    optionsMenu_ = new QMenu(options_);
    rename_ = optionsMenu_->addAction(modeswidgets::text(Policy::renameItem), this, [this] { focusName(); });
    // The copy is asked for through the page's callback, not made here. The selected mode is read
    // at the moment of the click, so the menu need not be rebuilt when the selection changes.
    // Without a callback the item does nothing.
    copy_ = optionsMenu_->addAction(modeswidgets::text(Policy::copyToNewItem), this, [this] {
        if (actions_.request) {
            actions_.request(ModesPageController::EditorAction::create(controller_.library()->selectedModeID()));
        }
    });
    optionsMenu_->addSeparator();
    // Saves without putting the mode to use; the footer button calls saveAndUseSelected() instead.
    save_ = optionsMenu_->addAction(modeswidgets::text(Policy::saveWithoutUsingItem), this,
                                    [this] { controller_.saveSelected(); });
    discard_ =
        optionsMenu_->addAction(modeswidgets::text(Policy::discardItem), this, [this] { controller_.discardDraft(); });
    // Kept in a member so that refresh() can hide it together with the delete item; otherwise a
    // line would be left at the end of the menu.
    deleteSeparator_ = optionsMenu_->addSeparator();
    // Deleting goes to the page's callback as a request; the pane itself removes nothing.
    delete_ = optionsMenu_->addAction(modeswidgets::text(Policy::deleteItem), this, [this] {
        if (actions_.requestDelete) actions_.requestDelete();
    });
    options_->setMenu(optionsMenu_);
    row->addWidget(options_, 0, Qt::AlignTop);
    column->addWidget(heading);
}

void ModeEditorPane::buildInstructions(QBoxLayout* column) {
    instructionsBlock_ = new QWidget(this);
    auto* block = new QVBoxLayout(instructionsBlock_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(14);
    block->addWidget(secondaryLabel(Policy::instructionsCaption, TextStyle::body, instructionsBlock_));
    instructions_ = new QPlainTextEdit(instructionsBlock_);
    instructions_->setObjectName(QStringLiteral("instructions"));
    instructions_->setAccessibleName(modeswidgets::text(Policy::instructionsLabel));
    instructions_->setFont(TextStyles::font(TextStyle::body));
    instructions_->document()->setDocumentMargin(12);
    instructions_->setFrameShape(QFrame::NoFrame);
    instructions_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; border: 1px solid rgba(255,255,255,48);"
                       " border-radius: 8px; }")
            .arg(NimbraTheme::background().name()));
    block->addWidget(instructions_);
    // The counter changes with every key while there are unsaved changes.
    // Its line is kept whether it shows or not, in a holder of its own that
    // lays out only the counter: showing it, hiding it or changing its text
    // never lays out the page again.
    auto* counterLine = new FillingHolder(instructionsBlock_);
    // Belongs to the holder and to no layout: the holder's resizeEvent() alone gives the label its
    // size.
    instructionsCounter_ = secondaryLabel("", TextStyle::caption, counterLine);
    instructionsCounter_->setObjectName(QStringLiteral("instructionsCounter"));
    // The holder is one text line high, so a wrapped second line would be cut off.
    instructionsCounter_->setWordWrap(false);
    instructionsCounter_->setAlignment(Qt::AlignRight);
    instructionsCounter_->hide();
    // Taken from the counter's own font, so the reserved line fits the text whatever size the
    // caption style has.
    counterLine->setFixedHeight(QFontMetrics(instructionsCounter_->font()).height());
    block->addWidget(counterLine);
    // The document reports each change before it reports that the text
    // changed: the UTF-8 copy is patched first, then sent.
    connect(instructions_->document(), &QTextDocument::contentsChange, this, [this](int from, int removed, int added) {
        // While a refresh loads the whole text there is nothing to patch, because the refresh
        // reads the finished document into shown_ afterwards. For typing, a letter put in after
        // the fifth character usually arrives as from 5, removed 0, added 1.
        if (!applying_) shown_.change(*instructions_->document(), from, removed, added);
    });
    // Unlike textEdited on the name field, textChanged is also sent when the program sets the
    // text, so the handler depends on applying_ to tell the two apart.
    connect(instructions_, &QPlainTextEdit::textChanged, this, &ModeEditorPane::instructionsEdited);
    column->addWidget(instructionsBlock_);
}

void ModeEditorPane::buildFiles(QBoxLayout* column) {
    files_ = new QWidget(this);
    files_->setObjectName(QStringLiteral("referenceFiles"));
    auto* block = new QVBoxLayout(files_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(14);
    block->addWidget(secondaryLabel(Policy::filesCaption, TextStyle::body, files_));
    // Starts empty and is filled by refreshFiles(). As a layout of its own it keeps the file rows
    // above the import row and the add button, however often they are rebuilt.
    documentsLayout_ = new QVBoxLayout();
    documentsLayout_->setSpacing(14);
    block->addLayout(documentsLayout_);

    importRow_ = new QWidget(files_);
    importRow_->setObjectName(QStringLiteral("importRow"));
    auto* importing = new QHBoxLayout(importRow_);
    importing->setContentsMargins(0, 10, 0, 10);
    importing->setSpacing(10);
    auto* spinner = new ActivitySpinner(ActivitySpinner::small, importRow_);
    spinner->setAccessibleName(modeswidgets::text(Policy::readingFile));
    importing->addWidget(spinner);
    importing->addWidget(secondaryLabel(Policy::readingFile, TextStyle::callout, importRow_));
    importing->addStretch(1);
    cancelImport_ = new QPushButton(modeswidgets::text(Policy::cancelTitle), importRow_);
    cancelImport_->setObjectName(QStringLiteral("cancelImport"));
    cancelImport_->setFlat(true);
    connect(cancelImport_, &QPushButton::clicked, this, [this] { controller_.library()->cancelImport(); });
    importing->addWidget(cancelImport_);
    importRow_->hide();
    block->addWidget(importRow_);

    addFiles_ = new QPushButton(SymbolIcons::icon("plus", NimbraTheme::accent(), 14),
                                modeswidgets::text(Policy::addFilesTitle), files_);
    addFiles_->setObjectName(QStringLiteral("addFiles"));
    addFiles_->setFlat(true);
    addFiles_->setFont(TextStyles::font(TextStyle::body));
    addFiles_->setToolTip(modeswidgets::text(Policy::addFilesHelp));
    QPalette tinted = addFiles_->palette();
    tinted.setColor(QPalette::ButtonText, NimbraTheme::accent());
    addFiles_->setPalette(tinted);
    addFiles_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent; padding: 6px 0; "
                                            "text-align: left; }")
                                 .arg(NimbraTheme::accent().name()));
    // The click only starts the choice. A new file appears here when a later refresh finds it in
    // the draft.
    connect(addFiles_, &QPushButton::clicked, this, [this] { controller_.chooseDocument(); });
    block->addWidget(addFiles_, 0, Qt::AlignLeft);
    hint_ = secondaryLabel(Policy::filesHint, TextStyle::caption, files_);
    hint_->setObjectName(QStringLiteral("filesHint"));
    block->addWidget(hint_);
    column->addWidget(files_);
}

// Returns the footer without placing it; the constructor does that. Its side margins are left to
// refreshLayout(), which gives them the same inset as the column so that both line up.
QWidget* ModeEditorPane::buildFooter() {
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("editorFooter"));
    auto* column = new QVBoxLayout(footer);
    column->setSpacing(0);
    auto* line = new QFrame(footer);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(255,255,255,41);"));
    column->addWidget(line);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 24, 0, 24);
    row->setSpacing(16);
    auto* status = new QHBoxLayout();
    status->setSpacing(9);
    spinner_ = new ActivitySpinner(ActivitySpinner::small, footer);
    spinner_->hide();
    status->addWidget(spinner_);
    status_ = secondaryLabel("", TextStyle::callout, footer);
    status_->setObjectName(QStringLiteral("saveStatus"));
    status_->setWordWrap(false);
    status->addWidget(status_);
    row->addLayout(status);
    row->addStretch(1);
    row->addSpacing(12);
    primary_ = new ModeSaveButton(footer);
    primary_->setObjectName(QStringLiteral("primaryButton"));
    primary_->setAccessibleDescription(modeswidgets::text(Policy::primaryHint));
    primary_->setToolTip(modeswidgets::text(Policy::primaryHint));
    // One handler serves both titles: with or without a draft, the controller decides what is
    // saved and used from its own selection.
    connect(primary_, &QPushButton::clicked, this, [this] { controller_.saveAndUseSelected(); });
    row->addWidget(primary_);
    column->addLayout(row);
    return footer;
}

// The controller is told before the focus moves, so anything that reacts to the focus change
// already finds the flag set. With the whole name selected, the first key replaces it.
void ModeEditorPane::focusName() {
    controller_.setEditingName(true);
    name_->setFocus(Qt::OtherFocusReason);
    name_->selectAll();
}

void ModeEditorPane::nameEdited(const QString& text) {
    // A second guard beside the choice of signal: nothing that happens during a refresh may be
    // written back as a name.
    if (applying_) return;
    auto& library = *controller_.library();
    library.updateDraftName(text.toStdString());
    // A refusal publishes nothing: put the draft's name back at once.
    refresh(availableHeight_);
}

void ModeEditorPane::instructionsEdited() {
    // Loading the draft's text in refresh() also ends up here. Without this return that text would
    // be sent back to the library as if typed, before shown_ has been read again.
    if (applying_) return;
    const auto& library = *controller_.library();
    // shown_ has already been patched by the contentsChange handler, so the full text goes out
    // without converting the whole document on each key.
    controller_.library()->updateDraftInstructions(shown_.text());
    // A refusal publishes nothing: the refresh puts the draft's text back at
    // once. An accepted edit is shown by the refresh its announcement brings.
    if (!library.draft() || library.draft()->instructions != shown_.text()) refresh(availableHeight_);
}

// A new width changes only insets and fonts, so the library is not read again.
void ModeEditorPane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refreshLayout();
}

// Sets all that depends on size: insets and title font from the pane's width, the editor's height
// from the height last passed to refresh(). It touches no text, so it may run outside the
// applying_ guard.
void ModeEditorPane::refreshLayout() {
    const Policy::EditorLayout layout = Policy::editorLayout(width());
    const int inset = static_cast<int>(layout.inset);
    column_->setContentsMargins(inset, 34, inset, 32);
    footer_->layout()->setContentsMargins(inset, 0, inset, 0);
    QFont title = TextStyles::font(TextStyle::title, QFont::Bold);
    // The size is set in pixels, so it does not scale with the screen's font resolution.
    title.setPixelSize(static_cast<int>(layout.titlePointSize));
    // The title and the name field get the same font, so comparing one covers both. Setting it
    // only on a change spares a new layout for each step of a window resize.
    if (generalTitle_->font() != title) {
        generalTitle_->setFont(title);
        name_->setFont(title);
    }
    const int height = static_cast<int>(Policy::instructionsEditorHeight(availableHeight_));
    // The height is fixed, so long instructions scroll inside the editor and do not stretch the
    // page.
    if (instructions_->height() != height) instructions_->setFixedHeight(height);
}

// Brings the whole pane in line with the library and may be called at any time, also from the edit
// handlers. Fields that already show the right text are left alone, which keeps cursor and
// selection where they are.
void ModeEditorPane::refresh(int availableHeight) {
    // Remembered because resizeEvent() and the edit handlers lay out again without knowing the
    // page's height.
    availableHeight_ = availableHeight;
    const auto& library = *controller_.library();
    const auto& draft = library.draft();
    const bool unsaved = library.hasUnsavedChanges();
    const bool locked = Policy::editorLocked(library.canEdit(), library.isImporting());
    // The old value is kept, not assumed to be false. If a refresh runs inside another, the inner
    // one puts back true and the outer one stays guarded until its own end.
    const bool applyingBefore = std::exchange(applying_, true);

    // No draft means the general mode: its title and description show, and each editing block is
    // hidden.
    setShown(generalTitle_, !draft);
    setShown(nameColumn_, draft.has_value());
    setShown(options_, draft.has_value());
    setShown(generalDescription_, !draft);
    setShown(instructionsBlock_, draft.has_value());
    setShown(files_, draft.has_value());

    if (draft) {
        // Only when it differs, keeping the cursor where the user types.
        const QString name = QString::fromStdString(draft->name);
        if (name_->text() != name) {
            const int cursor = name_->cursorPosition();
            name_->setText(name);
            // setText() moves the cursor to the end, so the old position is put back, limited to
            // the new length. A cursor at 12 in a name that is now 8 long goes to 8.
            name_->setCursorPosition(std::min(cursor, static_cast<int>(name.size())));
        }
        name_->setEnabled(!locked);
        // The policy returns no value when there is nothing to count for the user, and the label
        // is then hidden with its old text left in it.
        const auto nameCount = Policy::nameCounter(draft->name);
        setShown(nameCounter_, nameCount.has_value());
        if (nameCount) {
            nameCounter_->setText(QString::fromStdString(nameCount->text));
            setOrange(nameCounter_, nameCount->over);
        }

        // Compares the draft with the UTF-8 copy and not with the widget. After an accepted edit
        // both are equal, so the editor is not reloaded under the user's hands.
        if (draft->instructions != shown_.text()) {
            QTextCursor cursor = instructions_->textCursor();
            const int position = cursor.position();
            // Replaces the whole document, which also clears the undo history and sends the cursor
            // to the start. That is why it happens only when the texts differ.
            instructions_->setPlainText(QString::fromStdString(draft->instructions));
            // The editor may show the draft's text with other bytes (a
            // carriage return, invalid UTF-8): it still counts as the draft's,
            // and the next key reads the editor's whole text.
            shown_.read(*instructions_->document());
            // Without this, a text the editor cannot give back byte for byte would differ at each
            // refresh and be loaded again every time.
            if (shown_.text() != draft->instructions) shown_.assume(draft->instructions);
            cursor = instructions_->textCursor();
            // characterCount() includes the closing paragraph mark, so the last valid position is
            // one less. The text abc counts 4 and allows positions up to 3, so an old position of
            // 10 becomes 3; an empty text counts 1 and gives 0.
            cursor.setPosition(std::min(position, static_cast<int>(instructions_->document()->characterCount() - 1)));
            instructions_->setTextCursor(cursor);
        }
        // Set only on a change: each call re-announces the state to the
        // editor and its style even when nothing changed.
        if (instructions_->isReadOnly() != locked) instructions_->setReadOnly(locked);
        instructions_->setEnabled(!locked);
        const auto count = Policy::instructionsCounter(draft->instructions, unsaved);
        setShown(instructionsCounter_, count.has_value());
        if (count) {
            instructionsCounter_->setText(QString::fromStdString(count->text));
            setOrange(instructionsCounter_, count->over);
        }

        // The mode list can be absent, in which case the menu is worked out for zero modes.
        const std::size_t modes = library.library() ? library.library()->modes.size() : 0;
        const Policy::OptionsMenu menu =
            Policy::optionsMenu(locked, library.selectedIsSaved(), modes, unsaved, library.isImporting());
        options_->setEnabled(menu.enabled);
        copy_->setVisible(menu.copyShown);
        copy_->setEnabled(menu.copyEnabled);
        save_->setEnabled(menu.saveEnabled);
        discard_->setEnabled(menu.discardEnabled);
        deleteSeparator_->setVisible(menu.deleteShown);
        delete_->setVisible(menu.deleteShown);
        delete_->setEnabled(menu.deleteEnabled);
        refreshFiles(*draft, locked);
    }

    // From here on the state concerns the footer, which shows with and without a draft, so it
    // stands outside the branch above.
    const Policy::SaveStatus status =
        Policy::saveStatus(library.isSaving(), library.failedWrite().has_value(), unsaved);
    setShown(spinner_, status.spinning);
    status_->setText(QString::fromStdString(status.text));
    setOrange(status_, status.orange);
    const QString primary = QString::fromStdString(Policy::primaryButtonTitle(draft.has_value()));
    // The button's width comes from its text through sizeHint(), so a new title needs a new
    // measurement. The usual refresh with the same title skips it.
    if (primary_->text() != primary) {
        primary_->setText(primary);
        primary_->updateGeometry();
    }
    primary_->setEnabled(!locked);
    // Typing counts again from here. A return added anywhere above would leave applying_ set, and
    // both edit handlers would then ignore the user.
    applying_ = applyingBefore;
    refreshLayout();
}

// Rebuilds the file rows only when the list has changed, then updates on each call what depends on
// the lock and the import.
void ModeEditorPane::refreshFiles(const AssistantModeRecord& draft, bool locked) {
    const auto& library = *controller_.library();
    // The key for the rows on screen: ids and inclusion flags in draft order. Adding, removing,
    // reordering or toggling a file changes it. The lock is left out on purpose of the loop
    // further down, which applies it without a rebuild.
    std::vector<std::pair<UUID, bool>> shown;
    for (const auto& document : draft.documents)
        shown.emplace_back(document.id, document.included);
    if (shown != documentsShown_) {
        for (QWidget* row : documentRows_)
            delete row;
        // A deleted widget leaves its layout by itself, so only these pointers remain to be
        // dropped before the loop below uses the list again.
        documentRows_.clear();
        for (const auto& document : draft.documents) {
            const Policy::DocumentRow values = Policy::documentRow(document, locked);
            auto* entry = new QWidget(files_);
            entry->setObjectName(QStringLiteral("documentRow"));
            auto* entryColumn = new QVBoxLayout(entry);
            entryColumn->setContentsMargins(0, 0, 0, 0);
            entryColumn->setSpacing(8);
            auto* card = new QFrame(entry);
            card->setObjectName(QStringLiteral("documentCard"));
            // The id selector keeps the border on the card; a bare rule would pass to the buttons
            // inside it too.
            card->setStyleSheet(QStringLiteral("#documentCard { border: 1px solid rgba(255,255,255,31); "
                                               "border-radius: 9px; }"));
            card->setMinimumHeight(59);
            auto* row = new QHBoxLayout(card);
            row->setContentsMargins(18, 13, 18, 13);
            row->setSpacing(16);
            auto* inspect = new QPushButton(SymbolIcons::icon("doc", NimbraTheme::primaryText(), 20),
                                            QString::fromStdString(document.fileName), card);
            inspect->setObjectName(QStringLiteral("inspect"));
            inspect->setFlat(true);
            inspect->setIconSize(QSize(20, 20));
            inspect->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; background: transparent; }"));
            inspect->setToolTip(modeswidgets::text(Policy::inspectHelp));
            inspect->setAccessibleName(QString::fromStdString(values.inspectAccessibleName));
            inspect->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            // The handlers run long after this loop, so they capture a copy of the id and not the
            // document, which belongs to the draft.
            const UUID id = document.id;
            connect(inspect, &QPushButton::clicked, this, [this, id] { controller_.inspect(id); });
            row->addWidget(inspect, 1);
            auto* inclusion = new QPushButton(QString::fromStdString(values.inclusionTitle), card);
            inclusion->setObjectName(QStringLiteral("inclusion"));
            inclusion->setFlat(true);
            inclusion->setFont(TextStyles::font(TextStyle::callout));
            inclusion->setToolTip(QString::fromStdString(values.inclusionHelp));
            inclusion->setAccessibleName(QString::fromStdString(values.inclusionAccessibleName));
            inclusion->setAccessibleDescription(QString::fromStdString(values.inclusionAccessibleValue));
            // Captured as it was when the row was built. A row built for an included file asks for
            // false; once the draft has changed, the key differs and a new row asks for true. This
            // works because the flag is part of the key.
            const bool included = document.included;
            connect(inclusion, &QPushButton::clicked, this,
                    [this, id, included] { controller_.library()->setDocumentIncluded(id, !included); });
            row->addWidget(inclusion);
            auto* remove = new QToolButton(card);
            remove->setObjectName(QStringLiteral("remove"));
            remove->setIcon(SymbolIcons::icon("xmark", NimbraTheme::secondaryText(), 15));
            remove->setFixedSize(24, 28);
            remove->setAutoRaise(true);
            remove->setToolTip(modeswidgets::text(Policy::removeHelp));
            remove->setAccessibleName(QString::fromStdString(values.removeAccessibleName));
            connect(remove, &QToolButton::clicked, this, [this, id] { controller_.library()->removeDocument(id); });
            row->addWidget(remove);
            entryColumn->addWidget(card);
            // The warning goes under the card but inside the same entry, so deleting the entry
            // removes both.
            if (values.truncationWarning) {
                auto* warning = new QLabel(modeswidgets::text(Policy::truncationWarning), entry);
                warning->setObjectName(QStringLiteral("truncationWarning"));
                warning->setFont(TextStyles::font(TextStyle::caption));
                QPalette palette = warning->palette();
                palette.setColor(QPalette::WindowText, NimbraTheme::warning());
                warning->setPalette(palette);
                entryColumn->addWidget(warning);
            }
            documentsLayout_->addWidget(entry);
            // A child made after its parent is already on screen starts out hidden; this shows the
            // row at once.
            entry->show();
            documentRows_.push_back(entry);
        }
        // Stored only after the rows exist, so the next refresh compares with what is really on
        // screen.
        documentsShown_ = std::move(shown);
    }
    // Runs on each refresh, also when the rows were kept, since the lock can change without the
    // list changing. The controls are found by the object names given above, so a renamed one
    // would be skipped silently. The inspect button is not in the list and can be used while the
    // editor is locked.
    for (QWidget* row : documentRows_) {
        for (const char* name : {"inclusion", "remove"}) {
            if (auto* control = row->findChild<QAbstractButton*>(QLatin1String(name))) control->setEnabled(!locked);
        }
    }
    // The import row, the add button and the hint are decided together from the import state and
    // the number of files, so they change in the same pass.
    const Policy::FilesFooter footer =
        Policy::filesFooter(library.isImporting(), library.canImport(), draft.documents.size());
    setShown(importRow_, footer.importRow);
    setShown(addFiles_, footer.addShown);
    addFiles_->setEnabled(footer.addEnabled);
    setShown(hint_, footer.hint);
}

} // namespace nimbra::gui
