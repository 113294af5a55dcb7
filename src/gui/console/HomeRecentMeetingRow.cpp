/*
 * Draws one clickable meeting row as a button whose child widgets are laid out once in the
 * constructor. Those children let mouse events through, so a press anywhere on them lands on the
 * button and its clicked signal covers the full row. apply() then fills the labels and the pill
 * from a shared meeting and keeps the pointer, which meetingID() reads. Hovering is tracked apart
 * from that data: entering and leaving flip a flag and request a repaint, and paintEvent() draws
 * only the background behind the children.
 */
#include "gui/console/HomeRecentMeetingRow.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "appcore/presentation/DisplayFormats.hpp"
#include "gui/look/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int recentTextSpacing = 6;
constexpr int recentTitleSize = 14;
constexpr int recentDateSize = 12;
constexpr int recentMinimumGap = 8;
constexpr int recentChevronSize = 10;

QLabel* recentSymbolLabel(std::string_view symbol, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(SymbolIcons::icon(symbol, NimbraTheme::secondaryText(), size).pixmap(size, size));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// The length is passed along because a string_view need not end in a null character.
QString recentPhaseText(CapturePhase phase) {
    const std::string_view text = label(phase);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// The formatter is held by reference and read again whenever apply() brings another meeting, so it
// has to outlive the row's last refill.
HomeRecentMeetingRow::HomeRecentMeetingRow(const ConsoleDateFormatter& dates, QWidget* parent)
    : QAbstractButton(parent), dates_(dates) {
    setObjectName(QStringLiteral("recentMeetingRow"));
    setCursor(Qt::PointingHandCursor);
    // Tab can reach the row, while a click leaves the keyboard focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(horizontalInset, verticalInset, horizontalInset, verticalInset);
    row->setSpacing(spacing);
    row->addWidget(recentSymbolLabel("doc.text", symbolSize, this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(recentTextSpacing);
    title_ = new QLabel(this);
    // Markup characters in a title are shown as they stand rather than read as rich text.
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setFont(ConsoleLook::font(recentTitleSize, QFont::Medium));
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(title_);
    date_ = new QLabel(this);
    date_->setFont(ConsoleLook::font(recentDateSize));
    date_->setPalette(NimbraTheme::secondaryTextPalette(date_->palette()));
    date_->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(date_);
    row->addLayout(texts, 1);
    row->addSpacing(recentMinimumGap);
    auto* status = new QVBoxLayout;
    status->setSpacing(recentTextSpacing);
    pill_ = new StatusPill(QString(), "circle.fill", NimbraTheme::secondaryText(), this);
    pill_->setAttribute(Qt::WA_TransparentForMouseEvents);
    status->addWidget(pill_, 0, Qt::AlignRight);
    duration_ = new QLabel(this);
    QFont digits = TextStyles::font(TextStyle::caption);
    duration_->setFont(digits);
    duration_->setPalette(NimbraTheme::secondaryTextPalette(duration_->palette()));
    duration_->setAttribute(Qt::WA_TransparentForMouseEvents);
    status->addWidget(duration_, 0, Qt::AlignRight);
    row->addLayout(status);
    row->addWidget(recentSymbolLabel("chevron.right", recentChevronSize, this), 0, Qt::AlignVCenter);
}

HomeRecentMeetingRow::~HomeRecentMeetingRow() = default;

// Compares pointers, not contents: the same object returns at once, and another object refills the
// row even if its text is equal. Before the first meeting a null equals the empty member and does
// nothing; after that the argument must not be null, since it is dereferenced.
void HomeRecentMeetingRow::apply(std::shared_ptr<const MeetingPresentation> meeting) {
    if (meeting == meeting_) return;
    meeting_ = std::move(meeting);
    const QString title = QString::fromStdString(meeting_->title);
    // At most two lines: a longer title is cut with an ellipsis.
    const QFontMetrics metrics(title_->font());
    title_->setMaximumHeight(2 * metrics.lineSpacing());
    if (title_->text() != title) title_->setText(title);
    date_->setText(QString::fromStdString(dates_.row(meeting_->createdAt)));
    pill_->setTitle(recentPhaseText(meeting_->phase));
    duration_->setText(QString::fromStdString(formattedDuration(meeting_->elapsed)));
    setAccessibleName(QStringLiteral("Open %1, %2").arg(title, recentPhaseText(meeting_->phase)));
}

QSize HomeRecentMeetingRow::sizeHint() const {
    return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint();
}

void HomeRecentMeetingRow::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovering_ = true;
    update();
}

void HomeRecentMeetingRow::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovering_ = false;
    update();
}

void HomeRecentMeetingRow::paintEvent(QPaintEvent*) {
    if (!hovering_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ConsoleLook::white(hoverOpacity));
    // The half-pixel inset keeps the antialiased edge inside the widget: a 300×60 row is filled
    // from 0.5 to 299.5 across and from 0.5 to 59.5 down.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
}

} // namespace nimbra::gui
