/*
 * Shows an interrupted meeting's recovery state, lets the user start a linked session from it, and
 * links meetings that continue one another. The banner captures an intent from the recovery model
 * and opens a sheet holding that frozen intent; the sheet hands it back to the model once the user
 * confirms. The links view turns the meeting's provenance into rows whose buttons change the
 * navigation destination. Each view holds its areas weakly and repaints its state in refresh(),
 * which its followed reads call, so each constructor starts those reads after its widgets exist.
 */
#include "gui/look/PageScroll.hpp"
#include "gui/meeting/MeetingRecoveryViews.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/meeting/MeetingDetailPolicy.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/meeting/MeetingWidgets.hpp"

namespace nimbra::gui {

namespace Recovery = MeetingRecoveryPolicy;
using MeetingWidgets::qtext;

// ---- Confirmation sheet ----------------------------------------------------------

SessionRecoveryConfirmationView::SessionRecoveryConfirmationView(std::shared_ptr<AppMeetingRecovery> recovery,
                                                                 SessionRecoveryIntent intent, QWidget* parent)
    : QDialog(parent), recovery_(recovery), intent_(std::move(intent)) {
    setObjectName(QStringLiteral("recoverySheet"));
    setWindowTitle(qtext(Recovery::sheetTitle));
    // Blocks input to the parent window while the sheet is up, and leaves the program's other
    // windows usable.
    setWindowModality(Qt::WindowModal);
    setFixedWidth(sheetWidth);
    QPalette ground = palette();
    ground.setColor(QPalette::Window, NimbraTheme::background());
    setPalette(ground);
    setAutoFillBackground(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto* title = new QLabel(qtext(Recovery::sheetTitle), this);
    title->setFont(TextStyles::font(TextStyle::title2, QFont::DemiBold));
    column->addWidget(title);
    const QColor primary = NimbraTheme::primaryText();
    column->addWidget(MeetingWidgets::label(qtext(Recovery::sheetExplanation), TextStyle::body, this, &primary));
    source_ = MeetingWidgets::label(QString::fromStdString(Recovery::sourceLine(intent_.configuration)),
                                    TextStyle::headline, this, &primary);
    source_->setObjectName(QStringLiteral("recoverySources"));
    column->addWidget(source_);
    column->addWidget(MeetingWidgets::label(qtext(Recovery::sheetCaptureNote), TextStyle::callout, this));
    // The warning gets its text once here; refresh() just shows or hides it.
    warning_ = MeetingWidgets::label(qtext(Recovery::staleWarning), TextStyle::callout, this, &NimbraTheme::warning());
    warning_->setObjectName(QStringLiteral("recoveryStale"));
    column->addWidget(warning_);
    auto* row = new QHBoxLayout();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Push buttons in a dialog are auto-default, so a focused Cancel would otherwise take the
    // Return key from Start.
    cancel->setAutoDefault(false);
    start_ = new QPushButton(qtext(Recovery::startLinked), this);
    start_->setObjectName(QStringLiteral("recoveryStart"));
    start_->setDefault(true);
    row->addWidget(cancel);
    row->addStretch(1);
    row->addWidget(start_);
    column->addLayout(row);
    // Escape rejects: the sheet closes; Return presses Start while it is enabled.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(start_, &QPushButton::clicked, this, &SessionRecoveryConfirmationView::accept);
    // Runs last because refresh() uses warning_ and start_, which are null until they are built
    // above.
    reads_.run();
}

SessionRecoveryConfirmationView::~SessionRecoveryConfirmationView() = default;

// Compares the frozen intent with the live selection epoch and configuration, and asks whether its
// origin meeting can still be recovered. A model that is gone counts as not current.
bool SessionRecoveryConfirmationView::isCurrent() const {
    auto model = recovery_.lock();
    return model && Recovery::isCurrent(intent_, model->recoverySelectionEpoch(), model->configuration(),
                                        model->canStartRecovery(SessionID{intent_.originID}));
}

void SessionRecoveryConfirmationView::refresh() {
    // One answer drives both widgets: a current intent hides the warning and enables Start, a
    // stale one does the reverse.
    const bool current = isCurrent();
    warning_->setVisible(!current);
    start_->setEnabled(current);
    // The width is fixed, so this changes the height, which differs with the warning shown or
    // hidden.
    adjustSize();
}

void SessionRecoveryConfirmationView::accept() {
    // The enabled state dates from the last refresh(), so it is a first gate; the answer of
    // dispatchRecovery() decides whether the sheet closes. A model that is gone also leaves it
    // open.
    if (!start_->isEnabled()) return;
    auto model = recovery_.lock();
    // A declined start leaves the sheet open; the model says why.
    if (model && model->dispatchRecovery(intent_)) QDialog::accept();
}

// ---- Banner ---------------------------------------------------------------------

InterruptedMeetingRecoveryView::InterruptedMeetingRecoveryView(std::shared_ptr<AppMeetingRecovery> recovery,
                                                               std::shared_ptr<AppCapture> capture,
                                                               std::shared_ptr<AppNavigation> navigation,
                                                               SessionID meeting,
                                                               MeetingPageOptions options, QWidget* parent)
    : QWidget(parent),
      recovery_(recovery),
      capture_(capture),
      navigation_(std::move(navigation)),
      meeting_(meeting),
      options_(std::move(options)) {
    setObjectName(QStringLiteral("recoveryBanner"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    auto* titleRow = new QHBoxLayout();
    auto* symbol = new QLabel(this);
    symbol->setPixmap(SymbolIcons::icon("exclamationmark.circle", NimbraTheme::warning()).pixmap(16, 16));
    auto* title =
        MeetingWidgets::label(qtext(Recovery::bannerTitle), TextStyle::headline, this, &NimbraTheme::warning());
    titleRow->addWidget(symbol);
    titleRow->addWidget(title, 1);
    column->addLayout(titleRow);
    column->addWidget(MeetingWidgets::label(qtext(Recovery::bannerExplanation), TextStyle::callout, this));
    checkpoint_ = MeetingWidgets::label(QString(), TextStyle::caption, this);
    checkpoint_->setObjectName(QStringLiteral("recoveryCheckpoint"));
    column->addWidget(checkpoint_);

    review_ = new QToolButton(this);
    review_->setObjectName(QStringLiteral("recoveryReview"));
    review_->setText(qtext(Recovery::reviewSetup));
    review_->setCheckable(true);
    review_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    review_->setArrowType(Qt::RightArrow);
    review_->setAutoRaise(true);
    column->addWidget(review_);
    // Stays empty until the first expansion, when setReviewExpanded() fills it. Content taller
    // than 280 scrolls inside it instead of stretching the banner.
    reviewArea_ = new QScrollArea(this);
    reviewArea_->setFrameShape(QFrame::NoFrame);
    reviewArea_->setWidgetResizable(true);
    PageScroll::apply(*reviewArea_);
    reviewArea_->setMaximumHeight(280);
    reviewArea_->hide();
    column->addWidget(reviewArea_);
    // The signal also fires when setMeeting() unchecks the button, so collapsing from code and by
    // click take the same path.
    connect(review_, &QToolButton::toggled, this, [this](bool expanded) { setReviewExpanded(expanded); });

    auto* row = new QHBoxLayout();
    row->addWidget(MeetingWidgets::label(qtext(Recovery::linkedExplanation), TextStyle::caption, this), 1);
    row->addSpacing(12);
    start_ = new QPushButton(qtext(Recovery::startLinked), this);
    start_->setObjectName(QStringLiteral("startLinkedSession"));
    start_->setToolTip(qtext(Recovery::startLinkedHint));
    start_->setAccessibleDescription(qtext(Recovery::startLinkedHint));
    row->addWidget(start_);
    column->addLayout(row);
    reason_ = MeetingWidgets::label(QString(), TextStyle::caption, this);
    reason_->setObjectName(QStringLiteral("recoveryReason"));
    column->addWidget(reason_);
    connect(start_, &QPushButton::clicked, this, [this] { startLinkedSession(); });

    reads_.run();
}

InterruptedMeetingRecoveryView::~InterruptedMeetingRecoveryView() {
    reads_.cancel();
    // The sheet is a child of the window, not of the banner, so it would outlive the banner if it
    // were not deleted here. The guarded pointer is null when the window has already destroyed it.
    if (sheet_) sheet_->deleteLater();
}

void InterruptedMeetingRecoveryView::setReviewExpanded(bool expanded) {
    review_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    // The audio pane is made on the first expansion and then kept; later toggles just show or hide
    // it, so its state survives a collapse.
    if (expanded && !reviewArea_->widget()) {
        auto* holder = new QWidget();
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(0, 10, 0, 0);
        layout->addWidget(options_.panes ? options_.panes->make(std::string(ConsolePaneKeys::audioSetup), holder)
                                         : new QWidget(holder));
        // The holder was made without a parent; the scroll area takes ownership of it here.
        reviewArea_->setWidget(holder);
    }
    reviewArea_->setVisible(expanded);
}

void InterruptedMeetingRecoveryView::setMeeting(SessionID meeting) {
    // The same meeting again changes nothing, so an open sheet and an expanded review stay as they
    // are.
    if (meeting == meeting_) return;
    meeting_ = meeting;
    // Rejecting emits finished, whose handler in startLinkedSession() clears sheet_ and schedules
    // the deletion. The sheet has to go because its intent was captured for the previous meeting.
    if (sheet_) sheet_->reject();
    review_->setChecked(false);
    // Reads again now that meeting_ is replaced, so the labels and the Start button describe the
    // new meeting.
    reads_.run();
}

void InterruptedMeetingRecoveryView::refresh() {
    auto model = recovery_.lock();
    auto capture = capture_.lock();
    // With either area gone the banner keeps what it last showed.
    if (!model || !capture) return;
    const auto provenance = model->recoveryProvenance(meeting_);
    // A meeting without provenance has no checkpoint to name, so the line is hidden and its old
    // text is left alone.
    checkpoint_->setVisible(provenance.has_value());
    if (provenance) {
        checkpoint_->setText(qtext(Recovery::checkpointPrefix) +
                             QString::fromStdString(MeetingDetailPolicy::checkpointDate(
                                 provenance->lastDurableCheckpoint, options_.dateFormat)));
    }
    const bool canStart = model->canStartRecovery(meeting_);
    start_->setEnabled(canStart);
    // The policy gets both the permission and the capture phase, and may give no reason; the label
    // is then hidden rather than left as a blank line.
    const auto reason = Recovery::reason(canStart, capture->phase());
    reason_->setVisible(reason.has_value());
    if (reason) reason_->setText(qtext(*reason));
}

void InterruptedMeetingRecoveryView::startLinkedSession() {
    auto model = recovery_.lock();
    if (!model) return;
    try {
        // Captured before the old sheet is rejected: if this throws an Error, a sheet that is
        // already open stays, and the message goes to the console notice.
        SessionRecoveryIntent intent = model->captureRecoveryIntent(meeting_);
        if (sheet_) sheet_->reject();
        // The top-level window is the parent, so window modality covers the whole window and not
        // just the banner.
        auto* sheet = new SessionRecoveryConfirmationView(model, std::move(intent), window());
        sheet_ = sheet;
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            // Clears the link only if it still names this sheet, so an earlier sheet that finishes
            // cannot drop a later one.
            if (sheet_ == sheet) sheet_ = nullptr;
            // The sheet is still emitting its own signal here, so it is deleted from the event
            // loop and not at once.
            sheet->deleteLater();
        });
        // Returns immediately; the outcome arrives through finished.
        sheet->open();
    } catch (const Error& error) {
        if (auto navigation = navigation_.lock()) navigation->setNotice(error.description());
    }
}

void InterruptedMeetingRecoveryView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = NimbraTheme::warning();
    // At 6 percent opacity the warning colour is a faint tint, and the labels above it stay
    // readable.
    fill.setAlphaF(0.06);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(shape, fill);
}

// ---- Links ----------------------------------------------------------------------

MeetingRecoveryLinksView::MeetingRecoveryLinksView(std::shared_ptr<AppMeetingRecovery> recovery,
                                                   std::shared_ptr<AppNavigation> navigation, SessionID meeting,
                                                   QWidget* parent)
    : QWidget(parent), recovery_(recovery), navigation_(std::move(navigation)), meeting_(meeting) {
    setObjectName(QStringLiteral("recoveryLinks"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    reads_.run();
}

MeetingRecoveryLinksView::~MeetingRecoveryLinksView() = default;

void MeetingRecoveryLinksView::refresh() {
    auto model = recovery_.lock();
    if (!model) return;
    auto lines = Recovery::links(model->recoveryProvenance(meeting_));
    // Unchanged lines keep their widgets, so a refresh does not take focus from a link button.
    // While content_ is null the method goes on, which lets the first run hide an empty section.
    if (lines == lines_ && content_) return;
    lines_ = std::move(lines);
    if (content_) {
        column_->removeWidget(content_);
        // Deletion is deferred because a refresh could be set off by a click on a button inside
        // this very widget.
        content_->deleteLater();
        content_ = nullptr;
    }
    // Without lines the whole view hides and so takes no room in its parent's layout; content_
    // stays null until lines appear.
    setVisible(!lines_.empty());
    if (lines_.empty()) return;
    content_ = new QWidget(this);
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    for (const auto& line : lines_) {
        using Kind = Recovery::LinkLine::Kind;
        // These two kinds are plain text: they get no button, and their target is not read.
        if (line.kind == Kind::originUnavailable || line.kind == Kind::explanation) {
            stack->addWidget(MeetingWidgets::label(QString::fromStdString(line.title), TextStyle::caption, content_));
            continue;
        }
        const bool origin = line.kind == Kind::origin;
        auto* row = new QHBoxLayout();
        auto* prefix = MeetingWidgets::label(qtext(origin ? Recovery::originPrefix : Recovery::continuationPrefix),
                                             TextStyle::caption, content_);
        // Keeps the prefix on one line beside its button.
        prefix->setWordWrap(false);
        row->addWidget(prefix);
        // The title as stored: a plain button text (no mnemonic).
        auto* open = new QPushButton(QString::fromStdString(line.title).replace('&', QStringLiteral("&&")), content_);
        open->setObjectName(origin ? QStringLiteral("openOriginal") : QStringLiteral("openContinuation"));
        open->setFlat(true);
        const QString hint = qtext(origin ? Recovery::originHint : Recovery::continuationHint);
        open->setToolTip(hint);
        open->setAccessibleDescription(hint);
        // An origin or continuation line must carry a target, as it is read unchecked. The copy is
        // what the click handler keeps, since lines_ may be replaced before the click.
        const SessionID target = *line.target;
        connect(open, &QPushButton::clicked, this, [this, target] {
            // Navigation only: no audio starts and no AI request is made.
            if (auto bound = navigation_.lock()) bound->setDestination(ConsoleDestination::meeting(target));
        });
        row->addWidget(open);
        // The phase pill goes with continuations; an origin row ends after its button.
        if (!origin) {
            row->addWidget(new StatusPill(qtext(label(line.phase)), "circle.fill", NimbraTheme::secondaryText(),
                                          content_));
        }
        row->addStretch(1);
        stack->addLayout(row);
    }
    column_->addWidget(content_);
}

} // namespace nimbra::gui
