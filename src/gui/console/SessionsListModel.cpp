#include "gui/console/SessionsListModel.hpp"

#include <iterator>
#include <unordered_map>

#include "appcore/presentation/DisplayFormats.hpp"

namespace nimbra::gui {

SessionsListModel::SessionsListModel(DateText dateText, QObject* parent)
    : QAbstractListModel(parent), dateText_(std::move(dateText)) {}

SessionsListModel::~SessionsListModel() = default;

void SessionsListModel::setRows(std::vector<Row> rows, std::shared_ptr<const text::LocalizedQuery> query) {
    const bool queryChanged = query != query_;
    query_ = std::move(query);

    // 1. Rows whose meeting left, removed bottom up in runs.
    std::unordered_map<SessionID, std::size_t> wanted;
    for (std::size_t i = 0; i < rows.size(); ++i) wanted.emplace(rows[i]->id, i);
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0;) {
        if (wanted.count(rows_[static_cast<std::size_t>(i)]->id)) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !wanted.count(rows_[static_cast<std::size_t>(first - 1)]->id)) --first;
        beginRemoveRows({}, first, i);
        rows_.erase(rows_.begin() + first, rows_.begin() + i + 1);
        excerpts_.erase(excerpts_.begin() + first, excerpts_.begin() + i + 1);
        endRemoveRows();
        i = first - 1;
    }

    // 2. The rows that stay must keep their order; otherwise (a new sort)
    //    the list starts over.
    std::size_t last = 0;
    bool ordered = true;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const std::size_t at = wanted.at(rows_[i]->id);
        if (i > 0 && at < last) {
            ordered = false;
            break;
        }
        last = at;
    }
    if (!ordered) {
        beginResetModel();
        rows_ = std::move(rows);
        excerpts_.assign(rows_.size(), std::nullopt);
        endResetModel();
        return;
    }

    // 3. New meetings inserted where they belong, in runs; changed ones
    //    redrawn.
    std::size_t at = 0;
    for (std::size_t i = 0; i < rows.size();) {
        if (at < rows_.size() && rows_[at]->id == rows[i]->id) {
            if (rows_[at] != rows[i]) {
                rows_[at] = rows[i];
                excerpts_[at].reset();
                const QModelIndex changed = index(static_cast<int>(at));
                Q_EMIT dataChanged(changed, changed);
            }
            ++at;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < rows.size() && (at >= rows_.size() || rows_[at]->id != rows[end]->id)) ++end;
        beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + (end - i) - 1));
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), rows.begin() + static_cast<std::ptrdiff_t>(i),
                     rows.begin() + static_cast<std::ptrdiff_t>(end));
        excerpts_.insert(excerpts_.begin() + static_cast<std::ptrdiff_t>(at), end - i, std::nullopt);
        endInsertRows();
        at += end - i;
        i = end;
    }

    // 4. A new query changes every row's excerpt.
    if (queryChanged && !rows_.empty()) {
        for (auto& excerpt : excerpts_) excerpt.reset();
        Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
    }
}

void SessionsListModel::appendRows(std::vector<Row> rows) {
    if (rows.empty()) return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    excerpts_.resize(rows_.size());
    endInsertRows();
}

int SessionsListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SessionsListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const std::size_t row = static_cast<std::size_t>(index.row());
    const MeetingPresentation& meeting = *rows_[row];
    switch (role) {
    case Qt::DisplayRole:
    case titleRole:
        return QString::fromStdString(meeting.title);
    case Qt::AccessibleTextRole: {
        const std::string_view phase = label(meeting.phase);
        return QStringLiteral("Open %1, %2")
            .arg(QString::fromStdString(meeting.title),
                 QString::fromUtf8(phase.data(), static_cast<qsizetype>(phase.size())));
    }
    case dateRole:
        return QString::fromStdString(dateText_ ? dateText_(meeting.createdAt) : std::string());
    case excerptRole: {
        if (!hasQuery()) return {};
        // Worked out for the rows the view paints, once per query.
        if (!excerpts_[row]) {
            excerpts_[row] = meeting.searchExcerpt(*query_);
            ++excerptsComputed_;
        }
        if (!*excerpts_[row]) return {};
        return QString::fromStdString(**excerpts_[row]);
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
