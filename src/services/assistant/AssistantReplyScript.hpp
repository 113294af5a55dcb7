#pragma once

#include "services/http/LoopbackHttpsServer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::services {

// One server-sent event as the assistant servers frame it. `data` is the
// event's data text: one "data:" line, or one per line feed it holds.
struct ServerEvent {
    std::string data;
    std::optional<std::string> event;  // an "event:" line before the data
    std::optional<std::string> id;     // an "id:" line before the data
    std::vector<std::string> comments; // ": <text>" lines before the fields
};

// Events of the streaming reply, as the AI provider and the managed service
// send them. Every builder takes the event's "sequence_number".
//
//     auto events = AssistantEvents::reply("resp_1", "Hello there");   // a whole valid reply
//     events.push_back(AssistantEvents::done());                        // then "[DONE]"
namespace AssistantEvents {

// A whole valid reply: "response.created", "response.in_progress", the
// output item and content part openings, `text` as deltas of at most
// `deltaBytes` UTF-8 bytes (cut at character boundaries; one empty delta
// when `text` is empty), their closings and "response.completed" whose
// output holds `text` and whose usage holds `inputTokens` and the delta
// count. Numbered 0, 1, 2, ...
std::vector<ServerEvent> reply(std::string_view responseID, std::string_view text, std::size_t deltaBytes = 16,
                               std::int64_t inputTokens = 42);

// The same whole reply with its text given as exactly these deltas (a
// pointer tag split across them, or a delta that is nothing but a tag).
std::vector<ServerEvent> replyOfDeltas(std::string_view responseID, const std::vector<std::string>& deltas,
                                       std::int64_t inputTokens = 42);

ServerEvent created(std::int64_t sequence, std::string_view responseID);
ServerEvent delta(std::int64_t sequence, std::string_view text);
// An event the client has no use for ("response.in_progress" and the like).
ServerEvent ignored(std::int64_t sequence, std::string_view type);
// "response.completed" whose output is one message holding `text`; usage
// only when `usageJSON` is given (a JSON object text).
ServerEvent completed(std::int64_t sequence, std::string_view responseID, std::string_view text,
                      std::optional<std::string> usageJSON = R"({"input_tokens":42,"output_tokens":1})");
// "response.completed" whose output holds a refusal part after `text`.
ServerEvent completedWithRefusal(std::int64_t sequence, std::string_view responseID, std::string_view text);
// The managed service's "response.failed" with error `code`; without a
// response id the response carries none (meaningful at sequence 0 only).
ServerEvent failed(std::int64_t sequence, std::optional<std::string> responseID, std::string_view code);
// "response.incomplete" with incomplete_details.reason `reason` (none: no details).
ServerEvent incomplete(std::int64_t sequence, std::string_view responseID, std::optional<std::string> reason);
ServerEvent refusalDelta(std::int64_t sequence, std::string_view text);
ServerEvent refusalDone(std::int64_t sequence, std::string_view text);
// {"type":"error",...} as a provider sends it when a stream goes wrong.
ServerEvent error(std::int64_t sequence, std::string_view message);
// The data "[DONE]", which some servers send after the last event.
ServerEvent done();
// One data line of `bytes` bytes: a line longer than a client's line limit.
ServerEvent oversizedLine(std::size_t bytes);
// `lines` data lines of `bytesPerLine` bytes each: an event whose data is
// larger than a client's event budget although every line is short.
ServerEvent oversizedEvent(std::size_t lines, std::size_t bytesPerLine);

} // namespace AssistantEvents

// How one streaming call is answered: head, events, framing, chunking and
// ending. The default answers the request with a valid reply built from it.
//
//     AssistantReplyScript{}                                       // valid reply, LF, one chunk, finish
//     AssistantReplyScript::head(429).withHeader("Retry-After", "7")
//     AssistantReplyScript::given({AssistantEvents::created(0, "resp_1"), AssistantEvents::done()})
//     auto s = AssistantReplyScript{}; s.chunking = Chunking::bytePerChunk; s.ending = Ending::cutMidEvent;
struct AssistantReplyScript {
    enum class LineEnd { lf, crlf, cr };
    enum class Chunking {
        whole,        // the whole body in one chunk
        perEvent,     // one chunk per event
        bytePerChunk, // one byte per chunk
        fixedSize,    // chunks of `chunkSize` bytes
        splitAt,      // cut at the body offsets in `splits` (ascending)
    };
    enum class Ending {
        finish,          // the final chunk: the body is complete
        cutMidEvent,     // half of the event after `eventsBeforeEnding`, then close (no final chunk)
        stall,           // nothing more after `eventsBeforeEnding` events; the connection stays open
        reset,           // TCP reset after `eventsBeforeEnding` events
        stallBeforeHead, // read the request, then send nothing until the client goes
        resetBeforeHead, // read the request, then reset the connection
    };

    // Head. A status other than 200 is answered with `errorBody` (JSON), not events.
    int status = 200;
    std::optional<std::string> contentType = std::string("text/event-stream"); // none: no header
    HttpHeaders headers;                // added after Content-Type
    std::optional<std::string> errorBody; // none: a JSON error body of the status's code
    std::chrono::milliseconds headDelay{0};

    // Events. None: the valid reply built from the request (its text is
    // `replyText` when given). `appended` follows either; `sequenceGapAt`
    // adds one to the "sequence_number" of every event from that index on.
    std::optional<std::vector<ServerEvent>> events;
    std::optional<std::string> replyText;
    std::vector<ServerEvent> appended;
    std::optional<std::size_t> sequenceGapAt;

    // Framing.
    LineEnd lineEnd = LineEnd::lf;
    bool eventFields = false;     // "event: <type>" and "id: <sequence>" lines before each data line
    bool retryField = false;      // "retry: 3000" before the first event
    bool comments = false;        // ": keep-alive" before the first event and between events
    bool multiLineData = false;   // JSON data split over several data lines (at top-level commas)
    bool blankAfterColon = true;  // "data: x" rather than "data:x"

    // Chunking.
    Chunking chunking = Chunking::whole;
    std::size_t chunkSize = 7;
    std::vector<std::size_t> splits;
    std::chrono::milliseconds drip{0}; // before every chunk but the first
    // Then the chunks the caller writes to it while the reply is on the wire
    // (one each), up to its finish; none: the events alone. A 200 only.
    std::shared_ptr<ChunkStream> stream;

    // Ending.
    Ending ending = Ending::finish;
    std::optional<std::size_t> eventsBeforeEnding; // none: all events

    static AssistantReplyScript given(std::vector<ServerEvent> events);
    // A head of `status` with a JSON error body and no events.
    static AssistantReplyScript head(int status, std::optional<std::string> jsonBody = std::nullopt);
    static AssistantReplyScript rateLimited(std::string retryAfter);
    static AssistantReplyScript redirect(int status, std::string location);
    // A 200 whose Content-Type is `contentType` (none: no Content-Type) over a valid reply.
    static AssistantReplyScript withContentType(std::optional<std::string> contentType);

    AssistantReplyScript withHeader(std::string name, std::string value) &&;
};

// A JSON error body, {"error":{"code":...,"message":...}}, with the code
// that fits `status` ("authentication" for 401, "rateLimited" for 429...).
std::string errorBodyFor(int status, std::string_view message);

// What a server knows about the request it answers, to build a reply from it.
struct ReplyBasis {
    std::string responseID;   // "resp_..." chosen by the server
    std::string text;         // the reply text
    std::int64_t inputTokens = 0;
};

// The events of `script` for `basis`, after `appended` and the numbering gap.
std::vector<ServerEvent> scriptedEvents(const AssistantReplyScript& script, const ReplyBasis& basis);
// The body bytes of `events` framed as `script` says.
std::string framedBody(const AssistantReplyScript& script, const std::vector<ServerEvent>& events,
                       std::vector<std::size_t>* eventEnds = nullptr);
// The whole loopback reply of `script` for `basis`.
Reply scriptedReply(const AssistantReplyScript& script, const ReplyBasis& basis);

} // namespace nimbra::services
