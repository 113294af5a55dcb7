#pragma once

// Paints one meeting of the Sessions list as a card: the waveform symbol in
// an accent tile, the title, the creation time and, under a search, the
// matching line (two lines at most); on the right the phase as a pill and
// the elapsed time, then a chevron. Every row of a list has the same height
// (taller while a search shows excerpts), so the view lays out a thousand
// meetings without asking each one.
//
// Thread-safety: GUI thread only.

#include <QtWidgets/QStyledItemDelegate>

namespace nimbra::gui {

class SessionsListModel;

class MeetingRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int inset = 18;
    static constexpr int spacing = 16;
    static constexpr int textSpacing = 6;
    static constexpr double cornerRadius = 14;
    static constexpr int iconInset = 12;
    static constexpr double iconCornerRadius = 10;
    static constexpr double iconFillOpacity = 0.08;
    static constexpr int excerptLines = 2;
    static constexpr int rowGap = 12;

    explicit MeetingRowDelegate(const SessionsListModel& model, QObject* parent = nullptr);
    ~MeetingRowDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    const SessionsListModel& model_;
};

} // namespace nimbra::gui
