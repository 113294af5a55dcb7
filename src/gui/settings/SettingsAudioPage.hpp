#pragma once

// The settings page of the "Audio & overlay" section: the audio setup in its
// settings presentation, then the overlay block: background opacity, the
// reduce-transparency switch, whether the overlay is shown when a meeting
// starts, and the button that shows or hides the overlay now. The page holds
// no state of its own: every value belongs to the application model, and
// it follows the preferences' and the overlay's change announcements.
//
//     auto* page = new SettingsAudioPage(areas, scrollArea);
//
// Whether a compositing manager runs comes from a compositor check of the
// page's own (none off X11); `followCompositor` uses another one instead.
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>

#include <QtWidgets/QWidget>

#include "appcore/observation/FollowedReads.hpp"

class QLabel;

namespace nimbra {
struct AppAreas;
class AppOverlay;
class AppPreferences;
}

namespace nimbra::gui {

class AudioSetupView;
class CompositorCheck;
class OverlayOpacitySettingsView;

class SettingsAdaptiveRow;
class SettingsOutlineButton;
class SettingsSwitch;
class SettingsToggleRow;

class SettingsAudioPage final : public QWidget {
    Q_OBJECT

public:
    explicit SettingsAudioPage(const AppAreas& areas, QWidget* parent = nullptr);
    ~SettingsAudioPage() override;

    // Follows `compositor` (its present answer and each change) from now on.
    void followCompositor(CompositorCheck& compositor);
    // Whether the overlay can be translucent now.
    void setCompositing(bool compositing);

    void refresh();

    AudioSetupView* audioSetup() const { return audio_; }
    OverlayOpacitySettingsView* opacity() const { return opacity_; }
    SettingsToggleRow* reduceTransparencyRow() const { return reduce_; }
    SettingsSwitch* showOnStartSwitch() const { return showOnStart_; }
    SettingsOutlineButton* overlayButton() const { return overlayButton_; }
    SettingsAdaptiveRow* visibilityRow() const { return visibilityRow_; }

private:
    std::weak_ptr<AppPreferences> preferences_;
    std::weak_ptr<AppOverlay> overlay_;
    FollowedReads reads_{[this] { refresh(); }};
    AudioSetupView* audio_ = nullptr;
    OverlayOpacitySettingsView* opacity_ = nullptr;
    SettingsToggleRow* reduce_ = nullptr;
    SettingsSwitch* showOnStart_ = nullptr;
    SettingsOutlineButton* overlayButton_ = nullptr;
    SettingsAdaptiveRow* visibilityRow_ = nullptr;
    CompositorCheck* followed_ = nullptr;
};

} // namespace nimbra::gui
