#pragma once

// A fresh, valid screen image of one owner, as a capture of the current
// display gives it: for tests that attach images by hand.

#include <cstdint>
#include <string>
#include <utility>

#include "adapters/screen/ScreenImageCodec.hpp"
#include "domain/ScreenContext.hpp"

namespace nimbra::workspacetest {

inline ScreenContextImage workspaceScreenImage(const AssistantOwner& owner, Date capturedAt) {
    ScreenBitmap bitmap = ScreenBitmap::filled(64, 48, 0x336699);
    EncodedScreenImage encoded = ScreenImageCodec::encode(bitmap);
    const auto bytes = static_cast<std::int64_t>(encoded.data.size());
    std::string digest = ScreenImageCodec::digest(encoded.data);
    return ScreenContextImage{
        ScreenContextImageMetadata(2, UUID::random(), owner, capturedAt,
                                   ScreenContextSource{ScreenContextSourceKind::display, 1, "Current display"}, 64, 48,
                                   bytes, std::move(digest)),
        std::move(encoded.data)};
}

} // namespace nimbra::workspacetest
