#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "adapters/screen/ScreenBitmap.hpp"
#include "adapters/screen/ScreenCapturePolicy.hpp"
#include "adapters/screen/ScreenTextLayout.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Date.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// A screen image whose metadata, bytes, digest and decoded pixels were found
// to agree, with those pixels. Only `ScreenImageCodec::validated` makes one,
// so holding one means every check passed when it was made.
//
// Plain value; copies may pass between threads.
class ValidatedScreenImage {
public:
    const ScreenContextImage& image() const noexcept { return image_; }
    const ScreenBitmap& bitmap() const noexcept { return bitmap_; }

    // Re-checks, without decoding, that `image` is the very image validated
    // here and that its metadata still passes for `owner` at `now`. Throws
    // ScreenContextFailure: invalidImage for another image, or the metadata
    // check's failure.
    void validate(const ScreenContextImage& image, const AssistantOwner& owner, Date now) const;

    // Where the capture saw which window in this image (the image's own
    // layout), so that its text is read window by window; none when the
    // image came without one. Takes no part in what was validated.
    const std::shared_ptr<const ScreenTextLayout>& textLayout() const noexcept { return image_.textLayout; }

private:
    friend struct ScreenImageCodecAccess;
    ValidatedScreenImage(ScreenContextImage image, ScreenBitmap bitmap)
        : image_(std::move(image)), bitmap_(std::move(bitmap)) {}

    ScreenContextImage image_;
    ScreenBitmap bitmap_;
};

// The JPEG of one capture and its pixel size.
struct EncodedScreenImage {
    std::vector<std::uint8_t> data;
    ScreenImageSize size;
};

// JPEG encoding within the byte budget, and the validation every screen
// image passes before it is used. Stateless; callable from any thread. The
// decoder reads untrusted bytes: the header is read first and sizes over the
// bounds are refused before anything is decoded, and a decode that meets
// any libjpeg warning (a cut scan, a corrupt segment) is refused.
namespace ScreenImageCodec {

// The four qualities tried, best first; the first JPEG within 1,048,576
// bytes wins.
inline constexpr int qualityLadder[] = {82, 65, 50, 35};

// Fits `bitmap` (ScreenCapturePolicy::fittedSize) and encodes it, trying the
// ladder in order. `token` is checked before each quality (CancellationError).
// Throws ScreenContextFailure: the fitting's failures, invalidImage when the
// bitmap or the encoder fails, limitExceeded when even the last quality is
// too large. `attemptObserver` (tests) sees each quality tried.
EncodedScreenImage encode(const ScreenBitmap& bitmap, const CancellationToken& token = {},
                          const std::function<void(int quality)>& attemptObserver = {});

// One JPEG of `bitmap` at its own size and the given quality (1…100), full
// chroma resolution; nothing when the bitmap or the encoder fails. The one
// JPEG encoder: `encode` above runs its ladder through it.
std::optional<std::vector<std::uint8_t>> encodeJPEG(const ScreenBitmap& bitmap, int quality);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string digest(std::span<const std::uint8_t> bytes);

// The metadata checks alone, without decoding: owner, limits, byte count
// (invalidImage), then age between -5 and 300 seconds (expired).
void validateMetadata(const ScreenContextImage& image, const AssistantOwner& owner, Date now);

// Every check, in order: metadata, framing, digest, header, stated size,
// decoding. Throws ScreenContextFailure (invalidImage or expired).
ValidatedScreenImage validated(const ScreenContextImage& image, const AssistantOwner& owner, Date now);

// The pixel size a JPEG's header states (read without decoding), when the
// bytes are framed as a JPEG and the header parses; each side must be an
// integer from 1 to 1920. For cheap checks of an image already held.
std::optional<ScreenImageSize> statedSize(std::span<const std::uint8_t> jpeg);

// Decodes a JPEG of at most 1,048,576 bytes and 1920 × 1920 / 2,073,600
// pixels, refusing everything else and every warning; nothing on refusal.
// The header is read first; no buffer is sized before it passed the bounds.
std::optional<ScreenBitmap> decodeBounded(std::span<const std::uint8_t> jpeg);

} // namespace ScreenImageCodec
} // namespace nimbra
