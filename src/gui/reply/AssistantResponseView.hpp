#pragma once

// Shows one assistant reply as a column of blocks, 14 pixels apart:
// paragraphs, headings, code blocks and tables. While a reply streams, its
// growing text is handed over on every update; the view keeps only the
// newest text and evaluates it at most once per frame, paced by its
// `ReplyFramePacer` and driven by the shared frame timer. An evaluation runs
// the view's render cache and touches only the block widgets from the first
// changed block on (equal blocks are never touched), places the column's
// blocks from the first changed one, asks its parent for a new height, then
// emits one `contentChanged`.
//
//     auto* reply = new AssistantResponseView;   // system clock, shared frames
//     reply->setText(record.outputText);         // on every update
//
// A new view evaluates its first text at once; the last text given is always
// evaluated. The render cache lives as long as the view.
//
// Thread-safety: GUI thread only.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include "appcore/reply/AssistantResponseRenderCache.hpp"
#include "appcore/reply/ReplyFramePacer.hpp"
#include "gui/reply/ReplyFrameTimer.hpp"


namespace nimbra {
class Clock;
}

namespace nimbra::gui {

class ReplyColumnLayout;

class AssistantResponseView : public QWidget, private ReplyFrameWaiter {
    Q_OBJECT

public:
    static constexpr int blockSpacing = 14;

    // Paced on the system clock by the application's shared frame timer.
    explicit AssistantResponseView(QWidget* parent = nullptr);
    AssistantResponseView(const Clock& clock, ReplyFrameTimer& frames, QWidget* parent = nullptr);
    ~AssistantResponseView() override;

    // The reply text as stored (it may still be growing).
    void setText(std::string text);
    // The same text shared with its owner (a request record's output): a
    // stream of small deltas then costs no copy of the whole text each.
    void setText(std::shared_ptr<const std::string> text);

    std::size_t blockCount() const noexcept { return entries_.size(); }
    // The widget of block `index`: a ReplyTextLines (text, heading), an
    // AssistantCodeBlock or an AssistantTableView.
    QWidget* blockWidget(std::size_t index) const;

    std::size_t evaluationCount() const noexcept { return pacer_.evaluationCount(); }
#if defined(NIMBRA_TESTING_SEAMS)
    // The column of block widgets (tests count its measurements).
    const ReplyColumnLayout* columnForTesting() const noexcept { return column_.get(); }
    // The render cache, once the first text was evaluated.
    const AssistantResponseRenderCache* renderCacheForTesting() const noexcept { return cache_.get(); }
#endif

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    // Once per evaluation that changed any block, after the blocks were placed.
    void contentChanged();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Entry {
        AssistantResponseRenderedBlockPtr block;
        QWidget* widget = nullptr;
    };

    void frameTick() override;
    void evaluateDue();
    void evaluate(const std::string& text);
    QWidget* makeBlockWidget(const AssistantResponseRenderedBlock& block);
    void showNewBlock(QWidget* widget);
    void showBlock(QWidget* widget, const AssistantResponseRenderedBlock& block);

    ReplyFrameTimer& frames_;
    ReplyFramePacer pacer_;
    std::unique_ptr<AssistantResponseRenderCache> cache_;
    std::vector<Entry> entries_;
    // Destroyed before QWidget's destructor deletes the block widgets, so
    // its items never outlive their widgets.
    std::unique_ptr<ReplyColumnLayout> column_;
    // The size hint last handed out.
    mutable QSize hinted_;
};

} // namespace nimbra::gui
