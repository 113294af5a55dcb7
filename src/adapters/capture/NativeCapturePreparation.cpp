/*
 * Turns a capture configuration into a readiness report: one entry per selected source, plus a
 * state and a sentence for speech. Preparation places that report between two side effects, the
 * microphone request before it and the speech install after it, and builds it again once an
 * install has returned. Platform access goes through the std::function members that `live()`
 * fills; an empty one throws std::bad_function_call when it is called. A wait can outlast the
 * caller's claim, so preparation validates the receipt and the cancellation token again around the
 * steps with side effects.
 */
#include "adapters/capture/NativeCapturePreparation.hpp"

#include <algorithm>
#include <cctype>

#include "adapters/speech/PocketsphinxRecognizer.hpp"

namespace nimbra {

namespace {

constexpr const char* kInstallModel = "Install the local speech model (package pocketsphinx-en-us) before recording.";

// The cases are the integer values of MicrophoneAuthorizationStatus, because the status operation
// returns a plain int. A value outside 0 to 3 becomes unavailable, so an unknown status is never
// taken for a granted permission.
SourceReadiness microphoneReadiness(int status) {
    const auto source = AudioSourceKind::microphone;
    switch (status) {
    case 0: return {source, ReadinessState::permissionRequired, "Prepare requests microphone permission without recording."};
    case 1:
        return {source, ReadinessState::permissionRestricted,
                "Microphone access is restricted by this computer's policy. Contact its administrator."};
    case 2:
        return {source, ReadinessState::permissionDenied, "Enable microphone access in your desktop's privacy settings."};
    case 3:
        return {source, ReadinessState::ready,
                "Microphone permission is granted. Device acquisition is checked at Start."};
    default: return {source, ReadinessState::unavailable, "Microphone permission status is unavailable."};
    }
}

// The sound server is not asked: the answer is the same constant on every call, so a missing
// output device does not show in readiness.
SourceReadiness computerAudioReadiness() {
    return {AudioSourceKind::systemAudio, ReadinessState::authorizationAtStart,
            "Computer audio is checked when you start; no prompt appears. Prepare does not record or verify it. If it "
            "fails, check that the sound server is running and an output device is selected."};
}

} // namespace

// Only the part before the first '-', '_', '.' or '@' counts, in lower case: "EN_gb.UTF-8" is cut
// to "en" and gives "en-US", while "eng" and an empty identifier give no locale.
std::optional<std::string> supportedSpeechLocale(const std::string& localeIdentifier) {
    std::string language;
    for (char c : localeIdentifier) {
        if (c == '-' || c == '_' || c == '.' || c == '@') break;
        // The cast matters because std::tolower is undefined for a negative value other than EOF,
        // which a plain char outside ASCII can be.
        language += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (language == "en") return std::string("en-US");
    return std::nullopt;
}

LocalSpeechReadiness localSpeechReadiness(const CaptureConfiguration& configuration,
                                          const std::string& modelDirectory) {
    // The language is tested before the files, so an unsupported one is reported as unavailable
    // and not as assetsRequired, the one state that lets `prepare` go on to the installer.
    if (!supportedSpeechLocale(configuration.localeIdentifier))
        return {ReadinessState::unavailable, "The selected language is unavailable for local transcription."};
    if (!PocketsphinxRecognizer::isModelInstalled(modelDirectory)) return {ReadinessState::assetsRequired, kInstallModel};
    // The model's files, not a decoder built from them: readiness is asked
    // at every start, and a decoder is tens of megabytes the run builds anyway.
    if (!PocketsphinxRecognizer::isModelReadable(modelDirectory))
        return {ReadinessState::unavailable, "This computer cannot run the local speech recognizer."};
    return {ReadinessState::ready, "Local speech assets are installed. No audio is sent to a transcription server."};
}

NativeCapturePreparationDependencies NativeCapturePreparationDependencies::live() {
    NativeCapturePreparationDependencies live;
    // With this constant status the permission request in `prepare` is skipped.
    live.microphoneStatus = [] { return static_cast<int>(MicrophoneAuthorizationStatus::authorized); };
    live.requestMicrophoneAccess = []() -> boost::asio::awaitable<bool> { co_return true; };
    live.speechReadiness = [](CaptureConfiguration configuration) -> boost::asio::awaitable<LocalSpeechReadiness> {
        co_return localSpeechReadiness(configuration, PocketsphinxRecognizer::defaultModelDirectory().string());
    };
    // Returns without effect when the model is present by now, for example because it was added
    // after readiness was read. Otherwise it throws the same sentence that readiness shows for
    // missing assets.
    live.installSpeechAssets = [](CaptureConfiguration configuration,
                                  const NativeCaptureReceipt& receipt) -> boost::asio::awaitable<void> {
        receipt.validateAcquisition();
        if (!supportedSpeechLocale(configuration.localeIdentifier))
            throw CaptureFailure("The local transcription language became unavailable during preparation.");
        receipt.validateAcquisition();
        // Models come from the system's package manager; Nimbra downloads nothing.
        if (!PocketsphinxRecognizer::isModelInstalled()) throw CaptureFailure(kInstallModel);
        co_return;
    };
    return live;
}

boost::asio::awaitable<CaptureReadiness> NativeCapturePreparationDependencies::readiness(
    CaptureConfiguration configuration) const {
    CaptureReadiness result;
    // Sorted by raw value: "microphone" before "systemAudio" (the set's order).
    for (AudioSourceKind source : configuration.sources) {
        result.sources.push_back(source == AudioSourceKind::microphone ? microphoneReadiness(microphoneStatus())
                                                                       : computerAudioReadiness());
    }
    // Leaves before the speech operation is asked, so an empty selection gets its own sentence
    // even when the model is missing too.
    if (result.sources.empty()) {
        result.transcription = ReadinessState::unavailable;
        result.detail = "Select at least one audio source.";
        co_return result;
    }
    LocalSpeechReadiness speech = co_await speechReadiness(configuration);
    result.transcription = speech.state;
    result.detail = std::move(speech.detail);
    co_return result;
}

boost::asio::awaitable<CaptureReadiness> NativeCapturePreparationDependencies::prepare(
    CaptureConfiguration configuration, const NativeCaptureReceipt& receipt, CancellationToken cancellation) const {
    receipt.validateAcquisition();
    cancellation.throwIfCancelled();
    if (configuration.sources.empty()) co_return co_await readiness(configuration);
    // Only an undetermined status leads to a request. Its answer is discarded because the
    // readiness below reads the status again and reports a refusal as that source's state.
    if (configuration.sources.contains(AudioSourceKind::microphone) &&
        microphoneStatus() == static_cast<int>(MicrophoneAuthorizationStatus::notDetermined)) {
        receipt.validateAcquisition();
        (void)co_await requestMicrophoneAccess();
        receipt.validateAcquisition();
    }
    cancellation.throwIfCancelled();
    CaptureReadiness current = co_await readiness(configuration);
    receipt.validateAcquisition();
    cancellation.throwIfCancelled();
    // Both ready and unavailable leave here, since an install could change neither; only missing
    // assets go on.
    if (current.transcription != ReadinessState::assetsRequired) co_return current;
    // Assets are not installed while a source is blocked.
    if (std::any_of(current.sources.begin(), current.sources.end(),
                    [](const SourceReadiness& s) { return !s.canAttemptStart(); }))
        co_return current;
    cancellation.throwIfCancelled();
    receipt.validateAcquisition();
    co_await installSpeechAssets(configuration, receipt);
    receipt.validateAcquisition();
    cancellation.throwIfCancelled();
    // The earlier report still says assetsRequired, so the state is read afresh for the caller.
    CaptureReadiness after = co_await readiness(configuration);
    receipt.validateAcquisition();
    cancellation.throwIfCancelled();
    co_return after;
}

} // namespace nimbra
