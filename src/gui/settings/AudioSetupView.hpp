#pragma once

// The one view of the audio setup of new meetings, in three places:
// - the console's Home page (`repairOnly`): only what needs repair or a
//   review (blocked permissions with their repair text and the "Open Sound
//   Settings" button, else "Review audio settings"), and nothing at all,
//   taking no space, when nothing does;
// - the interrupted meeting's recovery view (`standard`): the include
//   checkbox, the readiness of each source and of local speech, check,
//   prepare, cancel, the setup's message and "Use microphone only";
// - the Audio & overlay settings page (`settings`): the same as a settings
//   list of titled rows with the preparation controls below.
//
//     auto* home = new AudioSetupView(capture, navigation, preferences, true,
//                                     AudioSetupView::Presentation::standard, parent);
//
// It reads the capture area and its `audioSetup()`, the navigation area's
// notice and the preferences' sound settings launcher on each of their change
// announcements and changes only what differs; it keeps one value of its own,
// the notice after the user asked for the sound settings, which goes with
// the view. On the Home page, the application becoming active again (the
// user back from the sound settings) starts a check while a permission is
// blocked.
//
// Thread-safety: GUI thread only.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

#include "appcore/observation/FollowedReads.hpp"
#include "appcore/settings/AudioSetupViewPolicy.hpp"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace nimbra {
class AppCapture;
class AppNavigation;
class AppPreferences;
}

namespace nimbra::gui {

class PrimaryButton;
class StatusPill;

class AudioStatusLabel;
class SettingsOutlineButton;
class SettingsSwitch;

class AudioSetupView final : public QWidget {
    Q_OBJECT

public:
    enum class Presentation { standard, settings };

    AudioSetupView(std::shared_ptr<AppCapture> capture, std::shared_ptr<AppNavigation> navigation,
                   std::shared_ptr<AppPreferences> preferences, bool repairOnly, Presentation presentation,
                   QWidget* parent = nullptr);
    ~AudioSetupView() override;

    bool repairOnly() const { return repairOnly_; }
    Presentation presentation() const { return presentation_; }
    const std::optional<std::string>& settingsNotice() const { return settingsNotice_; }

    // Re-reads both models (the change announcement calls it).
    void refresh();
    // The application became the active one.
    void applicationBecameActive();
    // "Open Sound Settings".
    void openSoundSettings();

    // ---- Parts, for tests and pictures ----
    // One source's parts; the repair parts are the Home page's, the rest
    // the full presentations'.
    struct SourceParts {
        QWidget* row = nullptr;
        QLabel* title = nullptr;
        QLabel* detail = nullptr;
        StatusPill* pill = nullptr;         // standard
        AudioStatusLabel* status = nullptr; // settings
        QLabel* excluded = nullptr;         // settings
        SettingsOutlineButton* allowAccess = nullptr;
        QPushButton* openSettings = nullptr; // beside the row (settings) or in its repair block
        QWidget* repairBlock = nullptr;      // standard and Home
        QLabel* repairText = nullptr;
    };
    const SourceParts& parts(AudioSourceKind source) const;
    QLabel* speechDetail() const { return speechDetail_; }
    StatusPill* speechPill() const { return speechPill_; }
    AudioStatusLabel* speechStatus() const { return speechStatus_; }
    QCheckBox* includeCheckbox() const { return includeCheckbox_; }
    SettingsSwitch* includeSwitch() const { return includeSwitch_; }
    QLabel* includeCaption() const { return includeCaption_; }
    QPushButton* checkButton() const { return check_; }
    QPushButton* prepareButton() const { return prepare_; }
    QWidget* progressRow() const { return progressRow_; }
    QLabel* phaseLabel() const { return phase_; }
    QPushButton* cancelButton() const { return cancel_; }
    QWidget* noticeRow() const { return noticeRow_; }
    QLabel* noticeLabel() const { return notice_; }
    QToolButton* dismissButton() const { return dismiss_; }
    QPushButton* useMicrophoneOnlyButton() const { return useMicrophoneOnly_; }
    QLabel* activeMeetingNote() const { return activeNote_; }
    QLabel* settingsNoticeLabel() const { return settingsNoticeLabel_; }
    QPushButton* reviewButton() const { return review_; }
    QWidget* repairContent() const { return repairContent_; }

private:
    void buildRepairContent();
    void buildStandard();
    void buildSettings();
    QWidget* buildProgressRow(QWidget* parent, int textSize);
    QWidget* buildNoticeRow(QWidget* parent, int textSize, bool allOrange);
    QPushButton* makeOpenSettingsButton(AudioSourceKind source, QWidget* parent, bool outline);
    void refreshRepair(const AudioSetupViewInput& input);
    void refreshStandard(const AudioSetupViewInput& input);
    void refreshSettings(const AudioSetupViewInput& input);
    void refreshShared(const AudioSetupViewInput& input);
    void writeIncludeComputerAudio(bool include);
    void useMicrophoneOnly();
    void dismissNotice();
    bool soundSettingsAvailable() const;

    std::weak_ptr<AppCapture> capture_;
    std::weak_ptr<AppNavigation> navigation_;
    std::weak_ptr<AppPreferences> preferences_;
    const bool repairOnly_;
    const Presentation presentation_;
    std::optional<std::string> settingsNotice_;
    FollowedReads reads_{[this] { refresh(); }};

    std::array<SourceParts, 2> sources_{};
    QLabel* speechDetail_ = nullptr;
    StatusPill* speechPill_ = nullptr;
    AudioStatusLabel* speechStatus_ = nullptr;
    QCheckBox* includeCheckbox_ = nullptr;
    SettingsSwitch* includeSwitch_ = nullptr;
    QLabel* includeCaption_ = nullptr;
    QPushButton* check_ = nullptr;
    QPushButton* prepare_ = nullptr;
    QWidget* progressRow_ = nullptr;
    QLabel* phase_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QWidget* noticeRow_ = nullptr;
    QLabel* notice_ = nullptr;
    QToolButton* dismiss_ = nullptr;
    QPushButton* useMicrophoneOnly_ = nullptr;
    QLabel* activeNote_ = nullptr;
    QLabel* settingsNoticeLabel_ = nullptr;
    QPushButton* review_ = nullptr;
    QWidget* repairContent_ = nullptr;
};

} // namespace nimbra::gui
