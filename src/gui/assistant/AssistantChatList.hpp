#pragma once

// The scrolling list of a chat: an optional header, one row per request
// (keyed by the request's identity), an optional footer and an invisible end
// marker. Handing it the records of a change touches only the rows whose
// record differs (another object, or another revision); no other row and no
// sibling is rebuilt.
//
//     auto* list = new AssistantChatList(makeCard, AssistantChatList::Follow::latest, token, options, parent);
//     list->setRecords(records);            // on every change of the model
//     list->setScrollToken(UUID::random()); // jump to the end and follow
//
// Given its ground (`setGround`), the column of rows paints it itself, and
// the list draws what changed before each scroll of its own: following the
// end then moves what already shows on screen and draws only what scrolled
// into view and what changed, not the whole view with its code and tables.
//
// Rows are built from the list's end upwards until one viewport beyond the
// visible area; more are built as the user scrolls up, with the visible
// content kept in place. Geometry is read, and scrolls are made, after the
// frame's layout, once per turn of the event loop.
//
// Following:
// - `latest` (the overlay chat): `ChatFollowLatest` over the user's scrolls.
//   Qt has no scroll phases: a user scroll begins with a press on the scroll
//   bar, a user action of the scroll bar (`actionTriggered`), a wheel turn
//   or a scrolling key, and ends at the scroll bar's release, at
//   `Qt::ScrollEnd` or 150 ms after the last wheel turn, action or key; the
//   list's own scrolls are "animating".
// - `lastTurn` (the meeting chat): the list scrolls to its end whenever the
//   token or the last row's text changes, also after the user scrolled up.
//
// Thread-safety: GUI thread only.

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QtCore/QTimer>
#include <QtGui/QColor>
#include <QtWidgets/QScrollArea>

#include "appcore/assistant/ChatFollowLatest.hpp"
#include "gui/assistant/AssistantChatRow.hpp"

class QVBoxLayout;

namespace nimbra::gui {

class AssistantChatList final : public QScrollArea {
    Q_OBJECT

public:
    enum class Follow { latest, lastTurn };
    using RowFactory = std::function<AssistantChatRow*(QWidget* parent)>;

    struct Options {
        int spacing = 16;
        QMargins padding{4, 4, 4, 4};
        // The column's widest, centred in the list; 0: the whole width.
        int maximumColumnWidth = 0;
        QString bottomID;
    };

    static constexpr int userScrollEndMilliseconds = 150;

    AssistantChatList(RowFactory makeRow, Follow follow, UUID token, Options options, QWidget* parent = nullptr);
    ~AssistantChatList() override;

    // Widgets above the rows and under them; the list takes them.
    void setHeader(QWidget* header);
    void setFooter(QWidget* footer);

    void setRecords(std::vector<AssistantRecordPointer> records);
    // The colour the list shows beneath its rows, painted by its column;
    // none: the column's palette fills it, as Qt fills a scroll area's widget.
    void setGround(std::optional<QColor> ground);
    const std::optional<QColor>& ground() const { return ground_; }
    void setScrollToken(const UUID& token);

    std::size_t recordCount() const { return records_.size(); }
    // The rows built so far (from the end upwards).
    std::size_t builtCount() const { return records_.size() - firstBuilt_; }
    AssistantChatRow* rowFor(const AssistantRequestIdentity& identity) const;
    QWidget* endMarker() const { return endMarker_; }
    const ChatFollowLatest& follow() const { return follow_; }
    // Runs the pending after-layout step now (tests, pictures).
    void settleLayout();
    // The height of the rows built so far with the header and footer, as
    // last laid out.
    int contentHeight() const { return reportedHeight_ < 0 ? 0 : reportedHeight_; }

Q_SIGNALS:
    // The content's height changed (rows built, grown or gone).
    void contentHeightChanged(int height);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void scheduleAfterLayout();
    void afterLayout();
    int rowHeight(QWidget* row, int width) const;
    AssistantChatRow* buildRow(std::size_t index);
    void placeRows();
    void scrollToEnd();
    // A scroll of the list's own (never the user's).
    void ownScroll(int value);
    double contentHeightFor(int width) const;
    void userScrollStep();
    void userScrollEnded();
    void phase(ChatScrollPhase phase);

    RowFactory makeRow_;
    Follow followMode_;
    Options options_;
    ChatFollowLatest follow_;
    UUID token_;
    QWidget* column_;
    std::optional<QColor> ground_;
    QVBoxLayout* rowsLayout_;
    QWidget* header_ = nullptr;
    QWidget* footer_ = nullptr;
    QWidget* endMarker_;
    std::vector<AssistantRecordPointer> records_;
    std::size_t firstBuilt_ = 0;
    std::unordered_map<AssistantRequestIdentity, AssistantChatRow*> rows_;
    std::vector<AssistantChatRow*> placed_; // in layout order
    QTimer userScrollEnd_;
    bool afterLayoutQueued_ = false;
    bool scrollToEndWanted_ = false;
    bool settling_ = false;
    bool ownScroll_ = false;
    // The meeting chat stays at its end until the user scrolls.
    bool pinnedToEnd_ = false;
    int pinnedHeight_ = -1;
    int reportedHeight_ = -1;
};

} // namespace nimbra::gui
