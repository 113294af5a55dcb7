/*
 * Presents a chosen, ordered part of a meeting list to the view, and turns each new choice into
 * small row changes instead of a reset where the order allows it. rows_ holds positions in
 * sessions_, so the two must change together; excerpts_ is keyed by the same positions. setRows
 * fills wanted_ with the target row of each position, drops rows that are not wanted (through
 * adopt when the list is new), then inserts the missing ones. data resolves a row through rows_
 * and fills the excerpt cache on demand.
 */
#include "gui/console/SessionsListModel.hpp"

#include <utility>

#include "appcore/presentation/DisplayFormats.hpp"

namespace nimbra::gui {

SessionsListModel::SessionsListModel(DateText dateText, QObject* parent)
    : QAbstractListModel(parent), dateText_(std::move(dateText)) {}

SessionsListModel::~SessionsListModel() = default;

// Going from the bottom up keeps the lower indices valid for keep after each erase. With rows 0 to
// 5 and 0 and 3 kept, it removes 4 to 5, then 1 to 2. beside is either empty or parallel to rows_,
// and is erased in step so that keep may read it.
template <typename Keep> void SessionsListModel::removeRows(Keep keep, std::vector<std::size_t>& beside) {
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0;) {
        if (keep(static_cast<std::size_t>(i))) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !keep(static_cast<std::size_t>(first - 1))) --first;
        beginRemoveRows({}, first, i);
        rows_.erase(rows_.begin() + first, rows_.begin() + i + 1);
        if (!beside.empty()) beside.erase(beside.begin() + first, beside.begin() + i + 1);
        endRemoveRows();
        i = first - 1;
    }
}

void SessionsListModel::adopt(const MeetingPresentationList& sessions) {
    // Where each wanted meeting stands in the new list.
    std::unordered_map<SessionID, std::size_t> at;
    for (std::size_t position = 0; position < sessions.size(); ++position) {
        // Meetings that are filtered out stay out of the map, so their rows go just like those of
        // meetings that left the list.
        if (wanted_[position] != unwanted) at.emplace(sessions[position].id, position);
    }
    std::vector<std::size_t> moved(rows_.size(), unwanted);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto found = at.find(sessions_[rows_[i]].id);
        if (found != at.end()) moved[i] = found->second;
    }
    // This runs while sessions_ is still the old list, so a view that reads data during the
    // removal signals gets positions that match.
    removeRows([&](std::size_t i) { return moved[i] != unwanted; }, moved);
    const MeetingPresentationList previous = std::exchange(sessions_, sessions);
    // Positions in the old list mean nothing in the new one.
    excerpts_.clear();
    std::vector<int> changed;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // Compared before rows_[i] is overwritten, as it still holds the old position. The signals
        // wait until all rows are remapped.
        if (previous.shared(rows_[i]) != sessions_.shared(moved[i])) changed.push_back(static_cast<int>(i));
        rows_[i] = moved[i];
    }
    for (int row : changed) Q_EMIT dataChanged(index(row), index(row));
}

void SessionsListModel::setRows(const MeetingPresentationList& sessions, std::vector<std::size_t> rows,
                                std::shared_ptr<const text::LocalizedQuery> query) {
    // This compares pointers, so a new query object with the same text counts as a change.
    const bool queryChanged = query != query_;
    query_ = std::move(query);
    wanted_.assign(sessions.size(), unwanted);
    // Each entry must be below sessions.size() and appear once, since it indexes wanted_ directly.
    for (std::size_t i = 0; i < rows.size(); ++i) wanted_[rows[i]] = i;

    // 1. Rows whose meeting left, removed bottom up in runs (by meeting
    //    identity when the list itself is new).
    if (sessions.sharesStorageWith(sessions_)) {
        // The predicate reads rows_ itself, which shrinks along with the removal, so there is no
        // parallel vector to keep in step.
        std::vector<std::size_t> none;
        removeRows([&](std::size_t i) { return wanted_[rows_[i]] != unwanted; }, none);
    } else {
        adopt(sessions);
    }

    // 2. The rows that stay must keep their order; otherwise (a new sort)
    //    the list starts over.
    bool ordered = true;
    // Rows {4, 2} against a wanted {2, 4} give targets 1 and 0, which do not ascend, so the model
    // resets.
    for (std::size_t i = 1; i < rows_.size() && ordered; ++i) ordered = wanted_[rows_[i - 1]] < wanted_[rows_[i]];
    if (!ordered) {
        beginResetModel();
        rows_ = std::move(rows);
        excerpts_.clear();
        endResetModel();
        return;
    }

    // 3. New meetings inserted where they belong, in runs.
    std::size_t at = 0;
    // What remains in rows_ is now a subsequence of rows, so inserting is enough. From {2, 5} to
    // {1, 2, 3, 4, 5}, it inserts row 0, passes 2, inserts rows 2 to 3 and passes 5.
    for (std::size_t i = 0; i < rows.size();) {
        if (at < rows_.size() && rows_[at] == rows[i]) {
            ++at;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < rows.size() && (at >= rows_.size() || rows_[at] != rows[end])) ++end;
        beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + (end - i) - 1));
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), rows.begin() + static_cast<std::ptrdiff_t>(i),
                     rows.begin() + static_cast<std::ptrdiff_t>(end));
        endInsertRows();
        at += end - i;
        i = end;
    }

    // 4. A new query changes every row's excerpt.
    if (queryChanged) {
        excerpts_.clear();
        if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
    }
}

void SessionsListModel::appendRows(const std::vector<std::size_t>& rows) {
    // An empty insert would give beginInsertRows a last row before its first.
    if (rows.empty()) return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    endInsertRows();
}

int SessionsListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SessionsListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const std::size_t position = rows_[static_cast<std::size_t>(index.row())];
    const MeetingPresentation& meeting = sessions_[position];
    switch (role) {
    case Qt::DisplayRole:
    case titleRole:
        return QString::fromStdString(meeting.title);
    case Qt::AccessibleTextRole: {
        const std::string_view phase = label(meeting.phase);
        // The two-argument arg replaces both markers in one pass, so a "%2" inside a title stays
        // as it is.
        return QStringLiteral("Open %1, %2")
            .arg(QString::fromStdString(meeting.title),
                 QString::fromUtf8(phase.data(), static_cast<qsizetype>(phase.size())));
    }
    case dateRole:
        return QString::fromStdString(dateText_ ? dateText_(meeting.createdAt) : std::string());
    case excerptRole: {
        if (!hasQuery()) return {};
        // Worked out for the rows the view paints, once per query.
        auto [excerpt, made] = excerpts_.try_emplace(position);
        // A meeting without an excerpt is cached too, so it is not searched again on the next
        // paint.
        if (made) {
            excerpt->second = meeting.searchExcerpt(*query_);
            ++excerptsComputed_;
        }
        if (!excerpt->second) return {};
        return QString::fromStdString(*excerpt->second);
    }
    case phaseRole: {
        const std::string_view phase = label(meeting.phase);
        return QString::fromUtf8(phase.data(), static_cast<qsizetype>(phase.size()));
    }
    case durationRole:
        return QString::fromStdString(formattedDuration(meeting.elapsed));
    case idRole:
        return QString::fromStdString(meeting.id.description());
    default:
        return {};
    }
}

} // namespace nimbra::gui
