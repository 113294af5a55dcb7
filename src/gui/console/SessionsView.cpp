/*
 * Builds the page that lists, sorts and searches meetings, and runs a search in pieces so typing
 * stays quick. `apply` takes a new list and `reorder` turns it into `order_`, the positions in
 * shown order. `refilter` then starts a search at `next_` = 0, tests the first slice and hands the
 * matches to the row model. `settle` picks the list or the empty state and posts the next slice,
 * which `searchOn` runs until `next_` reaches the end. The counter `slices_` ties a posted slice
 * to its search, so a newer search silences it.
 */
#include "gui/console/SessionsView.hpp"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QStackedWidget>

#include "gui/console/MeetingRowDelegate.hpp"
#include "gui/console/SessionsListModel.hpp"
#include "gui/look/EmptyState.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int sessionsHeaderSpacing = 6;

// The two texts are fixed when the widget is made, so `settle` swaps the widget rather than its
// words. Both carry the same object name, and `parent` owns the result.
EmptyState* sessionsMakeEmpty(bool searching, QWidget* parent) {
    auto* empty = searching ? new EmptyState("tray", QStringLiteral("No matching meetings"),
                                             QStringLiteral("Try another title or phrase from the transcript."), parent)
                            : new EmptyState("tray", QStringLiteral("No saved meetings yet"),
                                             QStringLiteral("Start a meeting from Home. Your sessions will appear here."),
                                             parent);
    empty->setObjectName(QStringLiteral("sessionsEmpty"));
    return empty;
}

} // namespace

// The members are initialised in declaration order: `dates_` must come before `index_`, which may
// read its locale, and `index_` before `filter_`, which is built on it.
SessionsView::SessionsView(ConsoleDateFormatter dates, std::function<void(SessionID)> open, QWidget* parent,
                           std::shared_ptr<SessionsSearchIndex> index)
    : QWidget(parent), dates_(std::move(dates)), open_(std::move(open)),
      index_(index ? std::move(index) : std::make_shared<SessionsSearchIndex>(dates_.localeIdentifier())),
      filter_(index_) {
    // More of the index is ready: a search that left meetings out runs again.
    QPointer<SessionsView> self(this);
    index_->setListener(this, [self] {
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                // Checked when the call is delivered, not when it is posted: a search that has
                // left nothing out by then is not run again.
                if (self && self->filter_.incomplete()) self->refilter();
            },
            Qt::QueuedConnection);
    });
    setObjectName(QStringLiteral("sessionsPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(spacing);

    // The header.
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(sessionsHeaderSpacing);
    auto* title = new QLabel(QStringLiteral("Sessions"), this);
    title->setFont(TextStyles::font(TextStyle::largeTitle, QFont::Bold));
    title->setAccessibleName(title->text());
    titles->addWidget(title);
    auto* subtitle = new QLabel(QStringLiteral("Search meeting titles and finalized transcript text."), this);
    subtitle->setPalette(NimbraTheme::secondaryTextPalette(subtitle->palette()));
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch(1);
    sort_ = new QComboBox(this);
    sort_->setObjectName(QStringLiteral("sessionsSort"));
    sort_->setAccessibleName(QStringLiteral("Sort meetings"));
    sort_->setToolTip(QStringLiteral("Sort meetings"));
    // The item's data is the value `newestFirst_` takes; the first item matches that member's
    // initial true.
    sort_->addItem(QStringLiteral("Newest first"), true);
    sort_->addItem(QStringLiteral("Oldest first"), false);
    sort_->setFixedWidth(sortWidth);
    // Connected after the items are added: the first `addItem` changes the current index, and the
    // handler would then reach `search_` and `rows_` before they exist.
    connect(sort_, &QComboBox::currentIndexChanged, this, [this](int index) {
        newestFirst_ = sort_->itemData(index).toBool();
        reorder();
        refilter();
    });
    header->addWidget(sort_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // The search field: every keystroke filters.
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("sessionsSearch"));
    search_->setPlaceholderText(QStringLiteral("Search meetings"));
    search_->setAccessibleName(QStringLiteral("Search meeting titles and transcripts"));
    search_->setClearButtonEnabled(false);
    connect(search_, &QLineEdit::textChanged, this, [this] { refilter(); });
    column->addWidget(search_);

    // The list, or the empty state, one at a time.
    stack_ = new QStackedWidget(this);
    list_ = new QListView(stack_);
    list_->setObjectName(QStringLiteral("sessionsList"));
    list_->setAccessibleName(QStringLiteral("Meetings"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSpacing(0);
    // The view takes one row's size for the whole list, so the delegate has to give each row the
    // same height.
    list_->setUniformItemSizes(true);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setMouseTracking(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->viewport()->setAutoFillBackground(false);
    list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    rows_ = new SessionsListModel([this](Date date) { return dates_.row(date); }, list_);
    list_->setModel(rows_);
    list_->setItemDelegate(new MeetingRowDelegate(*rows_, list_));
    auto activate = [this](const QModelIndex& index) {
        if (!index.isValid() || !open_) return;
        // `rowAt` does not check its argument, hence the test for a valid index above.
        open_(rows_->rowAt(index.row())->id);
    };
    connect(list_, &QListView::clicked, this, activate);
    connect(list_, &QListView::activated, this, activate);
    stack_->addWidget(list_);
    // The holder is the stack's lasting second page, so replacing the empty state inside it leaves
    // the stack alone.
    emptyHolder_ = new QWidget(stack_);
    auto* emptyLayout = new QVBoxLayout(emptyHolder_);
    emptyLayout->setContentsMargins(0, 0, 0, 0);
    empty_ = sessionsMakeEmpty(false, emptyHolder_);
    emptyLayout->addWidget(empty_);
    stack_->addWidget(emptyHolder_);
    column->addWidget(stack_, 1);
    refilter();
}

// The index is shared and can outlive the page, so the listener registered under `this` has to go.
SessionsView::~SessionsView() { index_->removeListener(this); }

void SessionsView::apply(const MeetingPresentationList& sessions) {
    if (sessions.sharesStorageWith(sessions_)) return;
    sessions_ = sessions;
    // Folded off this thread, ready for the first keystroke.
    filter_.listChanged(sessions_);
    // `order_` holds positions in `sessions_`. After a shorter list arrives the old ones could
    // point past its end, so they are rebuilt before `refilter` reads them.
    reorder();
    refilter();
}

void SessionsView::reorder() {
    order_.resize(sessions_.size());
    // Starts from 0, 1, 2… each time, so the result does not depend on the previous sort.
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    SessionsSearchPolicy::sortByCreation(order_, sessions_, newestFirst_);
}

void SessionsView::refilter() {
    const std::string typed = search_->text().toStdString();
    // The query is folded once for this keystroke: the filter and the rows'
    // excerpts share it.
    auto query = std::make_shared<const text::LocalizedQuery>(typed, filter_.localeIdentifier());
    filter_.begin(sessions_, *query);
    next_ = 0;
    // Without text the whole list goes through in one call and the rows get no query. With text,
    // 1000 meetings are tested as 48 here, then 256, 256, 256 and 184 in later turns.
    rows_->setRows(sessions_, searchSlice(typed.empty() ? order_.size() : keystrokeSlice),
                   typed.empty() ? nullptr : std::move(query));
    // Laid out now rather than at the list's next timer, so the turn after
    // the key paints what it listed.
    if (list_->isVisible()) list_->doItemsLayout();
    settle(true);
}

// Carries on from `next_` and moves it, so successive calls cover `order_` without gap or repeat.
// The result holds positions in `sessions_`, not in `order_`, and can be empty although meetings
// were tested.
std::vector<std::size_t> SessionsView::searchSlice(std::size_t count) {
    std::vector<std::size_t> kept;
    const std::size_t end = std::min(order_.size(), next_ + count);
    for (; next_ < end; ++next_) {
        const std::size_t index = order_[next_];
        ++tested_;
        if (filter_.test(sessions_[index]) == SessionsSearch::Verdict::kept) kept.push_back(index);
    }
    return kept;
}

void SessionsView::searchOn() {
    if (!searching()) return;
    rows_->appendRows(searchSlice(laterSlice));
    settle(false);
}

// Runs after the rows and `next_` are up to date, as it reads both. The counter goes up even when
// nothing is left to search, which also cancels slices posted earlier.
void SessionsView::settle(bool keystroke) {
    // A slice still asked for belongs to an earlier search.
    const std::uint64_t search = ++slices_;
    if (searching()) {
        auto slice = [this, search] {
            if (search == slices_) searchOn();
        };
        // Posted events posted while posted events are delivered wait for
        // the next turn: after a keystroke the first slice waits a turn
        // more, so the turn that paints what the key listed runs no slice.
        if (keystroke) {
            QMetaObject::invokeMethod(
                this, [this, slice] { QMetaObject::invokeMethod(this, slice, Qt::QueuedConnection); },
                Qt::QueuedConnection);
        } else {
            QMetaObject::invokeMethod(this, slice, Qt::QueuedConnection);
        }
    }
    const bool searchingText = !search_->text().isEmpty();
    // "No matching meetings" only once nothing of the whole list matched.
    if (rows_->rowCount() == 0 && !searching()) {
        if (searchingText != searchEmptyShown_) {
            delete empty_;
            empty_ = sessionsMakeEmpty(searchingText, emptyHolder_);
            emptyHolder_->layout()->addWidget(empty_);
            // A child added to a parent that is already visible stays hidden until it is shown.
            empty_->show();
            searchEmptyShown_ = searchingText;
        }
        stack_->setCurrentWidget(emptyHolder_);
    } else {
        // Also taken while slices remain and nothing has matched yet: the list stands blank rather
        // than claiming there is no match.
        stack_->setCurrentWidget(list_);
    }
}

} // namespace nimbra::gui
