#pragma once

// The console page of one meeting: its editable title with the AI-title
// button, the facts row (created, duration, phase), the page actions ("Use
// in overlay", the "Export" menu, delete with its confirmation), the capture
// row while the meeting is active, the interruption banner and the recovery
// links, and the tabs (live transcript while active, chat, notes).
//
//     auto* page = new MeetingDetailView(areas, meeting.id, options, parent);
//
// The page keeps no meeting data: it looks its row up in the model's
// meeting list on every change. Its own state is the selected tab, the open
// alert and the title field's focus; the title draft lives in the model's
// draft store ("meeting-title-<id>"), so an unsaved title survives the page.
// Return and focus loss save the title; so does the page going away, after
// which the draft is told it is no longer shown.
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QWidget>

#include "appcore/areas/AppAreas.hpp"
#include "appcore/meeting/MeetingDetailPolicy.hpp"
#include "appcore/meeting/UpdateEditorDraft.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
#include "gui/look/NimbraAlert.hpp"
#include "gui/meeting/MeetingPageOptions.hpp"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QAction;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace nimbra::gui {

class CaptureControls;
class EmptyState;
class InterruptedMeetingRecoveryView;
class MeetingNotesView;
class MeetingRecoveryLinksView;
class StatusPill;
class TranscriptView;

class MeetingDetailView final : public QWidget {
    Q_OBJECT

public:
    // Reads the meeting list and the records of `areas` and hands its parts
    // the areas they read; `areas` may be empty (an empty page).
    MeetingDetailView(const AppAreas& areas, SessionID meeting, MeetingPageOptions options, QWidget* parent = nullptr);
    ~MeetingDetailView() override;

    const SessionID& meetingID() const { return meeting_; }
    const std::string& selectedTab() const { return selectedTab_; }
    void selectTab(const std::string& tag);
    const std::shared_ptr<UpdateEditorDraft<std::string>>& titleDraft() const { return titleEditor_; }

    // The page's parts, for tests and pictures.
    QLineEdit* titleField() const { return title_; }
    QToolButton* generateButton() const { return generate_; }
    QWidget* generatingIndicator() const { return generating_; }
    QLabel* dateLabel() const { return date_; }
    QLabel* durationLabel() const { return duration_; }
    StatusPill* phasePill() const { return phase_; }
    QPushButton* useInOverlayButton() const { return useInOverlay_; }
    QToolButton* exportButton() const { return export_; }
    QMenu* exportMenu() const { return exportMenu_; }
    QToolButton* deleteButton() const { return delete_; }
    NimbraAlert* deleteAlert() const { return deleteAlert_; }
    CaptureControls* captureControls() const { return captureControls_; }
    QLabel* elsewhereLabel() const { return elsewhere_; }
    QLabel* savingTranscriptLabel() const { return savingTranscript_; }
    InterruptedMeetingRecoveryView* recoveryBanner() const { return recovery_; }
    MeetingRecoveryLinksView* recoveryLinks() const { return links_; }
    QPushButton* tabButton(std::string_view tag) const;
    QWidget* tabPicker() const { return picker_; }
    QWidget* currentContent() const;
    TranscriptView* transcript() const { return transcript_; }
    MeetingNotesView* notes() const { return notes_; }
    QWidget* chat() const { return chat_; }
    EmptyState* unavailable() const { return unavailable_; }

    void saveTitle();
    void suggestTitle();
    void confirmDelete();

    // The delete confirmation, not yet opened; its "Delete" button is the
    // one with the destructive role.
    static NimbraAlert* makeDeleteAlert(QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build(const MeetingPresentation& meeting);
    void refresh();
    void refreshTitle(const MeetingPresentation& meeting);
    void refreshContent(const MeetingPresentation& meeting, bool active);
    void appear();
    void leave();
    void deleteChosen();

    // The areas the page and its parts read and command, held weakly;
    // `lock` gives all of them or none.
    struct Areas {
        std::weak_ptr<AppNavigation> navigation;
        std::weak_ptr<AppMeetingList> meetings;
        std::weak_ptr<AppCapture> capture;
        std::weak_ptr<AppMeetingRecovery> recovery;
        std::weak_ptr<AppMeetingRecords> records;
        std::weak_ptr<AppOverlay> overlay;
        std::optional<AppAreas> lock() const;
    };

    Areas areas_;
    SessionID meeting_;
    MeetingPageOptions options_;
    std::shared_ptr<UpdateEditorDraft<std::string>> titleEditor_;
    FollowedReads reads_{[this] { refresh(); }};
    std::string selectedTab_{MeetingDetailPolicy::chatTab};
    std::optional<bool> wasActive_;
    std::optional<std::string> seenTitle_;
    bool onScreen_ = false;
    bool updatingTitle_ = false;

    QVBoxLayout* column_ = nullptr;
    EmptyState* unavailable_ = nullptr;
    QWidget* page_ = nullptr;
    QLineEdit* title_ = nullptr;
    QToolButton* generate_ = nullptr;
    QProgressBar* generating_ = nullptr;
    QLabel* date_ = nullptr;
    QLabel* duration_ = nullptr;
    StatusPill* phase_ = nullptr;
    QPushButton* useInOverlay_ = nullptr;
    QToolButton* export_ = nullptr;
    QMenu* exportMenu_ = nullptr;
    std::vector<std::pair<MeetingDetailPolicy::ExportItem, QAction*>> exportActions_;
    QToolButton* delete_ = nullptr;
    QPointer<NimbraAlert> deleteAlert_;
    QWidget* captureRow_ = nullptr;
    CaptureControls* captureControls_ = nullptr;
    QLabel* sources_ = nullptr;
    QLabel* savingTranscript_ = nullptr;
    QLabel* elsewhere_ = nullptr;
    QWidget* savingRow_ = nullptr;
    QWidget* elsewhereRow_ = nullptr;
    InterruptedMeetingRecoveryView* recovery_ = nullptr;
    MeetingRecoveryLinksView* links_ = nullptr;
    QWidget* picker_ = nullptr;
    QButtonGroup* tabs_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* chat_ = nullptr;
    MeetingNotesView* notes_ = nullptr;
    TranscriptView* transcript_ = nullptr;
};

} // namespace nimbra::gui
