#pragma once

// The Notes tab of a meeting: the user's own notes editor above the
// meeting's AI notes, in one scrolling column at most 880 wide, centred on a
// wide window. The AI-notes area comes from the console's pane registry.
//
// Thread-safety: GUI thread only.

#include <memory>

#include <QtWidgets/QScrollArea>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "gui/meeting/MeetingPageOptions.hpp"

namespace nimbra {
struct AppAreas;
}

namespace nimbra::gui {

class MeetingNotesEditorView;

class MeetingNotesView final : public QScrollArea {
    Q_OBJECT

public:
    static constexpr int columnWidth = 880;

    // The editor reads the records, the meeting list and the capture state of `areas`.
    MeetingNotesView(const AppAreas& areas, const MeetingPresentation& meeting, MeetingPageOptions options,
                     QWidget* parent = nullptr);

    MeetingNotesEditorView* editor() const { return editor_; }
    QWidget* generatedNotes() const { return generated_; }

private:
    MeetingNotesEditorView* editor_ = nullptr;
    QWidget* generated_ = nullptr;
};

} // namespace nimbra::gui
