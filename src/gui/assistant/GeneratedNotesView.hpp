#pragma once

// The AI-notes area of one meeting in the console: "Generate notes" with
// its hints, the pending row, the notices, earlier notes saves that could
// not be confirmed (send again or mark reviewed), and every notes request of
// the meeting: the newest as the current version, the others under
// "Earlier versions". A completed version shows its notes with their
// evidence, its latest edit, export and "Edit notes" (the editor sheet).
// It follows the meeting list, the assistant, the preferences and the
// meeting records (the user's notes draft) and touches only the parts whose
// values changed; a
// version's widgets are rebuilt only when its record is replaced.
//
//     auto* area = new GeneratedNotesView(areas, meeting, parent);
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "appcore/assistant/AssistantNotesArea.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
#include "gui/look/NimbraAlert.hpp"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace nimbra {
class AppAccount;
class AppAssistantViews;
class AppMeetingList;
class AppMeetingRecords;
class AppPreferences;
struct AppAreas;
} // namespace nimbra

namespace nimbra::gui {

class DisclosureButton;
class GeneratedNotesEditor;

class GeneratedNotesView final : public QWidget {
    Q_OBJECT
public:
#if defined(NIMBRA_TESTING_SEAMS)
    // What the view follows after its last refresh.
    const FollowedReads& readsForTesting() const { return reads_; }
#endif
    // `areas` may be empty (pictures): the state then comes from `apply`.
    GeneratedNotesView(const AppAreas& areas, MeetingPresentation meeting, QWidget* parent = nullptr,
                       TitleDateFormat format = {});
    ~GeneratedNotesView() override;

    void apply(const AssistantNotesAreaState& state);

    // The open editor sheet and review alert, while open.
    GeneratedNotesEditor* editorSheet() const;
    NimbraAlert* reviewAlert() const { return review_; }
    // Opens the earlier versions (pictures).
    void expandEarlierVersions();

private:
    struct Shown {
        AssistantRequestIdentity identity;
        std::shared_ptr<const AssistantRequestRecord> record;
        bool sourcesChanged = false;
        QWidget* widget = nullptr;
    };

    void refresh();
    QWidget* versionWidget(const AssistantNotesVersion& version, bool earlier, QWidget* parent);
    void placeVersions(const std::vector<AssistantNotesVersion>& versions);
    void placeChanges(const std::vector<AssistantNotesChange>& changes);
    void openEditor(const AssistantRequestIdentity& identity);
    void openReview(const std::shared_ptr<AssistantWriteIssue>& issue);

    // The areas it reads and the ones its editor and evidence sheets need;
    // all null without a model.
    std::shared_ptr<AppAssistantViews> assistant_;
    std::shared_ptr<AppMeetingList> meetings_;
    std::shared_ptr<AppMeetingRecords> records_;
    std::shared_ptr<AppPreferences> preferences_;
    std::shared_ptr<AppAccount> account_;
    MeetingPresentation meeting_;
    TitleDateFormat format_;
    FollowedReads reads_{[this] { refresh(); }};
    std::optional<AssistantRequestIdentity> pending_;
    QPointer<GeneratedNotesEditor> editor_;
    QPointer<NimbraAlert> review_;
    std::shared_ptr<AssistantWriteIssue> resolvingIssue_;

    QPushButton* generate_ = nullptr;
    QCheckBox* includeNotes_ = nullptr;
    QLabel* saveNotesHint_ = nullptr;
    QLabel* hint_ = nullptr;
    QWidget* pendingRow_ = nullptr;
    QWidget* ownerNoticeRow_ = nullptr;
    QLabel* ownerNotice_ = nullptr;
    QWidget* globalNoticeRow_ = nullptr;
    QLabel* globalNotice_ = nullptr;
    QWidget* changesBox_ = nullptr;
    std::vector<std::pair<std::string, QWidget*>> changes_;
    QWidget* currentBox_ = nullptr;
    std::optional<Shown> current_;
    DisclosureButton* earlierToggle_ = nullptr;
    QWidget* earlierBox_ = nullptr;
    std::vector<Shown> earlier_;
    QLabel* emptyLine_ = nullptr;
};

} // namespace nimbra::gui
