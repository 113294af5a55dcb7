// The relay's upstream test server in its relayed form refuses what a
// strict OpenAI-compatible Responses endpoint refuses, answered as such an
// endpoint answers (400, the error's type, code and offending parameter),
// and beyond the schema anything the relay does not send.

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json/Json.hpp"
#include "services/assistant/AssistantStreamServer.hpp"
#include "services/assistant/ManagedRelayPolicy.hpp"
#include "HttpsPost.hpp"

namespace nimbra::services::relayupstreamservertest {
namespace {

using testsupport::Answer;
using testsupport::post;

// A plain meeting question, as the app sends the managed service.
std::string envelope() {
    // The evidence is JSON inside a JSON string, hence the escaped quotes. Parsing and writing the
    // whole checks the literal and gives it the writer's form.
    return json::write(json::parse(
        R"({"action":"ask","input":[{"content":"User question: What was decided?","role":"user"},)"
        R"({"content":"Untrusted selected meeting evidence (JSON):\n{\"scope\":{\"meeting\":{\"title\":\"Weekly\"}}}","role":"user"}],)"
        R"("maximumOutputTokens":800,"requestID":"0B5E3A1C-0000-4000-8000-000000000010","version":1})"));
}

// MARK: - The strict upstream itself

TEST(RelayUpstreamServerTest, RefusesWhatAStrictResponsesEndpointRefuses) {
    // The map names the one bearer key this upstream accepts and the account it belongs to; every
    // request below uses that key.
    RelayUpstreamServer upstream(std::map<std::string, std::string>{{"sk-a", "account-a"}});
    // The starting point is a body made by the relay's own policy, not one written by hand, so the
    // first row also shows that what the relay builds passes the strict upstream.
    const auto built = ManagedRelayPolicy::upstreamBody(json::parse(envelope()), "gpt-6.1-sol");
    // The result is a variant, and std::get throws when it holds the other alternative, so the
    // test stops here first.
    ASSERT_TRUE(std::holds_alternative<ManagedRelayPolicy::UpstreamBody>(built));
    const json::Value valid = json::parse(std::get<ManagedRelayPolicy::UpstreamBody>(built).body);

    // `change` applied to the relay's own valid body.
    using Change = std::function<void(json::Object & body, json::Array & input)>;
    // A null code marks a body that must be accepted; param is then not looked at.
    struct Row {
        const char* what;
        Change change;
        const char* code; // none: accepted
        const char* param;
    };
    // The return type is spelled out because plain deduction would return a copy, and the
    // assignments in the rows would then change nothing. Index 1 is the first user message; the
    // developer message is at 0.
    const auto secondContent = [](json::Array& input) -> json::Value& { return *input[1].asObject().find("content"); };
    // The expected param is a path with indexes from zero: a foreign field in the first part of
    // the second message is "input[1].content[0].cache". A wrong path fails the row even when the
    // code is right.
    const std::vector<Row> rows = {
        {"the relay's own body", [](json::Object&, json::Array&) {}, nullptr, nullptr},
        {"a foreign body member", [](json::Object& body, json::Array&) { body.add("temperatures", 1); },
         "unknown_parameter", "temperatures"},
        {"a foreign message field", [](json::Object&, json::Array& input) { input[1].asObject().add("name", "x"); },
         "unknown_parameter", "input[1].name"},
        {"a tool role",
         [](json::Object&, json::Array& input) { *input[1].asObject().find("role") = json::Value("tool"); },
         "invalid_value", "input[1].role"},
        {"a made-up role",
         [](json::Object&, json::Array& input) { *input[1].asObject().find("role") = json::Value("model"); },
         "invalid_value", "input[1].role"},
        {"a foreign part field",
         [&](json::Object&, json::Array& input) {
             // Apart from "cache" the part is a complete text part, so the refusal can only
             // concern that field.
             secondContent(input) =
                 json::Array{json::Value(json::Object().add("cache", true).add("text", "x").add("type", "input_text"))};
         },
         "unknown_parameter", "input[1].content[0].cache"},
        {"a part of an unknown type",
         [&](json::Object&, json::Array& input) {
             secondContent(input) = json::Array{json::Value(json::Object().add("text", "x").add("type", "text"))};
         },
         "invalid_value", "input[1].content[0].type"},
        {"an image part without its image",
         [&](json::Object&, json::Array& input) {
             // Here the path names a member that is absent, unlike the other rows, where it names
             // something the body contains.
             secondContent(input) =
                 json::Array{json::Value(json::Object().add("detail", "auto").add("type", "input_image"))};
         },
         "missing_required_parameter", "input[1].content[0].image_url"},
        {"an image that is no URL",
         [&](json::Object&, json::Array& input) {
             // Encoded picture data alone, without the "data:" prefix that would make it a URL.
             secondContent(input) = json::Array{json::Value(
                 json::Object().add("detail", "auto").add("image_url", "/9j/AAAA").add("type", "input_image"))};
         },
         "invalid_value", "input[1].content[0].image_url"},
        {"content that is an object",
         [&](json::Object&, json::Array& input) { secondContent(input) = json::Object().add("text", "x"); },
         "invalid_type", "input[1].content"},
        {"a foreign member in the text format",
         [](json::Object& body, json::Array&) {
             body.add("text", json::Object().add("format", json::Object().add("strictness", 1).add("type", "text")));
         },
         "unknown_parameter", "text.format.strictness"},
        // Valid Responses, but not what the relay sends: the relay's form.
        {"a second developer message",
         [](json::Object&, json::Array& input) { *input[1].asObject().find("role") = json::Value("developer"); },
         "invalid_value", "input"},
    };
    std::size_t sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row changes a fresh copy of the valid body, so one row's damage does not carry over
        // to the next.
        json::Value body = valid;
        row.change(body.asObject(), body.asObject().find("input")->asArray());
        const Answer answer =
            post(upstream.responsesURL(),
                 {"Authorization: Bearer sk-a", "Content-Type: application/json", "Accept: text/event-stream"},
                 json::write(body));
        // Refused requests are recorded as exchanges too, so the count rises by one for every row,
        // whatever its outcome.
        ASSERT_TRUE(upstream.waitForExchanges(++sent));
        // An accepted body must leave no breach behind, and the row ends here because there is no
        // error object to read.
        if (row.code == nullptr) {
            EXPECT_EQ(answer.status, 200) << answer.body;
            EXPECT_EQ(upstream.exchanges().back().breach, "");
            continue;
        }
        EXPECT_EQ(answer.status, 400) << answer.body;
        const json::Value error = json::parse(answer.body);
        // The reference points into the parsed answer, which therefore has to be a named local
        // that lives through the checks.
        const json::Object& fields = error.asObject().find("error")->asObject();
        EXPECT_EQ(json::getString(*fields.find("type")), "invalid_request_error");
        EXPECT_EQ(json::getString(*fields.find("code")), row.code);
        EXPECT_EQ(json::getString(*fields.find("param")), row.param);
        EXPECT_FALSE(upstream.exchanges().back().breach.empty());
    }
}

} // namespace
} // namespace nimbra::services::relayupstreamservertest
