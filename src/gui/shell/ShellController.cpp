/*
 * Routes requests from outside the widgets to the model, the sign-in browser session or the quit
 * road. Quit requests and termination signals both pass through requestQuit, while a received URL
 * is first classified and then either delivered to the browser session or answered by showing the
 * console. The model is locked anew for each use, and once it is gone those requests do nothing.
 */
#include "gui/shell/ShellController.hpp"

#include <utility>

#include <QtCore/QMetaObject>

#include "adapters/account/NativeAccountWebAuthentication.hpp"
#include "appcore/app/AppModel.hpp"
#include "domain/Account.hpp"
#include "gui/shell/TerminationSignals.hpp"

namespace nimbra::gui {

namespace {

// The browser hands the sign-in's answer back as "<callback>?code=…&state=…"
// (or "#…"): the callback URL followed by its query, fragment or nothing.
bool isCallbackOf(std::string_view url, std::string_view callback) {
    if (!url.starts_with(callback)) return false;
    // The prefix alone is not enough: the callback followed by "?code=1" matches, but followed by
    // "x" it is a different address and does not.
    if (url.size() == callback.size()) return true;
    const char next = url[callback.size()];
    return next == '?' || next == '#' || next == '/';
}

} // namespace

ShellController::InstanceRequest ShellController::instanceRequest(std::string_view url) {
    if (isCallbackOf(url, ManagedServiceConfiguration::callbackURLString) ||
        isCallbackOf(url, ManagedServiceConfiguration::testingCallbackURL)) {
        return InstanceRequest::signInCallback;
    }
    return InstanceRequest::showConsole;
}

ShellController::ShellController(std::shared_ptr<AppModel> model,
                                 std::shared_ptr<NativeAccountWebAuthentication> browser, ShellQuitRoad::Hooks hooks,
                                 QObject* parent)
    : QObject(parent), model_(model), browser_(std::move(browser)),
      road_(ShellQuitRoad::make(model, std::move(hooks))) {}

ShellController::~ShellController() = default;

// Returns before the quit road starts, as the call waits for a later turn of the event loop. If
// the controller is destroyed first, Qt drops the call.
void ShellController::requestQuit(TerminationOrigin origin) {
    QMetaObject::invokeMethod(
        this, [this, origin] { road_->requestTermination(origin); }, Qt::QueuedConnection);
}

bool ShellController::watchTerminationSignals() {
    // A repeated call makes no second watcher; it reports the state of the first, even if that one
    // is not watching.
    if (signals_ != nullptr) return signals_->isWatching();
    signals_ = new TerminationSignalWatcher([this](int) { requestQuit(TerminationOrigin::signal); }, this);
    return signals_->isWatching();
}

void ShellController::bringConsoleForward() {
    const auto model = model_.lock();
    if (!model) return;
    // Copied: the action may replace itself while it runs.
    const std::function<void()> open = model->openConsoleAction();
    if (open) open();
}

void ShellController::openSettings() {
    // The destination is set first, so the console comes forward with settings already selected.
    if (const auto model = model_.lock()) model->setDestination(ConsoleDestination::settings());
    bringConsoleForward();
}

void ShellController::receiveInstanceURL(const std::string& url) {
    switch (instanceRequest(url)) {
    case InstanceRequest::signInCallback:
        // Dropped by the session when no sign-in waits for it.
        if (browser_) browser_->deliver(url);
        return;
    case InstanceRequest::showConsole:
        bringConsoleForward();
        return;
    }
}

} // namespace nimbra::gui
