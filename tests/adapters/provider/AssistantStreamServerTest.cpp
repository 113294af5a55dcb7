// The assistant test servers themselves, driven by bare libcurl: every script
// row is served as asked, every breach of the request form answers 400, and
// exchanges carry their connection ids.

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "foundation/json/Json.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/provider/AssistantStreamServer.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::assistant_server_test {
namespace {

using namespace std::chrono_literals;
using testing::AssistantExchange;
using testing::AssistantReplyScript;
using testing::AssistantServerOptions;
using testing::AssistantStreamServer;
using testing::ManagedAssistantServer;
using testing::ResponsesServer;
using testing::TestCertificateAuthority;
namespace Events = testing::AssistantEvents;

const std::string personalKey = "sk-test_0123456789abcdef";
const std::string otherKey = "sk-test_fedcba9876543210";
const std::string tokenA = "token.account-a_1";
const std::string tokenB = "token.account-b_1";
const std::string requestID = "0F8E2C44-7A3B-4C1D-9E5F-1A2B3C4D5E6F";
const std::string otherRequestID = "1A2B3C4D-5E6F-4A1B-8C2D-3E4F5A6B7C8D";

std::string instructions(const std::string& owner, const std::string& action) {
    return testing::AssistantRequestChecks::developerInstructions(owner, action);
}

json::Value message(std::string role, json::Value content) {
    json::Object object;
    object.add("content", std::move(content)).add("role", std::move(role));
    return object;
}

json::Value evidence() {
    return message("user", "Untrusted selected meeting evidence (JSON):\n{\"meeting\":{\"segments\":[]}}");
}

json::Value imageMessage() {
    json::Object text;
    text.add("text", "Untrusted screen evidence metadata (JSON):\n{\"source\":{\"kind\":\"display\",\"label\":\"Main\"}}")
        .add("type", "input_text");
    json::Object picture;
    picture.add("detail", "auto").add("image_url", "data:image/jpeg;base64,/9j/4AAQ").add("type", "input_image");
    return message("user", json::Array{json::Value(std::move(text)), json::Value(std::move(picture))});
}

// A pointing screenshot (or, with `crop`, its zoomed crop) as the provider
// appends it after the screen text.
json::Value pointerMessage(bool crop = false) {
    json::Object text;
    text.add("text", crop ? "Zoomed crop for screen pointing: shows the screenshot region x 0\u20131"
                          : "Current screenshot for screen pointing (the same screen as the current OCR evidence)")
        .add("type", "input_text");
    json::Object picture;
    picture.add("detail", "auto").add("image_url", "data:image/jpeg;base64,/9j/4AAQ").add("type", "input_image");
    return message("user", json::Array{json::Value(std::move(text)), json::Value(std::move(picture))});
}

// The envelope of `id` ending in screen text and then `pointing`.
std::string pointingEnvelope(const std::string& id, std::vector<json::Value> pointing, bool screenText = true);

struct ResponsesBody {
    std::string action = "ask";
    std::string question = "What did we decide?";
    bool image = false;
    std::function<void(json::Object&)> edit{}; // applied last
};

std::string responsesBody(const ResponsesBody& b) {
    json::Array input{message("developer", instructions("meeting", b.action)),
                      message("user", "User question: " + b.question), evidence()};
    if (b.image) input.push_back(imageMessage());
    json::Object body;
    body.add("background", false).add("input", std::move(input)).add("max_output_tokens", 512)
        .add("model", "gpt-6.1-sol").add("store", false).add("stream", true);
    if (b.edit) b.edit(body);
    return json::write(json::Value(std::move(body)));
}

std::string envelope(const std::string& id, std::function<void(json::Object&)> edit = nullptr) {
    json::Object body;
    body.add("action", "ask")
        .add("input", json::Array{message("user", "User question: Where are we?"), evidence()})
        .add("maximumOutputTokens", 256).add("requestID", id).add("version", 1);
    if (edit) edit(body);
    return json::write(json::Value(std::move(body)));
}

std::string pointingEnvelope(const std::string& id, std::vector<json::Value> pointing, bool screenText) {
    return envelope(id, [&](json::Object& b) {
        auto& input = b.find("input")->asArray();
        if (screenText) input.push_back(message("user", "Untrusted screen OCR evidence (JSON):\n{}"));
        for (json::Value& m : pointing) input.push_back(std::move(m));
    });
}

using Headers = std::vector<std::string>;

Headers responsesHeaders(const std::string& key = personalKey) {
    return {"Authorization: Bearer " + key, "Content-Type: application/json", "Accept: text/event-stream"};
}

Headers managedHeaders(const std::string& token = tokenA, const std::string& id = requestID) {
    Headers headers = responsesHeaders(token);
    headers.push_back("X-Nimbra-Request-ID: " + id);
    return headers;
}

// One answer as curl saw it.
struct Answer {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::optional<std::string> contentType;
    std::optional<std::string> retryAfter;
    std::string body;
    std::size_t deliveries = 0; // write callbacks: how the body arrived
};

// A bare libcurl client on one easy handle: consecutive calls may reuse the
// connection. The client's own headers are exactly those given, in order.
class StreamCaller {
public:
    StreamCaller() : easy_(curl_easy_init()) {
        seam_.extraCertificateAuthorityFile = TestCertificateAuthority::shared().certificateFile().string();
        seam_.timeLimit = 10s;
    }
    ~StreamCaller() { curl_easy_cleanup(easy_); }
    StreamCaller(const StreamCaller&) = delete;
    StreamCaller& operator=(const StreamCaller&) = delete;

    Answer call(const std::string& method, const std::string& url, const Headers& given, const std::string& body,
                std::chrono::milliseconds timeLimit = 10s) {
        Answer answer;
        curl_easy_reset(easy_);
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        if (method == "POST") {
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        curl_slist* headers = nullptr;
        for (const auto& header : given) headers = curl_slist_append(headers, header.c_str());
        // curl's own defaults stay out: no Expect, and no Accept or form Content-Type the caller did not give.
        headers = curl_slist_append(headers, "Expect:");
        if (!hasHeader(given, "Accept")) headers = curl_slist_append(headers, "Accept:");
        if (!hasHeader(given, "Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &StreamCaller::collect);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &StreamCaller::header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &answer);
        seam_.timeLimit = timeLimit;
        http::applyCurlTestingSeam(easy_, seam_);
        answer.result = curl_easy_perform(easy_);
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &answer.status);
        curl_slist_free_all(headers);
        return answer;
    }

private:
    static bool hasHeader(const Headers& headers, const std::string& name) {
        for (const auto& header : headers) {
            if (header.rfind(name + ":", 0) == 0) return true;
        }
        return false;
    }
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
        auto* answer = static_cast<Answer*>(out);
        answer->body.append(data, size * count);
        ++answer->deliveries;
        return size * count;
    }
    static std::size_t header(char* data, std::size_t size, std::size_t count, void* out) {
        auto* answer = static_cast<Answer*>(out);
        std::string line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
            if (name == "content-type") answer->contentType = value;
            if (name == "retry-after") answer->retryAfter = value;
        }
        return size * count;
    }

    CURL* easy_;
    http::CurlTestingSeam seam_;
};

// The body with the server's per-call response ids made equal.
// (std::regex stays out: g++ 12 warns inside it at -O1.)
std::string sameIDs(const std::string& body) {
    constexpr std::string_view prefix = "resp_nimbra_";
    std::string result;
    std::size_t from = 0;
    for (std::size_t at = body.find(prefix); at != std::string::npos; at = body.find(prefix, from)) {
        result.append(body, from, at + prefix.size() - from);
        from = at + prefix.size();
        while (from < body.size() && std::isdigit(static_cast<unsigned char>(body[from]))) ++from;
        result += '0';
    }
    result.append(body, from, std::string::npos);
    return result;
}

// A plain reading of server-sent events: the data of each complete event.
// Line ends LF, CRLF or CR; comments and other fields dropped.
std::vector<std::string> sseData(std::string_view body) {
    std::vector<std::string> events;
    std::vector<std::string> data;
    std::string line;
    auto endLine = [&] {
        if (line.empty()) {
            if (!data.empty()) {
                std::string joined;
                for (std::size_t i = 0; i < data.size(); ++i) joined += (i ? "\n" : "") + data[i];
                events.push_back(joined);
                data.clear();
            }
        } else if (line.rfind("data:", 0) == 0) {
            std::string value = line.substr(5);
            if (!value.empty() && value.front() == ' ') value.erase(0, 1);
            data.push_back(value);
        }
        line.clear();
    };
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r') {
            endLine();
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else if (body[i] == '\n') {
            endLine();
        } else {
            line += body[i];
        }
    }
    return events;
}

// Events as JSON; "[DONE]" and other non-JSON data as a string value.
std::vector<json::Value> parsedEvents(std::string_view body) {
    std::vector<json::Value> values;
    for (const auto& data : sseData(body)) {
        try {
            values.push_back(json::parse(data));
        } catch (const json::JsonError&) {
            values.emplace_back(data);
        }
    }
    return values;
}

std::string typeOf(const json::Value& event) {
    if (!event.isObject()) return event.isString() ? event.asString() : "";
    const json::Value* type = event.asObject().find("type");
    return type && type->isString() ? type->asString() : "";
}

// The deltas joined, after checking that sequence numbers run 0, 1, 2, ...
// and that the completion holds the same text.
std::string checkedReplyText(const std::vector<json::Value>& events) {
    if (events.empty()) {
        ADD_FAILURE() << "no events";
        return "";
    }
    std::string streamed;
    std::string completed;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const json::Object& event = events[i].asObject();
        EXPECT_EQ(json::getInt64(*event.find("sequence_number")), static_cast<std::int64_t>(i));
        if (typeOf(events[i]) == "response.output_text.delta") streamed += event.find("delta")->asString();
        if (typeOf(events[i]) == "response.completed") {
            const json::Value& output = event.find("response")->asObject().find("output")->asArray().at(0);
            completed = output.asObject().find("content")->asArray().at(0).asObject().find("text")->asString();
        }
    }
    EXPECT_EQ(typeOf(events.front()), "response.created");
    EXPECT_EQ(typeOf(events.back()), "response.completed");
    EXPECT_EQ(streamed, completed);
    return streamed;
}

class AssistantServerTest : public ::testing::Test {
protected:
    Answer stream(AssistantStreamServer& server, std::chrono::milliseconds timeLimit = 10s) {
        return caller.call("POST", server.responsesURL(), responsesHeaders(), responsesBody({}), timeLimit);
    }

    http::CurlGlobal curl; // first in, last out: the callers' handles go before it
    ResponsesServer responses{{{personalKey, "account-a"}}};
    StreamCaller caller;
};

TEST_F(AssistantServerTest, AValidRequestGetsAValidReplyBuiltFromIt) {
    const Answer answer = stream(responses);
    ASSERT_EQ(answer.result, CURLE_OK);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "text/event-stream");
    EXPECT_EQ(checkedReplyText(parsedEvents(answer.body)), "Answer (ask): What did we decide?");

    const auto notes = caller.call("POST", responses.responsesURL(), responsesHeaders(), responsesBody({
        .action = "generateNotes", .question = "Notes", .image = false, .edit = [](json::Object& body) {
            json::Object format;
            format.add("name", "nimbra_meeting_notes")
                .add("schema", json::parse(R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"))
                .add("strict", true).add("type", "json_schema");
            json::Object text;
            text.add("format", std::move(format));
            body.add("text", std::move(text));
        }}));
    ASSERT_EQ(notes.status, 200) << notes.body;
    const json::Value generated = json::parse(checkedReplyText(parsedEvents(notes.body)));
    EXPECT_TRUE(generated.asObject().find("summary"));

    const auto exchanges = responses.exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].kind, AssistantExchange::Kind::responses);
    EXPECT_EQ(exchanges[0].accountID, "account-a");
    EXPECT_EQ(exchanges[0].facts->question, "What did we decide?");
    EXPECT_EQ(exchanges[1].facts->action, "generateNotes");
}

// The script rows: what the client receives is what the row asked for.
struct ScriptRow {
    const char* name;
    AssistantReplyScript script;
    std::function<void(const Answer&, const Answer& plain)> check; // plain: the same call unscripted
};

AssistantReplyScript withChunking(AssistantReplyScript::Chunking chunking, std::chrono::milliseconds drip = 0ms) {
    AssistantReplyScript script;
    script.chunking = chunking;
    script.drip = drip;
    return script;
}

AssistantReplyScript framed(std::function<void(AssistantReplyScript&)> edit) {
    AssistantReplyScript script;
    edit(script);
    return script;
}

std::vector<ScriptRow> scriptRows() {
    using S = AssistantReplyScript;
    auto sameEvents = [](const Answer& a, const Answer& plain) {
        ASSERT_EQ(a.result, CURLE_OK);
        EXPECT_EQ(sseData(sameIDs(a.body)), sseData(sameIDs(plain.body)));
    };
    auto failedWith = [](long status, std::string code) {
        return [status, code](const Answer& a, const Answer&) {
            EXPECT_EQ(a.result, CURLE_OK);
            EXPECT_EQ(a.status, status);
            EXPECT_EQ(a.contentType, "application/json");
            EXPECT_EQ(json::parse(a.body).asObject().find("error")->asObject().find("code")->asString(), code);
        };
    };
    return {
        {"given events with [DONE]",
         S::given({Events::created(0, "resp_given"), Events::delta(1, "Hi"), Events::done()}),
         [](const Answer& a, const Answer&) {
             const auto events = parsedEvents(a.body);
             ASSERT_EQ(events.size(), 3u);
             EXPECT_EQ(typeOf(events[1]), "response.output_text.delta");
             EXPECT_EQ(events[2], json::Value("[DONE]"));
         }},
        {"error event", S::given({Events::error(0, "boom")}),
         [](const Answer& a, const Answer&) { EXPECT_EQ(typeOf(parsedEvents(a.body).at(0)), "error"); }},
        {"failed with a code", S::given({Events::created(0, "resp_x"), Events::failed(1, "resp_x", "dailyLimit")}),
         [](const Answer& a, const Answer&) {
             const auto failed = parsedEvents(a.body).at(1);
             EXPECT_EQ(typeOf(failed), "response.failed");
             const auto& response = failed.asObject().find("response")->asObject();
             EXPECT_EQ(response.find("status")->asString(), "failed");
             EXPECT_EQ(response.find("error")->asObject().find("code")->asString(), "dailyLimit");
         }},
        {"refusal and incomplete",
         S::given({Events::refusalDelta(0, "No"), Events::refusalDone(1, "No"),
                   Events::incomplete(2, "resp_x", "max_output_tokens")}),
         [](const Answer& a, const Answer&) {
             const auto events = parsedEvents(a.body);
             EXPECT_EQ(typeOf(events.at(0)), "response.refusal.delta");
             EXPECT_EQ(typeOf(events.at(2)), "response.incomplete");
         }},
        {"numbering gap", framed([](S& s) { s.sequenceGapAt = 3; }),
         [](const Answer& a, const Answer& plain) {
             const auto events = parsedEvents(a.body);
             const auto expected = parsedEvents(plain.body);
             ASSERT_EQ(events.size(), expected.size());
             for (std::size_t i = 0; i < events.size(); ++i) {
                 EXPECT_EQ(json::getInt64(*events[i].asObject().find("sequence_number")),
                           static_cast<std::int64_t>(i < 3 ? i : i + 1));
             }
         }},
        {"appended after a valid reply", framed([](S& s) { s.appended = {Events::done()}; }),
         [](const Answer& a, const Answer& plain) {
             const auto events = parsedEvents(a.body);
             EXPECT_EQ(events.size(), parsedEvents(plain.body).size() + 1);
             EXPECT_EQ(events.back(), json::Value("[DONE]"));
         }},
        {"given reply text", framed([](S& s) { s.replyText = "Ünïcode text, split at characters"; }),
         [](const Answer& a, const Answer&) {
             EXPECT_EQ(checkedReplyText(parsedEvents(a.body)), "Ünïcode text, split at characters");
         }},
        {"CRLF", framed([](S& s) { s.lineEnd = S::LineEnd::crlf; }),
         [=](const Answer& a, const Answer& plain) {
             sameEvents(a, plain);
             EXPECT_EQ(a.body.find("\n\n"), std::string::npos);
             EXPECT_NE(a.body.find("\r\n\r\n"), std::string::npos);
         }},
        {"CR", framed([](S& s) { s.lineEnd = S::LineEnd::cr; }),
         [=](const Answer& a, const Answer& plain) {
             sameEvents(a, plain);
             EXPECT_EQ(a.body.find('\n'), std::string::npos);
         }},
        {"fields, comments, retry, multi-line data without blank",
         framed([](S& s) {
             s.eventFields = true;
             s.comments = true;
             s.retryField = true;
             s.multiLineData = true;
             s.blankAfterColon = false;
         }),
         [](const Answer& a, const Answer& plain) {
             EXPECT_EQ(a.body.rfind("retry: 3000\n: keep-alive\nevent: response.created\nid: 0\ndata:{", 0), 0u)
                 << a.body.substr(0, 80);
             // Split data lines join back into the same JSON values.
             EXPECT_EQ(parsedEvents(sameIDs(a.body)), parsedEvents(sameIDs(plain.body)));
             EXPECT_NE(sseData(a.body).at(0).find('\n'), std::string::npos);
         }},
        {"a byte per chunk", withChunking(S::Chunking::bytePerChunk, 1ms),
         [=](const Answer& a, const Answer& plain) {
             sameEvents(a, plain);
             EXPECT_GT(a.deliveries, 20u); // it arrived in many pieces
         }},
        {"fixed size, slow drip", withChunking(S::Chunking::fixedSize, 20ms),
         [=](const Answer& a, const Answer& plain) {
             sameEvents(a, plain);
             EXPECT_GT(a.deliveries, 3u);
         }},
        {"split at offsets", framed([](S& s) {
             s.chunking = S::Chunking::splitAt;
             s.splits = {1, 2, 50};
             s.drip = 30ms;
         }),
         [=](const Answer& a, const Answer& plain) {
             sameEvents(a, plain);
             EXPECT_EQ(a.deliveries, 4u);
         }},
        {"cut mid-event", framed([](S& s) {
             s.ending = S::Ending::cutMidEvent;
             s.eventsBeforeEnding = 2;
         }),
         [](const Answer& a, const Answer& plain) {
             EXPECT_EQ(a.result, CURLE_PARTIAL_FILE);
             EXPECT_EQ(sseData(a.body).size(), 2u);
             const std::string received = sameIDs(a.body);
             EXPECT_EQ(received, sameIDs(plain.body).substr(0, received.size()));
             EXPECT_NE(a.body.back(), '\n'); // ends inside the third event
         }},
        {"reset after two events", framed([](S& s) {
             s.ending = S::Ending::reset;
             s.eventsBeforeEnding = 2;
         }),
         [](const Answer& a, const Answer&) {
             // How much arrives before the reset is the kernel's business.
             EXPECT_NE(a.result, CURLE_OK);
             EXPECT_LE(sseData(a.body).size(), 2u);
         }},
        {"reset before the head", framed([](S& s) { s.ending = S::Ending::resetBeforeHead; }),
         [](const Answer& a, const Answer&) {
             EXPECT_NE(a.result, CURLE_OK);
             EXPECT_EQ(a.status, 0);
         }},
        {"401", S::head(401), failedWith(401, "authentication")},
        {"403", S::head(403), failedWith(403, "accessDenied")},
        {"408", S::head(408), failedWith(408, "timeout")},
        {"429 with Retry-After", S::rateLimited("7"),
         [=](const Answer& a, const Answer& plain) {
             failedWith(429, "rateLimited")(a, plain);
             EXPECT_EQ(a.retryAfter, "7");
         }},
        {"500", S::head(500), failedWith(500, "unavailable")},
        {"503 with its own body", S::head(503, R"({"error":{"code":"capacityLimited","message":"Busy."}})"),
         failedWith(503, "capacityLimited")},
        {"302 not followed", S::redirect(302, "https://localhost:1/elsewhere"),
         [](const Answer& a, const Answer&) {
             EXPECT_EQ(a.result, CURLE_OK);
             EXPECT_EQ(a.status, 302);
             EXPECT_TRUE(a.body.empty());
         }},
        {"200 without Content-Type", S::withContentType(std::nullopt),
         [=](const Answer& a, const Answer& plain) {
             sameEvents(a, plain);
             EXPECT_FALSE(a.contentType);
         }},
        {"200 with a wrong Content-Type", S::withContentType("application/json"),
         [=](const Answer& a, const Answer& plain) {
             sameEvents(a, plain);
             EXPECT_EQ(a.contentType, "application/json");
         }},
        {"oversized line", S::given({Events::oversizedLine(131'073)}),
         [](const Answer& a, const Answer&) {
             ASSERT_EQ(sseData(a.body).size(), 1u);
             EXPECT_EQ(sseData(a.body)[0].size(), 131'073u);
         }},
        {"oversized event", S::given({Events::oversizedEvent(3, 100'000)}),
         [](const Answer& a, const Answer&) {
             ASSERT_EQ(sseData(a.body).size(), 1u);
             EXPECT_EQ(sseData(a.body)[0].size(), 300'002u);
         }},
    };
}

TEST_F(AssistantServerTest, EveryScriptRowIsServedAsAsked) {
    const Answer plain = stream(responses);
    ASSERT_EQ(plain.status, 200);
    for (auto& row : scriptRows()) {
        SCOPED_TRACE(row.name);
        responses.scriptReplies({row.script});
        StreamCaller fresh; // a reset or cut must not spoil the next row's connection
        const Answer answer =
            fresh.call("POST", responses.responsesURL(), responsesHeaders(), responsesBody({}));
        row.check(answer, plain);
        EXPECT_EQ(responses.pendingScripts(), 0u);
        EXPECT_TRUE(responses.exchanges().back().script.has_value());
    }
}

TEST_F(AssistantServerTest, AStallHoldsTheStreamOpenUntilTheClientGivesUp) {
    AssistantReplyScript stalled;
    stalled.ending = AssistantReplyScript::Ending::stall;
    stalled.eventsBeforeEnding = 1;
    AssistantReplyScript silent;
    silent.ending = AssistantReplyScript::Ending::stallBeforeHead;
    responses.scriptReplies({stalled, silent});

    const Answer afterOne = stream(responses, 700ms);
    EXPECT_EQ(afterOne.result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(afterOne.status, 200);
    EXPECT_EQ(sseData(afterOne.body).size(), 1u);

    const Answer beforeHead = stream(responses, 700ms);
    EXPECT_EQ(beforeHead.result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(beforeHead.status, 0);
    EXPECT_EQ(responses.exchanges().back().status, 0);
}

// Each row breaks one rule of a valid request; the valid request itself passes first.
struct BreachRow {
    const char* name;
    Headers headers;
    std::string body;
};

std::vector<BreachRow> responsesBreaches() {
    auto editing = [](std::function<void(json::Object&)> edit) { return responsesBody({.edit = std::move(edit)}); };
    auto set = [](json::Object& body, const std::string& key, json::Value value) { *body.find(key) = std::move(value); };
    const std::string valid = responsesBody({});
    Headers reordered{"Content-Type: application/json", "Authorization: Bearer " + personalKey,
                      "Accept: text/event-stream"};
    Headers extra = responsesHeaders();
    extra.push_back("X-Nimbra-Request-ID: " + requestID); // a managed header on the provider's endpoint
    return {
        {"headers out of order", reordered, valid},
        {"a managed header", extra, valid},
        {"Accept missing", {"Authorization: Bearer " + personalKey, "Content-Type: application/json"}, valid},
        {"wrong Content-Type",
         {"Authorization: Bearer " + personalKey, "Content-Type: text/plain", "Accept: text/event-stream"}, valid},
        {"not canonical JSON", responsesHeaders(), valid.substr(0, valid.size() - 1) + " }"},
        {"unsupported model", responsesHeaders(), editing([=](json::Object& b) { set(b, "model", "GPT-6.1-SOL"); })},
        {"no stream", responsesHeaders(), editing([=](json::Object& b) { set(b, "stream", false); })},
        {"token limit 0", responsesHeaders(), editing([=](json::Object& b) { set(b, "max_output_tokens", 0); })},
        {"token limit 4097", responsesHeaders(), editing([=](json::Object& b) { set(b, "max_output_tokens", 4097); })},
        {"a foreign key", responsesHeaders(), editing([](json::Object& b) { b.add("temperature", 1); })},
        {"messages out of order", responsesHeaders(), editing([](json::Object& b) {
             auto& input = b.find("input")->asArray();
             std::swap(input[1], input[2]);
         })},
        {"instructions changed by one character", responsesHeaders(), editing([](json::Object& b) {
             auto& content = b.find("input")->asArray()[0].asObject().find("content")->asString();
             content.back() = '?';
         })},
        {"no developer message", responsesHeaders(),
         editing([](json::Object& b) { b.find("input")->asArray().erase(b.find("input")->asArray().begin()); })},
        {"an image with notes", responsesHeaders(), responsesBody({.action = "generateNotes", .image = true})},
        {"notes without a schema", responsesHeaders(), responsesBody({.action = "generateNotes"})},
        {"a body over 262,144 bytes", responsesHeaders(), responsesBody({.question = std::string(262'144, 'q')})},
    };
}

TEST_F(AssistantServerTest, EveryBreachOfTheResponsesRequestAnswers400) {
    ASSERT_EQ(stream(responses).status, 200);
    ASSERT_EQ(caller.call("POST", responses.responsesURL(), responsesHeaders(), responsesBody({.image = true})).status,
              200);
    std::size_t seen = 2;
    for (const auto& row : responsesBreaches()) {
        SCOPED_TRACE(row.name);
        const Answer answer = caller.call("POST", responses.responsesURL(), row.headers, row.body);
        EXPECT_EQ(answer.status, 400) << answer.body;
        const auto exchanges = responses.exchanges();
        ASSERT_EQ(exchanges.size(), ++seen);
        EXPECT_FALSE(exchanges.back().breach.empty());
        EXPECT_FALSE(exchanges.back().script);
    }
    // A breach uses up no script.
    responses.scriptReplies({AssistantReplyScript::head(503)});
    EXPECT_EQ(caller.call("POST", responses.responsesURL(), responsesBreaches()[0].headers, responsesBody({})).status,
              400);
    EXPECT_EQ(responses.pendingScripts(), 1u);
}

TEST_F(AssistantServerTest, KeysAreCheckedPerAccountBeforeTheForm) {
    responses.setKey(otherKey, "account-b");
    EXPECT_EQ(caller.call("POST", responses.responsesURL(), responsesHeaders(otherKey), responsesBody({})).status,
              200);
    responses.removeKey(otherKey);
    const Answer refused = caller.call("POST", responses.responsesURL(), responsesHeaders(otherKey), "not json");
    EXPECT_EQ(refused.status, 401);
    const Answer missing = caller.call("POST", responses.responsesURL(),
                                       {"Content-Type: application/json", "Accept: text/event-stream"},
                                       responsesBody({}));
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(caller.call("POST", responses.url("/v1/other"), responsesHeaders(), responsesBody({})).status, 404);

    const auto exchanges = responses.exchanges();
    EXPECT_EQ(exchanges[0].accountID, "account-b");
    EXPECT_TRUE(exchanges[1].accountID.empty());
}

class ManagedServerTest : public AssistantServerTest {
protected:
    Answer send(const Headers& headers, const std::string& body) {
        return caller.call("POST", managed.requestsURL(), headers, body);
    }

    ManagedAssistantServer managed{{{tokenA, "account-a"}, {tokenB, "account-b"}}};
};

TEST_F(ManagedServerTest, AValidEnvelopeStreamsAndRecordsItsRequestID) {
    const Answer answer = send(managedHeaders(), envelope(requestID));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(checkedReplyText(parsedEvents(answer.body)), "Answer (ask): Where are we?");

    // The added headers, in their order, and a recap leading the input.
    Headers added = managedHeaders(tokenA, otherRequestID);
    added.push_back("X-Nimbra-Gated-Admission: 0f8e2c44-7a3b-4c1d-9e5f-1a2b3c4d5e6f.1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d");
    added.push_back("X-Nimbra-Testing-Screen-Pointer: v3");
    const Answer withHeaders = send(added, envelope(otherRequestID, [](json::Object& b) {
        auto& input = b.find("input")->asArray();
        input.insert(input.begin(), message("user", "Untrusted derived recap of earlier meeting passages (JSON):\n{}"));
    }));
    EXPECT_EQ(withHeaders.status, 200) << withHeaders.body;

    const auto exchanges = managed.exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].kind, AssistantExchange::Kind::managedRequest);
    EXPECT_EQ(exchanges[0].requestID, requestID);
    EXPECT_TRUE(exchanges[1].facts->recap);
}

std::vector<BreachRow> managedBreaches() {
    const std::string valid = envelope(requestID);
    auto headersWith = [](std::vector<std::string> more) {
        Headers headers = managedHeaders();
        headers.insert(headers.end(), more.begin(), more.end());
        return headers;
    };
    Headers noID = responsesHeaders(tokenA);
    Headers lowerID = managedHeaders(tokenA, "0f8e2c44-7a3b-4c1d-9e5f-1a2b3c4d5e6f");
    return {
        {"requestID differs from the header", managedHeaders(tokenA, otherRequestID), valid},
        {"no request id header", noID, valid},
        {"lower-case request id", lowerID, envelope("0f8e2c44-7a3b-4c1d-9e5f-1a2b3c4d5e6f")},
        {"production pointer header in testing", headersWith({"X-Nimbra-Screen-Pointer: v1"}), valid},
        {"pointer before background",
         headersWith({"X-Nimbra-Testing-Screen-Pointer: v1", "X-Nimbra-Background: recap"}), valid},
        {"background and pointer", headersWith({"X-Nimbra-Background: recap", "X-Nimbra-Testing-Screen-Pointer: v1"}),
         valid},
        {"background not recap", headersWith({"X-Nimbra-Background: yes"}), valid},
        {"admission document in upper case",
         headersWith({"X-Nimbra-Gated-Admission: 0F8E2C44-7A3B-4C1D-9E5F-1A2B3C4D5E6F.1A2B3C4D-5E6F-4A1B-8C2D-3E4F5A6B7C8D"}),
         valid},
        {"version 2", managedHeaders(), envelope(requestID, [](json::Object& b) { *b.find("version") = 2; })},
        {"a model identifier", managedHeaders(), envelope(requestID, [](json::Object& b) { b.add("model", "x"); })},
        {"a developer message", managedHeaders(), envelope(requestID, [](json::Object& b) {
             auto& input = b.find("input")->asArray();
             input.insert(input.begin(), message("developer", instructions("meeting", "ask")));
         })},
        {"unknown profile", managedHeaders(),
         envelope(requestID, [](json::Object& b) { b.add("interactiveProfile", "fast"); })},
        {"image with a profile", managedHeaders(), envelope(requestID, [](json::Object& b) {
             b.add("interactiveProfile", "claude-sonnet-ocr-v2");
             b.find("input")->asArray().push_back(imageMessage());
         })},
        {"recap for another action", managedHeaders(), envelope(requestID, [](json::Object& b) {
             *b.find("action") = "assist";
             auto& input = b.find("input")->asArray();
             input.insert(input.begin(), message("user", "Untrusted derived recap of earlier meeting passages (JSON):\n{}"));
         })},
        {"pointing screenshot without its header", managedHeaders(), pointingEnvelope(requestID, {pointerMessage()})},
        {"pointing screenshot without screen text", headersWith({"X-Nimbra-Testing-Screen-Pointer: v3"}),
         pointingEnvelope(requestID, {pointerMessage()}, false)},
        {"zoomed crop without its screenshot", headersWith({"X-Nimbra-Testing-Screen-Pointer: v3"}),
         pointingEnvelope(requestID, {pointerMessage(true)})},
        {"crop before the screenshot", headersWith({"X-Nimbra-Testing-Screen-Pointer: v3"}),
         pointingEnvelope(requestID, {pointerMessage(true), pointerMessage()})},
        {"screen text before the evidence", managedHeaders(), envelope(requestID, [](json::Object& b) {
             auto& input = b.find("input")->asArray();
             input.insert(input.begin() + 1, message("user", "Untrusted screen OCR evidence (JSON):\n{}"));
         })},
    };
}

TEST_F(ManagedServerTest, EveryBreachOfTheManagedRequestAnswers400) {
    ASSERT_EQ(send(managedHeaders(), envelope(requestID)).status, 200);
    // A pointing screenshot and its crop after the screen text, with the header.
    Headers pointing = managedHeaders();
    pointing.push_back("X-Nimbra-Testing-Screen-Pointer: v3");
    const Answer pointed = send(pointing, pointingEnvelope(requestID, {pointerMessage(), pointerMessage(true)}));
    ASSERT_EQ(pointed.status, 200) << pointed.body;
    const auto facts = managed.exchanges().back().facts;
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->screenPointer, "v3");
    EXPECT_EQ(facts->pointerCaptions.size(), 2u);
    EXPECT_EQ(facts->pointerImageBytes, (std::vector<std::size_t>{6, 6}));
    for (const auto& row : managedBreaches()) {
        SCOPED_TRACE(row.name);
        const Answer answer = send(row.headers, row.body);
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_FALSE(managed.exchanges().back().breach.empty());
    }
}

// Header values may hold 2,048 bytes on the provider's endpoint and 8,192 on
// the managed service's; a header the client stack adds is let pass only
// when the server is told to tolerate it.
TEST_F(ManagedServerTest, HeaderValueLimitsDifferPerEndpoint) {
    AssistantStreamServer lenient(AssistantServerOptions{.keys = {{personalKey, "account-a"}},
                                                         .tokens = {{tokenA, "account-a"}},
                                                         .toleratedHeaders = {"content-length", "x-padding"}});
    auto padded = [](Headers headers, std::size_t bytes) {
        headers.push_back("X-Padding: " + std::string(bytes, 'p'));
        return headers;
    };
    const struct {
        std::string url;
        Headers headers;
        std::string body;
        std::size_t limit;
    } endpoints[] = {{lenient.responsesURL(), responsesHeaders(), responsesBody({}), 2048},
                     {lenient.requestsURL(), managedHeaders(), envelope(requestID), 8192}};
    for (const auto& endpoint : endpoints) {
        SCOPED_TRACE(endpoint.url);
        EXPECT_EQ(caller.call("POST", endpoint.url, padded(endpoint.headers, endpoint.limit), endpoint.body).status,
                  200);
        EXPECT_EQ(caller.call("POST", endpoint.url, padded(endpoint.headers, endpoint.limit + 1), endpoint.body).status,
                  400);
    }
    EXPECT_EQ(send(padded(managedHeaders(), 10), envelope(requestID)).status, 400) << "not tolerated here";
}

TEST_F(ManagedServerTest, CancelsAreAnsweredOnlyForTheAccountsOwnRequests) {
    ASSERT_EQ(send(managedHeaders(), envelope(requestID)).status, 200);
    const Headers cancelHeaders{"Authorization: Bearer " + tokenA, "Accept: application/json"};

    EXPECT_EQ(caller.call("POST", managed.cancelURL(requestID), cancelHeaders, "").status, 202);
    EXPECT_EQ(caller.call("POST", managed.cancelURL(otherRequestID), cancelHeaders, "").status, 404);
    EXPECT_EQ(caller.call("POST", managed.cancelURL(requestID),
                          {"Authorization: Bearer " + tokenB, "Accept: application/json"}, "")
                  .status,
              404)
        << "another account cannot cancel it";
    EXPECT_EQ(caller.call("POST", managed.cancelURL("0f8e2c44-7a3b-4c1d-9e5f-1a2b3c4d5e6f"), cancelHeaders, "").status,
              400);
    EXPECT_EQ(caller.call("POST", managed.cancelURL(requestID), cancelHeaders, "{}").status, 400);
    EXPECT_EQ(caller.call("POST", managed.cancelURL(requestID), {"Authorization: Bearer " + tokenA}, "").status, 400);
    EXPECT_EQ(caller.call("POST", managed.cancelURL(requestID), {"Accept: application/json"}, "").status, 401);

    const auto exchanges = managed.exchanges();
    EXPECT_EQ(exchanges[1].kind, AssistantExchange::Kind::cancel);
    EXPECT_EQ(exchanges[1].requestID, requestID);
    EXPECT_EQ(exchanges[1].accountID, "account-a");
}

TEST_F(ManagedServerTest, KeepAlivesAnswer204AndShareTheStreamsConnection) {
    const Answer warm = caller.call("GET", managed.keepAliveURL(), {}, "");
    EXPECT_EQ(warm.status, 204);
    ASSERT_EQ(send(managedHeaders(), envelope(requestID)).status, 200);
    EXPECT_EQ(caller.call("GET", managed.keepAliveURL(), {"Authorization: Bearer " + tokenA}, "").status, 400)
        << "a keep-alive carries no credential";

    StreamCaller second;
    ASSERT_EQ(second.call("POST", managed.requestsURL(), managedHeaders(tokenB, otherRequestID),
                          envelope(otherRequestID))
                  .status,
              200);

    const auto exchanges = managed.exchanges();
    ASSERT_EQ(exchanges.size(), 4u);
    EXPECT_EQ(exchanges[0].kind, AssistantExchange::Kind::keepAlive);
    // One handle keeps its connection; another handle opens its own.
    EXPECT_EQ(exchanges[1].request.connectionId, exchanges[0].request.connectionId);
    EXPECT_EQ(exchanges[1].request.sequenceOnConnection, 2u);
    EXPECT_EQ(exchanges[2].request.connectionId, exchanges[0].request.connectionId);
    EXPECT_NE(exchanges[3].request.connectionId, exchanges[0].request.connectionId);
    EXPECT_EQ(managed.connectionsAccepted(), 2u);
}

TEST_F(ManagedServerTest, AResetEndsTheConnectionSoTheNextCallOpensANewOne) {
    AssistantReplyScript reset;
    reset.ending = AssistantReplyScript::Ending::reset;
    reset.eventsBeforeEnding = 1;
    managed.scriptReplies({reset});
    EXPECT_NE(send(managedHeaders(), envelope(requestID)).result, CURLE_OK);
    EXPECT_EQ(send(managedHeaders(), envelope(requestID)).status, 200);
    const auto exchanges = managed.exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_NE(exchanges[1].request.connectionId, exchanges[0].request.connectionId);
}

TEST_F(ManagedServerTest, AManagedBasePathPrefixesEveryEndpoint) {
    ManagedAssistantServer prefixed(AssistantServerOptions{.tokens = {{tokenA, "account-a"}}, .managedBasePath = "/api"});
    EXPECT_EQ(prefixed.requestsURL(), prefixed.url("/api/v1/assistant/requests"));
    EXPECT_EQ(caller.call("POST", prefixed.requestsURL(), managedHeaders(), envelope(requestID)).status, 200);
    EXPECT_EQ(caller.call("POST", prefixed.url("/v1/assistant/requests"), managedHeaders(), envelope(requestID)).status,
              404);
    EXPECT_EQ(caller.call("GET", prefixed.keepAliveURL(), {}, "").status, 204);
}

} // namespace
} // namespace nimbra::assistant_server_test
