#pragma once

// The rows of the Sessions page: the meetings a search keeps, in order, as
// a list model for a `QListView`. It updates by identity: meetings that
// leave are removed, new ones inserted where they belong, changed ones
// redrawn, and only a change of order (the sort switched) starts the list
// over. A row's excerpt (`MeetingPresentation::searchExcerpt` of the query)
// is worked out when the view first paints the row and kept until the query
// or the meeting changes.
//
//     model->setRows(items, query);     // after each keystroke or model change
//     view->setModel(model);
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QAbstractListModel>

#include "appcore/app/MeetingPresentation.hpp"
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

    // The rows to show and the search they answer (its `searchExcerpt`).
    void setRows(std::vector<Row> rows, std::shared_ptr<const text::LocalizedQuery> query);
    // More rows for the same search, after the last.
    void appendRows(std::vector<Row> rows);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const Row& rowAt(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    bool hasQuery() const { return query_ && !query_->empty(); }
    // How many excerpts were worked out since the list was made.
    int excerptsComputedForTesting() const { return excerptsComputed_; }

private:
    std::vector<Row> rows_;
    std::shared_ptr<const text::LocalizedQuery> query_;
    DateText dateText_;
    mutable std::vector<std::optional<std::optional<std::string>>> excerpts_;
    mutable int excerptsComputed_ = 0;
};

} // namespace nimbra::gui
