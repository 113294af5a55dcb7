// libFuzzer target: arbitrary bytes as an AI reply stream.
//
// Input: one flag byte (bit 0 the managed service; bits 1–3 small line, event
// and text budgets so that the limits are reached), one byte that seeds the
// chunk sizes, then the body.
//
// - The framer, fed in chunks and a byte at a time, must give exactly what a
//   tiny reference framer below gives: the same event data, then the same
//   failure, or none.
// - The event decoder over those events must number what it returns 0, 1, 2…
//   with a start first, return nothing once it has returned a completion,
//   keep every delta within 16,384 bytes and all text within its budget, and
//   throw nothing but AssistantProviderFailure.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/provider/OpenAISSEDecoder.hpp"
#include "foundation/Text.hpp"

namespace {

using nimbra::AssistantFailureCode;
using nimbra::AssistantProviderEvent;
using nimbra::AssistantProviderFailure;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Framed {
    std::vector<std::string> events;
    std::optional<AssistantFailureCode> failure;
    bool operator==(const Framed&) const = default;
};

// The server-sent events rules read the plain way: a CR, an LF or a CR LF
// ends a line; a blank line dispatches the data gathered; otherwise a line is
// "field:value" (one leading space of the value dropped) or a bare field
// name, and only "data" is kept.
Framed referenceFrame(std::string_view body, std::size_t maximumLine, std::size_t maximumEvent) {
    Framed framed;
    std::string line;
    std::vector<std::string> values;
    std::size_t cost = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\n' && i > 0 && body[i - 1] == '\r') continue;
        if (c != '\n' && c != '\r') {
            line += c;
            if (line.size() > maximumLine) return framed.failure = AssistantFailureCode::outputLimit, framed;
            continue;
        }
        if (!nimbra::text::isValidUTF8(line)) return framed.failure = AssistantFailureCode::invalidResponse, framed;
        if (line.empty()) {
            if (!values.empty()) {
                std::string data;
                for (std::size_t v = 0; v < values.size(); ++v) data += (v ? "\n" : "") + values[v];
                framed.events.push_back(data);
            }
            values.clear();
            cost = 0;
        } else if (line[0] != ':') {
            const std::size_t colon = line.find(':');
            const std::string field = line.substr(0, colon);
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            if (field == "data") {
                cost += value.size() + 1;
                if (cost > maximumEvent) return framed.failure = AssistantFailureCode::outputLimit, framed;
                values.push_back(value);
            }
        }
        line.clear();
    }
    return framed;
}

Framed frameInChunks(std::string_view body, std::int64_t maximumLine, std::int64_t maximumEvent, std::uint8_t seed) {
    nimbra::BoundedSSEDecoder framer(maximumLine, maximumEvent);
    Framed framed;
    std::uint32_t state = seed * 2654435761u + 1;
    try {
        while (!body.empty()) {
            state = state * 1103515245u + 12345u;
            const std::size_t size = 1 + (state >> 16) % (seed % 97 + 1);
            std::string_view chunk = body.substr(0, size);
            body.remove_prefix(chunk.size());
            while (std::optional<std::string_view> data = framer.next(chunk)) framed.events.emplace_back(*data);
            if (!chunk.empty()) fail("next left bytes of a chunk unread");
        }
    } catch (const AssistantProviderFailure& failure) {
        framed.failure = failure.code();
    }
    return framed;
}

Framed frameBytewise(std::string_view body, std::int64_t maximumLine, std::int64_t maximumEvent) {
    nimbra::BoundedSSEDecoder framer(maximumLine, maximumEvent);
    Framed framed;
    try {
        for (const char byte : body)
            if (std::optional<std::string> data = framer.append(byte)) framed.events.push_back(std::move(*data));
    } catch (const AssistantProviderFailure& failure) {
        framed.failure = failure.code();
    }
    return framed;
}

void checkEvents(const std::vector<std::string>& events, bool managed, std::int64_t maximumOutput) {
    nimbra::OpenAIEventDecoder decoder(managed, maximumOutput);
    std::int64_t expectedSequence = 0;
    std::int64_t textBytes = 0;
    bool completed = false;
    for (const std::string& data : events) {
        std::optional<AssistantProviderEvent> event;
        try {
            event = decoder.decode(data);
        } catch (const AssistantProviderFailure&) {
            return; // the reply ends here; the caller drops the decoder
        }
        if (completed) fail("the decoder accepted data after its completion");
        if (!event) continue;
        if (event->sequence() != expectedSequence++) fail("returned events are not numbered 0, 1, 2…");
        if ((expectedSequence == 1) != std::holds_alternative<AssistantProviderEvent::Started>(event->value))
            fail("the first returned event is not the only start");
        if (const auto* delta = std::get_if<AssistantProviderEvent::Delta>(&event->value)) {
            if (static_cast<std::int64_t>(delta->text.size()) > nimbra::OpenAIStreamLimits::maximumDeltaBytes)
                fail("a delta over 16,384 bytes");
            textBytes += static_cast<std::int64_t>(delta->text.size());
            if (textBytes > maximumOutput) fail("the text went over its budget");
            if (!nimbra::text::isValidUTF8(delta->text)) fail("a delta that is not UTF-8");
        }
        if (std::holds_alternative<AssistantProviderEvent::Failed>(event->value)) fail("a failed event");
        if (std::holds_alternative<AssistantProviderEvent::Completed>(event->value)) {
            completed = true;
            if (textBytes < 1 || decoder.streamedText().size() != static_cast<std::size_t>(textBytes))
                fail("a completion without the streamed text");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t flags = input[0];
    const std::uint8_t seed = input[1];
    const std::string_view body(reinterpret_cast<const char*>(input) + 2, size - 2);
    const bool managed = flags & 1;
    const std::int64_t maximumLine = flags & 2 ? 64 : nimbra::OpenAIStreamLimits::maximumLineBytes;
    const std::int64_t maximumEvent = flags & 4 ? 96 : nimbra::OpenAIStreamLimits::maximumEventBytes;
    const std::int64_t maximumOutput = flags & 8 ? 8 : nimbra::OpenAIStreamLimits::maximumOutputBytes;

    const Framed expected =
        referenceFrame(body, static_cast<std::size_t>(maximumLine), static_cast<std::size_t>(maximumEvent));
    if (frameInChunks(body, maximumLine, maximumEvent, seed) != expected) fail("chunked framing differs from the reference");
    if (frameBytewise(body, maximumLine, maximumEvent) != expected) fail("byte framing differs from the reference");
    checkEvents(expected.events, managed, maximumOutput);
    return 0;
}
