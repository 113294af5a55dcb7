#pragma once

// The environment the program builds the application model from: what the
// platform provides (the sign-in service, the workspace client, the capture
// and screen services, logind, the settings file) around what the shell
// hands in (the window ports, the hot-key service, the browser session).
//
//     AppModel::Environment environment = makeProgramEnvironment({.main = &qtMain, .actorExecutor = pool, …});
//     auto model = AppModel::make(std::move(environment));
//
// Thread-safety: call on the main thread, before any window exists.

#include <filesystem>
#include <memory>
#include <optional>

#include "appcore/app/AppModel.hpp"
#include "foundation/json/Json.hpp"

#if defined(NIMBRA_TESTING_SEAMS)
#include "adapters/http/CurlTestingSeam.hpp"
#endif

namespace nimbra {

class AccountWebAuthenticating;
class OwnDrawingReader;

// What the bundle's information dictionary says about this part of the
// model: the service configuration (absent when missing or invalid) and the
// temporary-session switch (only a Boolean counts).
struct AppBundleSettings {
    std::optional<ManagedServiceConfiguration> configuration{};
    // The bundle's configuration keys were refused (not merely absent).
    bool configurationRefused = false;
    bool temporaryAccountSession = false;
#if defined(NIMBRA_TESTING_SEAMS)
    // A test build's way to the test servers: their authority and loopback
    // addresses, from the "NimbraTestBuildTransport" key ({"certificateAuthorityFile":
    // path, "connectTo": ["HOST:443:127.0.0.1:PORT", …]}). A release build
    // has no such key; a malformed one gives none.
    std::optional<http::CurlTestingSeam> testBuildTransport{};
#endif
};
AppBundleSettings appBundleSettings(const json::Object& info);

// What the shell provides.
struct ProgramPorts {
    MainExecutor* main = nullptr;
    boost::asio::any_io_executor actorExecutor{};
    std::shared_ptr<GlobalKeyboardShortcutService> globalKeyboardService{};
    std::shared_ptr<LocalKeyboardMonitor> keyboardMonitor{};
    OverlayWindowFactory makeOverlayWindow{};
    // None: this build has no on-screen guidance panel.
    ScreenPointerOverlayFactory makeScreenPointerOverlay{};
    std::shared_ptr<WindowCapturePrivacyController> windowCapturePrivacy{};
    std::shared_ptr<ApplicationActivation> applicationActivation{};
    ExportDestinationChooser exportDestinationChooser{};
    // The browser step of the sign-in; none: the desktop's default.
    std::shared_ptr<AccountWebAuthenticating> browser{};
    // Where `Info.json` is read; none: beside the program.
    std::optional<std::filesystem::path> bundleDirectory{};
    // What the on-screen guidance shows, blacked out of screen captures in
    // place of its windows; none: our windows are covered whole.
    std::shared_ptr<const OwnDrawingReader> ownDrawing{};
};

// The environment of the running program: the parameterless construction.
AppModel::Environment makeProgramEnvironment(ProgramPorts ports);

} // namespace nimbra
