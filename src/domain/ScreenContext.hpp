#pragma once

// A capture of the user's screen that travels with a question or an Assist
// press: one JPEG of a display or a window.
//
// `ScreenContextImage` carries the JPEG bytes with their metadata from the
// screen service to the request; `ScreenContextImageMetadata` is the part
// stored inside the request record. Its JSON form is strict and has two
// shapes: the current one (version 2, owned by a meeting or a conversation)
// and the older one that named the meeting by "sessionID" (version 1).
//
//     ScreenContextImageMetadata meta(2, UUID::random(), owner, now, source, 1280, 720, bytes, digest);
//     if (!ScreenContextLimits::accepts(meta)) { ... }
//
// Plain values: copies are independent and pass freely between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/AssistantOwnership.hpp"
#include "domain/Identity.hpp"
#include "foundation/Date.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// Where a capture showed which window; made and read by the screen adapter
// (adapters/screen/ScreenTextLayout.hpp), carried here unread.
struct ScreenTextLayout;

enum class ScreenContextSourceKind { display, window };

std::string_view rawValue(ScreenContextSourceKind kind) noexcept;
std::optional<ScreenContextSourceKind> screenContextSourceKindFromRaw(std::string_view raw) noexcept;

// The captured display or window. JSON is lenient: all three keys required,
// others ignored.
struct ScreenContextSource {
    ScreenContextSourceKind kind = ScreenContextSourceKind::display;
    std::uint32_t sourceID = 0; // the system's identifier of the display or window
    std::string label;          // display name or window title

    // "display:1", "window:42".
    std::string id() const;

    json::Value toJSON() const;
    static ScreenContextSource fromJSON(const json::Value& value);
    bool operator==(const ScreenContextSource& other) const;
};

// The description of one captured image. Neither constructor validates; use
// `ScreenContextLimits::accepts` before the image is used.
struct ScreenContextImageMetadata {
    static constexpr std::int64_t currentSchemaVersion = 2;
    static constexpr std::int64_t legacySchemaVersion = 1;

    std::int64_t schemaVersion;
    UUID id;
    AssistantOwner owner;
    Date capturedAt;
    ScreenContextSource source;
    std::int64_t pixelWidth;
    std::int64_t pixelHeight;
    std::int64_t byteCount;
    std::string sha256; // 64 lower-case hexadecimal digits of the JPEG's digest

    ScreenContextImageMetadata(std::int64_t schemaVersion, UUID id, AssistantOwner owner, Date capturedAt,
                               ScreenContextSource source, std::int64_t pixelWidth, std::int64_t pixelHeight,
                               std::int64_t byteCount, std::string sha256);
    // The older shape: version 1, owned by the meeting of `sessionID`.
    ScreenContextImageMetadata(UUID id, SessionID sessionID, Date capturedAt, ScreenContextSource source,
                               std::int64_t pixelWidth, std::int64_t pixelHeight, std::int64_t byteCount,
                               std::string sha256);

    std::optional<SessionID> sessionID() const noexcept { return owner.sessionID(); }
    std::optional<ConversationID> conversationID() const noexcept { return owner.conversationID(); }

    // Version 2 is written in the current shape, version 1 with a meeting owner
    // in the older one. Anything else fails with JsonError(invalidValue)
    // "Unsupported image metadata ownership/version.".
    json::Value toJSON() const;
    // Strict. An object with "schemaVersion" must hold 2 and exactly the
    // current keys; one without must hold exactly the older keys. A version
    // other than 2 fails with "Unsupported image metadata version.", a
    // surplus or missing key with the strict key sentence.
    static ScreenContextImageMetadata fromJSON(const json::Value& value);

    bool operator==(const ScreenContextImageMetadata& other) const;
};

// An image with its metadata. No JSON form: only the metadata is stored.
struct ScreenContextImage {
    ScreenContextImageMetadata metadata;
    std::vector<std::uint8_t> jpegData;
    // Where the capture saw which window, so that the request reads the
    // image's text window by window whichever way the image reaches it;
    // none for a window capture. Never stored or sent, and no part of which
    // image this is: equality and validation look at metadata and bytes.
    std::shared_ptr<const ScreenTextLayout> textLayout = nullptr;

    bool operator==(const ScreenContextImage& other) const {
        return metadata == other.metadata && jpegData == other.jpegData;
    }
};

namespace ScreenContextLimits {
inline constexpr std::int64_t maximumImageBytes = 1'048'576;
inline constexpr std::int64_t maximumPixelDimension = 1920;
inline constexpr std::int64_t maximumPixelCount = 2'073'600;
// How long a captured image stays usable.
inline constexpr double maximumPreviewAgeSeconds = 300.0;
inline constexpr std::size_t maximumLabelBytes = 512;

// True when the metadata describes an image that may be used: a supported
// version and owner, a finite capture time, a real source with a visible
// label, bounded pixel size and byte count, and a well-formed digest. The JPEG
// bytes themselves are the screen service's to check.
bool accepts(const ScreenContextImageMetadata& metadata);
} // namespace ScreenContextLimits

} // namespace nimbra
