/*
 * Turns each capture error code into a fixed English sentence.
 */
#include "adapters/audio/SystemAudioCaptureError.hpp"

namespace nimbra {

std::string SystemAudioCaptureError::description() const {
    switch (code_) {
    case Code::busy: return "Computer audio capture is already started or stopping.";
    case Code::cancelled: return "Computer audio capture was cancelled.";
    case Code::nativeOperation: return "A sound server call for computer audio failed.";
    case Code::invalidFormat: return "The computer audio format is unsupported or changed.";
    case Code::handoffUnavailable: return "The computer audio buffer could not be created.";
    case Code::cleanupRequiresRestart: return "Computer audio could not release its resources with certainty.";
    }
    // Reached only by a value outside the enumerators. Without a default case in the switch,
    // compilers can warn when a new code lacks its sentence.
    return "Computer audio capture failed.";
}

} // namespace nimbra
