#include "adapters/screen/ScreenImageCodec.hpp"

#include <cmath>
#include <memory>

#include <turbojpeg.h>

#include "application/context/ScreenContextFailure.hpp"
#include "foundation/Crypto.hpp"

namespace nimbra {

// Lets the codec build the one value type it alone may create.
struct ScreenImageCodecAccess {
    static ValidatedScreenImage make(ScreenContextImage image, ScreenBitmap bitmap) {
        return ValidatedScreenImage(std::move(image), std::move(bitmap));
    }
};

namespace {

using Code = ScreenContextFailure::Code;

[[noreturn]] void failImage(Code code) { throw ScreenContextFailure(code); }

struct TurboJPEGHandle {
    tjhandle handle;
    explicit TurboJPEGHandle(tjhandle h) : handle(h) {}
    ~TurboJPEGHandle() {
        if (handle) tjDestroy(handle);
    }
    TurboJPEGHandle(const TurboJPEGHandle&) = delete;
    TurboJPEGHandle& operator=(const TurboJPEGHandle&) = delete;
};

struct TurboJPEGBuffer {
    unsigned char* data = nullptr;
    ~TurboJPEGBuffer() {
        if (data) tjFree(data);
    }
};

// A stated or decoded side: an integral number from 1 to 1920; anything else
// is no value.
std::optional<std::int64_t> integer(double value) {
    if (!std::isfinite(value) || value < 1 || value > static_cast<double>(ScreenContextLimits::maximumPixelDimension) ||
        value != std::round(value))
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

constexpr double maximumFutureSkewSeconds = 5;

} // namespace

namespace ScreenImageCodec {

EncodedScreenImage encode(const ScreenBitmap& bitmap, const CancellationToken& token,
                          const std::function<void(int quality)>& attemptObserver) {
    if (!bitmap.isValid()) failImage(Code::invalidImage);
    // The fitted size; its refusals pass through.
    const ScreenImageSize size = ScreenCapturePolicy::fittedSize(bitmap.width, bitmap.height);

    // One redraw at that size. The X byte is never read, so every JPEG is
    // opaque whatever the source held there.
    std::optional<ScreenBitmap> redrawn;
    const ScreenBitmap* source = &bitmap;
    if (size.width != bitmap.width || size.height != bitmap.height) {
        redrawn = fittedBitmap(bitmap, size.width, size.height);
        if (!redrawn) failImage(Code::invalidImage);
        source = &*redrawn;
    }

    // The ladder, best quality first; the pixel size is never reduced.
    for (int quality : qualityLadder) {
        token.throwIfCancelled();
        if (attemptObserver) attemptObserver(quality);
        auto jpeg = encodeJPEG(*source, quality);
        if (!jpeg) failImage(Code::invalidImage);
        if (jpeg->size() <= static_cast<std::size_t>(ScreenContextLimits::maximumImageBytes))
            return EncodedScreenImage{std::move(*jpeg), size};
    }
    // No quality fits the limit.
    failImage(Code::limitExceeded);
}

std::optional<std::vector<std::uint8_t>> encodeJPEG(const ScreenBitmap& bitmap, int quality) {
    if (!bitmap.isValid() || quality < 1 || quality > 100) return std::nullopt;
    TurboJPEGHandle compressor(tjInitCompress());
    if (!compressor.handle) return std::nullopt;
    // Full chroma resolution (4:4:4): halving it smears coloured text. The X
    // byte is never read, so every JPEG is opaque whatever the source held.
    TurboJPEGBuffer out;
    unsigned long outSize = 0;
    if (tjCompress2(compressor.handle, bitmap.pixels.data(), bitmap.width, static_cast<int>(bitmap.stride()),
                    bitmap.height, TJPF_BGRX, &out.data, &outSize, TJSAMP_444, quality, 0) != 0)
        return std::nullopt;
    return std::vector<std::uint8_t>(out.data, out.data + outSize);
}

std::string digest(std::span<const std::uint8_t> bytes) { return crypto::sha256Hex(bytes); }

void validateMetadata(const ScreenContextImage& image, const AssistantOwner& owner, Date now) {
    const ScreenContextImageMetadata& metadata = image.metadata;
    const double age = now.secondsSince(metadata.capturedAt);
    // Another owner's image is refused as invalid even when it is also old.
    if (!(metadata.owner == owner) || !ScreenContextLimits::accepts(metadata) ||
        metadata.byteCount != static_cast<std::int64_t>(image.jpegData.size()))
        failImage(Code::invalidImage);
    // An image from too far in the future or the past has expired.
    if (!std::isfinite(age) || age < -maximumFutureSkewSeconds || age > ScreenContextLimits::maximumPreviewAgeSeconds)
        failImage(Code::expired);
}

std::optional<ScreenBitmap> decodeBounded(std::span<const std::uint8_t> jpeg) {
    if (jpeg.size() < 4 || jpeg.size() > static_cast<std::size_t>(ScreenContextLimits::maximumImageBytes))
        return std::nullopt;
    TurboJPEGHandle decompressor(tjInitDecompress());
    if (!decompressor.handle) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(decompressor.handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                            &subsampling, &colourspace) != 0)
        return std::nullopt;
    if (!integer(width) || !integer(height) ||
        static_cast<std::int64_t>(width) * height > ScreenContextLimits::maximumPixelCount)
        return std::nullopt;

    ScreenBitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.pixels.resize(bitmap.stride() * static_cast<std::size_t>(height));
    // Any warning (a truncated scan, a corrupt marker) fails the decode rather
    // than leaving grey rows in an image we would then trust.
    if (tjDecompress2(decompressor.handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), bitmap.pixels.data(),
                      width, static_cast<int>(bitmap.stride()), height, TJPF_BGRX,
                      TJFLAG_STOPONWARNING | TJFLAG_ACCURATEDCT) != 0)
        return std::nullopt;
    return bitmap;
}

std::optional<ScreenImageSize> statedSize(std::span<const std::uint8_t> jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[jpeg.size() - 2] != 0xFF ||
        jpeg[jpeg.size() - 1] != 0xD9)
        return std::nullopt;
    TurboJPEGHandle decompressor(tjInitDecompress());
    if (!decompressor.handle) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(decompressor.handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                            &subsampling, &colourspace) != 0 ||
        !integer(width) || !integer(height))
        return std::nullopt;
    return ScreenImageSize{width, height};
}

ValidatedScreenImage validated(const ScreenContextImage& image, const AssistantOwner& owner, Date now) {
    validateMetadata(image, owner, now);
    const std::vector<std::uint8_t>& bytes = image.jpegData;
    // Framing: start and end of image.
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[bytes.size() - 2] != 0xFF ||
        bytes[bytes.size() - 1] != 0xD9)
        failImage(Code::invalidImage);
    // The digest exactly as written (upper case is refused).
    if (digest(bytes) != image.metadata.sha256) failImage(Code::invalidImage);
    // A JPEG header whose stated size is the metadata's.
    const std::optional<ScreenImageSize> stated = statedSize(bytes);
    if (!stated || stated->width != image.metadata.pixelWidth || stated->height != image.metadata.pixelHeight)
        failImage(Code::invalidImage);
    // Decoding, refusing any warning; the decoded size must agree too.
    std::optional<ScreenBitmap> bitmap = decodeBounded(bytes);
    if (!bitmap || bitmap->width != image.metadata.pixelWidth || bitmap->height != image.metadata.pixelHeight)
        failImage(Code::invalidImage);
    return ScreenImageCodecAccess::make(image, std::move(*bitmap));
}

} // namespace ScreenImageCodec

void ValidatedScreenImage::validate(const ScreenContextImage& image, const AssistantOwner& owner, Date now) const {
    if (!(image.metadata == image_.metadata) || image.jpegData != image_.jpegData) failImage(Code::invalidImage);
    ScreenImageCodec::validateMetadata(image, owner, now);
}

} // namespace nimbra
