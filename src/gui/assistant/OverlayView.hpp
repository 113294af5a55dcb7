#pragma once

// The whole content of the floating overlay panel: the composer panel (test
// environment lines, the question field and its send button, one status
// line), the control row (console, recording controls, screen awareness,
// on-screen guidance, capture privacy, the AI modes menu, expand or
// collapse, close) and, while expanded, the chat of the overlay's target.
// What each part shows comes from `OverlayViewPolicy`; the view's own state
// and its reactions to the model live in `OverlayViewState`. Its buttons
// never take the keyboard focus; only the question field does. It follows
// the overlay, the assistant, the preferences, the account and the meeting
// list (whose meetings' titles the context menu lists).
//
//     auto* view = new OverlayView(areas);            // the panel's content
//     view->setPanelExpander([panel](bool expanded) { panel->setExpanded(expanded); });
//
// The chat is made when it expands, destroyed when it collapses and made
// anew for each target epoch. "Activate the application" opens the console
// and asks its window to come forward.
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtGui/QAction>
#include <QtWidgets/QWidget>

#include "appcore/assistant/OverlayViewPolicy.hpp"
#include "appcore/assistant/OverlayViewState.hpp"
#include "appcore/observation/FollowedReads.hpp"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace nimbra {
class AppAccount;
class AppAssistantViews;
class AppMeetingList;
class AppNavigation;
class AppOverlay;
class AppPreferences;
struct AppAreas;
} // namespace nimbra

namespace nimbra::gui {

class BusyIndicator;
class OverlayChatView;
class OverlayRecordingControlsView;
class ReplyFrameTimer;

class OverlayView final : public QWidget {
    Q_OBJECT

public:
#if defined(NIMBRA_TESTING_SEAMS)
    // What the view follows after its last refresh.
    const FollowedReads& readsForTesting() const { return reads_; }
#endif
    // `areas` may be empty (pictures). `frames`: the reply views' frame
    // timer (tests); none: the shared one.
    explicit OverlayView(const AppAreas& areas, QWidget* parent = nullptr, ReplyFrameTimer* frames = nullptr);
    ~OverlayView() override;

    // Grows or shrinks the panel; set by whoever made the panel.
    void setPanelExpander(std::function<void(bool expanded)> expander) { panelExpander_ = std::move(expander); }
    // Told the height the whole content would take whenever it changes (the
    // rows and, while the chat shows, all of the chat's rows built so far),
    // so that an expanded panel fits it; set by whoever made the panel.
    void setWantedHeightFollower(std::function<void(int height)> follower);
    int wantedHeight() const;

    void refresh();
    // Show decided values: the model's, or fixture values for pictures.
    void applyComposer(const OverlayComposer& composer);
    void applyControls(const OverlayControlRow& row);
    void applyMenu(const OverlayModesMenu& menu);
    void applyDraft(const std::string& draft);
    // Pictures without a model: puts `chat` where the expanded chat goes.
    void showChatForPicture(OverlayChatView* chat);
    OverlayRecordingControlsView* recordingControls() const { return recording_; }

    const OverlayViewState& state() const { return *state_; }
    QLineEdit* questionField() const { return field_; }
    QToolButton* sendButton() const { return send_; }
    QToolButton* expandButton() const { return expand_; }
    QToolButton* screenButton() const { return screen_; }
    QToolButton* guidanceButton() const { return guidance_; }
    QToolButton* privacyButton() const { return privacy_; }
    QToolButton* modesButton() const { return modes_; }
    QMenu* modesMenu() const { return modesMenu_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* settingsButton() const { return settings_; }
    OverlayChatView* chat() const { return chat_; }

private:
    void syncChat();
    void reportWantedHeight();
    void questionEdited(const QString& text);
    // Opens the console and brings its window forward.
    void activateApplication();

    std::weak_ptr<AppOverlay> overlay_;
    std::weak_ptr<AppAssistantViews> assistant_;
    std::weak_ptr<AppPreferences> preferences_;
    std::weak_ptr<AppAccount> account_;
    std::weak_ptr<AppMeetingList> meetings_;
    // The trips to the console alone.
    std::weak_ptr<AppNavigation> navigation_;
    ReplyFrameTimer* frames_;
    std::unique_ptr<OverlayViewState> state_;
    std::function<void(bool)> panelExpander_;
    FollowedReads reads_{[this] { refresh(); }};
    std::function<void(int)> wantedHeightFollower_;
    int reportedHeight_ = -1;

    QVBoxLayout* column_;
    QWidget* composerPanel_;
    QWidget* controlRow_;
    QVBoxLayout* testLines_;
    QLineEdit* field_;
    BusyIndicator* preparing_;
    QToolButton* send_;
    QLabel* status_;
    QPushButton* settings_;
    QToolButton* console_;
    OverlayRecordingControlsView* recording_;
    QToolButton* screen_;
    QToolButton* guidance_;
    QToolButton* privacy_;
    QToolButton* modes_;
    QMenu* modesMenu_;
    QToolButton* expand_;
    QToolButton* close_;
    OverlayChatView* chat_ = nullptr;
    UUID chatEpoch_;

    std::optional<OverlayComposer> composer_;
    std::optional<OverlayControlRow> controls_;
    std::optional<OverlayModesMenu> menu_;
    // The menu's switches, set again from `menu_` when a change was refused.
    QPointer<QAction> includeHistoryItem_;
    QPointer<QAction> includeNotesItem_;
};

} // namespace nimbra::gui
