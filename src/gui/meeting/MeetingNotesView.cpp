/*
 * Builds one scrolling page that stacks the editor of the user's notes above a pane for the
 * generated notes, with a line between them. All the work is in the constructor: it passes three
 * areas to the editor and gets the lower pane from the registry in the options.
 */
#include "gui/look/PageScroll.hpp"
#include "gui/meeting/MeetingNotesView.hpp"

#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "appcore/areas/AppAreas.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/meeting/MeetingNotesEditorView.hpp"

namespace nimbra::gui {

MeetingNotesView::MeetingNotesView(const AppAreas& areas, const MeetingPresentation& meeting,
                                   MeetingPageOptions options, QWidget* parent)
    : QScrollArea(parent) {
    setObjectName(QStringLiteral("meetingNotes"));
    setFrameShape(QFrame::NoFrame);
    // Lets the frame follow the viewport's width; without it the stretches beside the column would
    // have no spare width to share.
    setWidgetResizable(true);
    PageScroll::apply(*this);

    auto* frame = new QWidget(this);
    auto* centring = new QHBoxLayout(frame);
    centring->setContentsMargins(0, 8, 0, 8);
    auto* column = new QWidget(frame);
    column->setMaximumWidth(columnWidth);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 12, 0);
    stack->setSpacing(28);
    editor_ = new MeetingNotesEditorView(areas.records, areas.meetings, areas.capture, meeting, options, column);
    stack->addWidget(editor_);
    auto* divider = new QFrame(column);
    divider->setFrameShape(QFrame::HLine);
    divider->setObjectName(QStringLiteral("notesDivider"));
    stack->addWidget(divider);
    // With no registry in the options an empty widget takes the pane's place, so generatedNotes()
    // still has a widget to return.
    generated_ = options.panes
                     ? options.panes->makeForMeeting(std::string(ConsolePaneKeys::generatedNotes), meeting, column)
                     : new QWidget(column);
    stack->addWidget(generated_);
    stack->addStretch(1);
    // The column takes nearly all the width up to its maximum; what is left
    // goes to both sides alike, so a wide window centres it.
    centring->addStretch(1);
    // In a frame 1200 wide the column stops at 880 and the remaining 320 is split into 160 on each
    // side.
    centring->addWidget(column, 1000);
    centring->addStretch(1);
    setWidget(frame);
}

} // namespace nimbra::gui
