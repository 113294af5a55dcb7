/*
 * Shows the assistant's modes as a list beside an editor, or a fallback panel when the library
 * can't be used. Most user actions go through the controller, after which the page opens or closes
 * its alerts to match the controller's flags; refresh() then reads the model and brings the
 * widgets into line with it, mostly touching only what changed. A page serves one library object
 * and one showing: once hidden it stops refreshing, and ModesView builds a new one on the next
 * show or when the library is replaced. The editor, alerts and preview share the page's
 * controller, so they must be destroyed before it.
 */
#include "gui/look/PageScroll.hpp"
#include "gui/modes/ModesView.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "appcore/areas/AppAssistantViews.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/Panel.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/modes/ModeDocumentChooserDialog.hpp"
#include "gui/modes/ModeDocumentPreviewSheet.hpp"
#include "gui/modes/ModeEditorPane.hpp"
#include "gui/modes/ModesWidgets.hpp"

namespace nimbra::gui {

namespace Policy = ModesPagePolicy;
using Action = ModesPageController::EditorAction;

namespace {

// Builds an alert with one keeping and one destructive button and returns it unopened. The caller
// connects its signals first, then opens it, and tells the two answers apart with isDestructive().
NimbraAlert* makeModesAlert(const QString& title, std::string_view message, std::string_view cancel,
                            std::string_view destructive, const QString& objectName, QWidget* parent) {
    // The title leads the alert's text: a window title alone is easy to miss.
    auto* alert = new NimbraAlert(title, modeswidgets::text(message), parent);
    alert->setObjectName(objectName);
    QPushButton* keep = alert->addButton(modeswidgets::text(cancel), QDialogButtonBox::RejectRole);
    alert->addButton(modeswidgets::text(destructive), QDialogButtonBox::DestructiveRole);
    // Return and Escape both land on the keeping button, so a reflex key press can't discard or
    // delete anything.
    alert->setDefaultButton(keep);
    alert->setEscapeButton(keep);
    return alert;
}

} // namespace

// ---- The page --------------------------------------------------------------------------------

ModesPage::ModesPage(std::weak_ptr<AppAssistantViews> assistant, std::shared_ptr<ModeLibraryModel> library, MainExecutor& main,
                     const ModesViewOptions& options, QWidget* parent)
    : QWidget(parent), assistant_(std::move(assistant)), library_(std::move(library)) {
    setObjectName(QStringLiteral("modesPage"));
    // A factory in the options wins over the default chooser. The default gets callbacks instead
    // of objects: the QPointer gives null once the page is destroyed, and the weak pointer gives
    // no settings file once the assistant is gone, so a late call finds null and not a dangling
    // pointer.
    ModeDocumentChooser chooser =
        options.makeChooser
            ? options.makeChooser(this)
            : makeModeDocumentChooser([page = QPointer<QWidget>(this)]() -> QWidget* { return page.data(); },
                                      [app = assistant_]() -> std::shared_ptr<SettingsFile> {
                                          const auto bound = app.lock();
                                          return bound ? bound->settingsFile() : nullptr;
                                      });
    // Must exist before the widgets below: the editor is handed a reference to it, and the button
    // handlers call through it.
    controller_ = std::make_unique<ModesPageController>(main, library_, std::move(chooser));

    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    banner_ = buildBanner();
    frame->addWidget(banner_);
    stack_ = new QStackedWidget(this);
    unavailable_ = buildUnavailable();
    stack_->addWidget(unavailable_);
    content_ = new QWidget(stack_);
    auto* row = new QHBoxLayout(content_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    listColumn_ = buildList();
    row->addWidget(listColumn_);
    auto* divider = new QFrame(content_);
    divider->setFixedWidth(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,31);"));
    row->addWidget(divider);
    // The editor never opens dialogs itself. Both callbacks end in refreshAlerts(), so a question
    // the controller raises appears at once and doesn't wait for the next refresh.
    editor_ = new ModeEditorPane(*controller_,
                                 ModeEditorPane::Actions{
                                     .request = [this](Action action) { request(action); },
                                     .requestDelete =
                                         [this] {
                                             controller_->requestDelete();
                                             refreshAlerts();
                                         },
                                 },
                                 content_);
    row->addWidget(editor_, 1);
    stack_->addWidget(content_);
    frame->addWidget(stack_, 1);

    reads_.run();
}

ModeDocumentPreviewSheet* ModesPage::previewSheet() const { return preview_; }

// The controller hears of the page's end here only if hiding hasn't already told it. The stack is
// deleted by hand because QWidget's own destructor deletes children after the members are gone,
// and the editor would then outlive the controller it refers to.
ModesPage::~ModesPage() {
    reads_.cancel();
    disappear();
    // Alerts, the preview and the editor refer to the controller: they go
    // before it does, and their signals no longer reach the page.
    for (QWidget* dialog : {static_cast<QWidget*>(discardAlert_.data()), static_cast<QWidget*>(deleteAlert_.data()),
                            static_cast<QWidget*>(preview_.data())}) {
        if (dialog) QObject::disconnect(dialog, nullptr, this, nullptr);
        delete dialog;
    }
    delete stack_;
}

QWidget* ModesPage::buildBanner() {
    auto* banner = new QWidget(this);
    banner->setObjectName(QStringLiteral("modesNotice"));
    // A plain child widget doesn't paint its palette's window colour by itself; without this the
    // tint below would not show.
    banner->setAutoFillBackground(true);
    QPalette palette = banner->palette();
    QColor tint(Qt::white);
    // An alpha of 0.035 is about 9 of 255, a barely visible white veil over the page.
    tint.setAlphaF(0.035f);
    palette.setColor(QPalette::Window, tint);
    banner->setPalette(palette);
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(24, 12, 24, 12);
    row->setSpacing(10);
    auto* icon = new QLabel(banner);
    icon->setPixmap(SymbolIcons::icon("info.circle", NimbraTheme::accent(), 16).pixmap(16, 16));
    row->addWidget(icon, 0, Qt::AlignTop);
    noticeText_ = modeswidgets::plainLabel(QString(), TextStyle::callout, false, banner);
    noticeText_->setObjectName(QStringLiteral("noticeText"));
    noticeText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(noticeText_, 1, Qt::AlignTop);
    row->addSpacing(12);
    dismiss_ = new QToolButton(banner);
    dismiss_->setObjectName(QStringLiteral("dismissNotice"));
    dismiss_->setIcon(SymbolIcons::icon("xmark", NimbraTheme::secondaryText(), 14));
    dismiss_->setAutoRaise(true);
    dismiss_->setAccessibleName(modeswidgets::text(Policy::dismissNoticeLabel));
    dismiss_->setToolTip(modeswidgets::text(Policy::dismissNoticeLabel));
    // Only the controller is told. The banner itself goes away in the next refresh() that finds no
    // notice in the library.
    connect(dismiss_, &QToolButton::clicked, this, [this] { controller_->dismissNotice(); });
    row->addWidget(dismiss_, 0, Qt::AlignTop);
    banner->hide();
    return banner;
}

// Builds the fallback side of the stack with its texts still empty or generic.
// refreshUnavailable() fills in the readiness line and the preserved draft, whose panel stays
// hidden until there is unsaved work to show.
QWidget* ModesPage::buildUnavailable() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("modesUnavailable"));
    PageScroll::apply(*scroll);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);

    auto* saved = new QWidget();
    auto* savedColumn = new QVBoxLayout(saved);
    savedColumn->setContentsMargins(0, 0, 0, 0);
    readiness_ = modeswidgets::plainLabel(QString(), TextStyle::body, true, saved);
    readiness_->setObjectName(QStringLiteral("readiness"));
    savedColumn->addWidget(readiness_);
    preservedNote_ =
        modeswidgets::plainLabel(modeswidgets::text(Policy::preservedDraftNote), TextStyle::callout, false, saved);
    preservedNote_->setObjectName(QStringLiteral("preservedNote"));
    savedColumn->addWidget(preservedNote_);
    reload_ = new QPushButton(modeswidgets::text(Policy::reloadTitle), saved);
    reload_->setObjectName(QStringLiteral("reloadLibrary"));
    connect(reload_, &QPushButton::clicked, this, [this] { request(Action::reload()); });
    savedColumn->addWidget(reload_, 0, Qt::AlignLeft);
    savedColumn->addWidget(
        modeswidgets::plainLabel(modeswidgets::text(Policy::failedLoadNote), TextStyle::caption, true, saved));
    column->addWidget(new Panel(modeswidgets::text(Policy::savedModesTitle), saved, content));

    auto* preserved = new QWidget();
    preservedContent_ = new QVBoxLayout(preserved);
    preservedContent_->setContentsMargins(0, 0, 0, 0);
    preservedPanel_ = new Panel(modeswidgets::text(Policy::preservedDraftTitle), preserved, content);
    preservedPanel_->setObjectName(QStringLiteral("preservedDraft"));
    preservedPanel_->hide();
    column->addWidget(preservedPanel_);
    column->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

QWidget* ModesPage::buildList() {
    auto* column = new QWidget(this);
    column->setObjectName(QStringLiteral("modeList"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(30);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(27, 34, 27, 0);
    auto* title = new QLabel(modeswidgets::text(Policy::modesTitle), column);
    title->setFont(TextStyles::font(TextStyle::title2, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch(1);
    create_ = new QToolButton(column);
    create_->setObjectName(QStringLiteral("createMode"));
    create_->setIcon(SymbolIcons::icon("plus", NimbraTheme::primaryText(), 18));
    create_->setIconSize(QSize(18, 18));
    create_->setFixedSize(30, 32);
    create_->setAutoRaise(true);
    create_->setPopupMode(QToolButton::InstantPopup);
    // The popup opens on any click, so the arrow Qt adds for a menu would only take room from the
    // 18-pixel plus in its 30-pixel button.
    create_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    create_->setToolTip(modeswidgets::text(Policy::createMenuHelp));
    create_->setAccessibleName(modeswidgets::text(Policy::createMenuHelp));
    createMenu_ = new QMenu(create_);
    create_->setMenu(createMenu_);
    header->addWidget(create_);
    layout->addLayout(header);

    auto* scroll = new QScrollArea(column);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    PageScroll::apply(*scroll);
    auto* rows = new QWidget(scroll);
    rowsLayout_ = new QVBoxLayout(rows);
    rowsLayout_->setContentsMargins(14, 0, 14, 20);
    rowsLayout_->setSpacing(6);
    // The stretch stays the last item and pushes the rows to the top. refreshList() relies on it:
    // a new button is inserted at the index equal to the current row count, which is just before
    // the stretch.
    rowsLayout_->addStretch(1);
    scroll->setWidget(rows);
    layout->addWidget(scroll, 1);
    return column;
}

// The controller may hold an action back behind the "discard changes" question and run it later
// through performPendingAction(). Checking the alerts right away shows that question in the same
// click.
void ModesPage::request(Action action) {
    controller_->request(action);
    refreshAlerts();
}

// Brings the whole page in line with the model, and does nothing once the page has disappeared.
// Only the visible side of the stack is refreshed; the other keeps its old contents until a
// refresh makes it current. Alerts and the preview are checked on both sides, since they don't
// depend on which one is showing.
void ModesPage::refresh() {
    if (disappeared_) return;
    const auto& library = *library_;
    const auto& notice = library.notice();
    modeswidgets::setShown(banner_, notice.has_value());
    if (notice) {
        const QString text = QString::fromStdString(*notice);
        if (noticeText_->text() != text) noticeText_->setText(text);
    }
    const bool unavailable =
        Policy::showsUnavailable(library.library().has_value(), library.requiresReload(), library.isReady());
    QWidget* shown = unavailable ? unavailable_ : content_;
    if (stack_->currentWidget() != shown) stack_->setCurrentWidget(shown);
    if (unavailable) {
        refreshUnavailable();
    } else {
        refreshList();
        editor_->refresh(height());
    }
    refreshAlerts();
    refreshPreview();
}

void ModesPage::refreshUnavailable() {
    const auto& library = *library_;
    const QString readiness = QString::fromStdString(library.readinessDescription());
    if (readiness_->text() != readiness) readiness_->setText(readiness);
    const bool unsaved = library.hasUnsavedChanges();
    modeswidgets::setShown(preservedNote_, unsaved);
    reload_->setEnabled(Policy::reloadEnabled(library.isLoading(), library.isSaving()));
    const bool preserved = Policy::showsPreservedDraft(unsaved, library.draft().has_value());
    modeswidgets::setShown(preservedPanel_, preserved);
    // With nothing to preserve, the panel is hidden but its widgets stay. If the same draft comes
    // back, it still equals the stored copy and they are simply shown again, with the user's open
    // disclosures intact.
    if (!preserved || preservedShown_ == library.draft()) return;
    // Rebuilt only when the preserved draft itself changes.
    preservedShown_ = library.draft();
    QWidget* holder = preservedContent_->parentWidget();
    // takeAt() hands over the layout item and leaves its widget alive under the holder, so both
    // are deleted here. It returns null once the layout is empty, which ends the loop.
    while (QLayoutItem* item = preservedContent_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Refers to the page's own copy, not the library's draft, so the next refresh can compare the
    // two.
    const AssistantModeRecord& draft = *preservedShown_;
    // Children made after the panel was shown need their own show().
    const auto add = [this](QWidget* widget, Qt::Alignment alignment = {}) {
        preservedContent_->addWidget(widget, 0, alignment);
        widget->show();
    };
    auto* name = modeswidgets::plainLabel(QString::fromStdString(draft.name), TextStyle::headline, false, holder);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    add(name);
    auto* instructions = new QPlainTextEdit(QString::fromStdString(draft.instructions), holder);
    instructions->setObjectName(QStringLiteral("preservedInstructions"));
    instructions->setReadOnly(true);
    instructions->setMaximumHeight(200);
    add(instructions);
    for (const auto& document : draft.documents) {
        auto* disclosure = new QToolButton(holder);
        disclosure->setText(QString::fromStdString(document.fileName));
        disclosure->setCheckable(true);
        disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        disclosure->setArrowType(Qt::RightArrow);
        disclosure->setAutoRaise(true);
        auto* text =
            modeswidgets::plainLabel(QString::fromStdString(document.extractedText), TextStyle::callout, false, holder);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // The label is the connection's context object, so the handler is dropped when a rebuild
        // deletes the label.
        connect(disclosure, &QToolButton::toggled, text, [disclosure, text](bool open) {
            disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            text->setVisible(open);
        });
        add(disclosure, Qt::AlignLeft);
        preservedContent_->addWidget(text);
        // Hidden explicitly and added without the helper above, which would show it. Qt then keeps
        // it hidden when the panel is shown, matching the unchecked button and its right arrow.
        text->hide();
    }
    add(modeswidgets::plainLabel(modeswidgets::text(Policy::preservedDraftCopyNote), TextStyle::caption, true, holder));
}

namespace {

// The active marker's dot: a 7-pixel accent circle.
class MarkerDot final : public QWidget {
public:
    static constexpr int diameter = 7;

    explicit MarkerDot(QWidget* parent) : QWidget(parent) {
        setFixedSize(diameter, diameter);
        // Clicks pass through the dot to the row's button beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(NimbraTheme::accent());
        painter.drawEllipse(QRectF(rect()));
    }
};

// A mode's name on one line. A name wider than its row (a narrow console,
// a scaled desktop) ends in an ellipsis instead of being cut through a
// letter at the row's edge; the row's accessible name keeps it whole.
class ModeRowName final : public QLabel {
public:
    explicit ModeRowName(QWidget* parent) : QLabel(parent) {
        // Names are free text, so a name such as "<b>x</b>" must appear as typed and not be read
        // as markup.
        setTextFormat(Qt::PlainText);
        setWordWrap(false);
        setFont(TextStyles::font(TextStyle::title3));
    }
    // Stores the full name, then shortens what is displayed. The geometry update is needed even
    // when the displayed text stays the same, because sizeHint() measures the full name and may
    // have changed.
    void setName(const QString& name) {
        name_ = name;
        fit();
        updateGeometry();
    }
    // Measures the full name, not the displayed text. Otherwise a label once shortened to "Long
    // na…" would ask only for that width and might not get the room to show the whole name again.
    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        return {fontMetrics().horizontalAdvance(name_) + m.left() + m.right(), QLabel::sizeHint().height()};
    }
    // A minimum width of zero lets the layout squeeze the name below its text width; QLabel's own
    // minimum would keep the row from narrowing and the ellipsis would not appear.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    // Always shortens from the stored full name, so widening the row brings letters back. Setting
    // the text only when it differs avoids a needless new layout pass on each resize.
    void fit() {
        const QString shown = fontMetrics().elidedText(name_, Qt::ElideRight, contentsRect().width());
        if (shown != text()) setText(shown);
    }
    QString name_;
};

// A mode row's content, laid out inside its button, 8 apart: the name
// taking the free width, then the marker ("Active" after its dot, or
// "Draft"), in the secondary colour 7 after the dot.
void buildModeRow(QPushButton* button) {
    auto* content = new QHBoxLayout(button);
    content->setContentsMargins(17, 15, 17, 15);
    content->setSpacing(8);
    auto* name = new ModeRowName(button);
    name->setObjectName(QStringLiteral("modeRowName"));
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    content->addWidget(name, 1);
    auto* dot = new MarkerDot(button);
    dot->setObjectName(QStringLiteral("modeRowDot"));
    content->addWidget(dot, 0, Qt::AlignVCenter);
    // The layout already puts 8 between the dot and the marker, and a spacer adds no gap of its
    // own. 7 - 8 = -1 therefore draws the marker one pixel closer, for a distance of 7.
    content->addSpacing(7 - content->spacing());
    QLabel* marker = modeswidgets::plainLabel(QString(), TextStyle::callout, true, button);
    marker->setObjectName(QStringLiteral("modeRowMarker"));
    marker->setWordWrap(false);
    marker->setAttribute(Qt::WA_TransparentForMouseEvents);
    content->addWidget(marker, 0, Qt::AlignVCenter);
}

// Fills a button that buildModeRow() has prepared, finding the parts by object name, so those
// names must match in both functions. The cast is valid only because the label called
// "modeRowName" is created as a ModeRowName; that class has no Q_OBJECT, so findChild() can't look
// for it by its own type.
void showModeRow(QPushButton* button, const ModesPagePolicy::ModeRow& row) {
    auto* name = static_cast<ModeRowName*>(button->findChild<QLabel*>(QStringLiteral("modeRowName")));
    auto* dot = button->findChild<QWidget*>(QStringLiteral("modeRowDot"));
    auto* marker = button->findChild<QLabel*>(QStringLiteral("modeRowMarker"));
    name->setName(QString::fromStdString(row.name));
    const bool active = row.marker == ModesPagePolicy::RowMarker::active;
    const bool draft = row.marker == ModesPagePolicy::RowMarker::draft;
    modeswidgets::setShown(dot, active);
    // An active row shows dot and text, a draft row only the text, and any other row neither,
    // which leaves the width to the name.
    marker->setText(active  ? modeswidgets::text(ModesPagePolicy::activeMarker)
                    : draft ? modeswidgets::text(ModesPagePolicy::draftMarker)
                            : QString());
    modeswidgets::setShown(marker, active || draft);
}

} // namespace

void ModesPage::refreshList() {
    const auto& library = *library_;
    const Policy::CreateMenu menu = Policy::createMenu(library.library(), library.canEdit());
    create_->setEnabled(menu.enabled);
    // Rebuilt only when the items differ, since clearing would empty a menu the user may have
    // open. The enabled state above is cheap and set each time.
    if (menu.items != createItems_) {
        createMenu_->clear();
        for (const auto& item : menu.items) {
            switch (item.kind) {
            case Policy::CreateMenuItem::Kind::action: {
                // Copied out of the item because the menu value is local to this call, while the
                // handler runs on a later click.
                const std::optional<UUID> templateID = item.templateID;
                createMenu_->addAction(QString::fromStdString(item.title), this,
                                       [this, templateID] { request(Action::create(templateID)); });
                break;
            }
            case Policy::CreateMenuItem::Kind::divider:
                createMenu_->addSeparator();
                break;
            case Policy::CreateMenuItem::Kind::text:
                createMenu_->addAction(QString::fromStdString(item.title))->setEnabled(false);
                break;
            }
        }
        createItems_ = menu.items;
    }

    const auto rows = Policy::modeRows(library.library(), library.selectedModeID(), library.draft(),
                                       library.selectedIsSaved(), library.canEdit());
    // Rows are compared by value with those last shown, so a refresh that changes nothing in the
    // list leaves the buttons untouched.
    if (rows == rowValues_) return;
    // Buttons are made or dropped only when the number of rows changes.
    while (rows_.size() > rows.size()) {
        // Deleting a widget also takes it out of its layout. Rows always go from the end, so the
        // remaining buttons keep the indexes their handlers captured.
        delete rows_.back();
        rows_.pop_back();
    }
    while (rows_.size() < rows.size()) {
        auto* button = new QPushButton(rowsLayout_->parentWidget());
        button->setObjectName(QStringLiteral("modeRow"));
        button->setFlat(true);
        button->setMinimumHeight(54);
        buildModeRow(button);
        // The handler captures the position, not the mode, because buttons are reused. When the
        // first of three modes goes, the third button is dropped and button 0 now selects what was
        // the second mode, looked up in rowValues_ at the time of the click.
        const std::size_t index = rows_.size();
        connect(button, &QPushButton::clicked, this, [this, index] {
            if (index < rowValues_.size()) request(Action::select(rowValues_[index].id));
        });
        rowsLayout_->insertWidget(static_cast<int>(rows_.size()), button);
        button->show();
        rows_.push_back(button);
    }
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Policy::ModeRow& row = rows[index];
        QPushButton* button = rows_[index];
        showModeRow(button, row);
        button->setEnabled(row.enabled);
        button->setAccessibleName(QString::fromStdString(row.accessibleName));
        button->setAccessibleDescription(QString::fromStdString(row.accessibleValue));
        button->setProperty("selected", row.selected);
        button->setStyleSheet(
            QStringLiteral("QPushButton { text-align: left; padding: 15px 17px; border: none; "
                           "border-radius: 11px; background: %1; }")
                .arg(row.selected ? QStringLiteral("rgba(255,255,255,22)") : QStringLiteral("transparent")));
    }
    // Stored last, when the buttons show exactly these rows; click handlers and the next
    // comparison both read it.
    rowValues_ = rows;
}

// Matches the open alerts to the controller's flags in both directions, so it can be called any
// number of times: an alert already open isn't opened twice. When it closes an alert the flag is
// already clear, so the finished handler sends the controller no second answer.
void ModesPage::refreshAlerts() {
    if (controller_->confirmDiscard() && !discardAlert_) openDiscardAlert();
    if (!controller_->confirmDiscard() && discardAlert_) discardAlert_->close();
    if (controller_->confirmDelete() && !deleteAlert_) openDeleteAlert();
    if (!controller_->confirmDelete() && deleteAlert_) deleteAlert_->close();
}

void ModesPage::openDiscardAlert() {
    NimbraAlert* alert =
        makeModesAlert(modeswidgets::text(Policy::discardTitle), Policy::discardMessage, Policy::keepEditingTitle,
                       Policy::discardChangesTitle, QStringLiteral("discardAlert"), this);
    discardAlert_ = alert;
    // Carries the choice to the controller: the destructive button lets the held action run and
    // gives up the changes, the other one drops the question and stays with the draft.
    connect(alert, &NimbraAlert::buttonClicked, this, [this, alert](QAbstractButton* button) {
        if (alert->isDestructive(button)) {
            controller_->performPendingAction(true);
        } else {
            controller_->keepEditing();
        }
    });
    connect(alert, &QDialog::finished, this, [this, alert] {
        // Closed without a button: the same as "Keep editing".
        if (controller_->confirmDiscard()) controller_->keepEditing();
        // Clears the pointer only if it still names this alert, so a late signal can't forget a
        // newer one. Deletion is deferred because this code runs inside one of the alert's own
        // signals.
        if (discardAlert_ == alert) discardAlert_ = nullptr;
        alert->deleteLater();
        reads_.run();
    });
    // open() returns at once and doesn't block like exec(); the answer arrives through the
    // handlers above, so they must be connected first.
    alert->open();
}

void ModesPage::openDeleteAlert() {
    NimbraAlert* alert =
        makeModesAlert(QString::fromStdString(Policy::deleteTitle(controller_->deleteName())), Policy::deleteMessage,
                       Policy::cancelTitle, Policy::deleteModeTitle, QStringLiteral("deleteAlert"), this);
    deleteAlert_ = alert;
    connect(alert, &NimbraAlert::buttonClicked, this, [this, alert](QAbstractButton* button) {
        if (alert->isDestructive(button)) {
            controller_->confirmDeletion();
        } else {
            controller_->cancelDelete();
        }
    });
    // Closing without a choice counts as cancelling. The flag check keeps a button's answer from
    // being followed by a second one.
    connect(alert, &QDialog::finished, this, [this, alert] {
        if (controller_->confirmDelete()) controller_->cancelDelete();
        if (deleteAlert_ == alert) deleteAlert_ = nullptr;
        alert->deleteLater();
        reads_.run();
    });
    alert->open();
}

// Keeps at most one preview sheet, for the document the library is inspecting. Going from document
// A to B closes A's sheet in the first step and opens B's in the second, within one call; with no
// document the first step alone applies.
void ModesPage::refreshPreview() {
    const AssistantModeDocument* document = library_->inspectedDocument();
    if (preview_ && (!document || preview_->documentID() != document->id)) {
        ModeDocumentPreviewSheet* closing = preview_;
        preview_ = nullptr;
        // Cut off before hiding, so that signals the sheet sends while it closes no longer reach
        // the page.
        QObject::disconnect(closing, nullptr, this, nullptr);
        closing->hide();
        closing->deleteLater();
    }
    if (document && !preview_) {
        preview_ = new ModeDocumentPreviewSheet(*controller_, *document, this);
        preview_->open();
    }
    if (preview_) preview_->refresh();
}

// Runs its body once, though hiding and the destructor both call it. The flag is set before the
// controller is called, so a refresh triggered from there already returns early.
void ModesPage::disappear() {
    if (std::exchange(disappeared_, true)) return;
    controller_->disappear();
}

// Hiding ends the page for good. It doesn't come back to life when shown again;
// ModesView::showEvent() replaces it.
void ModesPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    disappear();
}

void ModesPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (disappeared_) return;
    // The policy's width is cut down to whole pixels. The list gets this fixed width and the
    // editor, with the row's only stretch, takes the rest.
    listColumn_->setFixedWidth(static_cast<int>(Policy::listColumnWidth(width())));
    if (stack_->currentWidget() == content_) editor_->refresh(height());
}

// ---- The pane --------------------------------------------------------------------------------

ModesView::ModesView(std::shared_ptr<AppAssistantViews> assistant, MainExecutor& main, ModesViewOptions options,
                     QWidget* parent)
    : QWidget(parent), assistant_(assistant), main_(main), options_(std::move(options)) {
    setObjectName(QStringLiteral("modesView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    replacePage();
    reads_.run();
}

ModesView::~ModesView() {
    reads_.cancel();
    // Deleted here and not left to QWidget's destructor, so the page goes while the view's members
    // still exist.
    delete page_;
}

// Compares library objects by identity, not content. With a page, any other pointer replaces it,
// including null, which leaves the view empty; without a page, only a library that exists leads to
// one. If the assistant itself is gone, the present page stays as it is.
void ModesView::follow() {
    auto assistant = assistant_.lock();
    if (!assistant) return;
    // A replaced library (or a first one) gets a page of its own.
    const auto& library = assistant->modeLibrary();
    if (page_ ? page_->library() != library : library != nullptr) replacePage();
}

void ModesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A page that left with its showing is not shown again.
    if (page_ && page_->disappeared()) replacePage();
}

// The old page goes first, so its controller is told it has left before a new one is made for the
// library. The pointer is cleared before the early return, so a view without a library holds null
// and not a deleted page.
void ModesView::replacePage() {
    auto assistant = assistant_.lock();
    delete page_;
    page_ = nullptr;
    if (!assistant || !assistant->modeLibrary()) return;
    page_ = new ModesPage(assistant_, assistant->modeLibrary(), main_, options_, this);
    layout()->addWidget(page_);
    // A child created under a visible parent starts hidden, so it is shown here. If the view is
    // still hidden, showing it later brings the page along.
    if (isVisible()) page_->show();
}

} // namespace nimbra::gui
