/*
 * Tests how a streamed reply is read, in two layers: a framer that cuts bytes into the data of
 * server-sent events, and a decoder that turns each event's JSON into a provider event, nothing,
 * or a failure. Helpers feed one layer until the input ends or an AssistantProviderFailure is
 * thrown, and return what came out before it with the failure code, so a table row can check both.
 * Framing rows are replayed in several chunkings that must agree. Event rows are put together from
 * small JSON builders with handwritten sequence numbers. The last test feeds the framer's output
 * straight into the decoder.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/provider/OpenAISSEDecoder.hpp"
#include "adapters/provider/OpenAIReplyFixture.hpp"

namespace nimbra::openaissedecodertest {
namespace {

using ReplyCode = AssistantFailureCode;
using ReplyEvent = AssistantProviderEvent;
using testing::OpenAIReplyScript;

// What framing a byte stream gave: the data of every completed event, then
// the failure that stopped it, if any.
struct SSEFramed {
    // Declaring the constructor below suppresses the implicit default one, which the helpers and
    // the rows that expect `{}` need.
    SSEFramed() = default;
    // The defaulted failure lets a row write {{"a"}} for one event and a normal end, or {{"a"},
    // code} for one event followed by a failure.
    SSEFramed(std::vector<std::string> e, std::optional<ReplyCode> f = std::nullopt) : events(std::move(e)), failure(f) {}

    // Events completed before a failure stay here, so a row can demand both: a good event followed
    // by a bad byte gives that event and the code.
    std::vector<std::string> events;
    std::optional<ReplyCode> failure;
    // Compares the failure as well as the events, so two runs with the same events but different
    // endings are unequal.
    bool operator==(const SSEFramed&) const = default;
};

// Makes the text for assertion messages. Each event stands in quotes, so an event with empty data
// shows as "" and differs visibly from no event at all.
std::string describeFramed(const SSEFramed& f) {
    std::string s = "[";
    for (const std::string& e : f.events) s += "\"" + e + "\" ";
    return s + "]" + (f.failure ? " failed " + std::string(rawValue(*f.failure)) : "");
}

// Frames `bytes` handed over in the given chunks (each a length; the rest of
// the bytes form a last chunk).
SSEFramed sseFrameChunks(BoundedSSEDecoder framer, std::string_view bytes, const std::vector<std::size_t>& cuts) {
    // Declared outside the try block so that events gathered before a throw are still returned.
    // The framer is a by-value parameter, so the caller's object keeps its state.
    SSEFramed framed;
    try {
        std::size_t at = 0;
        // Runs one round more than there are cuts, the extra one for the rest of the bytes. With
        // cuts {3} and 10 bytes the chunks are 0 to 3 and 3 to 10; with no cuts the only chunk is
        // the whole input.
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            // The cuts must not add up to more than the input: the subtraction would wrap, and
            // substr would throw std::out_of_range, which the handler below does not catch.
            const std::size_t size = i < cuts.size() ? cuts[i] : bytes.size() - at;
            std::string_view chunk = bytes.substr(at, size);
            // A chunk can hold several events. next() takes the chunk by reference, moves it past
            // what it read and returns at each completed event, so it is called until it gives
            // nothing. Each view is copied into an owned string before the next call.
            at += size;
            while (std::optional<std::string_view> data = framer.next(chunk)) framed.events.emplace_back(*data);
            // When next() gives nothing it must have taken the whole chunk. Leftover bytes would
            // be lost, since the next round cuts a new chunk from `bytes` at `at`.
            EXPECT_TRUE(chunk.empty());
        }
    } catch (const AssistantProviderFailure& failure) {
        // Only the provider failure becomes a result. Another exception type passes through to
        // gtest and fails the test. Nothing more is fed to the framer after a failure.
        framed.failure = failure.code();
    }
    return framed;
}

// Goes through append(), the one-byte entry, which hands out an owned string where next() gives a
// view. Comparing it with the chunked helper keeps the two entries in step.
SSEFramed sseFrameBytewise(BoundedSSEDecoder framer, std::string_view bytes) {
    SSEFramed framed;
    try {
        // One byte can complete at most one event, so a single check per byte is enough. The end
        // of input is not signalled to the framer, which is why data without its closing blank
        // line leaves no event.
        for (const char byte : bytes)
            if (std::optional<std::string> data = framer.append(byte)) framed.events.push_back(std::move(*data));
    } catch (const AssistantProviderFailure& failure) {
        framed.failure = failure.code();
    }
    return framed;
}

// Frames `bytes` whole, a byte at a time, and cut in two at every position,
// and checks that every way gives the same result; returns it.
SSEFramed sseFrameEveryWay(const BoundedSSEDecoder& framer, std::string_view bytes) {
    // This result is the yardstick for the others. Both helpers copy the framer, so every run
    // starts from the same state and limits.
    const SSEFramed whole = sseFrameChunks(framer, bytes, {});
    const SSEFramed bytewise = sseFrameBytewise(framer, bytes);
    EXPECT_EQ(bytewise, whole) << "a byte at a time: " << describeFramed(bytewise);
    // Starts at 1 and stops before the end, so both halves hold at least one byte. For the nine
    // bytes of "data: a\n\n" that makes eight splits. Among such splits are those between CR and
    // LF and those inside a UTF-8 character, where the framer has to remember what it saw last.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        const SSEFramed split = sseFrameChunks(framer, bytes, {cut});
        EXPECT_EQ(split, whole) << "cut at " << cut << ": " << describeFramed(split);
        // EXPECT_EQ does not leave the loop, so without this break one mistake could print a
        // message for each later cut as well.
        if (split != whole) break;
    }
    // Callers still compare this with their expected value: agreement between chunkings alone does
    // not show that the result is right.
    return whole;
}

// ---- Framing ---------------------------------------------------------------

TEST(BoundedSSEDecoderTest, LinesFieldsAndEventsFrameAlikeInEveryChunking) {
    struct Row {
        const char* name;
        // A std::string and not a char pointer, because one row holds a NUL byte and gives its
        // length, 11, explicitly. Built from a plain literal, the string would end at the NUL.
        std::string bytes;
        // Empty braces expect neither an event nor a failure, as for lines whose field name merely
        // resembles "data".
        SSEFramed expected;
    };
    // CR LF counts as one line end, LF CR as two. In the mixed row a ends with CR LF, b with CR
    // and c with LF; the next CR LF is the blank line that completes "a\nb\nc", and d is completed
    // by the LF after its own CR LF. UTF-8 is checked in comments and in fields that give no data
    // too, and a character may not continue across a line end: \xc3, CR, \xbc fails although
    // \xc3\xbc alone is valid.
    const Row rows[] = {
        {"LF", "data: a\n\n", {{"a"}}},
        {"CR LF", "data: a\r\n\r\n", {{"a"}}},
        {"lone CR", "data: a\r\r", {{"a"}}},
        {"LF CR is two line ends", "data: a\n\r", {{"a"}}},
        {"CR CR LF is two line ends", "data: a\r\r\n", {{"a"}}},
        {"mixed terminators", "data: a\r\ndata: b\rdata: c\n\r\ndata: d\r\n\n", {{"a\nb\nc", "d"}}},
        {"no blank after the colon", "data:a\n\n", {{"a"}}},
        {"one blank is dropped", "data: a b \n\n", {{"a b "}}},
        {"only one blank is dropped", "data:  a\n\n", {{" a"}}},
        {"a tab is kept", "data:\ta\n\n", {{"\ta"}}},
        {"bare field name", "data\n\n", {{""}}},
        {"empty value after colon", "data:\n\n", {{""}}},
        {"two values joined by LF", "data: a\ndata: b\n\n", {{"a\nb"}}},
        {"empty values keep their place", "data\ndata: x\ndata:\n\n", {{"\nx\n"}}},
        {"other fields and comments give nothing",
         ": hello\nevent: reply\nid: 7\nretry: 100\ndata: a\n:\nfoo\n\n",
         {{"a"}}},
        {"field names are case sensitive", "Data: a\ndatum: b\ndata : c\n\n", {}},
        {"an event without data is dropped", "event: ping\nid: 3\n\n\n\ndata: z\n\n", {{"z"}}},
        {"bytes after the last blank line form nothing", "data: a\n\ndata: b\n", {{"a"}}},
        {"a value's colons stay", "data: {\"a\":\"b:c\"}\n\n", {{"{\"a\":\"b:c\"}"}}},
        {"UTF-8 in a value", "data: gr\xc3\xbc\xc3\x9f \xe2\x82\xac\n\n", {{"gr\xc3\xbc\xc3\x9f \xe2\x82\xac"}}},
        {"invalid UTF-8 in a value", "data: a\n\ndata: \xff\n\n", {{"a"}, ReplyCode::invalidResponse}},
        {"invalid UTF-8 in a comment", ": \xc3\n", {{}, ReplyCode::invalidResponse}},
        {"an encoded surrogate", "id: \xed\xa0\x80\n", {{}, ReplyCode::invalidResponse}},
        {"a UTF-8 character cut by CR", "data: \xc3\r\xbc\n\n", {{}, ReplyCode::invalidResponse}},
        {"NUL is a plain byte", std::string("data: a\0b\n\n", 11), {{std::string("a\0b", 3)}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares the chunkings with each other first; the next line compares the agreed result
        // with the row.
        const SSEFramed framed = sseFrameEveryWay(BoundedSSEDecoder(), row.bytes);
        EXPECT_EQ(framed, row.expected) << describeFramed(framed);
    }
}

TEST(BoundedSSEDecoderTest, LineAndEventBudgetsFailAtTheFirstByteOver) {
    // Exactly as long as the longest allowed line. Putting ":" in front makes a comment line one
    // byte too long, and cutting off a field name's length makes room for that name.
    const std::string lineOfLimit(static_cast<std::size_t>(OpenAIStreamLimits::maximumLineBytes), 'x');
    struct Row {
        const char* name;
        // Rows that test one limit set the other to 100, far above what they use, so a failure can
        // only come from the limit under test.
        std::int64_t lineLimit;
        std::int64_t eventLimit;
        std::string bytes;
        SSEFramed expected;
    };
    // The unterminated row shows that a line fails at its ninth byte, without waiting for a line
    // end. In "::::\xff" the fifth byte is both over the limit and invalid UTF-8, and the limit
    // wins. For events, "ab" costs 3 and "e" with "f" costs 4; all three events fit a limit of 4
    // because the count starts again after each one. Three empty values cost 3 and exceed 2.
    const Row rows[] = {
        // Lines count every field, terminators not counted.
        {"a comment of exactly the line limit", 8, 100, ":2345678\r\ndata: a\n\n", {{"a"}}},
        {"one byte over, unterminated", 8, 100, "data: a\n\n:23456789", {{"a"}, ReplyCode::outputLimit}},
        {"one byte over, terminated", 8, 100, ":23456789\n", {{}, ReplyCode::outputLimit}},
        {"the limit comes before UTF-8", 4, 100, "::::\xff", {{}, ReplyCode::outputLimit}},
        // The event's cost: each value's bytes plus one.
        {"a and b cost 4", 100, 4, "data: a\ndata: b\n\n", {{"a\nb"}}},
        {"a and b over 3", 100, 3, "data: a\ndata: b\n\n", {{}, ReplyCode::outputLimit}},
        {"empty values cost one each", 100, 2, "data\ndata\ndata\n\n", {{}, ReplyCode::outputLimit}},
        {"the budget is per event", 100, 4, "data: ab\n\ndata: cd\n\ndata: e\ndata: f\n\n", {{"ab", "cd", "e\nf"}}},
        {"blank lines between events cost nothing", 100, 4, "\n\r\n\rdata: abc\n\n\n\n", {{"abc"}}},
        {"other fields cost nothing", 100, 2, "event: something-long\nid: 12345\n: note\ndata: a\n\n", {{"a"}}},
        {"a value over the event limit", 100, 5, "data: abcdef\n\n", {{}, ReplyCode::outputLimit}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every chunking must reach the same code with the same earlier events, so the counts have
        // to carry over from one chunk to the next.
        const SSEFramed framed = sseFrameEveryWay(BoundedSSEDecoder(row.lineLimit, row.eventLimit), row.bytes);
        EXPECT_EQ(framed, row.expected) << describeFramed(framed);
    }

    // The run's own limits: a line of exactly 131,072 bytes is read, one more fails.
    std::string exact = "data:" + lineOfLimit.substr(5) + "\n\n";
    // The line is "data:" with 131,067 further bytes, 131,072 in all, and its two line ends are
    // not counted.
    SSEFramed framed = sseFrameChunks(BoundedSSEDecoder(), exact, {});
    // ASSERT and not EXPECT, because the next line reads events[0], which must exist.
    ASSERT_EQ(framed.events.size(), 1u);
    EXPECT_EQ(framed.events[0].size(), lineOfLimit.size() - 5);
    EXPECT_EQ(sseFrameBytewise(BoundedSSEDecoder(), ":" + lineOfLimit).failure, ReplyCode::outputLimit);
    // The line is 131,073 bytes long but arrives as 70,000 and 61,073, each within the limit. Only
    // a count kept across calls notices the excess.
    EXPECT_EQ(sseFrameChunks(BoundedSSEDecoder(), ":" + lineOfLimit, {70'000}).failure, ReplyCode::outputLimit);

    // An event of two such lines fits 262,144; a third line does not.
    const std::string value = lineOfLimit.substr(6);
    // The line is exactly 131,072 bytes: six for "data: " and 131,066 for the value. Its cost to
    // the event is 131,067, so two lines cost 262,134 and three cost 393,201.
    const std::string line = "data: " + value + "\n";
    framed = sseFrameChunks(BoundedSSEDecoder(), line + line + "\n", {});
    ASSERT_EQ(framed.events.size(), 1u);
    EXPECT_EQ(framed.events[0], value + "\n" + value);
    EXPECT_EQ(sseFrameChunks(BoundedSSEDecoder(), line + line + line + "\n", {}).failure, ReplyCode::outputLimit);
}

TEST(BoundedSSEDecoderTest, BufferedDataSurvivesAcrossCallsAndTheBudgetIsReported) {
    BoundedSSEDecoder framer(64, 64);
    // Two finished data lines and the first two bytes of a third, so the framer must keep both the
    // joined values and a partial line when the call returns.
    std::string_view first = "data: a\ndata: bc\nda";
    EXPECT_EQ(framer.next(first), std::nullopt);
    EXPECT_TRUE(first.empty());
    // "a" costs 2 and "bc" costs 3. The unfinished "da" is not counted, since it belongs to no
    // value yet.
    EXPECT_EQ(framer.eventBytes(), 5);
    std::string_view second = "ta: d\n\ndata: e\n\ndata: tail";
    std::optional<std::string_view> data = framer.next(second);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "a\nbc\nd");
    // next() stops right behind the blank line that completed the event and leaves the following
    // event unread in the chunk.
    EXPECT_EQ(second, "data: e\n\ndata: tail");
    // The count is back to zero as soon as the event is handed out, not only when the next one
    // begins.
    EXPECT_EQ(framer.eventBytes(), 0);
    data = framer.next(second);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "e");
    // "data: tail" is taken in without giving an event. The two append() calls below then finish
    // it, which shows that both entries work on the same buffered state.
    EXPECT_EQ(framer.next(second), std::nullopt);
    EXPECT_EQ(framer.append('\n'), std::nullopt);
    // A CR on an empty line completes the event at once, without waiting to see whether an LF
    // follows. A framer that waited would hold back the last event of a stream that ends its lines
    // with CR.
    EXPECT_EQ(framer.append('\r'), std::optional<std::string>("tail"));
}

// ---- Events ----------------------------------------------------------------

// What decoding a list of event data gave: the provider events, then the
// failure that stopped it, if any.
struct SSEDecoded {
    // Holds only what decode() returned. Ignored events leave no entry, so a position here need
    // not match a position in the input.
    std::vector<ReplyEvent> events;
    std::optional<ReplyCode> failure;
};

// The decoder is copied in, so a caller can bring one to some state and then try several
// continuations from it without changing it.
SSEDecoded sseDecodeAll(OpenAIEventDecoder decoder, const std::vector<std::string>& data) {
    SSEDecoded decoded;
    try {
        // Data after the failing item is never decoded, because the throw leaves the loop.
        for (const std::string& d : data)
            if (std::optional<ReplyEvent> event = decoder.decode(d)) decoded.events.push_back(std::move(*event));
    } catch (const AssistantProviderFailure& failure) {
        decoded.failure = failure.code();
    }
    return decoded;
}

// One event's data: `type`, the given "sequence_number" (JSON text; omitted
// when empty) and further members (JSON text without braces).
std::string sseEvent(std::string_view type, std::string_view sequence, std::string_view members = "") {
    // Nothing is escaped here. That lets rows pass true, null, 2e0 or a quoted "1" as the number,
    // but the type must not contain characters that JSON would need escaped. sseEvent("x.y", "1")
    // gives {"type":"x.y","sequence_number":1}.
    std::string s = "{\"type\":\"" + std::string(type) + "\"";
    if (!sequence.empty()) s += ",\"sequence_number\":" + std::string(sequence);
    if (!members.empty()) s += "," + std::string(members);
    return s + "}";
}

// The defaults match those of sseCompleted and sseStarted, so a plain row has one id throughout. A
// row about ids must pass its own to both the input and the expected event.
std::string sseCreated(std::string_view sequence = "0", std::string_view id = "resp_1") {
    return sseEvent("response.created", sequence, R"("response":{"id":")" + std::string(id) + R"(","status":"in_progress"})");
}

// The text is quoted and escaped by the JSON writer, while the sequence stays raw JSON, so a row
// can spoil the number but not the text.
std::string sseDelta(std::string_view sequence, std::string_view text) {
    return sseEvent("response.output_text.delta", sequence, "\"delta\":" + json::write(json::Value(std::string(text))));
}

// A "response.completed" whose output holds one message with `parts`
// (JSON array text) and the given extra members of "response".
std::string sseCompleted(std::string_view sequence, std::string_view parts, std::string_view responseExtra = "",
                         std::string_view id = "resp_1") {
    // The comma before the extra members appears only when there are some; a stray one would make
    // the JSON invalid and the row would fail for the wrong reason. Rows that need another status,
    // role or item type write the response by hand.
    return sseEvent("response.completed", sequence,
                    R"("response":{"id":")" + std::string(id) +
                        R"(","status":"completed","output":[{"type":"message","role":"assistant","status":"completed","content":)" +
                        std::string(parts) + "}]" + (responseExtra.empty() ? "" : ",") + std::string(responseExtra) + "}");
}

// Gives one part without the enclosing array, so callers add the brackets and commas and can mix
// in parts of other types.
std::string sseText(std::string_view text) {
    return R"({"type":"output_text","text":)" + json::write(json::Value(std::string(text))) + "}";
}

// The number n in these three builders counts returned events from zero. It is not the sequence
// number of the input, which also counts ignored events.
ReplyEvent sseStarted(std::int64_t n, std::string id = "resp_1") { return {ReplyEvent::Started{std::move(id), n}}; }
ReplyEvent sseDeltaEvent(std::int64_t n, std::string text) { return {ReplyEvent::Delta{std::move(text), n}}; }
ReplyEvent sseCompletedEvent(std::int64_t n, std::optional<AssistantUsage> usage = std::nullopt) {
    return {ReplyEvent::Completed{usage, n}};
}

TEST(OpenAIEventDecoderTest, ARecordedReplyGivesStartedDeltasAndCompletedNumberedFromZero) {
    for (const bool reasoning : {false, true}) {
        // The input and the expected events come from the same script. The deltas include a
        // two-byte character and an empty text, and an empty delta still takes a number of its
        // own.
        OpenAIReplyScript script{.deltas = {"Hel", "lo, ", "w\xc3\xb6rld", "", "!"}, .reasoning = reasoning};
        const SSEDecoded decoded = sseDecodeAll(OpenAIEventDecoder(false), testing::openAIReplyEventData(script));
        EXPECT_EQ(decoded.failure, std::nullopt);
        EXPECT_EQ(decoded.events, testing::openAIReplyProviderEvents(script));
    }
    // The decoder keeps what it accepted.
    OpenAIEventDecoder decoder(true);
    // The returned events are dropped, since only the state left in the decoder matters here.
    for (const std::string& d : testing::openAIReplyEventData({.deltas = {"a", "bc"}})) decoder.decode(d);
    EXPECT_TRUE(decoder.completed());
    EXPECT_EQ(decoder.streamedText(), "abc");
    // Sums the bytes of all deltas: 1 for "a" and 2 for "bc".
    EXPECT_EQ(decoder.outputBytes(), 3);
    EXPECT_EQ(decoder.responseID(), std::optional<std::string>("resp_68a1f0c2b7e4819a-9d_Z"));
}

// Sequence numbers must run 0, 1, 2 without a gap, ignored events included, while returned events
// are numbered on their own: inputs 0 to 4 with 1 and 3 ignored return 0, 1 and 2. Numbers count
// by value, so 2e0 is 2, but 1.5, true and "1" are refused.
TEST(OpenAIEventDecoderTest, EventTableRows) {
    // Four of these make 65,536 bytes, the whole text budget, so a single further "x" gives
    // outputLimit. One byte more in a single delta gives the same code through the separate limit
    // per delta.
    const std::string delta16k(static_cast<std::size_t>(OpenAIStreamLimits::maximumDeltaBytes), 'd');
    // The completion has to repeat the streamed text. Its parts are joined before the comparison,
    // so "", "a" and "b" match the deltas "a" and "b", while "ac" against "ab" is an invalid
    // response.
    const std::string ab = sseText("ab");
    // Among the id rows, "resp_" is 5 bytes, so 251 more letters reach the accepted 256 and 252 go
    // over it.
    struct Row {
        const char* name;
        // Numbers are written out by hand, so an event added to the middle of a row means
        // renumbering those behind it; otherwise the row fails on the gap and no longer tests its
        // subject.
        std::vector<std::string> data;
        std::vector<ReplyEvent> events;
        // The number is checked before the meaning of the event: an incomplete reply that starts
        // with 1 is an invalid response, not an incomplete stream. Incomplete replies and refusals
        // are reported even before the start, whereas an ignorable event there is an invalid
        // response.
        std::optional<ReplyCode> failure;
        // Only with this set are the codes in "response.failed" used; otherwise such an event is
        // an invalid response even if its code is known. A managed failure may come first and
        // without an id, but after the start it must carry the id of the started reply, and after
        // a completion it is refused like any other event.
        bool managed = false;
    };
    // Usage is read leniently and the rest of a completion strictly. A count of -1, true or 2^63
    // is merely absent, 2.0 reads as 2 and 2^63 - 1 is kept, while usage that is no object leaves
    // the whole usage empty. None of these fails the reply. A wrong id, status, role, part or item
    // type does, and so does a reply whose deltas were all empty.
    const std::vector<Row> rows = {
        // Numbering.
        {"first event must carry 0", {sseCreated("1")}, {}, ReplyCode::invalidResponse},
        {"numbers jump 3 to 5 over an ignored one",
         {sseCreated(), sseEvent("x.y", "1"), sseEvent("x.y", "2"), sseEvent("x.y", "3"), sseDelta("5", "a")},
         {sseStarted(0)},
         ReplyCode::invalidResponse},
        {"a repeated number", {sseCreated(), sseDelta("1", "a"), sseDelta("1", "b")}, {sseStarted(0), sseDeltaEvent(1, "a")}, ReplyCode::invalidResponse},
        {"1.0 reads as 1", {sseCreated("0.0"), sseDelta("1.0", "a"), sseDelta("2e0", "b")}, {sseStarted(0), sseDeltaEvent(1, "a"), sseDeltaEvent(2, "b")}, {}},
        {"1.5 is no number", {sseCreated(), sseDelta("1.5", "a")}, {sseStarted(0)}, ReplyCode::invalidResponse},
        {"true is no number", {sseCreated(), sseDelta("true", "a")}, {sseStarted(0)}, ReplyCode::invalidResponse},
        {"a string is no number", {sseCreated(), sseDelta("\"1\"", "a")}, {sseStarted(0)}, ReplyCode::invalidResponse},
        {"a missing number", {sseCreated(), sseDelta("", "a")}, {sseStarted(0)}, ReplyCode::invalidResponse},
        {"null is no number", {sseCreated("null")}, {}, ReplyCode::invalidResponse},
        {"a huge number", {sseCreated("1e300")}, {}, ReplyCode::invalidResponse},
        {"ignored events use no returned number",
         {sseCreated(), sseEvent("response.in_progress", "1"), sseDelta("2", "a"), sseEvent("response.output_text.done", "3"), sseDelta("4", "b")},
         {sseStarted(0), sseDeltaEvent(1, "a"), sseDeltaEvent(2, "b")},
         {}},
        // The shape of an event.
        {"[DONE]", {sseCreated(), "[DONE]"}, {sseStarted(0)}, ReplyCode::invalidResponse},
        {"not JSON", {"{\"type\":"}, {}, ReplyCode::invalidResponse},
        {"trailing text after the object", {sseCreated() + " x"}, {}, ReplyCode::invalidResponse},
        {"an array", {"[1]"}, {}, ReplyCode::invalidResponse},
        {"an empty object", {"{}"}, {}, ReplyCode::invalidResponse},
        {"no type", {R"({"sequence_number":0})"}, {}, ReplyCode::invalidResponse},
        {"a type that is no string", {R"({"type":7,"sequence_number":0})"}, {}, ReplyCode::invalidResponse},
        {"an error event needs no number", {sseCreated(), sseEvent("error", "", R"("code":"server_error")")}, {sseStarted(0)}, ReplyCode::invalidResponse},
        {"a duplicate key", {R"({"type":"response.created","type":"x","sequence_number":0})"}, {}, ReplyCode::invalidResponse},
        {"data split over lines is one JSON text",
         {"{\"type\":\"response.created\",\n\"sequence_number\":0,\n\"response\":{\"id\":\"resp_1\"}}"},
         {sseStarted(0)},
         {}},
        // Start.
        {"a second start", {sseCreated(), sseCreated("1")}, {sseStarted(0)}, ReplyCode::invalidResponse},
        {"a delta before the start", {sseDelta("0", "a")}, {}, ReplyCode::invalidResponse},
        {"an unknown event before the start", {sseEvent("response.in_progress", "0")}, {}, ReplyCode::invalidResponse},
        {"a start without response", {sseEvent("response.created", "0")}, {}, ReplyCode::invalidResponse},
        {"a start whose response is no object", {sseEvent("response.created", "0", R"("response":"resp_1")")}, {}, ReplyCode::invalidResponse},
        {"id with letters, digits, - and _", {sseCreated("0", "resp_AZaz09-_x")}, {sseStarted(0, "resp_AZaz09-_x")}, {}},
        {"id of exactly 256 bytes", {sseCreated("0", "resp_" + std::string(251, 'a'))}, {sseStarted(0, "resp_" + std::string(251, 'a'))}, {}},
        {"id of 257 bytes", {sseCreated("0", "resp_" + std::string(252, 'a'))}, {}, ReplyCode::invalidResponse},
        {"id with a dot", {sseCreated("0", "resp_a.b")}, {}, ReplyCode::invalidResponse},
        {"id with a blank", {sseCreated("0", "resp_a b")}, {}, ReplyCode::invalidResponse},
        {"id without the prefix", {sseCreated("0", "msg_ab")}, {}, ReplyCode::invalidResponse},
        {"id that is a number", {sseEvent("response.created", "0", R"("response":{"id":7})")}, {}, ReplyCode::invalidResponse},
        // Deltas and the text budget.
        {"a delta of exactly 16,384 bytes", {sseCreated(), sseDelta("1", delta16k)}, {sseStarted(0), sseDeltaEvent(1, delta16k)}, {}},
        {"a delta of 16,385 bytes", {sseCreated(), sseDelta("1", delta16k + "d")}, {sseStarted(0)}, ReplyCode::outputLimit},
        {"a delta that is no string", {sseCreated(), sseEvent("response.output_text.delta", "1", R"("delta":1)")}, {sseStarted(0)}, ReplyCode::invalidResponse},
        {"deltas up to 65,536 bytes, then one byte more",
         {sseCreated(), sseDelta("1", delta16k), sseDelta("2", delta16k), sseDelta("3", delta16k), sseDelta("4", delta16k), sseDelta("5", "x")},
         {sseStarted(0), sseDeltaEvent(1, delta16k), sseDeltaEvent(2, delta16k), sseDeltaEvent(3, delta16k), sseDeltaEvent(4, delta16k)},
         ReplyCode::outputLimit},
        // Completion.
        {"completion with usage", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + "]", R"("usage":{"input_tokens":12,"output_tokens":3})")},
         {sseStarted(0), sseDeltaEvent(1, "ab"), sseCompletedEvent(2, AssistantUsage{12, 3})}, {}},
        {"a negative count is absent", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + "]", R"("usage":{"input_tokens":12,"output_tokens":-1})")},
         {sseStarted(0), sseDeltaEvent(1, "ab"), sseCompletedEvent(2, AssistantUsage{12, std::nullopt})}, {}},
        {"counts of other forms", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + "]", R"("usage":{"input_tokens":2.0,"output_tokens":true})")},
         {sseStarted(0), sseDeltaEvent(1, "ab"), sseCompletedEvent(2, AssistantUsage{2, std::nullopt})}, {}},
        {"counts at and over 2^63", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + "]", R"("usage":{"input_tokens":9223372036854775807,"output_tokens":9223372036854775808})")},
         {sseStarted(0), sseDeltaEvent(1, "ab"), sseCompletedEvent(2, AssistantUsage{INT64_MAX, std::nullopt})}, {}},
        {"usage that is no object", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + "]", R"("usage":[1])")},
         {sseStarted(0), sseDeltaEvent(1, "ab"), sseCompletedEvent(2)}, {}},
        {"no usage", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + "]")},
         {sseStarted(0), sseDeltaEvent(1, "ab"), sseCompletedEvent(2)}, {}},
        {"answer in several parts", {sseCreated(), sseDelta("1", "a"), sseDelta("2", "b"), sseCompleted("3", "[" + sseText("") + "," + sseText("a") + "," + sseText("b") + "]")},
         {sseStarted(0), sseDeltaEvent(1, "a"), sseDeltaEvent(2, "b"), sseCompletedEvent(3)}, {}},
        {"answer differs by one character", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + sseText("ac") + "]")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::invalidResponse},
        {"no streamed text", {sseCreated(), sseCompleted("1", "[]")}, {sseStarted(0)}, ReplyCode::invalidResponse},
        {"only empty deltas", {sseCreated(), sseDelta("1", ""), sseCompleted("2", "[" + sseText("") + "]")}, {sseStarted(0), sseDeltaEvent(1, "")}, ReplyCode::invalidResponse},
        {"a refusal part after streamed text",
         {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + R"(,{"type":"refusal","refusal":"no"}])")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::refused},
        {"a part of another type", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + R"(,{"type":"image"}])")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::invalidResponse},
        {"a text that is no string", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", R"([{"type":"output_text","text":null}])")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::invalidResponse},
        {"a completion before the start", {sseCompleted("0", "[" + ab + "]")}, {}, ReplyCode::invalidResponse},
        {"a completion of another id", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + "]", "", "resp_2")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::invalidResponse},
        {"a completion with another status",
         {sseCreated(), sseDelta("1", "ab"), sseEvent("response.completed", "2", R"("response":{"id":"resp_1","status":"in_progress","output":[]})")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::invalidResponse},
        {"a completion without output",
         {sseCreated(), sseDelta("1", "ab"), sseEvent("response.completed", "2", R"("response":{"id":"resp_1","status":"completed"})")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::invalidResponse},
        {"reasoning items are skipped, other items are not",
         {sseCreated(), sseDelta("1", "ab"), sseEvent("response.completed", "2", R"("response":{"id":"resp_1","status":"completed","output":[{"type":"reasoning"},{"type":"function_call"}]})")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::invalidResponse},
        {"a message of another role",
         {sseCreated(), sseDelta("1", "ab"), sseEvent("response.completed", "2", R"("response":{"id":"resp_1","status":"completed","output":[{"type":"message","role":"user","status":"completed","content":[)" + ab + "]}]}")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::invalidResponse},
        {"an unfinished message",
         {sseCreated(), sseDelta("1", "ab"), sseEvent("response.completed", "2", R"("response":{"id":"resp_1","status":"completed","output":[{"type":"message","role":"assistant","status":"incomplete","content":[)" + ab + "]}]}")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::invalidResponse},
        {"anything after the completion", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + "]"), sseEvent("keepalive", "3")},
         {sseStarted(0), sseDeltaEvent(1, "ab"), sseCompletedEvent(2)}, ReplyCode::invalidResponse},
        {"even [DONE] after the completion", {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + "]"), "[DONE]"},
         {sseStarted(0), sseDeltaEvent(1, "ab"), sseCompletedEvent(2)}, ReplyCode::invalidResponse},
        // Incomplete replies and refusals, started or not.
        {"incomplete for the token limit", {sseCreated(), sseDelta("1", "ab"), sseEvent("response.incomplete", "2", R"("response":{"incomplete_details":{"reason":"max_output_tokens"}})")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::outputLimit},
        {"incomplete for another reason", {sseCreated(), sseEvent("response.incomplete", "1", R"("response":{"incomplete_details":{"reason":"content_filter"}})")},
         {sseStarted(0)}, ReplyCode::incompleteStream},
        {"incomplete without details", {sseEvent("response.incomplete", "0", R"("response":{"incomplete_details":null})")}, {}, ReplyCode::incompleteStream},
        {"incomplete without response", {sseEvent("response.incomplete", "0")}, {}, ReplyCode::incompleteStream},
        {"incomplete with the wrong number", {sseEvent("response.incomplete", "1")}, {}, ReplyCode::invalidResponse},
        {"a refusal delta", {sseCreated(), sseDelta("1", "ab"), sseEvent("response.refusal.delta", "2", R"("delta":"no")")},
         {sseStarted(0), sseDeltaEvent(1, "ab")}, ReplyCode::refused},
        {"a refusal done before the start", {sseEvent("response.refusal.done", "0")}, {}, ReplyCode::refused},
        // The managed service's failures.
        {"failed from the provider's endpoint",
         {sseCreated(), sseEvent("response.failed", "1", R"("response":{"id":"resp_1","status":"failed","error":{"code":"rateLimited"}})")},
         {sseStarted(0)}, ReplyCode::invalidResponse},
        {"failed after the start",
         {sseCreated(), sseEvent("response.failed", "1", R"("response":{"id":"resp_1","status":"failed","error":{"code":"dailyLimit","message":"x"}})")},
         {sseStarted(0)}, ReplyCode::dailyLimit, true},
        {"failed as the first event, without id",
         {sseEvent("response.failed", "0", R"("response":{"status":"failed","error":{"code":"duplicateRequest"}})")},
         {}, ReplyCode::invalidContext, true},
        {"failed with another id",
         {sseCreated(), sseEvent("response.failed", "1", R"("response":{"id":"resp_2","status":"failed","error":{"code":"timeout"}})")},
         {sseStarted(0)}, ReplyCode::invalidResponse, true},
        {"failed with an invalid id after the start",
         {sseCreated(), sseEvent("response.failed", "1", R"("response":{"status":"failed","error":{"code":"timeout"}})")},
         {sseStarted(0)}, ReplyCode::invalidResponse, true},
        {"failed with another status",
         {sseEvent("response.failed", "0", R"("response":{"status":"completed","error":{"code":"timeout"}})")},
         {}, ReplyCode::invalidResponse, true},
        {"failed without a code",
         {sseEvent("response.failed", "0", R"("response":{"status":"failed","error":{"message":"timeout"}})")},
         {}, ReplyCode::invalidResponse, true},
        {"failed after the completion",
         {sseCreated(), sseDelta("1", "ab"), sseCompleted("2", "[" + ab + "]"), sseEvent("response.failed", "3", R"("response":{"id":"resp_1","status":"failed","error":{"code":"timeout"}})")},
         {sseStarted(0), sseDeltaEvent(1, "ab"), sseCompletedEvent(2)}, ReplyCode::invalidResponse, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new decoder, so rows do not depend on their order.
        const SSEDecoded decoded = sseDecodeAll(OpenAIEventDecoder(row.managed), row.data);
        // The events are compared even where a failure is expected, so a decoder that fails too
        // early or returns an event too many is noticed.
        EXPECT_EQ(decoded.events, row.events);
        EXPECT_EQ(decoded.failure, row.failure);
    }
}

TEST(OpenAIEventDecoderTest, AFinalAnswerOverTheTextBudgetFailsWithOutputLimit) {
    // Streamed text within a 4-byte budget, a final answer past it.
    OpenAIEventDecoder decoder(false, 4);
    // decode() must return an event here, not nothing; the check reads the optional as a truth
    // value.
    EXPECT_TRUE(decoder.decode(sseCreated()));
    // Uses the budget of 4 up exactly, which is still allowed.
    EXPECT_TRUE(decoder.decode(sseDelta("1", "abcd")));
    // "abc" and "de" make 5 bytes. The answer also differs from the streamed text, so the expected
    // code shows that the budget is applied before the mismatch could be reported as an invalid
    // response.
    EXPECT_EQ(sseDecodeAll(decoder, {sseCompleted("2", "[" + sseText("abc") + "," + sseText("de") + "]")}).failure,
              ReplyCode::outputLimit);
    // Works only because the call above ran on a copy: this decoder still stands after event 1, so
    // a completion numbered 2 fits again. "ab" and "cd" join to "abcd", exactly 4 bytes and equal
    // to the stream.
    EXPECT_EQ(sseDecodeAll(decoder, {sseCompleted("2", "[" + sseText("ab") + "," + sseText("cd") + "]")}).events,
              std::vector<ReplyEvent>{sseCompletedEvent(2)});
}

TEST(OpenAIEventDecoderTest, TheManagedServiceFailureCodesMapToFailureCodes) {
    // The mapping is not one to one: duplicateRequest shares invalidContext, and unavailable
    // shares network. Names must match in case, so "timeout" maps to timeout but "Timeout" falls
    // to invalidResponse, as notConfigured and storage do.
    const std::pair<const char*, ReplyCode> rows[] = {
        {"authentication", ReplyCode::authentication},   {"accessDenied", ReplyCode::accessDenied},
        {"rateLimited", ReplyCode::rateLimited},         {"dailyLimit", ReplyCode::dailyLimit},
        {"monthlyLimit", ReplyCode::monthlyLimit},       {"capacityLimited", ReplyCode::capacityLimited},
        {"cancelled", ReplyCode::cancelled},             {"timeout", ReplyCode::timeout},
        {"outputLimit", ReplyCode::outputLimit},         {"refused", ReplyCode::refused},
        {"incompleteStream", ReplyCode::incompleteStream}, {"invalidContext", ReplyCode::invalidContext},
        {"duplicateRequest", ReplyCode::invalidContext}, {"network", ReplyCode::network},
        {"unavailable", ReplyCode::network},             {"notConfigured", ReplyCode::invalidResponse},
        {"storage", ReplyCode::invalidResponse},         {"Timeout", ReplyCode::invalidResponse},
        {"", ReplyCode::invalidResponse},
    };
    for (const auto& [code, expected] : rows) {
        SCOPED_TRACE(code);
        // The closing braces here end "error" and "response"; sseEvent adds the one that ends the
        // event. The code is inserted unescaped.
        const std::string failed = sseEvent(
            "response.failed", "1",
            R"("response":{"id":"resp_1","status":"failed","error":{"code":")" + std::string(code) + "\"}}");
        // The decoder must be the managed kind, and the failure carries the id of the start, or
        // each row would end as invalidResponse before its code counted.
        const SSEDecoded decoded = sseDecodeAll(OpenAIEventDecoder(true), {sseCreated(), failed});
        EXPECT_EQ(decoded.failure, expected);
    }
}

// ---- Framing and events together -------------------------------------------

TEST(OpenAISSEStreamTest, AValidReplySplitAtEveryByteGivesTheSameEvents) {
    // The texts hold characters of three and four bytes, so many cuts fall inside a character. The
    // line break in "Uhr.\n" has to be escaped in JSON and therefore must not end a line of the
    // stream.
    const OpenAIReplyScript script{.deltas = {"Die ", "Sitzung", " endet um 15\xe2\x80\xaf", "Uhr.\n", "\xf0\x9f\x91\x8d"},
                                   .usage = AssistantUsage{812, std::nullopt}};
    std::vector<std::string> data = testing::openAIReplyEventData(script);
    // A server may spread one JSON text over data lines.
    const std::size_t comma = data[1].find(',');
    // Behind the first comma the break falls between two members, where JSON allows white space.
    // The framer rejoins the two data lines with LF, so the decoder sees the same JSON value.
    data[1].insert(comma + 1, "\n");
    // Built from the script and not from the altered data, because the added break must not show
    // in the result.
    const std::vector<ReplyEvent> expected = testing::openAIReplyProviderEvents(script);

    for (const std::string_view lineEnd : {"\n", "\r\n", "\r"}) {
        for (const bool extras : {false, true}) {
            // The leading :: selects gtest's namespace; plain testing in this scope names the one
            // that holds the reply fixture.
            SCOPED_TRACE(::testing::Message() << "line end " << lineEnd.size() << (extras ? " with extras" : ""));
            const std::string body = testing::frameOpenAIReply(data, lineEnd, extras);
            // Starts a new framer and decoder on each call. Unlike the helpers above it catches
            // nothing, so a failure ends the test instead of passing as a shorter list of events.
            auto run = [&](const std::vector<std::size_t>& cuts) {
                BoundedSSEDecoder framer;
                OpenAIEventDecoder decoder(true);
                std::vector<ReplyEvent> events;
                std::size_t at = 0;
                for (std::size_t i = 0; i <= cuts.size(); ++i) {
                    std::string_view chunk =
                        std::string_view(body).substr(at, i < cuts.size() ? cuts[i] : std::string_view::npos);
                    // Must come before the loop, because next() shrinks the chunk and its size
                    // would then be zero.
                    at += chunk.size();
                    // Each view is decoded before next() is called again, with no copy made in
                    // between.
                    while (std::optional<std::string_view> d = framer.next(chunk))
                        if (std::optional<ReplyEvent> e = decoder.decode(*d)) events.push_back(std::move(*e));
                }
                return events;
            };
            // The uncut body comes first, so a basic failure is reported once and not for each
            // cut. The assertions stand outside the lambda because ASSERT macros return without a
            // value, which a function that returns a vector cannot do.
            ASSERT_EQ(run({}), expected);
            for (std::size_t cut = 1; cut < body.size(); ++cut) ASSERT_EQ(run({cut}), expected) << "cut at " << cut;
            // Every byte its own chunk, through the one-byte entry.
            BoundedSSEDecoder framer;
            // Both objects are new, since a decoder that has seen its completion refuses further
            // events.
            OpenAIEventDecoder decoder(true);
            std::vector<ReplyEvent> events;
            for (const char byte : body)
                if (std::optional<std::string> d = framer.append(byte))
                    if (std::optional<ReplyEvent> e = decoder.decode(*d)) events.push_back(std::move(*e));
            // An EXPECT, so a mismatch here still lets the remaining line ends and extras run.
            EXPECT_EQ(events, expected);
        }
    }
}

} // namespace
} // namespace nimbra::openaissedecodertest
