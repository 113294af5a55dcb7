#pragma once

// The full-window sign-in landing a signed-out user sees in place of the
// console: a dark gradient with a teal glow from the lower left, the
// product mark, "Nimbra", one "Sign in" button and a 36-pixel status slot
// under it (a spinner with "Cancel" while the sign-in runs, else the
// account's last notice, else nothing; its height never changes, so nothing
// above it moves). A notice longer than the slot wraps at 320 pixels and
// runs on below it, whole: it lies over the slot rather than in it. Keyboard focus goes to the button whenever the landing
// is shown; Return signs in from anywhere on it, Space on the focused
// button. Without a compositing manager the opaque, reduced-transparency
// forms are drawn.
//
//     auto* landing = new SignInLandingView({.signIn = …, .cancelSignIn = …});
//     landing->apply(LandingInput::of(*model->accountWorkspace()));
//
// Object names for tests: "landingSignIn", "landingStatus",
// "landingSpinner", "landingCancel", "landingNotice".
//
// Thread-safety: GUI thread only.

#include <functional>
#include <optional>

#include <QtWidgets/QWidget>

#include "appcore/console/SignInLandingPolicy.hpp"

class QLabel;
class QPushButton;

namespace nimbra::gui {

class ActivitySpinner;
class CompositorCheck;
class LandingGlassButton;
class NimbraLandingMark;

struct SignInLandingActions {
    std::function<void()> signIn;
    std::function<void()> cancelSignIn;
};

class SignInLandingView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int maximumWidth = 360;
    static constexpr int titleSize = 30;

    explicit SignInLandingView(SignInLandingActions actions, QWidget* parent = nullptr);
    ~SignInLandingView() override;

    void apply(const LandingInput& input);
    void setReduceTransparency(bool reduce);
    bool reduceTransparency() const { return reduceTransparency_; }
    // Follows `compositor` from now on: no compositing manager, opaque forms.
    void followCompositor(CompositorCheck& compositor);

    LandingGlassButton* signInButton() const { return button_; }
    QWidget* statusSlot() const { return status_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void signIn();
    // Lays the notice over the slot's top, as tall as its wrapped lines.
    void placeNotice();

    SignInLandingActions actions_;
    bool reduceTransparency_ = true;
    NimbraLandingMark* mark_ = nullptr;
    LandingGlassButton* button_ = nullptr;
    QWidget* status_ = nullptr;
    QWidget* busy_ = nullptr;
    ActivitySpinner* spinner_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* notice_ = nullptr;
};

} // namespace nimbra::gui
