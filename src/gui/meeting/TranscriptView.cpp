/*
 * Switches between two stacked pages, the list and an empty state, according to whether the
 * timeline passed to show() has lines. The list gets the timeline in both cases, and its
 * followChanged signal comes back here to update a button floating over the stack. An edit request
 * from the list opens one correction sheet at a time. Records and navigation are held weakly, so
 * the view doesn't keep them alive and editing ends quietly once the records are gone.
 */
#include "gui/meeting/TranscriptView.hpp"

#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedLayout>

#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "gui/look/EmptyState.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/meeting/TranscriptCorrectionSheet.hpp"
#include "gui/meeting/TranscriptListArea.hpp"

namespace nimbra::gui {

namespace {
constexpr int transcriptJumpInset = 8;
}

TranscriptView::TranscriptView(std::shared_ptr<AppMeetingRecords> model, std::shared_ptr<AppNavigation> navigation,
                               SessionID meeting, MeetingPageOptions options,
                               QWidget* parent)
    : QWidget(parent),
      records_(model),
      navigation_(std::move(navigation)),
      meeting_(meeting),
      options_(std::move(options)) {
    setObjectName(QStringLiteral("transcriptView"));
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    list_ = new TranscriptListArea(options_.makeQuietTimer ? options_.makeQuietTimer() : nullptr, this);
    // Decided once, here: a view built without records never turns corrections on later.
    list_->setCanCorrect(model != nullptr);
    list_->setOnEdit([this](const TimelineEntry& line) { edit(line); });
    stack_->addWidget(list_);

    // A child of the view but not a page of the stack, so the layout leaves its position to
    // placeJumpButton().
    jump_ = new QPushButton(SymbolIcons::icon("arrow.down", NimbraTheme::primaryText()), QStringLiteral("Jump to latest"),
                            this);
    jump_->setObjectName(QStringLiteral("jumpToLatest"));
    jump_->setAccessibleName(QStringLiteral("Jump to latest"));
    jump_->hide();
    connect(jump_, &QPushButton::clicked, this, [this] { list_->jumpToLatest(); });
    connect(list_, &TranscriptListArea::followChanged, this, [this] { refreshJumpButton(); });
}

TranscriptView::~TranscriptView() = default;

void TranscriptView::show(const SharedList<TimelineEntry>& timeline, CapturePhase phase) {
    if (timeline.empty()) {
        // The sheet lives only while the list is shown.
        if (sheet_) sheet_->closeWithoutSaving();
        const bool recording = phase == CapturePhase::recording;
        // Only recording or not matters for the wording, so every other phase is stored as idle. A
        // change between two such phases keeps the existing widget; going from recording to any of
        // them builds a new one.
        if (!empty_ || emptyPhase_ != (recording ? CapturePhase::recording : CapturePhase::idle)) {
            if (empty_) {
                stack_->removeWidget(empty_);
                empty_->deleteLater();
            }
            empty_ = new EmptyState(
                "text.bubble", QString::fromUtf8(recording ? listeningTitle.data() : noTranscriptTitle.data()),
                QString::fromUtf8(recording ? listeningDetail.data() : noTranscriptDetail.data()), this);
            empty_->setObjectName(QStringLiteral("transcriptEmpty"));
            emptyPhase_ = recording ? CapturePhase::recording : CapturePhase::idle;
            stack_->addWidget(empty_);
        }
        list_->setTimeline(timeline, phase);
        stack_->setCurrentWidget(empty_);
        jump_->hide();
        return;
    }
    list_->setTimeline(timeline, phase);
    stack_->setCurrentWidget(list_);
    refreshJumpButton();
}

void TranscriptView::edit(const TimelineEntry& line) {
    auto model = records_.lock();
    if (!model) return;
    // No correction starts while a software update is being prepared.
    if (model->workGate() && model->workGate()->snapshot().updateOperation) return;
    // A second request while a sheet is open is ignored, which keeps the draft being edited.
    if (sheet_) return;
    auto* sheet = new TranscriptCorrectionSheet(model, navigation_.lock(), meeting_, line, options_, this);
    sheet_ = sheet;
    // The line's editing ends with the sheet: the draft keeps any unsaved text.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // The sheet is deleted later because its own signal is still being delivered.
        if (sheet_ == sheet) sheet_ = nullptr;
        sheet->deleteLater();
    });
    sheet->open();
}

void TranscriptView::refreshJumpButton() {
    const bool shown = stack_->currentWidget() == list_ && list_->follow().showsJumpButton();
    jump_->setVisible(shown);
    if (shown) {
        placeJumpButton();
        // The button and the list are overlapping siblings, so it must be on top to be seen and
        // clicked.
        jump_->raise();
    }
}

void TranscriptView::placeJumpButton() {
    jump_->adjustSize();
    // In a 600 by 400 view, a 130 by 30 button lands at x = 600 - 130 - 8 - 14 = 448 and y = 400 -
    // 30 - 8 = 362.
    jump_->move(width() - jump_->width() - transcriptJumpInset - 14, height() - jump_->height() - transcriptJumpInset);
}

void TranscriptView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeJumpButton();
}

} // namespace nimbra::gui
