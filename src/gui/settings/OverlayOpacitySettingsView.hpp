#pragma once

// The overlay background opacity row of the Audio & overlay page: the title,
// a slider from 20 % to 100 % in steps of 5 % and the percentage in the
// user's locale, beside each other while they fit and the title above the
// slider otherwise, and a caption. Every move writes the model's account
// preference at once; showing the row writes nothing, and a stored value
// outside the range is shown normalised and stays stored until the slider
// moves. While the user reduces transparency, or no compositing manager
// runs, the overlay is solid anyway: the slider is disabled and the caption
// says why, following both live.
//
//     auto* opacity = new OverlayOpacitySettingsView(preferences, page);
//     opacity->setCompositing(compositor.present());
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>

#include <QtWidgets/QWidget>

#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/FollowedReads.hpp"

class QLabel;
class QSlider;

namespace nimbra {
class AppPreferences;
}

namespace nimbra::gui {

class SettingsAdaptiveRow;

class OverlayOpacitySettingsView final : public QWidget {
    Q_OBJECT

public:
    explicit OverlayOpacitySettingsView(std::shared_ptr<AppPreferences> preferences, QWidget* parent = nullptr);
    ~OverlayOpacitySettingsView() override;

    // Whether a compositing manager runs (the overlay may be translucent).
    void setCompositing(bool compositing);
    bool compositing() const { return compositing_; }
    void refresh();

    QSlider* slider() const { return slider_; }
    QLabel* percentLabel() const { return percent_; }
    QLabel* captionLabel() const { return caption_; }
    SettingsAdaptiveRow* row() const { return row_; }

private:
    void write(int position);

    std::weak_ptr<AppPreferences> preferences_;
    FollowedReads reads_{[this] { refresh(); }};
    bool compositing_ = false;
    QSlider* slider_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* caption_ = nullptr;
    SettingsAdaptiveRow* row_ = nullptr;
};

} // namespace nimbra::gui
