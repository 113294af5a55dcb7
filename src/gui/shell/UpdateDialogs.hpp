#pragma once

// The software update in the program: the update controller over the signed
// feed engine, its alerts and the engine's ordinary screens as window-modal
// alerts (opened, never run in a loop of their own), the launch
// prompt, and the start of the new version once the application has quit.
//
//     auto updates = SoftwareUpdateShell::make(*main, requestQuit);
//     actions.checkForUpdates = [&] { updates->checkForUpdates(); };
//     …  once `model->initialize()` has finished:  updates->start(model, actors.get_executor());
//     …  after the event loop:  updates->relaunchIfInstalled();
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>
#include <optional>

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "appcore/app/AppModel.hpp"
#include "appcore/app/SoftwareUpdateController.hpp"
#include "appcore/shell/ShellMenuPolicy.hpp"
#include "gui/look/NimbraAlert.hpp"

namespace nimbra {
class MainExecutor;
class SignedFeedUpdateEngine;
} // namespace nimbra

namespace nimbra::gui {

// The alert of an update alert or screen: plain texts (the message and the
// informative text, which may carry the feed's words, are never read as
// markup or links), the buttons (object names "updateAlertButton0", "…1", …
// in the order given; an OK button when there are none), the first the
// default.
std::unique_ptr<NimbraAlert> makeUpdateAlert(const std::string& message, const std::string& informative,
                                             const std::vector<std::string>& buttons, QWidget* parent = nullptr);

// Shows `alert` as the app's alert with its buttons in order and answers
// 1000, 1001, 1002 for them (-1 when it closed without a choice).
UpdateAlertPresenter makeUpdateAlertPresenter(const MainExecutor& main);

// The engine's ordinary screens: the offer of a found update, the
// up-to-date notice and errors. Progress shows in the controller's status.
std::shared_ptr<UpdateEngineUserDriver> makeStandardUpdateScreens(const MainExecutor& main);

class SoftwareUpdateShell {
public:
    // Builds the controller, not yet configured: "Check for Updates…" does
    // nothing until `start`. `requestQuit`: the shell's quit.
    static std::unique_ptr<SoftwareUpdateShell> make(const MainExecutor& main, std::function<void()> requestQuit);
    // Configures the controller from the `Info.json` beside the program and
    // starts the launch prompt. Called once, after the application model's
    // `initialize()`.
    void start(const std::shared_ptr<AppModel>& model, boost::asio::any_io_executor actors);

    const std::shared_ptr<SoftwareUpdateController>& controller() const { return controller_; }
    UpdateMenuState menuState() const;
    void checkForUpdates() { controller_->checkForUpdates(); }
    std::optional<bool> answerQuit(TerminationOrigin origin) { return controller_->prepareTermination(origin); }
    // Starts the new version when one was made current; call after the
    // event loop ended and the model is gone.
    void relaunchIfInstalled();

private:
    const MainExecutor* main_ = nullptr;
    std::function<void()> requestQuit_;
    std::shared_ptr<SoftwareUpdateController> controller_;
    std::shared_ptr<SignedFeedUpdateEngine> engine_;
};

} // namespace nimbra::gui
