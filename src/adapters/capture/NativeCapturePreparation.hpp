#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "application/session/NativeCaptureOperation.hpp"
#include "application/session/SessionPorts.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// The readiness of on-device speech for one language, with its sentence.
struct LocalSpeechReadiness {
    ReadinessState state = ReadinessState::unavailable;
    std::string detail;
    bool operator==(const LocalSpeechReadiness&) const = default;
};

// The microphone's permission as the platform reports it. Linux desktops have
// no such permission: the live status is always `authorized`.
enum class MicrophoneAuthorizationStatus { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// The speech locale a configuration's language maps to: English in any
// region is recognised with the US English model; other languages have none.
std::optional<std::string> supportedSpeechLocale(const std::string& localeIdentifier);

// The replaceable platform operations behind readiness and preparation, and
// the rules that combine them. `live()` connects them to this machine: the
// microphone is always authorised, speech is ready when the model is
// installed and its decoder starts, and preparing cannot install the model
// (that is the package manager's job), so it fails naming the package.
//
//     auto readiness = co_await NativeCapturePreparationDependencies::live().readiness(configuration);
//
// Thread-safety: a value; its operations may run on any executor.
struct NativeCapturePreparationDependencies {
    std::function<int()> microphoneStatus;
    std::function<boost::asio::awaitable<bool>()> requestMicrophoneAccess;
    std::function<boost::asio::awaitable<LocalSpeechReadiness>(CaptureConfiguration)> speechReadiness;
    std::function<boost::asio::awaitable<void>(CaptureConfiguration, const NativeCaptureReceipt&)> installSpeechAssets;

    static NativeCapturePreparationDependencies live();

    // Never fails: problems are states and sentences.
    boost::asio::awaitable<CaptureReadiness> readiness(CaptureConfiguration configuration) const;
    // Asks what can be asked without recording, then reports readiness;
    // throws the receipt's errors, CancellationError, or the install failure.
    boost::asio::awaitable<CaptureReadiness> prepare(CaptureConfiguration configuration,
                                                     const NativeCaptureReceipt& receipt,
                                                     CancellationToken cancellation) const;
};

// The live speech readiness over a model directory (tests point it elsewhere).
LocalSpeechReadiness localSpeechReadiness(const CaptureConfiguration& configuration,
                                          const std::string& modelDirectory);

} // namespace nimbra
