// The live factories of a capture run: the sound server and the local
// recogniser.

#include "adapters/capture/NativeAudioCapture.hpp"
#include "adapters/capture/NativeMeetingCaptureService.hpp"
#include "adapters/speech/NativeLocalSpeechDriver.hpp"

namespace nimbra {

// The factories copy the executor, the flag and the address, so they stay usable after this call
// has returned.
NativeCaptureRuntimeDependencies NativeCaptureRuntimeDependencies::live(bool fastSpeechResults,
                                                                        boost::asio::any_io_executor work,
                                                                        std::string serverAddress) {
    NativeCaptureRuntimeDependencies dependencies;
    // Uses the same mapping as the live readiness check, so a language accepted there also
    // resolves when the capture starts.
    dependencies.supportedLocale = [](std::string localeIdentifier) -> boost::asio::awaitable<std::optional<std::string>> {
        co_return supportedSpeechLocale(localeIdentifier);
    };
    dependencies.speechDriver = [work, fastSpeechResults](std::string locale,
                                                          std::shared_ptr<NativeCaptureWorkScope> resource) {
        return std::shared_ptr<LocalSpeechDriver>(NativeLocalSpeechDriver::make(
            work, std::move(locale), std::move(resource), fastSpeechResults, liveSpeechRecognizerFactory()));
    };
    // Settings are built anew for each run with only the server address filled in. No restart
    // budget is passed, so the driver gets its default one.
    dependencies.audioDriver = [work, serverAddress](CaptureClock clock, std::shared_ptr<NativeCaptureRunScope> run) {
        PulseAudioConnection::Settings settings;
        settings.serverAddress = serverAddress;
        return std::shared_ptr<NativeAudioCaptureDriver>(NativeAudioCapture::make(work, clock, std::move(run), settings));
    };
    return dependencies;
}

} // namespace nimbra
