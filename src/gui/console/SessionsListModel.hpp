#pragma once

// The rows of the Sessions page: the meetings a search keeps, in order, as
// a list model for a `QListView`. A row is a position in the page's meeting
// list, which the model shares; it holds no reference of its own to any
// meeting, so a keystroke that drops most of a long list moves numbers
// only. It updates by identity: meetings that leave are removed, new ones
// inserted where they belong, changed ones (a new list with another
// presentation of the meeting) redrawn, and only a change of order (the
// sort switched) starts the list over. A row's excerpt
// (`MeetingPresentation::searchExcerpt` of the query) is worked out when
// the view first paints the row and kept until the query or the list
// changes.
//
//     model->setRows(sessions, {3, 0, 7}, query);   // after each keystroke or model change
//     model->appendRows({9, 12});                    // more of the same search
//     view->setModel(model);
//
// Thread-safety: GUI thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QtCore/QAbstractListModel>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "appcore/presentation/MeetingPresentationProjection.hpp"
#include "foundation/TextSearch.hpp"

namespace nimbra::gui {

class SessionsListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        titleRole = Qt::UserRole + 1,
        dateRole,
        excerptRole, // QString, or invalid when the row shows none
        phaseRole,
        durationRole,
        idRole,
    };

    using Row = std::shared_ptr<const MeetingPresentation>;
    using DateText = std::function<std::string(Date)>;

    SessionsListModel(DateText dateText, QObject* parent = nullptr);
    ~SessionsListModel() override;

    // The rows to show, as positions in `sessions`, and the search they
    // answer (its `searchExcerpt`).
    void setRows(const MeetingPresentationList& sessions, std::vector<std::size_t> rows,
                 std::shared_ptr<const text::LocalizedQuery> query);
    // More rows for the same search, after the last (positions in the same list).
    void appendRows(const std::vector<std::size_t>& rows);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const Row& rowAt(int row) const { return sessions_.shared(rows_[static_cast<std::size_t>(row)]); }
    bool hasQuery() const { return query_ && !query_->empty(); }
#if defined(NIMBRA_TESTING_SEAMS)
    // How many excerpts were worked out since the list was made.
    int excerptsComputedForTesting() const { return excerptsComputed_; }
#endif

private:
    static constexpr std::size_t unwanted = static_cast<std::size_t>(-1);

    // Removes the rows `keep` refuses, bottom up in runs; `beside` (when
    // not empty) is kept aligned with the rows.
    template <typename Keep> void removeRows(Keep keep, std::vector<std::size_t>& beside);
    // Moves the rows over to `sessions` by meeting identity, removing those
    // it does not list at a wanted place and redrawing those it presents
    // anew.
    void adopt(const MeetingPresentationList& sessions);

    MeetingPresentationList sessions_;
    std::vector<std::size_t> rows_;
    // For each position of the list, its place among the rows asked for
    // (`unwanted` when not asked for); scratch of `setRows`.
    std::vector<std::size_t> wanted_;
    std::shared_ptr<const text::LocalizedQuery> query_;
    DateText dateText_;
    // By position in the list: worked out for the rows painted.
    mutable std::unordered_map<std::size_t, std::optional<std::string>> excerpts_;
    mutable int excerptsComputed_ = 0;
};

} // namespace nimbra::gui
