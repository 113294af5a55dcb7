#pragma once

#include <string>

#include "foundation/Error.hpp"

namespace nimbra {

// Failures of computer-audio capture. They carry no user text of their own:
// the audio driver maps them to the sentences the user sees.
class SystemAudioCaptureError final : public Error {
public:
    enum class Code { busy, cancelled, nativeOperation, invalidFormat, handoffUnavailable, cleanupRequiresRestart };

    explicit SystemAudioCaptureError(Code code) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    std::string description() const override;

    bool operator==(const SystemAudioCaptureError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

} // namespace nimbra
