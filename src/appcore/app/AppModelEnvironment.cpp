// The program's environment of the application model: it reads the bundle
// and the settings file and builds the platform's services, as the model's
// parameterless construction does.

#include "appcore/app/AppModelEnvironment.hpp"

#include <utility>

#include "adapters/account/BundleConfiguration.hpp"
#include "adapters/account/CognitoAccountAuthDesktop.hpp"
#include "adapters/account/LocalServiceSignInPage.hpp"
#include "adapters/account/NativeAccountWebAuthentication.hpp"
#include "adapters/capture/NativeMeetingCaptureService.hpp"
#include "adapters/http/LocalServiceTrust.hpp"
#include "adapters/screen/DisplayLocator.hpp"
#include "adapters/screen/NativeScreenContextService.hpp"
#include "adapters/settings/SettingsFile.hpp"
#include "adapters/system/LogindSystemInterruptions.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "adapters/workspace/LocalWriterIdentity.hpp"

namespace nimbra {

#if defined(NIMBRA_TESTING_SEAMS)
namespace {

std::optional<http::CurlTestingSeam> testBuildTransport(const json::Object& info) {
    const json::Value* value = info.find("NimbraTestBuildTransport");
    if (value == nullptr || !value->isObject()) return std::nullopt;
    const json::Object& transport = value->asObject();
    http::CurlTestingSeam seam;
    const json::Value* authority = transport.find("certificateAuthorityFile");
    if (authority == nullptr || !authority->isString() || authority->asString().empty()) return std::nullopt;
    seam.extraCertificateAuthorityFile = authority->asString();
    if (const json::Value* connectTo = transport.find("connectTo")) {
        if (!connectTo->isArray()) return std::nullopt;
        for (const json::Value& entry : connectTo->asArray()) {
            if (!entry.isString()) return std::nullopt;
            seam.connectTo.push_back(entry.asString());
        }
    }
    return seam;
}

} // namespace
#endif

AppBundleSettings appBundleSettings(const json::Object& info) {
    AppBundleSettings settings;
    try {
        settings.configuration = ManagedServiceConfiguration::fromInfoDictionary(json::Value(info));
    } catch (const json::JsonError&) {
        settings.configuration.reset();
        settings.configurationRefused = true;
    } catch (const AccountAuthFailure&) {
        settings.configuration.reset();
        settings.configurationRefused = true;
    }
    settings.temporaryAccountSession =
        bundleBoolean(info, AppModel::temporaryAccountSessionKey).value_or(false);
#if defined(NIMBRA_TESTING_SEAMS)
    settings.testBuildTransport = testBuildTransport(info);
#endif
    return settings;
}

AppModel::Environment makeProgramEnvironment(ProgramPorts ports) {
    MainExecutor& main = *ports.main;
    AppModel::Environment environment;
    environment.main = ports.main;
    environment.actorExecutor = ports.actorExecutor;
    environment.clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});

    // The bundle: the configuration and the sign-in service, built even
    // without a configuration.
    const json::Object info = readBundleInfo(ports.bundleDirectory);
    const AppBundleSettings bundle = appBundleSettings(info);
    std::shared_ptr<AccountWebAuthenticating> browser =
        ports.browser ? std::move(ports.browser) : NativeAccountWebAuthentication::make();
    // A build made for the local service stack trusts the stack's authority,
    // for loopback hosts only, and sends the browser to its loopback page.
    const std::optional<http::LocalServiceTrust> localServices = http::LocalServiceTrustPolicy::fromBundle(info);
    http::installLocalServiceTrust(localServices);
    if (localServices && bundle.configuration && !localServices->authorizePage.empty()) {
        browser = withLocalServiceSignInPage(std::move(browser), bundle.configuration->cognitoOrigin().string(),
                                             localServices->authorizePage);
    }
    auto account = makeDesktopAccountAuth(ports.actorExecutor, bundle.configuration, std::move(browser));
    // The desktop service keeps the session in the keyring: the account
    // model is told what the service does, whatever the bundle asks for.
    environment.accountSessionIsTemporary = account->isSessionTemporary();
    environment.accountService = account;
    environment.cloudConfiguration = bundle.configuration;
    environment.cloudConfigurationRefused = bundle.configurationRefused;
    if (bundle.configuration) {
        CloudWorkspaceTransportConfiguration transport;
#if defined(NIMBRA_TESTING_SEAMS)
        transport.testingSeam = bundle.testBuildTransport;
#endif
        environment.cloudClient = CloudWorkspaceClient::make(
            ports.actorExecutor, CloudWorkspaceClientSettings::from(*bundle.configuration), account,
            bundle.configuration->usesScopedStartupOptimizations(), std::move(transport));
        // The writer ID each run used, beside the settings: a run after a
        // crash takes the crashed run's, so its meeting is recovered at once.
        if (const auto settingsPath = SettingsFile::defaultPath()) {
            auto writers = std::make_shared<LocalWriterIdentity>(settingsPath->parent_path() / "workspace-writers.json");
            environment.cloudClient->setWriterIdentity(
                [writers](const std::string& subject) { return writers->claim(subject); });
        }
    }

    // The settings file of this computer (user defaults).
    if (const auto path = SettingsFile::defaultPath()) environment.settings = std::make_shared<SettingsFile>(*path);

    // Screen capture: the skeleton's service has no hand-off; each signed-in
    // workspace gets one of its own.
    NativeScreenContextService::Options skeletonOptions;
    skeletonOptions.ownDrawing = ports.ownDrawing;
    environment.screenContextService = NativeScreenContextService::make(main, std::move(skeletonOptions));
    environment.makeScreenContextService = [&main, clock = environment.clock, ownDrawing = ports.ownDrawing](
                                               std::shared_ptr<TestingScreenImageHandoff> handoff,
                                               std::optional<ManagedNativeOptimizationProfile>) {
        NativeScreenContextService::Options options;
        options.imageHandoff = std::move(handoff);
        options.clock = clock.get();
        options.ownDrawing = ownDrawing;
        return std::static_pointer_cast<ScreenContextService>(NativeScreenContextService::make(main, std::move(options)));
    };
    environment.makeCaptureService = [executors = CaptureExecutors{main.executor(), ports.actorExecutor}](
                                         std::shared_ptr<ApplicationWorkGate> gate,
                                         const ManagedServiceConfiguration& configuration) {
        return std::static_pointer_cast<MeetingCaptureService>(
            NativeMeetingCaptureService::make(executors, std::move(gate), configuration.nativeOptimizationProfile()));
    };

    environment.systemInterruptions = LogindSystemInterruptions::make(ports.actorExecutor, main.executor());
    environment.applicationActivation =
        ports.applicationActivation ? std::move(ports.applicationActivation) : std::make_shared<ApplicationActivation>();
    environment.globalKeyboardService = std::move(ports.globalKeyboardService);
    environment.shortcutPreferences = std::make_shared<MemoryKeyboardShortcutPreferences>();
    environment.keyboardMonitor = std::move(ports.keyboardMonitor);
    environment.makeOverlayWindow = std::move(ports.makeOverlayWindow);
    environment.makeScreenPointerOverlay = std::move(ports.makeScreenPointerOverlay);
    environment.windowCapturePrivacy = std::move(ports.windowCapturePrivacy);
    // None without an X display: the guidance crop then stays centred.
    environment.displayLocator = X11DisplayLocator::open();
    environment.exportDestinationChooser = std::move(ports.exportDestinationChooser);
    environment.exportFileWriter = atomicExportFileWriter();
    return environment;
}

} // namespace nimbra
