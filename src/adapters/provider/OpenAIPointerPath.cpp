/*
 * Adds a screenshot to an already built JSON request body and rewrites reply events on their way
 * back. On the way out the body is parsed, a JPEG is sized to the room left, and the caller's
 * string is replaced only once the enlarged body has passed its size check. On the way back each
 * event goes through the request's pointer session, whose filter decides which text is shown and
 * whose updates go to the optional channel. The session and sequence counter carry over between
 * calls, so events must arrive in reply order.
 */
#include "adapters/provider/OpenAIPointerPath.hpp"

#include <algorithm>

#include "adapters/screen/ScreenImageCodec.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::OpenAIPointerPath {

namespace {

json::Value imageMessage(const std::string& caption, const std::vector<std::uint8_t>& jpeg) {
    json::Object text;
    text.add("type", "input_text").add("text", caption);
    json::Object image;
    image.add("type", "input_image")
        .add("image_url", "data:image/jpeg;base64," + crypto::base64Encode(std::span<const std::uint8_t>(jpeg)))
        .add("detail", "auto");
    json::Object message;
    message.add("role", "user").add("content", json::Array{json::Value(std::move(text)), json::Value(std::move(image))});
    return json::Value(std::move(message));
}

} // namespace

std::optional<ScreenBitmap> decodedBitmap(std::span<const std::uint8_t> jpeg) {
    return ScreenImageCodec::decodeBounded(jpeg);
}

// All edits go to a parsed copy, so each early return leaves the caller's text as it was.
std::optional<ScreenSize> attachingPointerImage(std::string& body, const ScreenBitmap* bitmap,
                                                ScreenPointerImage::Options options,
                                                std::optional<ScreenPoint> cropCenter) {
    if (!bitmap || !bitmap->isValid() || body.empty()) return std::nullopt;
    // The body as the strict reader reads it.
    json::Value root;
    try {
        root = json::parse(body);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
    if (!root.isObject()) return std::nullopt;
    json::Value* input = root.asObject().find("input");
    if (!input || !input->isArray()) return std::nullopt;
    json::Array& messages = input->asArray();
    if (!std::all_of(messages.begin(), messages.end(), [](const json::Value& m) { return m.isObject(); }))
        return std::nullopt;
    // Checked before anything is appended: six existing messages pass, and the result may then
    // hold eight.
    if (messages.size() > maximumInputMessages) return std::nullopt;
    // The image budget from the room left.
    const std::int64_t room = bodyBudgetBase - static_cast<std::int64_t>(body.size());
    // Base64 turns 3 bytes into 4 characters, so three quarters of the room is the raw JPEG
    // budget. A body of 100,000 bytes leaves room 141,664 and c = 106,248. An oversized body makes
    // both negative, which the minimum-room tests below refuse before the value is cast to an
    // unsigned size.
    const std::int64_t c = room * 3 / 4;
    // The screenshot's share of the budget, smaller when a crop follows.
    std::int64_t maximum = 0;
    bool cropFollows = false;
    if (options.crop) {
        // With c = 106,248 and a centre, the screenshot may take 58,436 bytes; without a centre no
        // crop follows and it may take all of c, up to its own maximum.
        const std::int64_t f = cropCenter ? c * screenshotShareWithCrop / 100 : c;
        if (room * 3 <= minimumRoomTimesThree) return std::nullopt;
        maximum = std::min<std::int64_t>(f, static_cast<std::int64_t>(maximumScreenshotBytes));
        cropFollows = cropCenter.has_value();
    } else if (room * 3 > ampleRoomTimesThree) {
        maximum = static_cast<std::int64_t>(maximumScreenshotBytes);
    } else if (room * 3 <= minimumRoomTimesThree) {
        return std::nullopt;
    } else {
        maximum = c;
    }
    const auto shot = ScreenPointerImage::encode(*bitmap, static_cast<std::size_t>(maximum), options.grid);
    if (!shot) return std::nullopt;
    messages.push_back(imageMessage(ScreenPointerImage::label(shot->width, shot->height, options.grid), shot->jpeg));
    // The crop, from the full bitmap, with the rest of the budget.
    if (cropFollows) {
        // Uses what the screenshot really took, not its allowance: 106,248 less a 50,000-byte JPEG
        // less the reserve gives 54,200. The floor can exceed what is left in a nearly full body,
        // so the size check on the written text has the last word. A crop that fails leaves the
        // screenshot attached alone.
        const std::int64_t rest = std::max(c - static_cast<std::int64_t>(shot->jpeg.size()) - cropReserveBytes, minimumCropBytes);
        if (const auto crop = ScreenPointerImage::crop(*bitmap, *cropCenter, ScreenSize{double(shot->width), double(shot->height)},
                                                       static_cast<std::size_t>(rest)))
            messages.push_back(imageMessage(ScreenPointerImage::cropLabel(crop->region, crop->width), crop->jpeg));
    }
    // Canonical: keys sorted, "/" unescaped.
    std::string written;
    try {
        written = json::write(root, json::Profile::canonical);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
    // The budget counted only image bytes against the original text; captions, JSON wrapping and
    // canonical rewriting also change the length, so the real result is measured here.
    if (written.size() > maximumBodyBytes) return std::nullopt;
    body = std::move(written);
    return ScreenSize{static_cast<double>(shot->width), static_cast<double>(shot->height)};
}

std::vector<AssistantProviderEvent> filtered(const AssistantProviderEvent& event, ScreenPointerSession& pointer,
                                             std::int64_t& sequence, ScreenPointerChannel* channel) {
    using Event = AssistantProviderEvent;
    std::vector<Event> out;
    // Overwrites the placeholder 0 given by the callers below. Numbers are used up only by events
    // passed on, so swallowed deltas leave no gap.
    auto numbered = [&out, &sequence](auto value) {
        value.sequence = sequence++;
        out.push_back(Event{std::move(value)});
    };
    if (const auto* started = std::get_if<Event::Started>(&event.value)) {
        numbered(Event::Started{started->responseID, 0});
    } else if (const auto* delta = std::get_if<Event::Delta>(&event.value)) {
        std::string visible = pointer.filter.consume(delta->text);
        // Tags are resolved even without a channel, because the call stands first in the
        // condition.
        if (pointer.resolveNewTags() && channel) channel->publish(pointer.update(false));
        if (!visible.empty()) numbered(Event::Delta{std::move(visible), 0});
    } else if (const auto* completed = std::get_if<Event::Completed>(&event.value)) {
        // The filter is finished before tags and diagram are resolved, so the final update
        // reflects the whole reply. With sequence at 5 and held-back text, the delta gets 5, the
        // completion 6, and the counter ends at 7.
        std::string tail = pointer.filter.finish();
        pointer.resolveNewTags();
        pointer.resolveDiagram();
        if (channel) channel->publish(pointer.update(true));
        if (!tail.empty()) numbered(Event::Delta{std::move(tail), 0});
        numbered(Event::Completed{completed->usage, 0});
    } else if (const auto* failed = std::get_if<Event::Failed>(&event.value)) {
        // The filter is never finished: held-back text stays unshown.
        numbered(Event::Failed{failed->code, 0});
    }
    return out;
}

} // namespace nimbra::OpenAIPointerPath
