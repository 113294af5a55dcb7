#pragma once

// The Sessions page: "Sessions" with its subtitle and the sort choice, the
// search field, and the meetings the search keeps as cards in a list that
// paints only the rows in view; an empty state when there is nothing to
// list. The search text and the sort are the page's own and start afresh
// with every new page (empty, newest first). The meetings' folded texts are
// built off the GUI thread by the search index as soon as the list is
// handed over; a keystroke folds the query once and reads the index, and
// the page filters again when more of the index is ready. A keystroke looks
// at the first meetings of the list only (in the order shown, kept from
// keystroke to keystroke) and lists those it keeps at once; the rest of the
// list is searched a slice per turn of the event loop, its matches added
// below, the first slice only after the turn that paints what the key
// listed, so a long list never holds up the key. The rows are positions in
// the page's list: dropping most of a long list at a key moves numbers.
// The empty state shows once the whole list was searched. A click on a
// card opens the meeting.
//
//     auto* page = new SessionsView(dates, [&](SessionID id) { model->setDestination(ConsoleDestination::meeting(id)); });
//     page->apply(model->sessions());
//
// Object names for tests: "sessionsSearch", "sessionsSort", "sessionsList",
// "sessionsEmpty".
//
// Thread-safety: GUI thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QtWidgets/QWidget>

#include "appcore/console/ConsoleDateFormatter.hpp"
#include "appcore/console/SessionsSearch.hpp"
#include "appcore/presentation/MeetingPresentationProjection.hpp"

class QComboBox;
class QLineEdit;
class QListView;
class QStackedWidget;

namespace nimbra::gui {

class EmptyState;
class SessionsListModel;

class SessionsView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int inset = 32;
    static constexpr int spacing = 20;
    static constexpr int sortWidth = 150;

    // `index`: the search index the console keeps across visits of the
    // page; without one the page makes its own.
    SessionsView(ConsoleDateFormatter dates, std::function<void(SessionID)> open, QWidget* parent = nullptr,
                 std::shared_ptr<SessionsSearchIndex> index = nullptr);
    ~SessionsView() override;

    // The model's meetings; the page filters and sorts them itself.
    void apply(const MeetingPresentationList& sessions);

    QLineEdit* searchField() const { return search_; }
    QComboBox* sortChoice() const { return sort_; }
    QListView* list() const { return list_; }
    QStackedWidget* stack() const { return stack_; }
    SessionsListModel* rows() const { return rows_; }
    EmptyState* emptyState() const { return empty_; }
    const SessionsSearch& search() const { return filter_; }
    // Whether part of the list still waits to be searched for the current
    // search (tests, benchmarks).
    bool searching() const noexcept { return next_ < order_.size(); }
#if defined(NIMBRA_TESTING_SEAMS)
    // How many meetings were tested against a search since the page was made.
    std::size_t meetingsTestedForTesting() const noexcept { return tested_; }
#endif

    // Meetings a keystroke searches itself; the rest, a slice per turn.
    static constexpr std::size_t keystrokeSlice = 48;
    static constexpr std::size_t laterSlice = 256;

private:
    void refilter();
    // The order of the list as shown, for the current sort.
    void reorder();
    // Searches up to `count` more meetings of the list; returns the
    // positions in it of those kept.
    std::vector<std::size_t> searchSlice(std::size_t count);
    void searchOn();
    // The list or the empty state, and the next slice when one is left
    // (after a keystroke, not in the turn that follows the key).
    void settle(bool keystroke);

    ConsoleDateFormatter dates_;
    std::function<void(SessionID)> open_;
    MeetingPresentationList sessions_;
    std::shared_ptr<SessionsSearchIndex> index_;
    SessionsSearch filter_;
    bool newestFirst_ = true;
    // Indices into `sessions_` in the order shown.
    std::vector<std::size_t> order_;
    // Where the search under way goes on in `order_`.
    std::size_t next_ = 0;
    std::size_t tested_ = 0;
    // Counts the searches and slices begun; a posted slice of an earlier
    // one does nothing.
    std::uint64_t slices_ = 0;
    QLineEdit* search_ = nullptr;
    QComboBox* sort_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QListView* list_ = nullptr;
    SessionsListModel* rows_ = nullptr;
    EmptyState* empty_ = nullptr;
    QWidget* emptyHolder_ = nullptr;
    bool searchEmptyShown_ = true;
};

} // namespace nimbra::gui
