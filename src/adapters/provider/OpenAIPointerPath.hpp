#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "adapters/guidance/ScreenPointerImage.hpp"
#include "adapters/guidance/ScreenPointerSession.hpp"
#include "adapters/screen/ScreenBitmap.hpp"
#include "domain/AssistantRuntime.hpp"

// The provider's side of on-screen guidance: the pointing screenshot added to
// a built request body, the screenshot's bitmap when the request carries no
// validated one, and the filtering of reply events through the request's
// pointer session. Pure functions on their arguments (the channel publishes
// synchronously to its own callbacks); callable from any thread.
namespace nimbra::OpenAIPointerPath {

// The request header that asks the managed service for pointer tags, and its
// name in the service's testing environment.
inline constexpr std::string_view header = "X-Nimbra-Screen-Pointer";
inline constexpr std::string_view testingHeader = "X-Nimbra-Testing-Screen-Pointer";

inline constexpr std::size_t maximumInputMessages = 6;
// The final body limit less 4,096 bytes.
inline constexpr std::int64_t bodyBudgetBase = 241'664;
inline constexpr std::size_t maximumBodyBytes = 245'760;
inline constexpr std::size_t maximumScreenshotBytes = 153'600;
// (base − body) × 3 at most this: no room for a screenshot (c ≤ 8,192).
inline constexpr std::int64_t minimumRoomTimesThree = 32'771;
// (base − body) × 3 above this: the screenshot gets its own maximum.
inline constexpr std::int64_t ampleRoomTimesThree = 614'403;
inline constexpr std::int64_t screenshotShareWithCrop = 55; // percent of c
inline constexpr std::int64_t cropReserveBytes = 2'048;
inline constexpr std::int64_t minimumCropBytes = 8'192;

// The screenshot's bitmap from JPEG bytes, within the codec's bounds (1 MiB,
// 1920 a side, 2,073,600 pixels, header read first); nothing on any refusal,
// so a hostile header never sizes a buffer.
std::optional<ScreenBitmap> decodedBitmap(std::span<const std::uint8_t> jpeg);

// Appends the pointing screenshot (and, with the crop option and a centre, a
// zoomed crop) to the body's "input" as user messages, sized to the room left
// in the body. Returns the screenshot's pixel size; nothing, with `body`
// unchanged, when nothing could be attached.
std::optional<ScreenSize> attachingPointerImage(std::string& body, const ScreenBitmap* bitmap,
                                                ScreenPointerImage::Options options,
                                                std::optional<ScreenPoint> cropCenter);

// One reply event through the session: the events to pass on, numbered from
// `sequence` on (which ends one past the last number given). A delta of tags
// alone gives nothing; the completion adds the held-back text as a delta
// before it; a failure is passed on without finishing the filter. Updates go
// to `channel` when there is one.
std::vector<AssistantProviderEvent> filtered(const AssistantProviderEvent& event, ScreenPointerSession& pointer,
                                             std::int64_t& sequence, ScreenPointerChannel* channel);

} // namespace nimbra::OpenAIPointerPath
