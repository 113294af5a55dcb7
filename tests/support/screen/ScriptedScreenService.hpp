#pragma once

// A screen port whose current-display capture waits until the test answers
// it, and a small valid image to answer with. Shared by the screen-context
// model's tests and the application model's Assist tests.
//
//     auto service = std::make_shared<testing::ScriptedScreenService>();
//     … start a capture …
//     service->pending->resume(testing::scriptedScreenImage(owner, now));
//
// Thread-safety: used on the thread that runs the capture (the test's main
// executor).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapters/screen/ScreenBitmap.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "application/context/ScreenContextService.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra::testing {

class ScriptedScreenService final : public ScreenContextService {
public:
    boost::asio::awaitable<std::vector<ScreenContextSource>> availableSources(CancellationToken) override {
        co_return std::vector<ScreenContextSource>{};
    }
    boost::asio::awaitable<ScreenContextImage> capture(ScreenContextSource, AssistantOwner owner,
                                                       CancellationToken token) override {
        co_return co_await captureCurrentDisplay(owner, token);
    }
    boost::asio::awaitable<ScreenContextImage> captureCurrentDisplay(AssistantOwner, CancellationToken token) override {
        ++calls;
        // Honouring cancellation or not, as a real port might.
        OneShot<ScreenContextImage> shot =
            ignoresCancellation ? OneShot<ScreenContextImage>() : OneShot<ScreenContextImage>(token);
        pending = shot;
        co_return co_await shot.wait();
    }

    int calls = 0;
    bool ignoresCancellation = false;
    std::optional<OneShot<ScreenContextImage>> pending;
};

// A 64 × 48 JPEG of one colour, captured at `capturedAt` for `owner` from
// source `sourceID` of `kind`.
inline ScreenContextImage scriptedScreenImage(const UUID& id, AssistantOwner owner, Date capturedAt,
                                              ScreenContextSourceKind kind = ScreenContextSourceKind::display,
                                              std::uint32_t sourceID = 7) {
    ScreenBitmap bitmap = ScreenBitmap::filled(64, 48, 0x3366aa);
    EncodedScreenImage encoded = ScreenImageCodec::encode(bitmap);
    const auto bytes = static_cast<std::int64_t>(encoded.data.size());
    std::string digest = ScreenImageCodec::digest(encoded.data);
    return ScreenContextImage{ScreenContextImageMetadata(2, id, owner, capturedAt,
                                                         ScreenContextSource{kind, sourceID, "Current display"}, 64,
                                                         48, bytes, std::move(digest)),
                              std::move(encoded.data)};
}

} // namespace nimbra::testing
