#include "gui/assistant/AssistantChatList.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPaintEvent>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollBar>

namespace nimbra::gui {

namespace {

// The column of rows. With a ground it covers every pixel of itself, which
// lets Qt move its drawn pixels when the list scrolls instead of drawing
// the view again; its content is laid out from its top, so growing it
// leaves what it showed in place (static contents).
class ChatColumn final : public QWidget {
public:
    ChatColumn() { setAttribute(Qt::WA_StaticContents); }

    void setGround(std::optional<QColor> ground) {
        if (ground == ground_) return;
        ground_ = ground;
        setAttribute(Qt::WA_OpaquePaintEvent, ground_.has_value());
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (!ground_) return;
        QPainter painter(this);
        // Replaces what lies beneath, translucent or not: Qt draws nothing
        // under an opaque widget.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        for (const QRect& area : event->region()) painter.fillRect(area, *ground_);
    }

private:
    std::optional<QColor> ground_;
};

// The rows, one under the other. A row that grew is laid out before the
// list gives the column its new height: laid out in the height the column
// still has, it would squeeze the rows above, and every row would move (and
// be drawn again) twice. Rows always get the height they ask for; the list
// makes the column as high as they take.
class ChatRowsLayout final : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;

    void setGeometry(const QRect& rect) override {
        const int needed = hasHeightForWidth() ? heightForWidth(rect.width()) : sizeHint().height();
        QVBoxLayout::setGeometry(QRect(rect.topLeft(), QSize(rect.width(), std::max(rect.height(), needed))));
    }
};

} // namespace

AssistantChatList::AssistantChatList(RowFactory makeRow, Follow follow, UUID token, Options options, QWidget* parent)
    : QScrollArea(parent), makeRow_(std::move(makeRow)), followMode_(follow), options_(std::move(options)),
      follow_(token), token_(token) {
    setObjectName(QStringLiteral("chatList"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    viewport()->setAutoFillBackground(false);
    column_ = new ChatColumn;
    column_->setObjectName(QStringLiteral("chatColumn"));
    column_->setAutoFillBackground(false);
    rowsLayout_ = new ChatRowsLayout(column_);
    rowsLayout_->setContentsMargins(options_.padding);
    rowsLayout_->setSpacing(options_.spacing);
    rowsLayout_->setSizeConstraint(QLayout::SetNoConstraint);
    endMarker_ = new QWidget(column_);
    endMarker_->setObjectName(options_.bottomID);
    endMarker_->setFixedHeight(1);
    endMarker_->setAccessibleName(QString());
    endMarker_->setFocusPolicy(Qt::NoFocus);
    rowsLayout_->addWidget(endMarker_);
    rowsLayout_->addStretch(1);
    setWidget(column_);
    column_->installEventFilter(this);
    viewport()->installEventFilter(this);

    userScrollEnd_.setSingleShot(true);
    userScrollEnd_.setInterval(userScrollEndMilliseconds);
    connect(&userScrollEnd_, &QTimer::timeout, this, [this] {
        if (!verticalScrollBar()->isSliderDown()) phase(ChatScrollPhase::idle);
    });
    QScrollBar* bar = verticalScrollBar();
    connect(bar, &QScrollBar::sliderPressed, this, [this] { phase(ChatScrollPhase::tracking); });
    connect(bar, &QScrollBar::sliderReleased, this, [this] { phase(ChatScrollPhase::idle); });
    // Emitted only for the user's own actions (wheel, keys, page clicks,
    // drags), never for a programmatic setValue.
    connect(bar, &QScrollBar::actionTriggered, this, [this](int action) {
        if (action != QAbstractSlider::SliderNoAction) userScrollStep();
    });
    connect(bar, &QScrollBar::valueChanged, this, [this] {
        // Any scroll but the list's own lets go of the end.
        if (!ownScroll_) pinnedToEnd_ = false;
        scheduleAfterLayout();
    });
    scheduleAfterLayout();
}

AssistantChatList::~AssistantChatList() = default;

void AssistantChatList::setHeader(QWidget* header) {
    if (header_ == header) return;
    delete header_;
    header_ = header;
    if (header_) rowsLayout_->insertWidget(0, header_);
    scheduleAfterLayout();
}

void AssistantChatList::setFooter(QWidget* footer) {
    if (footer_ == footer) return;
    delete footer_;
    footer_ = footer;
    if (footer_) rowsLayout_->insertWidget(rowsLayout_->indexOf(endMarker_), footer_);
    scheduleAfterLayout();
}

AssistantChatRow* AssistantChatList::rowFor(const AssistantRequestIdentity& identity) const {
    const auto found = rows_.find(identity);
    return found == rows_.end() ? nullptr : found->second;
}

void AssistantChatList::setRecords(std::vector<AssistantRecordPointer> records) {
    // What the last row showed, for the meeting chat's rule.
    std::optional<std::pair<AssistantRequestIdentity, std::size_t>> lastBefore;
    if (!records_.empty()) lastBefore.emplace(records_.back()->identity(), records_.back()->outputText.size());
    records_ = std::move(records);

    // Rows of requests that are gone go with them.
    std::unordered_set<AssistantRequestIdentity> present;
    for (const auto& record : records_) present.insert(record->identity());
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (!present.contains(it->first)) {
            std::erase(placed_, it->second);
            delete it->second;
            it = rows_.erase(it);
        } else {
            ++it;
        }
    }
    // Everything from the first row already built to the end stays built;
    // a request added at the end gets its row at once.
    firstBuilt_ = records_.size();
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (rows_.contains(records_[i]->identity())) {
            firstBuilt_ = i;
            break;
        }
    }
    if (rows_.empty() && !records_.empty() && placed_.empty()) firstBuilt_ = records_.size();
    for (std::size_t i = firstBuilt_; i < records_.size(); ++i) {
        const AssistantRecordPointer& record = records_[i];
        AssistantChatRow* row = rowFor(record->identity());
        if (!row) {
            row = buildRow(i);
            continue;
        }
        // By object first: an unchanged record is not even looked at.
        if (row->record() != record) row->setRecord(record);
    }
    placeRows();

    if (followMode_ == Follow::lastTurn) {
        std::optional<std::pair<AssistantRequestIdentity, std::size_t>> lastNow;
        if (!records_.empty()) lastNow.emplace(records_.back()->identity(), records_.back()->outputText.size());
        if (lastNow != lastBefore) scrollToEndWanted_ = true;
    }
    scheduleAfterLayout();
}

AssistantChatRow* AssistantChatList::buildRow(std::size_t index) {
    const AssistantRecordPointer& record = records_[index];
    AssistantChatRow* row = makeRow_(column_);
    rows_.emplace(record->identity(), row);
    row->setRecord(record);
    connect(row, &AssistantChatRow::contentChanged, this, [this, row] {
        if (followMode_ == Follow::lastTurn && !records_.empty() && rowFor(records_.back()->identity()) == row) {
            scrollToEndWanted_ = true;
        }
        scheduleAfterLayout();
    });
    firstBuilt_ = std::min(firstBuilt_, index);
    return row;
}

void AssistantChatList::placeRows() {
    std::vector<AssistantChatRow*> wanted;
    wanted.reserve(records_.size() - firstBuilt_);
    for (std::size_t i = firstBuilt_; i < records_.size(); ++i) wanted.push_back(rowFor(records_[i]->identity()));
    if (wanted == placed_) return;
    // Only a change of the list's composition gets here; the rows keep
    // their widgets and are only put in order.
    for (AssistantChatRow* row : placed_) rowsLayout_->removeWidget(row);
    const int first = header_ ? 1 : 0;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        rowsLayout_->insertWidget(first + static_cast<int>(k), wanted[k]);
        wanted[k]->show();
    }
    placed_ = std::move(wanted);
}

void AssistantChatList::setGround(std::optional<QColor> ground) {
    ground_ = ground;
    static_cast<ChatColumn*>(column_)->setGround(ground);
}

void AssistantChatList::setScrollToken(const UUID& token) {
    if (token == token_) return;
    token_ = token;
    if (followMode_ == Follow::latest) (void)follow_.tokenChanged(token);
    scrollToEndWanted_ = true;
    scheduleAfterLayout();
}

void AssistantChatList::scheduleAfterLayout() {
    if (afterLayoutQueued_) return;
    afterLayoutQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        if (afterLayoutQueued_) afterLayout();
    });
}

void AssistantChatList::settleLayout() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    afterLayout();
}

int AssistantChatList::rowHeight(QWidget* row, int width) const {
    return row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
}

double AssistantChatList::contentHeightFor(int width) const {
    return column_->hasHeightForWidth() ? column_->heightForWidth(width) : column_->sizeHint().height();
}

void AssistantChatList::afterLayout() {
    if (settling_) return;
    settling_ = true;
    afterLayoutQueued_ = false;
    const int viewportWidth = viewport()->width();
    const int width = options_.maximumColumnWidth > 0 ? std::min(viewportWidth, options_.maximumColumnWidth)
                                                      : viewportWidth;
    const double viewportHeight = viewport()->height();
    const int value = verticalScrollBar()->value();
    // The first layout opens the list at its end.
    const bool atEnd = scrollToEndWanted_ || !follow_.geometry().has_value();

    // Build rows upwards until one viewport lies above the visible area.
    double height = contentHeightFor(width);
    const double heightBefore = height;
    double added = 0;
    const int rowWidth = width - options_.padding.left() - options_.padding.right();
    while (firstBuilt_ > 0) {
        const double top = atEnd ? std::max(0.0, height - viewportHeight) : value + added;
        if (top >= viewportHeight) break;
        AssistantChatRow* row = buildRow(firstBuilt_ - 1);
        const double grown = rowHeight(row, rowWidth) + options_.spacing;
        height += grown;
        added += grown;
    }
    placeRows();
    if (added > 0) {
        // What the new rows really take, measured as the column is measured.
        rowsLayout_->invalidate();
        height = contentHeightFor(width);
        added = height - heightBefore;
    }
    const int contentHeight = static_cast<int>(std::ceil(std::max(height, 0.0)));
    if (column_->size() != QSize(width, contentHeight)) column_->resize(width, contentHeight);
    verticalScrollBar()->setRange(0, std::max(0, contentHeight - static_cast<int>(viewportHeight)));
    verticalScrollBar()->setPageStep(static_cast<int>(viewportHeight));
    if (!atEnd && added > 0) {
        // Rows appeared above: the content the user sees stays where it was.
        // This happens while the user scrolls up, whose scroll it continues.
        ownScroll(value + static_cast<int>(std::lround(added)));
    }

    const auto geometryNow = [&] {
        return ChatScrollGeometry::measure(contentHeight, viewportHeight,
                                           verticalScrollBar()->value() + viewportHeight);
    };
    bool toEnd = scrollToEndWanted_;
    if (followMode_ == Follow::latest) {
        toEnd = follow_.geometryChanged(geometryNow()) == ChatFollowLatest::Reaction::scrollToEnd || toEnd;
    } else {
        // A text change shows in a later layout than the change itself: the
        // list stays at its end until that growth has been laid out too.
        toEnd = toEnd || !follow_.geometry() || (pinnedToEnd_ && contentHeight != pinnedHeight_);
        (void)follow_.geometryChanged(geometryNow());
    }
    scrollToEndWanted_ = false;
    if (toEnd) {
        scrollToEnd();
        (void)follow_.geometryChanged(geometryNow());
        pinnedToEnd_ = followMode_ == Follow::lastTurn;
    }
    pinnedHeight_ = contentHeight;
    settling_ = false;
    // Last: whoever sizes the list to its content may resize it at once.
    if (contentHeight != reportedHeight_) {
        reportedHeight_ = contentHeight;
        Q_EMIT contentHeightChanged(contentHeight);
    }
}

void AssistantChatList::scrollToEnd() {
    // The marker's bottom edge at the bottom of the visible area: the
    // scroll bar's end. Our own scroll is never the user's.
    phase(ChatScrollPhase::animating);
    ownScroll(verticalScrollBar()->maximum());
}

void AssistantChatList::ownScroll(int value) {
    if (ground_ && value != verticalScrollBar()->value() && isVisible()) {
        // Qt moves drawn pixels only where nothing waits to be drawn again
        // (it would move stale ones); rows that moved or grew in this turn
        // left such areas. They are drawn first, so the scroll moves what
        // shows and draws only what comes into view.
        QCoreApplication::sendPostedEvents(window(), QEvent::UpdateRequest);
    }
    ownScroll_ = true;
    verticalScrollBar()->setValue(value);
    ownScroll_ = false;
}

void AssistantChatList::phase(ChatScrollPhase phase) {
    (void)follow_.phaseChanged(phase, verticalScrollBar()->value() + viewport()->height(), column_->height());
}

void AssistantChatList::userScrollStep() {
    phase(ChatScrollPhase::interacting);
    if (!verticalScrollBar()->isSliderDown()) userScrollEnd_.start();
}

void AssistantChatList::userScrollEnded() {
    userScrollEnd_.stop();
    if (!verticalScrollBar()->isSliderDown()) phase(ChatScrollPhase::idle);
}

bool AssistantChatList::eventFilter(QObject* watched, QEvent* event) {
    if (watched == column_ && event->type() == QEvent::LayoutRequest) {
        scheduleAfterLayout();
    } else if (watched == viewport() && event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        userScrollStep();
        if (wheel->phase() == Qt::ScrollEnd) {
            // Decide after the wheel's own scroll has been applied.
            QTimer::singleShot(0, this, [this] { userScrollEnded(); });
        }
    }
    return QScrollArea::eventFilter(watched, event);
}

void AssistantChatList::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    scheduleAfterLayout();
}

void AssistantChatList::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Space: userScrollStep(); break;
    default: break;
    }
    QScrollArea::keyPressEvent(event);
}

} // namespace nimbra::gui
