#pragma once

// A valid reply stream as the Responses endpoint writes it, for the decoder's
// tests and the stream benchmark: every event a real reply carries (created,
// in progress, item and part added, the text deltas, text, part and item done,
// completed), numbered from 0, and the provider events a decoder must give for
// it. `frameOpenAIReply` lays the events out as server-sent events, with the
// comments and extra fields a server may send.
//
//     OpenAIReplyScript script{.deltas = {"Hel", "lo"}};
//     std::string body = frameOpenAIReply(openAIReplyEventData(script), "\r\n", /*withExtras=*/true);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/AssistantRuntime.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::testing {

struct OpenAIReplyScript {
    std::string responseID = "resp_68a1f0c2b7e4819a-9d_Z";
    std::vector<std::string> deltas{};
    std::optional<AssistantUsage> usage = AssistantUsage{1'234, 56};
    // A reasoning item before the message, as reasoning models send it.
    bool reasoning = false;
};

inline std::string openAIReplyText(const OpenAIReplyScript& script) {
    std::string text;
    for (const std::string& delta : script.deltas) text += delta;
    return text;
}

// The data of every event of the reply, "sequence_number" 0, 1, 2…
inline std::vector<std::string> openAIReplyEventData(const OpenAIReplyScript& script) {
    std::vector<std::string> events;
    const std::string messageID = "msg_68a1f0c3e0d48190";
    auto add = [&](std::string_view type, json::Object fields) {
        fields.add("type", std::string(type));
        fields.add("sequence_number", static_cast<std::int64_t>(events.size()));
        events.push_back(json::write(json::Value(std::move(fields))));
    };
    auto response = [&](std::string_view status, json::Array output, bool withUsage) {
        json::Object r;
        r.add("id", script.responseID).add("object", "response").add("status", std::string(status));
        r.add("model", "gpt-4.1-mini-2025-04-14").add("output", std::move(output));
        if (withUsage && script.usage) {
            json::Object usage;
            if (script.usage->inputTokens) usage.add("input_tokens", *script.usage->inputTokens);
            if (script.usage->outputTokens) usage.add("output_tokens", *script.usage->outputTokens);
            r.add("usage", std::move(usage));
        } else {
            r.add("usage", nullptr);
        }
        return json::Value(std::move(r));
    };
    auto textPart = [](std::string text) {
        json::Object part;
        part.add("type", "output_text").add("text", std::move(text)).add("annotations", json::Array{});
        return json::Value(std::move(part));
    };
    auto message = [&](std::string_view status, json::Array content) {
        json::Object item;
        item.add("id", messageID).add("type", "message").add("status", std::string(status));
        item.add("role", "assistant").add("content", std::move(content));
        return json::Value(std::move(item));
    };
    auto located = [&](json::Object fields) {
        fields.add("item_id", messageID).add("output_index", script.reasoning ? 1 : 0).add("content_index", 0);
        return fields;
    };
    const std::string text = openAIReplyText(script);
    json::Array finalOutput;
    if (script.reasoning) {
        json::Object reasoning;
        reasoning.add("id", "rs_68a1f0c3").add("type", "reasoning").add("summary", json::Array{});
        finalOutput.push_back(json::Value(std::move(reasoning)));
    }
    finalOutput.push_back(message("completed", json::Array{textPart(text)}));

    add("response.created", json::Object().add("response", response("in_progress", {}, false)));
    add("response.in_progress", json::Object().add("response", response("in_progress", {}, false)));
    add("response.output_item.added",
        json::Object().add("output_index", script.reasoning ? 1 : 0).add("item", message("in_progress", {})));
    add("response.content_part.added", located(json::Object().add("part", textPart(""))));
    for (const std::string& delta : script.deltas) add("response.output_text.delta", located(json::Object().add("delta", delta)));
    add("response.output_text.done", located(json::Object().add("text", text)));
    add("response.content_part.done", located(json::Object().add("part", textPart(text))));
    add("response.output_item.done", json::Object()
                                         .add("output_index", script.reasoning ? 1 : 0)
                                         .add("item", message("completed", json::Array{textPart(text)})));
    add("response.completed", json::Object().add("response", response("completed", std::move(finalOutput), true)));
    return events;
}

// What a decoder gives for the whole reply: started, one delta per text
// delta, completed, numbered 0, 1, 2…
inline std::vector<AssistantProviderEvent> openAIReplyProviderEvents(const OpenAIReplyScript& script) {
    std::vector<AssistantProviderEvent> events;
    std::int64_t sequence = 0;
    events.push_back({AssistantProviderEvent::Started{script.responseID, sequence++}});
    for (const std::string& delta : script.deltas) events.push_back({AssistantProviderEvent::Delta{delta, sequence++}});
    events.push_back({AssistantProviderEvent::Completed{script.usage, sequence++}});
    return events;
}

// Server-sent events of `data`, lines ended by `lineEnd`; data that holds a
// line feed is split over several data lines. With extras, each event also
// gets an "event" and an "id" field, and the stream a "retry" field and comments.
inline std::string frameOpenAIReply(const std::vector<std::string>& data, std::string_view lineEnd, bool withExtras) {
    std::string body;
    if (withExtras) (body += ": keep-alive") += lineEnd, (body += "retry: 3000") += lineEnd;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (withExtras) {
            ((body += "event: reply") += lineEnd);
            ((body += "id: ") += std::to_string(i)) += lineEnd;
        }
        std::string_view rest = data[i];
        for (;;) {
            const std::size_t lf = rest.find('\n');
            ((body += "data: ") += rest.substr(0, lf)) += lineEnd;
            if (lf == std::string_view::npos) break;
            rest.remove_prefix(lf + 1);
        }
        body += lineEnd;
        if (withExtras && i % 3 == 0) (body += ":") += lineEnd;
    }
    return body;
}

} // namespace nimbra::testing
