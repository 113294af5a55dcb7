#pragma once

// The reply of the AI provider's Responses endpoint and of the managed
// assistant service: a stream of server-sent events whose data are JSON
// objects. Two small values turn its bytes into `AssistantProviderEvent`s:
//
// - `BoundedSSEDecoder` frames bytes into lines (LF, CR LF or a lone CR) and
//   lines into the data of one event, under hard byte limits. Only "data"
//   fields count; comments and the "event", "id" and "retry" fields are
//   read past.
// - `OpenAIEventDecoder` checks each event's JSON against a strict state
//   machine (started, streaming, completed) and yields at most one provider
//   event per server event, numbered 0, 1, 2… over the events it yields.
//
// Every refusal is thrown as `AssistantProviderFailure` with its code; neither
// value ever yields a `failed` event. After either throws, the attempt is over
// and the caller drops both.
//
//     BoundedSSEDecoder framer;
//     OpenAIEventDecoder events(/*managedService=*/true);
//     std::string_view chunk = ...;                     // body bytes as they arrive
//     while (std::optional<std::string_view> data = framer.next(chunk))
//         if (std::optional<AssistantProviderEvent> event = events.decode(*data)) deliver(*event);
//
// Each event's data must be decoded before more bytes are framed: the view
// `next` returns lives until the next call.
//
// Thread-safety: plain values with no clock and no I/O, owned by the one task
// that runs an attempt; not shared between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "application/context/AssistantPortTypes.hpp"
#include "domain/AssistantRuntime.hpp"

namespace nimbra {

// The budgets a request run gives its decoders.
namespace OpenAIStreamLimits {
// One line, terminators not counted.
inline constexpr std::int64_t maximumLineBytes = 131'072;
// One event: the UTF-8 bytes of every data value plus one byte per value.
inline constexpr std::int64_t maximumEventBytes = 262'144;
// All the text deltas of one reply.
inline constexpr std::int64_t maximumOutputBytes = 65'536;
// One text delta; fixed, whatever the reply's budget.
inline constexpr std::int64_t maximumDeltaBytes = 16'384;
} // namespace OpenAIStreamLimits

// ---- Framing ---------------------------------------------------------------

// Frames a server-sent event stream. Bytes go in arrival order, one at a time
// (`append`) or a chunk at a time (`next`); both give the same events and the
// same failures at the same byte. A line longer than `maximumLineBytes`, or an
// event whose data cost more than `maximumEventBytes`, fails `outputLimit`; a
// line that is not UTF-8 fails `invalidResponse`. Bytes after the last blank
// line never form an event. Buffers keep their storage between lines and events.
class BoundedSSEDecoder {
public:
    explicit BoundedSSEDecoder(std::int64_t maximumLineBytes = OpenAIStreamLimits::maximumLineBytes,
                               std::int64_t maximumEventBytes = OpenAIStreamLimits::maximumEventBytes);

    // Takes one byte; returns the data of the event this byte completed.
    std::optional<std::string> append(char byte);

    // Takes bytes from the front of `bytes` until one event completes (its data
    // is returned, a view valid until the next call) or `bytes` is used up
    // (nothing). Call again with what is left until it returns nothing.
    std::optional<std::string_view> next(std::string_view& bytes);

    std::int64_t maximumLineBytes() const noexcept { return maximumLineBytes_; }
    std::int64_t maximumEventBytes() const noexcept { return maximumEventBytes_; }
    // The budget the current event's data used so far.
    std::int64_t eventBytes() const noexcept { return eventBytes_; }

private:
    // Finishes one line, given without its terminator (the gathered `line_`,
    // or a whole line straight from the caller's chunk). True when it ended an
    // event with data; the data is then in `completed_`.
    bool finishLine(std::string_view text);

    std::int64_t maximumLineBytes_;
    std::int64_t maximumEventBytes_;
    std::string line_;           // the unfinished line
    std::string data_;           // the current event's values, joined by LF
    std::int64_t dataValues_ = 0;
    std::int64_t eventBytes_ = 0;
    bool pendingCarriageReturn_ = false;
    std::string completed_;      // the data of the event `next` returned last
};

// ---- Events ----------------------------------------------------------------

// Checks one reply's events and turns them into provider events. Started,
// then deltas, then one completion; every server event carries the next
// "sequence_number" from 0, ignored ones too. `managedService` admits the
// managed service's "response.failed", which ends the reply with its code.
class OpenAIEventDecoder {
public:
    explicit OpenAIEventDecoder(bool managedService,
                                std::int64_t maximumOutputBytes = OpenAIStreamLimits::maximumOutputBytes);

    // Takes the data of one event; returns the provider event it stands for,
    // or nothing for an event the reply may carry but the caller need not see.
    std::optional<AssistantProviderEvent> decode(std::string_view data);

    bool completed() const noexcept { return completed_; }
    bool managedService() const noexcept { return managedService_; }
    const std::optional<std::string>& responseID() const noexcept { return responseID_; }
    std::int64_t outputBytes() const noexcept { return outputBytes_; }
    const std::string& streamedText() const noexcept { return streamedText_; }
    std::int64_t maximumOutputBytes() const noexcept { return maximumOutputBytes_; }

private:
    bool completed_ = false;
    std::int64_t rawSequence_ = -1;
    std::int64_t emittedSequence_ = 0;
    std::optional<std::string> responseID_;
    std::int64_t outputBytes_ = 0;
    std::string streamedText_;
    std::int64_t maximumOutputBytes_;
    bool managedService_;
};

// ---- Rules shared with the test servers ------------------------------------

namespace OpenAIEventPolicy {

// "resp_" then only A–Z, a–z, 0–9, "-" and "_", at most 256 bytes in all.
bool isValidResponseID(std::string_view id) noexcept;

inline constexpr std::size_t maximumResponseIDBytes = 256;

// The code a managed "response.failed" ends the reply with, from its
// "response" → "error" → "code"; `invalidResponse` for a code it does not know.
AssistantFailureCode managedFailureCode(std::string_view code) noexcept;

} // namespace OpenAIEventPolicy

} // namespace nimbra
