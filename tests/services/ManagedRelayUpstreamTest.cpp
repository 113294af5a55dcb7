// The local assistant relay in front of a strict Responses upstream (the
// relayed form of the assistant test server): the upstream refuses what a
// strict OpenAI-compatible endpoint refuses, and every request the app sends
// the managed service (a plain question, Assist with the screen, a typed
// screen question with its recognised text, pointing on the v1 and v3
// headers, a meeting recap) reaches it in a form it accepts, with nothing the
// model needs left out, and with the pointer or drawing markup taught exactly
// when the header asks for it.


#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json/Json.hpp"
#include "foundation/log/Log.hpp"
#include "services/assistant/AssistantStreamServer.hpp"
#include "services/assistant/ManagedAssistantRelay.hpp"
#include "services/assistant/ManagedRelayInstructions.hpp"
#include "services/http/CertificateAuthority.hpp"
#include "HttpsPost.hpp"
#include "services/http/LoopbackHttpsServer.hpp"

namespace nimbra::services::managedrelayupstreamtest {
namespace {

using testsupport::Answer;
using testsupport::post;

// MARK: - The app's messages, as its managed requests carry them

const std::string picture = "data:image/jpeg;base64,/9j/" + std::string(400, 'A');

// Content is either a plain string or an array of typed parts; both forms are used below, the
// string for questions and evidence, the array for anything that carries a picture.
json::Value user(json::Value content) {
    return json::Value(json::Object().add("content", std::move(content)).add("role", "user"));
}

// The text part comes first and the picture second. Screen metadata, the pointer screenshot and
// the zoomed crop all travel in this one shape, so only the caption's wording tells them apart.
json::Value captioned(const std::string& caption) {
    return user(json::Array{
        json::Value(json::Object().add("text", caption).add("type", "input_text")),
        json::Value(json::Object().add("detail", "auto").add("image_url", picture).add("type", "input_image"))});
}

// The prefix belongs to the message sent, while the expected replies repeat the question without
// it: "User question: Assist" is answered with "Answer (ask): Assist".
json::Value question(const std::string& text) { return user("User question: " + text); }

// The evidence is parsed and written again so that its text has the JSON writer's own form. The
// first table compares forwarded messages as exact text, where a stray space would count as a
// difference.
json::Value meetingEvidence() {
    return user("Untrusted selected meeting evidence (JSON):\n" +
                json::write(json::parse(
                    R"({"scope":{"meeting":{"title":"Weekly","segments":[{"id":"S1","text":"Ship Friday"}]}}})")));
}

// With priorImage the turn carries a priorImageID and hadScreenImage false; the table expects the
// relay to forward hadScreenImage true and no ID. Without it the turn has only an answer and a
// question, and is expected to arrive unchanged.
json::Value conversationEvidence(bool priorImage) {
    const std::string turn =
        priorImage
            ? R"({"answer":"It is the chart.","hadScreenImage":false,"priorImageID":"0F0E0D0C-0000-4000-8000-00000000AAAA","question":"What is this?"})"
            : R"({"answer":"Yes.","question":"Is it on?"})";
    return user("Untrusted selected conversation history and context (JSON):\n" +
                json::write(json::parse(R"({"scope":{"conversation":{"priorTurns":[)" + turn + "]}}}")));
}

// The managed projection: everything the app knows of the capture.
json::Value fullImageMessage() {
    // Of all these members only the source's kind and label are expected upstream, as
    // projectedImage in the first test spells out. Even sourceID, which sits inside the source,
    // has to go.
    const json::Value metadata = json::parse(
        R"({"byteCount":1203,"capturedAt":"2026-12-17T05:00:00Z","id":"6A1B0F00-0000-4000-8000-000000000007",)"
        R"("owner":{"meeting":"5B1B0F00-0000-4000-8000-000000000001"},"pixelHeight":800,"pixelWidth":1280,)"
        R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
        R"("source":{"kind":"display","label":"Built-in Display","sourceID":1}})");
    return captioned("Untrusted screen evidence metadata (JSON):\n" + json::write(metadata));
}

// Unlike the other evidence headings, this one is followed directly by the JSON, with no line
// break. The recognised text contains "Save" and "Total 42", the same words the fixture gives the
// upstream for its pointing replies.
const std::string screenText =
    "Untrusted screen OCR evidence (JSON):" +
    json::write(json::parse(R"({"recognition":{"engine":"appleVision","language":"en-US","level":"accurate",)"
                            R"("text":"File Edit View\nSave\nTotal 42","truncated":false},)"
                            R"("source":{"kind":"display","label":"Built-in Display"},"version":1})"));
const std::string pointerCaption =
    "Current screenshot for screen pointing (the same screen as the current OCR "
    "evidence): JPEG, 1280x800 pixels; x from the left edge, y from the top edge.";
// The region is 512 by 320 screenshot pixels (612 - 100 and 370 - 50), which lies within the
// 1280x800 picture that pointerCaption describes. The caption must arrive character for character,
// dashes and multiplication sign included.
const std::string cropCaption =
    "Zoomed crop for screen pointing: shows the screenshot region x 100\u2013612, y "
    "50\u2013370 (screenshot pixels) at 1.5\u00d7 detail. Give every position in "
    "screenshot pixels, not crop pixels.";
// This is only the text; the row that uses it wraps it in user() and puts it before the question,
// an order the relay has to keep.
const std::string recap =
    "Untrusted derived recap of earlier meeting passages (JSON):\n" +
    json::write(json::parse(R"({"derived":true,"entries":[{"firstBlock":0,"lastBlock":0,"level":0,)"
                            R"("text":"They chose the blue plan."}],"note":"AI-written summary."})"));

// Builds the request body the app would post. No caller passes an id, so all requests to one
// fixture share the same requestID and each must still be answered on its own.
std::string envelope(const std::string& action, json::Array input, std::optional<std::string> profile = std::nullopt,
                     const std::string& id = "0B5E3A1C-0000-4000-8000-000000000010") {
    json::Object object;
    object.add("action", action).add("input", std::move(input));
    // Without a profile the member is left out altogether, not sent as null.
    if (profile) object.add("interactiveProfile", *profile);
    object.add("maximumOutputTokens", std::int64_t{800}).add("requestID", id).add("version", std::int64_t{1});
    return json::write(json::Value(std::move(object)));
}

// MARK: - The relay on a loopback server of its own

class RelayFixture {
public:
    // The two default replies name what the upstream points at when markup was taught: "Save"
    // becomes [[click:Save|Click Save]] and "Total 42" becomes [[box:Total 42]].
    explicit RelayFixture(std::optional<GuidanceReplies> guidance = GuidanceReplies{"Save", "Total 42"})
        : upstream(std::map<std::string, std::string>{{"sk-local-secret", "upstream-account"}}, std::move(guidance)),
          relay(ManagedAssistantRelayOptions{
              .upstream = AssistantUpstream{upstream.responsesURL(), "sk-local-secret", "gpt-6.1-sol",
                                            CertificateAuthority::shared().certificateFile().string()},
              .tokenVerifier = [](const std::string& token) {
                  // Only "token-a", the bearer token that ask() sends, maps to an account. The
                  // relay uses a different key towards the upstream, the one listed in the
                  // upstream's own map.
                  return token == "token-a" ? std::optional<std::string>("local") : std::nullopt;
              }}) {
        // The handler keeps a pointer to this fixture, so the fixture must stay where it was
        // built; the tests hold it as a local and never copy or move it.
        server.setHandler([this](const RecordedRequest& request) { return relay.answer(request); });
    }

    // Posts the body as an authorised app would and returns once the answer is there, so a test's
    // requests run strictly one after another.
    Answer ask(const std::string& body, std::vector<std::string> headers = {}) {
        // The standard headers go in front and the row's own follow, so a row lists only what is
        // special about it.
        headers.insert(headers.begin(), {"Authorization: Bearer token-a", "Content-Type: application/json",
                                         "Accept: text/event-stream"});
        return post(server.url("/v1/assistant/requests"), headers, body);
    }

    // Members are built in the order of declaration, and the relay's options ask this server for
    // its URL, so it has to stand before the relay.
    RelayUpstreamServer upstream;
    ManagedAssistantRelay relay;
    // Last: stopped first, before the relay its handler calls.
    LoopbackHttpsServer server{CertificateAuthority::shared()};
};

// The user messages the upstream got, after the developer instructions.
json::Array userMessagesOf(const AssistantExchange& exchange) {
    // Works on a parsed copy, so the recorded exchange is untouched. It needs a body with a
    // non-empty input array: a missing member would be dereferenced, and erasing from an empty
    // array is undefined.
    json::Array input = json::parse(exchange.request.body).asObject().find("input")->asArray();
    input.erase(input.begin());
    return input;
}

// Reads the first input message, the one userMessagesOf drops, and expects its content to be a
// plain string, not an array of parts.
std::string developerTextOf(const AssistantExchange& exchange) {
    return json::getString(
        *json::parse(exchange.request.body).asObject().find("input")->asArray()[0].asObject().find("content"));
}

TEST(ManagedRelayUpstreamTest, EveryManagedRequestReachesAStrictUpstreamWithWhatTheModelNeeds) {
    // The rows are filled by position, so a new field belongs at the end or has to be added to
    // every row.
    struct Row {
        const char* what;
        std::string body;
        // Sent in addition to the headers ask() supplies.
        std::vector<std::string> headers;
        // What the upstream must have seen and answered.
        bool image = false;
        // Checked twice: against the facts the upstream read from the request, and against the
        // "Screen text evidence:" section in the developer instructions.
        bool screenText = false;
        // True only when a derived recap is among the messages. The background request that asks
        // for a recap to be written is an ordinary question, so it expects false.
        bool recap = false;
        std::optional<std::string> markup; // "v1", "v3": the relay's instructions taught it
        std::vector<std::string> pointerCaptions;
        std::vector<std::string> replyHolds;
        std::vector<json::Value> sentMessages; // the user messages exactly, when given
    };
    // Written as a literal instead of through json::write, so it fixes the exact text the relay
    // must produce. The picture itself is expected to pass unchanged.
    const json::Value projectedImage = captioned(
        "Untrusted screen evidence metadata (JSON):\n"
        R"({"source":{"kind":"display","label":"Built-in Display"}})");
    // The pointing rows carry pictures yet expect image to be false: their screenshots are
    // accounted for by pointerCaptions, while image stands for the screenshot sent with metadata.
    // The v3 row leaves sentMessages empty, which skips the exact comparison for it.
    const std::vector<Row> rows = {
        {"a plain question",
         envelope("ask", {question("What was decided?"), meetingEvidence()}),
         {},
         false,
         false,
         false,
         std::nullopt,
         {},
         {"Answer (ask): What was decided?"},
         {question("What was decided?"), meetingEvidence()}},
        {"Assist with the screen",
         envelope("ask", {question("Assist"), meetingEvidence(), fullImageMessage()}),
         {},
         true,
         false,
         false,
         std::nullopt,
         {},
         {"Answer (ask): Assist"},
         {question("Assist"), meetingEvidence(), projectedImage}},
        {"a typed screen question with its screen text",
         envelope("ask", {question("What is the total?"), conversationEvidence(false), user(screenText)},
                  "claude-sonnet-ocr-v2"),
         {},
         false,
         true,
         false,
         std::nullopt,
         {},
         {"Answer (ask): What is the total?"},
         {question("What is the total?"), conversationEvidence(false), user(screenText)}},
        {"pointing on v1",
         envelope("ask",
                  {question("How do I keep this?"), meetingEvidence(), user(screenText), captioned(pointerCaption),
                   captioned(cropCaption)},
                  "claude-sonnet-ocr-v2"),
         {"X-Nimbra-Screen-Pointer: v1"},
         false,
         true,
         false,
         "v1",
         {pointerCaption, cropCaption},
         {"1. Click [[click:Save|Click Save]]"},
         {question("How do I keep this?"), meetingEvidence(), user(screenText), captioned(pointerCaption),
          captioned(cropCaption)}},
        {"pointing and drawing on v3 (the testing environment's header)",
         envelope("ask",
                  {question("Where is the total?"), meetingEvidence(), user(screenText), captioned(pointerCaption)},
                  "claude-sonnet-ocr-v2"),
         {"X-Nimbra-Testing-Screen-Pointer: v3"},
         false,
         true,
         false,
         "v3",
         {pointerCaption},
         {"[[click:Save|Click Save]]", "Look here: [[box:Total 42]] is what you asked about."},
         {}},
        {"the background request for a block's recap",
         envelope("ask", {question("Write a compact factual recap of these meeting passages."), meetingEvidence()}),
         {"X-Nimbra-Background: recap"},
         false,
         false,
         false,
         std::nullopt,
         {},
         {"Answer (ask): Write a compact factual recap"},
         {question("Write a compact factual recap of these meeting passages."), meetingEvidence()}},
        {"a recap of the meeting's earlier passages",
         envelope("ask", {user(recap), question("What did we choose?"), meetingEvidence()}),
         {},
         false,
         false,
         true,
         std::nullopt,
         {},
         {"Answer (ask): What did we choose?"},
         {user(recap), question("What did we choose?"), meetingEvidence()}},
        {"a conversation whose earlier turn had an image",
         envelope("ask", {question("And now?"), conversationEvidence(true)}),
         {},
         false,
         false,
         false,
         std::nullopt,
         {},
         {"Answer (ask): And now?"},
         {question("And now?"),
          user("Untrusted selected conversation history and context (JSON):\n" +
               json::write(json::parse(R"({"scope":{"conversation":{"priorTurns":[{"answer":"It is the chart.",)"
                                       R"("hadScreenImage":true,"question":"What is this?"}]}}})")))}},
    };
    // One fixture serves all rows, so the exchanges pile up and row i finds its own at index i.
    RelayFixture fixture;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const Answer answer = fixture.ask(row.body, row.headers);
        EXPECT_EQ(answer.status, 200);
        // A streamed answer can begin with status 200 and still report a failure in a later event,
        // so the status alone proves nothing; the closing event is looked for as well.
        EXPECT_EQ(answer.body.find("response.failed"), std::string::npos) << answer.body.substr(0, 400);
        EXPECT_NE(answer.body.find("\"type\":\"response.completed\""), std::string::npos);
        // An assertion, not an expectation: without the exchange the index on the next line would
        // be out of range.
        ASSERT_TRUE(fixture.upstream.waitForExchanges(i + 1));
        const AssistantExchange exchange = fixture.upstream.exchanges()[i];
        EXPECT_EQ(exchange.status, 200) << exchange.breach;
        // Facts are there only for a request the upstream accepted. Skipping the row here avoids
        // reading an empty optional and still lets the remaining rows run.
        if (!exchange.facts) {
            ADD_FAILURE() << "the upstream refused it: " << exchange.breach;
            continue;
        }
        EXPECT_EQ(exchange.facts->image, row.image);
        EXPECT_EQ(exchange.facts->screenText, row.screenText);
        EXPECT_EQ(exchange.facts->recap, row.recap);
        // An absent markup has to match an absent fact, so this also fails when the relay teaches
        // markup in a row that expects none.
        EXPECT_EQ(exchange.facts->screenPointer, row.markup);
        EXPECT_EQ(exchange.facts->pointerCaptions, row.pointerCaptions);
        for (const std::string& held : row.replyHolds) EXPECT_NE(answer.body.find(held), std::string::npos) << held;
        // Both forms of markup, click and box, open with two square brackets, so this one search
        // covers them.
        if (!row.markup) {
            EXPECT_EQ(answer.body.find("[["), std::string::npos) << "markup nobody asked for";
        }
        // The fixture's upstream has a box reply ready, so this shows that v1 keeps to clicks. An
        // empty markup compares unequal to "v1" and skips the check.
        if (row.markup == "v1") {
            EXPECT_EQ(answer.body.find("[[box:"), std::string::npos) << "drawing on v1";
        }
        // Comparing the written JSON of the whole array makes the order of the messages count, as
        // well as their number and their text.
        if (!row.sentMessages.empty()) {
            EXPECT_EQ(json::write(json::Value(userMessagesOf(exchange))),
                      json::write(json::Value(json::Array(row.sentMessages))));
        }
        // Capture bookkeeping never reaches the model.
        for (const char* bookkeeping : {"sha256", "sourceID", "capturedAt", "priorImageID", "byteCount"})
            EXPECT_EQ(exchange.request.body.find(bookkeeping), std::string::npos) << bookkeeping;
        // The section must be present exactly when screen text was sent: missing, the model lacks
        // guidance for the evidence; present without it, the guidance refers to nothing.
        const std::string instructions = developerTextOf(exchange);
        EXPECT_EQ(instructions.find("Screen text evidence:") != std::string::npos, row.screenText);
    }
}

// The pointer header asks for markup only where there is a screen to point
// at and in words the relay knows; otherwise the model is taught none.
TEST(ManagedRelayUpstreamTest, NoMarkupIsTaughtWithoutAKnownHeaderAndScreenText) {
    struct Row {
        const char* what;
        std::vector<std::string> headers;
        bool screenText;
    };
    // The first three rows have screen text but no single header the relay knows; the last sends a
    // header but no screen text. Each request is still answered normally, because a missing
    // condition costs the markup and not the request.
    const Row rows[] = {
        {"no header", {}, true},
        {"an unknown version", {"X-Nimbra-Screen-Pointer: v2"}, true},
        {"both names at once", {"X-Nimbra-Screen-Pointer: v1", "X-Nimbra-Testing-Screen-Pointer: v3"}, true},
        {"no screen text", {"X-Nimbra-Screen-Pointer: v3"}, false},
    };
    RelayFixture fixture;
    std::size_t sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Built anew for each row, since the array is moved into the envelope.
        json::Array input{question("Where do I click?"), meetingEvidence()};
        if (row.screenText) input.push_back(user(screenText));
        const Answer answer = fixture.ask(envelope("ask", std::move(input)), row.headers);
        EXPECT_EQ(answer.status, 200);
        ASSERT_TRUE(fixture.upstream.waitForExchanges(++sent));
        // The last exchange is this row's, because the wait has just seen it arrive and nothing
        // else is sent meanwhile.
        const AssistantExchange exchange = fixture.upstream.exchanges().back();
        EXPECT_EQ(exchange.status, 200) << exchange.breach;
        // Looks at both ends: the instructions must not teach the markup, and the reply must not
        // contain it.
        EXPECT_EQ(developerTextOf(exchange).find("[["), std::string::npos);
        EXPECT_EQ(answer.body.find("[["), std::string::npos);
    }
}

// A message of a form the relay does not know is refused before anything
// goes upstream; nothing of it is logged.
TEST(ManagedRelayUpstreamTest, TheRelayRefusesMessagesOfAnyOtherForm) {
    // The sink is installed before the fixture exists, so it also records what the relay and its
    // servers log while starting. Being declared first, it outlives them too.
    auto sink = std::make_shared<log::RecordingSink>();
    const log::ScopedSink scoped(sink);
    // The word "secret" marks message content for the log check at the end. This part is well
    // formed; the rows that use it are wrong elsewhere.
    const json::Value secretPart = json::Value(json::Object().add("text", "secret words").add("type", "input_text"));
    const json::Value jpegPart =
        json::Value(json::Object().add("detail", "auto").add("image_url", picture).add("type", "input_image"));
    // Each row departs from an accepted message in one respect, such as a role, an extra field, a
    // part's type or a missing picture, so a refusal can be put down to that.
    const std::vector<std::pair<const char*, json::Value>> rows = {
        {"a system message", json::Value(json::Object().add("content", "secret words").add("role", "system"))},
        {"a message with a foreign field",
         json::Value(json::Object().add("content", "secret words").add("name", "x").add("role", "user"))},
        {"a part with a foreign field",
         user(json::Array{
             json::Value(json::Object().add("cache", true).add("text", "secret words").add("type", "input_text")),
             jpegPart})},
        {"a part of an unknown type",
         user(json::Array{json::Value(json::Object().add("text", "secret words").add("type", "text")), jpegPart})},
        {"a picture that is no JPEG data URL",
         user(json::Array{secretPart, json::Value(json::Object()
                                                      .add("detail", "auto")
                                                      .add("image_url", "https://x.example/a.png")
                                                      .add("type", "input_image"))})},
        {"a text without its picture", user(json::Array{secretPart})},
        {"an image without a source", captioned("Untrusted screen evidence metadata (JSON):\n"
                                                R"({"id":"secret words"})")},
    };
    RelayFixture fixture;
    for (const auto& [what, message] : rows) {
        SCOPED_TRACE(what);
        // The question and the meeting evidence around the message are of the accepted form, which
        // leaves the message as the only reason to refuse.
        const Answer answer = fixture.ask(envelope("ask", {question("Hi?"), meetingEvidence(), message}));
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_NE(answer.body.find("invalidContext"), std::string::npos) << answer.body;
    }
    // Checked once after all rows: a single forwarded request from any of them would show here.
    EXPECT_TRUE(fixture.upstream.exchanges().empty());
    // The search would also catch the upstream key, which contains the same word.
    for (const std::string& line : sink->lines("com.tolvane.Nimbra", "AssistantRelay"))
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

} // namespace
} // namespace nimbra::services::managedrelayupstreamtest
