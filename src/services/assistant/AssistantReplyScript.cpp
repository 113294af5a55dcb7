/*
 * Turns the scripted description of one streaming call into a loopback HTTPS reply. scriptedReply
 * picks the events, either given ones or a valid reply built from the request, and has framedBody
 * write them as server-sent-event text while noting where each event ends. It then shortens that
 * text for the chosen ending and cuts it into chunks. Builders of JSON events go through typed and
 * eventOf, which keeps the data, event name and id in agreement. A status other than 200 skips
 * events, framing and chunking and carries an error body instead.
 */
#include "services/assistant/AssistantReplyScript.hpp"

#include "foundation/json/Json.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace nimbra::services {
namespace {

// Reads the name and id before the object is moved into the data text, so all three agree. An
// object with "type" "error" and "sequence_number" 4 gives the event "error" with id "4"; a
// missing or wrongly typed member leaves its field unset.
ServerEvent eventOf(json::Object object) {
    ServerEvent event;
    if (const json::Value* type = object.find("type"); type && type->isString()) event.event = type->asString();
    if (const json::Value* sequence = object.find("sequence_number"); sequence && sequence->isNumber())
        event.id = json::write(*sequence);
    event.data = json::write(json::Value(std::move(object)));
    return event;
}

// Starts an event's object with the two members that eventOf reads back. The caller adds the rest
// and hands the object to eventOf last.
json::Object typed(std::string_view type, std::int64_t sequence) {
    json::Object object;
    object.add("type", std::string(type)).add("sequence_number", sequence);
    return object;
}

json::Value outputMessage(std::string_view text, bool refusal) {
    json::Array content;
    json::Object part;
    part.add("type", "output_text").add("text", std::string(text)).add("annotations", json::Array{});
    content.emplace_back(std::move(part));
    // The refusal comes after the text part, which is present even when the text is empty.
    if (refusal) {
        json::Object refused;
        refused.add("type", "refusal").add("refusal", "I can't help with that.");
        content.emplace_back(std::move(refused));
    }
    json::Object message;
    message.add("id", "msg_1").add("type", "message").add("role", "assistant").add("status", "completed")
        .add("content", std::move(content));
    return json::Array{json::Value(std::move(message))};
}

ServerEvent completedEvent(std::int64_t sequence, std::string_view responseID, std::string_view text,
                           const std::optional<std::string>& usageJSON, bool refusal) {
    json::Object response;
    response.add("id", std::string(responseID)).add("object", "response").add("status", "completed")
        .add("output", outputMessage(text, refusal));
    // The usage is parsed rather than pasted in, so text that is not JSON throws here instead of
    // ending up in the body.
    if (usageJSON) response.add("usage", json::parse(*usageJSON));
    json::Object object = typed("response.completed", sequence);
    object.add("response", std::move(response));
    return eventOf(std::move(object));
}

// UTF-8 continuation bytes have the top bits 10. 0xA9 & 0xC0 is 0x80, while the lead byte 0xC3
// gives 0xC0 and ASCII 0x41 gives 0x40.
bool continuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// `text` in pieces of at most `bytes` UTF-8 bytes, never inside a character.
std::vector<std::string_view> pieces(std::string_view text, std::size_t bytes) {
    std::vector<std::string_view> result;
    // A UTF-8 character takes up to four bytes. With a smaller limit the loop could back up to
    // length zero inside valid text and make no progress.
    bytes = std::max<std::size_t>(bytes, 4);
    while (!text.empty()) {
        // The length shrinks while the byte after the piece continues a character. With a limit of
        // 16 and a two-byte character at offsets 15 and 16, byte 16 is a continuation, so the
        // piece ends at 15 and the character opens the next piece.
        std::size_t length = std::min(bytes, text.size());
        while (length < text.size() && length > 0 && continuationByte(text[length])) --length;
        result.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    // Empty text still gives one empty piece, and so one delta event in reply.
    if (result.empty()) result.emplace_back();
    return result;
}

std::string_view lineEndOf(AssistantReplyScript::LineEnd lineEnd) {
    switch (lineEnd) {
    case AssistantReplyScript::LineEnd::lf: return "\n";
    case AssistantReplyScript::LineEnd::crlf: return "\r\n";
    case AssistantReplyScript::LineEnd::cr: return "\r";
    }
    return "\n";
}

// The data split after every comma between the members of the top-level
// object: joined again by line feeds, the pieces are the same JSON.
std::vector<std::string_view> dataLines(std::string_view data, bool splitJSON) {
    // One pass tracks strings, escapes and nesting, so that only commas between top-level members
    // cut. {"a":"x,y","b":[1,2]} becomes {"a":"x,y", and "b":[1,2]}: the comma inside the string
    // and the one at depth two are passed over. A cutting comma stays at the end of its line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        // A line feed ends a line whether or not splitJSON is set, because a data field cannot
        // hold one.
        if (c == '\n') {
            lines.push_back(data.substr(start, i - start));
            start = i + 1;
            continue;
        }
        if (!splitJSON) continue;
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            lines.push_back(data.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    // The remainder is added even when it is empty, so an event has at least one data line.
    lines.push_back(data.substr(start));
    return lines;
}

// Adds one to "sequence_number" of a JSON event; other data stays as it is.
void shiftSequence(ServerEvent& event) {
    json::Value value;
    try {
        // "[DONE]" and the data of the oversized builders are not JSON, so such events leave here
        // unchanged.
        value = json::parse(event.data);
    } catch (const json::JsonError&) {
        return;
    }
    if (!value.isObject()) return;
    json::Value* sequence = value.asObject().find("sequence_number");
    if (!sequence || !sequence->isNumber()) return;
    const std::int64_t next = json::getInt64(*sequence) + 1;
    *sequence = json::Value(next);
    event.data = json::write(value);
    // The id mirrors the sequence number and moves with it; an event without an id does not gain
    // one.
    if (event.id) event.id = std::to_string(next);
}

std::string errorCodeFor(int status) {
    switch (status) {
    case 400: return "invalid";
    case 401: return "authentication";
    case 403: return "accessDenied";
    case 404: return "missing";
    case 408: return "timeout";
    case 413: return "limit";
    case 429: return "rateLimited";
    // Other statuses below 500, a redirect such as 302 included, give "error".
    default: return status >= 500 ? "unavailable" : "error";
    }
}

std::vector<Chunk> chunksOf(const AssistantReplyScript& script, std::string_view body,
                            const std::vector<std::size_t>& eventEnds) {
    std::vector<std::size_t> cuts; // ascending offsets where a chunk ends
    switch (script.chunking) {
    case AssistantReplyScript::Chunking::whole: break;
    // scriptedReply has already limited these ends to the events before the ending. Half an event
    // left after them goes out as the last chunk.
    case AssistantReplyScript::Chunking::perEvent: cuts = eventEnds; break;
    case AssistantReplyScript::Chunking::bytePerChunk:
        for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
        break;
    case AssistantReplyScript::Chunking::fixedSize:
        // A chunk size of zero counts as one, or the loop would not advance. For 20 body bytes and
        // size 7 the cuts are 7 and 14; the last six bytes come from the closing add below.
        for (std::size_t i = std::max<std::size_t>(script.chunkSize, 1); i < body.size();
             i += std::max<std::size_t>(script.chunkSize, 1))
            cuts.push_back(i);
        break;
    case AssistantReplyScript::Chunking::splitAt: cuts = script.splits; break;
    }
    std::vector<Chunk> chunks;
    std::size_t start = 0;
    auto add = [&](std::size_t end) {
        // Passes over cuts that repeat, go backwards or lie beyond a body that the ending has
        // shortened. No chunk is therefore empty, and an empty body gives no chunks at all.
        if (end <= start || end > body.size()) return;
        chunks.push_back({std::string(body.substr(start, end - start)), chunks.empty() ? std::chrono::milliseconds(0)
                                                                                       : script.drip});
        start = end;
    };
    for (const std::size_t cut : cuts) add(cut);
    add(body.size());
    return chunks;
}

} // namespace

// MARK: - AssistantEvents

namespace AssistantEvents {

std::vector<ServerEvent> reply(std::string_view responseID, std::string_view text, std::size_t deltaBytes,
                               std::int64_t inputTokens) {
    std::vector<std::string> deltas;
    for (const std::string_view piece : pieces(text, deltaBytes)) deltas.emplace_back(piece);
    return replyOfDeltas(responseID, deltas, inputTokens);
}

// One counter numbers the whole reply. Two deltas give 0 to 3 for the openings, 4 and 5 for the
// deltas, 6 to 8 for the closings and 9 for "response.completed", so an event put in between
// shifts the later numbers.
std::vector<ServerEvent> replyOfDeltas(std::string_view responseID, const std::vector<std::string>& deltas,
                                       std::int64_t inputTokens) {
    std::vector<ServerEvent> events;
    std::int64_t sequence = 0;
    events.push_back(created(sequence++, responseID));
    events.push_back(ignored(sequence++, "response.in_progress"));
    events.push_back(ignored(sequence++, "response.output_item.added"));
    events.push_back(ignored(sequence++, "response.content_part.added"));
    // Collects the deltas so that the completed event repeats exactly the text that was streamed.
    std::string text;
    for (const std::string& piece : deltas) {
        events.push_back(delta(sequence++, piece));
        text += piece;
    }
    events.push_back(ignored(sequence++, "response.output_text.done"));
    events.push_back(ignored(sequence++, "response.content_part.done"));
    events.push_back(ignored(sequence++, "response.output_item.done"));
    // One output token is counted per delta, empty deltas included.
    const std::string usage = R"({"input_tokens":)" + std::to_string(inputTokens) + R"(,"output_tokens":)" +
                              std::to_string(deltas.size()) + "}";
    events.push_back(completed(sequence, responseID, text, usage));
    return events;
}

ServerEvent created(std::int64_t sequence, std::string_view responseID) {
    json::Object response;
    response.add("id", std::string(responseID)).add("object", "response").add("status", "in_progress")
        .add("output", json::Array{});
    json::Object object = typed("response.created", sequence);
    object.add("response", std::move(response));
    return eventOf(std::move(object));
}

ServerEvent delta(std::int64_t sequence, std::string_view text) {
    json::Object object = typed("response.output_text.delta", sequence);
    object.add("item_id", "msg_1").add("output_index", 0).add("content_index", 0).add("delta", std::string(text));
    return eventOf(std::move(object));
}

ServerEvent ignored(std::int64_t sequence, std::string_view type) {
    json::Object object = typed(type, sequence);
    object.add("output_index", 0);
    return eventOf(std::move(object));
}

ServerEvent completed(std::int64_t sequence, std::string_view responseID, std::string_view text,
                      std::optional<std::string> usageJSON) {
    return completedEvent(sequence, responseID, text, usageJSON, false);
}

ServerEvent completedWithRefusal(std::int64_t sequence, std::string_view responseID, std::string_view text) {
    // Passes no usage, unlike completed, whose default argument supplies one.
    return completedEvent(sequence, responseID, text, std::nullopt, true);
}

ServerEvent failed(std::int64_t sequence, std::optional<std::string> responseID, std::string_view code) {
    json::Object error;
    error.add("code", std::string(code)).add("message", "The request failed: " + std::string(code));
    json::Object response;
    if (responseID) response.add("id", *responseID);
    response.add("status", "failed").add("error", std::move(error));
    json::Object object = typed("response.failed", sequence);
    object.add("response", std::move(response));
    return eventOf(std::move(object));
}

ServerEvent incomplete(std::int64_t sequence, std::string_view responseID, std::optional<std::string> reason) {
    json::Object response;
    response.add("id", std::string(responseID)).add("status", "incomplete");
    if (reason) {
        json::Object details;
        details.add("reason", *reason);
        response.add("incomplete_details", std::move(details));
    }
    json::Object object = typed("response.incomplete", sequence);
    object.add("response", std::move(response));
    return eventOf(std::move(object));
}

ServerEvent refusalDelta(std::int64_t sequence, std::string_view text) {
    json::Object object = typed("response.refusal.delta", sequence);
    object.add("item_id", "msg_1").add("output_index", 0).add("content_index", 0).add("delta", std::string(text));
    return eventOf(std::move(object));
}

ServerEvent refusalDone(std::int64_t sequence, std::string_view text) {
    json::Object object = typed("response.refusal.done", sequence);
    object.add("item_id", "msg_1").add("output_index", 0).add("content_index", 0).add("refusal", std::string(text));
    return eventOf(std::move(object));
}

ServerEvent error(std::int64_t sequence, std::string_view message) {
    json::Object object = typed("error", sequence);
    object.add("code", "server_error").add("message", std::string(message));
    return eventOf(std::move(object));
}

// Has neither name nor id, so it is framed without those lines even when eventFields is set.
ServerEvent done() {
    return ServerEvent{"[DONE]", std::nullopt, std::nullopt, {}};
}

ServerEvent oversizedLine(std::size_t bytes) {
    return ServerEvent{std::string(bytes, 'x'), std::nullopt, std::nullopt, {}};
}

ServerEvent oversizedEvent(std::size_t lines, std::size_t bytesPerLine) {
    // Line feeds go between the lines, not after the last. Three lines of 10 bytes make 32 bytes
    // of data, which framedBody sends as three short data lines.
    ServerEvent event;
    const std::string line(bytesPerLine, 'y');
    for (std::size_t i = 0; i < lines; ++i) {
        if (i > 0) event.data += '\n';
        event.data += line;
    }
    return event;
}

} // namespace AssistantEvents

// MARK: - AssistantReplyScript

AssistantReplyScript AssistantReplyScript::given(std::vector<ServerEvent> events) {
    // An empty list still counts as given: the script then sends no events rather than the reply
    // built from the request.
    AssistantReplyScript script;
    script.events = std::move(events);
    return script;
}

AssistantReplyScript AssistantReplyScript::head(int status, std::optional<std::string> jsonBody) {
    AssistantReplyScript script;
    script.status = status;
    script.contentType = "application/json";
    // When no body is passed, scriptedReply fills in the JSON error that fits the status.
    script.errorBody = std::move(jsonBody);
    return script;
}

AssistantReplyScript AssistantReplyScript::rateLimited(std::string retryAfter) {
    return head(429).withHeader("Retry-After", std::move(retryAfter));
}

AssistantReplyScript AssistantReplyScript::redirect(int status, std::string location) {
    // Passes a body of its own so that the default JSON error is not filled in. The content type
    // that head set is dropped as well.
    AssistantReplyScript script = head(status, std::string());
    script.contentType.reset();
    return std::move(script).withHeader("Location", std::move(location));
}

AssistantReplyScript AssistantReplyScript::withContentType(std::optional<std::string> contentType) {
    AssistantReplyScript script;
    script.contentType = std::move(contentType);
    return script;
}

// Callable on an rvalue only, so that calls chain from a factory. A named script has to be moved
// in, as redirect does, and is spent afterwards.
AssistantReplyScript AssistantReplyScript::withHeader(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

std::string errorBodyFor(int status, std::string_view message) {
    json::Object error;
    error.add("code", errorCodeFor(status)).add("message", std::string(message));
    json::Object body;
    body.add("error", std::move(error));
    return json::write(json::Value(std::move(body)));
}

std::vector<ServerEvent> scriptedEvents(const AssistantReplyScript& script, const ReplyBasis& basis) {
    std::vector<ServerEvent> events =
        script.events ? *script.events
                      : AssistantEvents::reply(basis.responseID, script.replyText.value_or(basis.text), 16,
                                               basis.inputTokens);
    events.insert(events.end(), script.appended.begin(), script.appended.end());
    if (script.sequenceGapAt) {
        // The index counts appended events too, and an index past the end changes nothing. A gap
        // at 2 turns the numbers 0, 1, 2, 3 into 0, 1, 3, 4.
        for (std::size_t i = *script.sequenceGapAt; i < events.size(); ++i) shiftSequence(events[i]);
    }
    return events;
}

// Each event is written as comments, name, id and data lines, then the blank line that makes a
// client dispatch it. eventEnds is appended to, not cleared, and receives the body offset just
// after each blank line.
std::string framedBody(const AssistantReplyScript& script, const std::vector<ServerEvent>& events,
                       std::vector<std::size_t>* eventEnds) {
    const std::string_view end = lineEndOf(script.lineEnd);
    const std::string_view dataField = script.blankAfterColon ? "data: " : "data:";
    std::string body;
    // Belongs to the first event's span, because offsets are noted only after whole events.
    if (script.retryField) (body += "retry: 3000") += end;
    for (const ServerEvent& event : events) {
        if (script.comments) (body += ": keep-alive") += end;
        for (const std::string& comment : event.comments) ((body += ": ") += comment) += end;
        if (script.eventFields) {
            if (event.event) ((body += "event: ") += *event.event) += end;
            if (event.id) ((body += "id: ") += *event.id) += end;
        }
        for (const std::string_view line : dataLines(event.data, script.multiLineData))
            ((body += dataField) += line) += end;
        body += end;
        if (eventEnds) eventEnds->push_back(body.size());
    }
    return body;
}

Reply scriptedReply(const AssistantReplyScript& script, const ReplyBasis& basis) {
    using Ending = AssistantReplyScript::Ending;
    // These two endings come before any head, so the script's status, headers and events play no
    // part in them.
    if (script.ending == Ending::stallBeforeHead) return Reply::stallUntilStop();
    if (script.ending == Ending::resetBeforeHead) return std::move(Reply::closeWithoutReply()).then(Reply::Ending::abort);

    Reply reply;
    if (script.status != 200) {
        reply = Reply::empty(script.status);
        // The chunking, the stream and the remaining endings are not consulted for an error
        // status.
        reply.body = script.errorBody.value_or(errorBodyFor(script.status, "Scripted failure."));
    } else {
        const auto events = scriptedEvents(script, basis);
        std::vector<std::size_t> eventEnds;
        std::string body = framedBody(script, events, &eventEnds);
        const std::size_t count = events.size();
        // Asking for more events than there are means all of them.
        const std::size_t before = std::min(script.eventsBeforeEnding.value_or(count), count);
        // The offset after the first n events. For none it is zero, which lies ahead of the retry
        // line as well.
        auto endOf = [&](std::size_t n) { return n == 0 ? std::size_t{0} : eventEnds[n - 1]; };
        switch (script.ending) {
        case Ending::cutMidEvent: {
            // With no events, count - 1 below would wrap round to a huge index.
            if (count == 0) throw std::invalid_argument("a cut needs an event to cut");
            // When all events are to come first, there is no next one, so the last is cut. With
            // ends at 100, 160 and 220 and one event before the ending, the second event is cut
            // and the body stops at 100 + 60 / 2 = 130.
            const std::size_t cutEvent = std::min(before, count - 1);
            const std::size_t start = endOf(cutEvent);
            body.resize(start + (eventEnds[cutEvent] - start) / 2);
            break;
        }
        default: body.resize(endOf(before)); break;
        }
        // Drops the ends of events that are not sent whole. If the last event is the one cut, its
        // end stays in the list and chunksOf passes over it as lying beyond the body.
        eventEnds.resize(before);
        reply = Reply::chunked(200, chunksOf(script, body, eventEnds));
        reply.stream = script.stream;
        // Only finish keeps the final chunk, which tells the client that a chunked body is
        // complete. With eventsBeforeEnding set, finish therefore gives a well-ended body that
        // lacks its later events.
        switch (script.ending) {
        case Ending::finish: break;
        case Ending::cutMidEvent: reply = std::move(reply).withoutFinalChunk().then(Reply::Ending::close); break;
        case Ending::stall: reply = std::move(reply).withoutFinalChunk().then(Reply::Ending::stall); break;
        case Ending::reset: reply = std::move(reply).withoutFinalChunk().then(Reply::Ending::abort); break;
        default: break;
        }
        reply.headers.emplace_back("Cache-Control", "no-cache");
    }
    // Content-Type goes in front of the headers already there, and the script's own follow at the
    // end. They are added, not merged, so a repeated name appears twice.
    if (script.contentType) reply.headers.insert(reply.headers.begin(), {"Content-Type", *script.contentType});
    for (const auto& header : script.headers) reply.headers.push_back(header);
    reply.delay = script.headDelay;
    return reply;
}

} // namespace nimbra::services
