// The update alerts as the user meets them: the launch prompt and the quit
// after a failed update.

#include <memory>

#include "appcore/app/SoftwareUpdateController.hpp"
#include "appcore/app/UpdatePromptController.hpp"
#include "gui/shell/UpdateDialogs.hpp"
#include "screenshots/ScreenshotPages.hpp"

namespace nimbra::screenshots {

// The message and buttons come from UpdatePromptController's constants, so this page follows any
// change to them. The second text, with its version and build numbers, is fixed here and has to be
// kept in step by hand.
std::unique_ptr<QWidget> makeUpdatePromptPage() {
    return gui::makeUpdateAlert(
        std::string(UpdatePromptController::message),
        "Nimbra 1.3.0 (130) is available. You have 1.2.4 (124). Updating finishes your current work first, then "
        "restarts Nimbra.",
        {std::string(UpdatePromptController::updateNowButton), std::string(UpdatePromptController::remindLaterButton),
         std::string(UpdatePromptController::skipButton)});
}

// Every string here is a SoftwareUpdateController constant, so a change of wording there needs no
// edit on this page.
std::unique_ptr<QWidget> makeUpdateQuitPage() {
    return gui::makeUpdateAlert(
        std::string(SoftwareUpdateController::quitMessage),
        std::string(SoftwareUpdateController::quitInformative),
        {std::string(SoftwareUpdateController::retryButton), std::string(SoftwareUpdateController::quitButton)});
}

} // namespace nimbra::screenshots
