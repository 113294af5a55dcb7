#pragma once

#include <cstdint>

namespace nimbra {

// The layout of a stream of audio frames, in the terms the hand-off checks:
// what the sound server delivers for one record stream.
struct AudioStreamDescription {
    static constexpr std::uint32_t linearPCM = 0x6C70636D; // 'lpcm'
    enum Flags : std::uint32_t {
        isFloat = 1u << 0,
        isBigEndian = 1u << 1,
        isSignedInteger = 1u << 2,
        isPacked = 1u << 3,
        isNonInterleaved = 1u << 5,
    };

    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;

    // Interleaved 32-bit little-endian float, as the computer-audio stream
    // records it.
    static AudioStreamDescription float32Interleaved(double sampleRate, std::uint32_t channels) {
        return {sampleRate, linearPCM, isFloat | isPacked, 4 * channels, 1, 4 * channels, channels, 32};
    }

    bool operator==(const AudioStreamDescription&) const = default;
};

} // namespace nimbra
