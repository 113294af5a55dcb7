#include "gui/assistant/AssistantRequestCard.hpp"

#include <QtCore/QMimeData>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/assistant/AssistantLocalServices.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "foundation/Clock.hpp"
#include "gui/assistant/AssistantWidgets.hpp"
#include "gui/look/ButtonRow.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/reply/AssistantResponseView.hpp"
#include "gui/reply/ReplyFrameTimer.hpp"

namespace nimbra::gui {


namespace {

void setCardRowShown(QWidget* widget, bool shown) {
    if (widget->isHidden() == shown) widget->setVisible(shown);
}

void setCardLabel(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

QWidget* cardRowOf(QWidget* parent, std::initializer_list<QWidget*> widgets, int spacing) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // The last widget (the text) takes the rest of the width, so it wraps
    // only at the card's edge.
    int index = 0;
    for (QWidget* widget : widgets) {
        const bool last = ++index == static_cast<int>(widgets.size());
        layout->addWidget(widget, last ? 1 : 0, last ? Qt::Alignment() : Qt::AlignVCenter);
    }
    return row;
}

} // namespace

AssistantRequestCard::AssistantRequestCard(std::weak_ptr<AppAssistantViews> assistant, Options options, QWidget* parent)
    : AssistantChatRow(parent), assistant_(std::move(assistant)), options_(options) {
    setObjectName(QStringLiteral("assistantRequestCard"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column_ = new QVBoxLayout(this);
    const int padding = options_.compact ? 12 : 18;
    column_->setContentsMargins(padding, padding, padding, padding);
    column_->setSpacing(12);
    column_->setAlignment(Qt::AlignTop);
    // A compact card draws nothing of its own and stacks its rows from its
    // top: growing it leaves what it showed in place. A full card's rounded
    // fill follows its height, so it is drawn again.
    setAttribute(Qt::WA_StaticContents, options_.compact);

    // Question line.
    question_ = plainLabel({}, TextStyle::callout, this, QFont::Medium);
    question_->setObjectName(QStringLiteral("question"));
    question_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    question_->hide();
    column_->addWidget(question_);

    // The reply view goes at index 1 when a reply shows; the other cases
    // share one status row.
    statusBusy_ = new BusyIndicator(this);
    statusBusy_->setPalette(NimbraTheme::secondaryTextPalette(statusBusy_->palette()));
    status_ = plainLabel({}, TextStyle::body, this);
    status_->setObjectName(QStringLiteral("replyStatus"));
    statusRow_ = cardRowOf(this, {statusBusy_, status_}, 6);
    statusRow_->hide();
    column_->addWidget(statusRow_);
    notesHint_ = plainLabel(viewText(AssistantRequestCardPolicy::notesHint), TextStyle::caption, this);
    notesHint_->setPalette(NimbraTheme::secondaryTextPalette(notesHint_->palette()));
    notesHint_->hide();
    column_->addWidget(notesHint_);

    // Failure line.
    auto* failureIcon = new QLabel(this);
    failureIcon->setPixmap(SymbolIcons::icon("exclamationmark.circle", NimbraTheme::warning(), 12).pixmap(12, 12));
    failure_ = plainLabel({}, TextStyle::caption, this);
    failure_->setObjectName(QStringLiteral("failure"));
    setTextColour(failure_, NimbraTheme::warning());
    failureRow_ = cardRowOf(this, {failureIcon, failure_}, 5);
    failureRow_->hide();
    column_->addWidget(failureRow_);
    // The unconfirmed outcome and the end note.
    unconfirmed_ = plainLabel(viewText(AssistantRequestCardPolicy::completionUnconfirmed), TextStyle::caption, this);
    unconfirmed_->setPalette(NimbraTheme::secondaryTextPalette(unconfirmed_->palette()));
    unconfirmed_->hide();
    column_->addWidget(unconfirmed_);
    endNote_ = plainLabel({}, TextStyle::caption, this);
    endNote_->setObjectName(QStringLiteral("endNote"));
    endNote_->setPalette(NimbraTheme::secondaryTextPalette(endNote_->palette()));
    endNote_->hide();
    column_->addWidget(endNote_);
    // Streaming row.
    auto* responding = plainLabel(viewText(AssistantRequestCardPolicy::responding), TextStyle::caption, this);
    responding->setObjectName(QStringLiteral("responding"));
    responding->setPalette(NimbraTheme::secondaryTextPalette(responding->palette()));
    auto* streamingBusy = new BusyIndicator(this);
    streamingBusy->setPalette(responding->palette());
    streamingRow_ = cardRowOf(this, {streamingBusy, responding}, 6);
    streamingRow_->hide();
    column_->addWidget(streamingRow_);

    // Actions.
    copy_ = new QPushButton(viewText(AssistantRequestCardPolicy::copyTitle), this);
    copy_->setObjectName(QStringLiteral("copy"));
    copy_->setFlat(true);
    copy_->setFont(TextStyles::font(TextStyle::caption));
    copy_->setIcon(SymbolIcons::icon("doc.on.doc", NimbraTheme::secondaryText(), 12));
    copy_->setAccessibleName(viewText(AssistantRequestCardPolicy::copyAccessibilityLabel));
    cancel_ = new QPushButton(viewText(AssistantRequestCardPolicy::cancelTitle), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    cancel_->setFlat(true);
    cancel_->setFont(TextStyles::font(TextStyle::caption));
    cancel_->setAccessibleName(viewText(AssistantRequestCardPolicy::cancelAccessibilityLabel));
    if (!options_.buttonsTakeFocus) {
        copy_->setFocusPolicy(Qt::NoFocus);
        cancel_->setFocusPolicy(Qt::NoFocus);
    }
    actions_ = new QWidget(this);
    auto* actionRow = new QHBoxLayout(actions_);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(12);
    actionRow->addWidget(copy_);
    actionRow->addStretch(1);
    actionRow->addWidget(cancel_);
    ButtonRow::matchHeights({copy_, cancel_});
    copy_->hide();
    cancel_->hide();
    actions_->hide();
    column_->addWidget(actions_);
    connect(copy_, &QPushButton::clicked, this, &AssistantRequestCard::copy);
    connect(cancel_, &QPushButton::clicked, this, &AssistantRequestCard::cancel);
}

AssistantRequestCard::~AssistantRequestCard() = default;

void AssistantRequestCard::setRecord(AssistantRecordPointer record) {
    if (!record) return;
    // A streamed delta: the same rows, a longer reply.
    if (shown_ && record_ && AssistantRequestCardPolicy::showsSameContent(*record_, *record)) {
        record_ = std::move(record);
        handReplyText();
        return;
    }
    // Records are compared by object, then by revision: an unchanged record
    // costs nothing. Only the rows that depend on the workspace rather than
    // on the record (the waiting line, a storage failure) are asked again.
    const bool sameRecord = record == record_ || (record_ && record_->revision == record->revision &&
                                                  record_->identity() == record->identity() &&
                                                  record_->outputText.size() == record->outputText.size() &&
                                                  record_->state == record->state);
    if (sameRecord && shown_ && content_.reply != RequestCardReply::waiting && !content_.failure) return;
    record_ = std::move(record);
    const std::shared_ptr<AppAssistantViews> assistant = assistant_.lock();
    const AssistantWorkspaceModel* workspace = assistant ? assistant->assistantWorkspace().get() : nullptr;
    AssistantRequestCardPolicy::Queries queries;
    queries.localServices = installedAssistantLocalServices();
    if (workspace) {
        queries.waitingForAdmission = [&] { return workspace->waitingForMeetingAdmission(record_->identity()); };
        queries.storageFailure = [&] { return workspace->storageFailureDescription(*record_); };
    }
    showContent(AssistantRequestCardPolicy::content(*record_, options_.showsQuestion, queries));
}

void AssistantRequestCard::showContent(const RequestCardContent& content) {
    const bool first = !shown_;
    shown_ = true;
    const RequestCardContent before = std::exchange(content_, content);
    // Only the rows whose content changed are touched.
    if (first || before.question != content.question) {
        setCardRowShown(question_, content.question.has_value());
        if (content.question) {
            const bool walkthrough = content.question->walkthrough;
            question_->setFont(walkthrough ? TextStyles::font(TextStyle::caption, QFont::DemiBold)
                                           : TextStyles::font(TextStyle::callout, QFont::Medium));
            setTextColour(question_, walkthrough ? NimbraTheme::accent() : NimbraTheme::primaryText());
            setCardLabel(question_, QString::fromStdString(content.question->text));
        }
    }
    // The reply view is made when a reply first shows and then kept, so
    // its render cache follows the stream from its committed tail.
    const bool showsReply = content.reply == RequestCardReply::reply;
    if (showsReply) {
        if (!reply_) {
            reply_ = options_.frames != nullptr
                         ? new AssistantResponseView(options_.clock ? *options_.clock : SystemClock::shared(),
                                                     *options_.frames, this)
                         : new AssistantResponseView(this);
            column_->insertWidget(1, reply_);
            connect(reply_, &AssistantResponseView::contentChanged, this, &AssistantChatRow::contentChanged);
        }
        handReplyText();
    }
    if (reply_) setCardRowShown(reply_, showsReply);
    if (first || before.reply != content.reply || before.replyText != content.replyText) {
        setCardRowShown(statusRow_, !showsReply && content.reply != RequestCardReply::none);
        setCardRowShown(statusBusy_, content.reply == RequestCardReply::waiting);
        const bool notes = content.reply == RequestCardReply::notesSummary;
        const bool body = notes || content.reply == RequestCardReply::notesStatus;
        status_->setFont(TextStyles::font(body ? TextStyle::body : TextStyle::callout));
        status_->setPalette(notes ? QPalette() : NimbraTheme::secondaryTextPalette(QPalette()));
        status_->setTextInteractionFlags(notes ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
        setCardLabel(status_, QString::fromStdString(content.replyText));
        setCardRowShown(notesHint_, notes);
    }
    // The failure, an unconfirmed outcome, the end note and the streaming row.
    setCardRowShown(failureRow_, content.failure.has_value());
    if (content.failure) setCardLabel(failure_, QString::fromStdString(*content.failure));
    setCardRowShown(unconfirmed_, content.completionUnconfirmed);
    setCardRowShown(endNote_, content.endNote.has_value());
    if (content.endNote) setCardLabel(endNote_, QString::fromStdString(*content.endNote));
    setCardRowShown(streamingRow_, content.streamingRow);
    // The actions, shown only when one of them is.
    setCardRowShown(copy_, content.copy);
    setCardRowShown(cancel_, content.cancel);
    setCardRowShown(actions_, content.copy || content.cancel);
    if (first || before != content) {
        // A row that only shows a reply announces its growth through the
        // reply view, after that view's layout.
        Q_EMIT contentChanged();
    }
}

void AssistantRequestCard::handReplyText() {
    if (!reply_ || content_.reply != RequestCardReply::reply) return;
    // A reply view handed the text it already has would evaluate it again.
    if (handed_ && handed_->outputText == record_->outputText) return;
    // Shared with the record, not copied: the view keeps only the newest.
    reply_->setText(std::shared_ptr<const std::string>(record_, &record_->outputText));
    handed_ = record_;
}

void AssistantRequestCard::copy() {
    if (!record_ || !content_.copy) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // One plain string, nothing else.
    auto* data = new QMimeData;
    data->setData(QStringLiteral("text/plain"), QByteArray::fromStdString(AssistantRequestCardPolicy::copyText(*record_)));
    clipboard->setMimeData(data);
}

void AssistantRequestCard::cancel() {
    if (!record_ || !content_.cancel) return;
    if (const std::shared_ptr<AppAssistantViews> assistant = assistant_.lock()) assistant->dispatchCancelAssistant(record_->identity());
}

void AssistantRequestCard::paintEvent(QPaintEvent* event) {
    if (options_.compact) {
        QWidget::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(NimbraTheme::surface());
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

} // namespace nimbra::gui
