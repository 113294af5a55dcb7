/*
 * Turns one envelope from the app into the JSON body of a streaming upstream request, and turns a
 * failed exchange into a code, a message and text fit for the log. upstreamBody checks the
 * envelope's own fields, then maps its messages in order; the mapping also notes which kinds of
 * evidence came, and the developer instructions are written last because they depend on those
 * notes. A message that cannot be mapped throws Unusable, which upstreamBody catches and returns
 * as a string. The proxy choice, failure codes and log helpers stand apart from that path, and
 * nothing is remembered between calls.
 */
#include "services/assistant/ManagedRelayPolicy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <initializer_list>

#include "foundation/URL.hpp"

#include "services/assistant/EvidencePrefixes.hpp"
#include "services/assistant/ManagedRelayInstructions.hpp"

namespace nimbra::services::ManagedRelayPolicy {
namespace {

// Matched exactly, case included. upstreamBody also spells out "generateNotes" to withhold the
// markup and to add the notes schema, so renaming it here alone would lose both.
constexpr std::array actions{"ask", "assist", "suggestResponse", "followUpQuestions", "recap", "generateNotes"};
constexpr std::string_view meetingEvidencePrefix = EvidencePrefixes::meeting;
constexpr std::string_view conversationEvidencePrefix = EvidencePrefixes::conversation;
constexpr std::string_view imageMetadataPrefix = EvidencePrefixes::imageMetadata;
constexpr std::string_view screenTextPrefix = EvidencePrefixes::screenText;
constexpr std::string_view historicalScreenPrefix = EvidencePrefixes::historicalScreenText;
constexpr std::string_view jpegDataURL = "data:image/jpeg;base64,";
// Inclusive: 4096 passes and 4097 is refused. The refusal text in upstreamBody spells the number
// out, so the two change together.
constexpr std::int64_t maximumOutputTokens = 4096;
// upstreamErrorReason skips a longer word, while contentTypeForLog cuts one to this length.
constexpr std::size_t maximumReasonBytes = 64;

json::Value typeOf(std::string_view type) { return json::Value(json::Object().add("type", type)); }

// closedObject makes every property required, so a value that may be absent is sent as null:
// "integer" gives the type list ["integer", "null"].
json::Value nullableOf(std::string_view type) {
    return json::Value(json::Object().add("type", json::Array{json::Value(type), json::Value("null")}));
}

// Sets no minimum length, so an empty list satisfies the schema.
json::Value arrayOf(json::Value items) {
    json::Object array;
    array.add("type", "array").add("items", std::move(items));
    return json::Value(std::move(array));
}

// A closed object schema: every property required, nothing else allowed.
json::Value closedObject(json::Object properties) {
    // The names are gathered before `properties` is moved into the schema below; afterwards there
    // would be nothing dependable to read.
    json::Array required;
    for (const auto& [key, _] : properties.members()) required.emplace_back(key);
    // Keeps the list independent of the order in which the properties were added: kind, id,
    // noteRevision becomes id, kind, noteRevision.
    std::sort(required.begin(), required.end(),
              [](const json::Value& a, const json::Value& b) { return a.asString() < b.asString(); });
    json::Object schema;
    schema.add("type", "object")
        .add("properties", std::move(properties))
        .add("required", std::move(required))
        .add("additionalProperties", false);
    return json::Value(std::move(schema));
}

// Where a statement in the notes comes from. noteRevision has to be present for a transcript
// reference too, but may be null.
json::Value evidenceSchema() {
    json::Object kind;
    kind.add("type", "string").add("enum", json::Array{json::Value("transcript"), json::Value("note")});
    json::Object properties;
    properties.add("kind", std::move(kind)).add("id", typeOf("string")).add("noteRevision", nullableOf("integer"));
    return closedObject(std::move(properties));
}

json::Value itemSchema() {
    json::Object properties;
    properties.add("text", typeOf("string")).add("evidence", arrayOf(evidenceSchema()));
    return closedObject(std::move(properties));
}

// An item with two more properties, both of which the model must write, as null if it has no
// value. dueDate is any string; the schema imposes no date format.
json::Value actionItemSchema() {
    json::Object properties;
    properties.add("text", typeOf("string"))
        .add("owner", nullableOf("string"))
        .add("dueDate", nullableOf("string"))
        .add("evidence", arrayOf(evidenceSchema()));
    return closedObject(std::move(properties));
}

// ASCII letters only, whatever the locale; other bytes, including those of UTF-8 sequences, pass
// unchanged.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The result is a view into the caller's text and must not outlive it. Line ends are dropped at
// the back only.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The first of `names` set to something.
std::optional<std::string> firstSet(const Environment& environment, std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
        std::optional<std::string> value = environment(name);
        // A variable holding only blanks counts as unset, so the next name gets its turn. The
        // trimmed view is copied because `value` ends with this pass of the loop.
        if (value && !trimmed(*value).empty()) return std::string(trimmed(*value));
    }
    return std::nullopt;
}

// no_proxy as libcurl reads it: "*" alone, or names separated by commas or
// spaces, each the host itself or a domain it lies in (a leading "." is the
// same as none).
bool bypassesProxy(std::string_view host, std::string_view noProxy) {
    // The star works only when it is the whole value; within a list it is compared as an ordinary
    // name.
    if (trimmed(noProxy) == "*") return true;
    // One trailing dot is dropped here and from each entry below, so "example.com." and
    // "example.com" are the same host.
    const std::string name = lowercased(host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
    std::size_t start = 0;
    while (start < noProxy.size()) {
        // The argument is a set of characters, not a separator string: "a.com, b.com" is cut at
        // the comma and again at the space, and the empty entry between them is skipped below.
        std::size_t end = noProxy.find_first_of(", ", start);
        if (end == std::string_view::npos) end = noProxy.size();
        std::string entry = lowercased(noProxy.substr(start, end - start));
        start = end + 1;
        while (entry.starts_with('.')) entry.erase(0, 1);
        if (entry.ends_with('.')) entry.pop_back();
        if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
        if (entry.empty()) continue;
        // The dot test keeps matches on whole labels. With the entry "example.com",
        // "api.example.com" has "." at index 15 - 11 - 1 = 3 and matches; "badexample.com" has "d"
        // at index 2 and does not. The size test comes first so that the index cannot wrap below
        // zero.
        if (name == entry || (name.size() > entry.size() && name.ends_with(entry) &&
                              name[name.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

bool isSafeReasonCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Reads a Retry-After value given as a number: "7" gives 7 and "100000" is capped to 86400. A
// date, "1.5", a negative number or one too large for 64 bits gives nothing, so the failure then
// carries no wait.
std::optional<std::int64_t> wholeSeconds(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    std::int64_t seconds = 0;
    // from_chars skips no leading blanks, hence the trimming above, and stops quietly at the first
    // character it cannot use, hence the check that it reached the end.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 0) return std::nullopt;
    // A day is beyond any wait worth naming.
    return std::min<std::int64_t>(seconds, 86'400);
}

// Thrown while a message is mapped; the words go back to the app.
struct Unusable {
    // upstreamBody returns this word for word, so each throw uses a fixed sentence and quotes
    // nothing from the message.
    std::string problem;
};

// The text of `part` when it is exactly {"text", "type": "input_text"}.
const std::string* textPart(const json::Value& part) {
    // With exactly two members and both names found, no third can slip through. The returned
    // pointer leads into `part` and lasts only as long as it does.
    if (!part.isObject() || part.asObject().size() != 2) return nullptr;
    const json::Value* type = part.asObject().find("type");
    const json::Value* text = part.asObject().find("text");
    if (!type || !type->isString() || type->asString() != "input_text" || !text || !text->isString()) return nullptr;
    return &text->asString();
}

// `part` when it is exactly {"detail", "image_url": a JPEG data URL, "type": "input_image"}.
bool isPicturePart(const json::Value& part) {
    if (!part.isObject() || part.asObject().size() != 3) return false;
    const json::Object& object = part.asObject();
    const json::Value* type = object.find("type");
    const json::Value* url = object.find("image_url");
    const json::Value* detail = object.find("detail");
    // The size test refuses a URL that ends right after the prefix. The base64 itself is not
    // decoded here.
    return type && type->isString() && type->asString() == "input_image" && url && url->isString() &&
           url->asString().starts_with(jpegDataURL) && url->asString().size() > jpegDataURL.size() && detail &&
           detail->isString() &&
           (detail->asString() == "auto" || detail->asString() == "low" || detail->asString() == "high");
}

// The JSON after `prefix` in `text`, or the problem.
json::Value embedded(std::string_view text, std::string_view prefix) {
    try {
        // `text` must already be known to start with `prefix`, as both callers' tests ensure:
        // substr on a shorter text would throw std::out_of_range, which the handler below does not
        // take.
        return json::parse(text.substr(prefix.size()));
    } catch (const json::JsonError&) {
        throw Unusable{"An evidence message is not JSON."};
    }
}

// What the model is told of a screen image: its source's kind and label,
// as the app's own Responses request gives it. Capture ids, owners, hashes
// and times are bookkeeping the model must not repeat.
std::string projectedImageMetadata(const std::string& text) {
    // Each lookup yields null when the level above is missing or is no object, so every malformed
    // shape ends in the one refusal below.
    const json::Value metadata = embedded(text, imageMetadataPrefix);
    const json::Value* source = metadata.isObject() ? metadata.asObject().find("source") : nullptr;
    const json::Value* kind = source && source->isObject() ? source->asObject().find("kind") : nullptr;
    const json::Value* label = source && source->isObject() ? source->asObject().find("label") : nullptr;
    if (!kind || !kind->isString() || (kind->asString() != "display" && kind->asString() != "window") || !label ||
        !label->isString())
        throw Unusable{"The screen image names no source."};
    json::Object projected;
    projected.add("kind", kind->asString()).add("label", label->asString());
    // Built afresh rather than by deleting members, so a member added to the metadata later stays
    // out unless it is named here. The prefix goes back in front, giving for example
    // {"source":{"kind":"window","label":"Notes"}} after it.
    return std::string(imageMetadataPrefix) + json::write(json::Value(json::Object().add("source", std::move(projected))));
}

// Earlier turns of a conversation name the screen image they carried; the
// model learns only that there was one.
std::string withPriorImagesMarked(const std::string& text) {
    json::Value context = embedded(text, conversationEvidencePrefix);
    json::Value* scope = context.isObject() ? context.asObject().find("scope") : nullptr;
    json::Value* conversation = scope && scope->isObject() ? scope->asObject().find("conversation") : nullptr;
    json::Value* turns = conversation && conversation->isObject() ? conversation->asObject().find("priorTurns") : nullptr;
    // Evidence without a list of earlier turns has nothing to mark and goes on as it came; only
    // text that is not JSON at all is refused.
    if (!turns || !turns->isArray()) return text;
    bool changed = false;
    for (json::Value& turn : turns->asArray()) {
        if (!turn.isObject()) continue;
        auto& members = turn.asObject().members();
        const auto image = std::find_if(members.begin(), members.end(),
                                        [](const json::Object::Member& m) { return m.first == "priorImageID"; });
        if (image == members.end()) continue;
        // Erasing can move the members behind it, so the marker is looked up only after this,
        // never through a pointer taken before.
        members.erase(image);
        if (json::Value* marker = turn.asObject().find("hadScreenImage")) {
            *marker = json::Value(true);
        } else {
            turn.asObject().add("hadScreenImage", true);
        }
        changed = true;
    }
    // Untouched evidence is returned as the original text, not as a rewritten parse, so its
    // spacing and number forms stay as the app sent them.
    return changed ? std::string(conversationEvidencePrefix) + json::write(context) : text;
}

// One message of the envelope as the upstream gets it: a user message of
// text, or of an input_text caption and its JPEG. Anything else in it is
// refused rather than passed on.
struct MessageKinds {
    bool meeting = false;           // the meeting's evidence came
    bool screenText = false;        // screen text, current or historical
    bool currentScreenText = false; // the current screen's text
};

// Checks one message and rebuilds it from its known members, throwing Unusable for any other form.
// The flags in `kinds` are only ever switched on, so one set serves all messages of a request, in
// any order.
json::Value mappedMessage(const json::Value& message, MessageKinds& kinds) {
    const json::Value* role = message.isObject() ? message.asObject().find("role") : nullptr;
    const json::Value* content = message.isObject() ? message.asObject().find("content") : nullptr;
    // A role that was found implies an object, so the size can be read at the end of this test. A
    // third member beside role and content is refused.
    if (!role || !role->isString() || role->asString() != "user" || !content || message.asObject().size() != 2)
        throw Unusable{"Every input message must be a user message with content."};
    json::Object mapped;
    if (content->isString()) {
        const std::string& text = content->asString();
        // Prefixes count only at the very start of the text. The one exception is the current
        // screen's text, which may follow historical text in the same message. Text with no known
        // prefix passes and sets no flag.
        if (text.starts_with(meetingEvidencePrefix)) kinds.meeting = true;
        const bool current = text.starts_with(screenTextPrefix);
        const bool historical = text.starts_with(historicalScreenPrefix);
        if (current || historical) kinds.screenText = true;
        // The historical text goes first, the current screen's after a blank line.
        if (current || (historical && text.find("\n\n" + std::string(screenTextPrefix)) != std::string::npos))
            kinds.currentScreenText = true;
        mapped.add("content", text.starts_with(conversationEvidencePrefix) ? withPriorImagesMarked(text) : text);
    } else if (content->isArray()) {
        const json::Array& parts = content->asArray();
        // A caption is looked for only when there are exactly two parts, so a caption that was
        // found also makes parts[1] valid in the next test.
        const std::string* caption = parts.size() == 2 ? textPart(parts[0]) : nullptr;
        if (!caption || !isPicturePart(parts[1]))
            throw Unusable{"An image message must hold a caption and a JPEG."};
        json::Object text;
        text.add("text", caption->starts_with(imageMetadataPrefix) ? projectedImageMetadata(*caption) : *caption)
            .add("type", "input_text");
        // The picture can be copied whole, since isPicturePart has established that it holds its
        // three known members and no others.
        mapped.add("content", json::Array{json::Value(std::move(text)), parts[1]});
    } else {
        throw Unusable{"A message's content must be text or parts."};
    }
    mapped.add("role", "user");
    return json::Value(std::move(mapped));
}

} // namespace

// The summary is a single item and the other four are lists. All five are required, so notes
// without decisions still carry an empty list.
json::Value notesSchema() {
    json::Object properties;
    properties.add("summary", itemSchema())
        .add("topics", arrayOf(itemSchema()))
        .add("decisions", arrayOf(itemSchema()))
        .add("actionItems", arrayOf(actionItemSchema()))
        .add("unresolvedQuestions", arrayOf(itemSchema()));
    return closedObject(std::move(properties));
}

std::variant<UpstreamBody, std::string> upstreamBody(const json::Value& envelope, std::string_view model,
                                                     std::optional<std::string_view> screenPointer) {
    if (!envelope.isObject()) return std::string("The request is not a JSON object.");
    const json::Object& object = envelope.asObject();
    const json::Value* requestID = object.find("requestID");
    const json::Value* action = object.find("action");
    const json::Value* limit = object.find("maximumOutputTokens");
    const json::Value* input = object.find("input");
    // The id must be there but is not sent upstream. The limit may be either of the parser's
    // integer kinds; a number written as a string is refused.
    if (!requestID || !requestID->isString() || !action || !action->isString() || !input || !input->isArray() ||
        !limit || !(limit->kind() == json::Value::Kind::integer || limit->kind() == json::Value::Kind::unsignedInteger)) {
        return std::string("The request misses its id, action, input or output limit.");
    }
    const std::string& actionWord = action->asString();
    if (std::none_of(actions.begin(), actions.end(), [&](const char* known) { return actionWord == known; }))
        return std::string("The request names an unknown action.");
    const std::int64_t tokens = json::getInt64(*limit);
    if (tokens < 1 || tokens > maximumOutputTokens) return std::string("The output limit lies outside 1...4096.");
    const json::Array& messages = input->asArray();
    if (messages.empty()) return std::string("The request has no input.");

    // Only the app's user messages travel; the rules above them are the
    // relay's, so nothing in a request can pose as them.
    MessageKinds kinds;
    json::Array upstreamInput;
    upstreamInput.reserve(messages.size() + 1);
    // The instructions must stand first but depend on flags known only after the last message, so
    // an empty value holds their place.
    upstreamInput.emplace_back(); // the developer instructions, below
    try {
        // One unusable message refuses the whole request; those already mapped are dropped with
        // it.
        for (const json::Value& message : messages) upstreamInput.push_back(mappedMessage(message, kinds));
    } catch (const Unusable& unusable) {
        return unusable.problem;
    }
    // Markup only where there is a screen to point at, and never in notes.
    std::optional<ScreenPointerMarkup> markup;
    // Historical screen text alone brings the screen text section but no markup. A header value
    // that markupFor does not know also leaves the markup out, and the request still goes ahead.
    if (screenPointer && kinds.currentScreenText && actionWord != "generateNotes")
        markup = ManagedRelayInstructions::markupFor(*screenPointer);

    json::Object developer;
    // The owner is "meeting" as soon as one message holds meeting evidence, even beside
    // conversation evidence; with neither it is "conversation".
    developer
        .add("content", ManagedRelayInstructions::developerInstructions(kinds.meeting ? "meeting" : "conversation",
                                                                         actionWord, kinds.screenText, markup))
        .add("role", "developer");
    upstreamInput.front() = json::Value(std::move(developer));

    json::Object body;
    body.add("background", false)
        .add("input", std::move(upstreamInput))
        .add("max_output_tokens", tokens)
        .add("model", std::string(model))
        .add("store", false)
        .add("stream", true);
    // For the other actions the body has no "text" member, so no schema binds their reply.
    if (actionWord == "generateNotes") {
        json::Object format;
        format.add("name", "nimbra_meeting_notes").add("schema", notesSchema()).add("strict", true).add("type",
                                                                                                       "json_schema");
        body.add("text", json::Object().add("format", std::move(format)));
    }
    return UpstreamBody{json::write(json::Value(std::move(body))), actionWord};
}

// Only a 429 uses the retry time; a 503 with the same header becomes "unavailable" without one.
// Statuses not listed, such as 404 or 500, end there too.
Failure failureForStatus(long status, std::optional<std::string_view> retryAfter) {
    switch (status) {
    case 401:
    case 403: return {"authentication", std::nullopt};
    case 429: return {"rateLimited", retryAfter ? wholeSeconds(*retryAfter) : std::nullopt};
    case 408:
    case 504: return {"timeout", std::nullopt};
    case 400:
    case 409:
    case 413:
    case 415:
    case 422: return {"invalidContext", std::nullopt};
    default: return {"unavailable", std::nullopt};
    }
}

Failure failureForTransport(TransportFailure failure) {
    switch (failure) {
    case TransportFailure::unreachable: return {"network", std::nullopt};
    case TransportFailure::timedOut: return {"timeout", std::nullopt};
    case TransportFailure::cancelled: return {"cancelled", std::nullopt};
    }
    // Reached only by a value outside the three enumerators.
    return {"network", std::nullopt};
}

// The codes are compared as plain strings with those the two functions above write. One that
// matches none gets the last sentence, so a new code needs its own line here.
std::string messageFor(const Failure& failure) {
    if (failure.code == "authentication") return "The assistant's upstream refused the local service's key.";
    if (failure.code == "rateLimited") {
        return failure.retryAfterSeconds
                   ? "The assistant's upstream is rate limited; try again in " +
                         std::to_string(*failure.retryAfterSeconds) + " s."
                   : std::string("The assistant's upstream is rate limited; try again shortly.");
    }
    if (failure.code == "timeout") return "The assistant's upstream did not answer in time.";
    if (failure.code == "invalidContext") return "The assistant's upstream refused the request.";
    if (failure.code == "network") return "The assistant's upstream could not be reached.";
    if (failure.code == "cancelled") return "The request was cancelled.";
    return "The assistant's upstream is unavailable.";
}

std::string upstreamProxy(std::string_view upstreamURL, const Environment& environment) {
    const std::optional<URL> url = URL::parse(upstreamURL);
    const std::optional<std::string> host = url ? url->host() : std::nullopt;
    // Tested before the environment is read, so no variable can send a loopback upstream through a
    // proxy. A URL that does not parse or names no host also gives none.
    if (!host || host->empty() || isLoopbackHost(*host)) return {};
    // The two names are not merged: NO_PROXY is read only when no_proxy is unset or blank.
    if (const auto noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"}); noProxy && bypassesProxy(*host, *noProxy))
        return {};
    const std::string scheme = lowercased(url->scheme());
    std::optional<std::string> proxy;
    if (scheme == "https") proxy = firstSet(environment, {"https_proxy", "HTTPS_PROXY"});
    // Only the lower-case name for plain HTTP: a CGI program gets the
    // client's "Proxy:" header as HTTP_PROXY.
    if (scheme == "http") proxy = firstSet(environment, {"http_proxy"});
    if (!proxy) proxy = firstSet(environment, {"all_proxy", "ALL_PROXY"});
    return proxy.value_or(std::string());
}

std::optional<std::string> processEnvironment(std::string_view name) {
    // The name is copied because a string_view need not end in a null character, as getenv
    // requires. The value is copied too, since a later change of the environment may invalidate
    // the pointer. A variable set to nothing gives an empty string, which firstSet then passes
    // over.
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string proxyForLog(std::string_view proxy) {
    if (proxy.empty()) return "none";
    const std::size_t schemeEnd = proxy.find("://");
    const std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = std::min(proxy.find_first_of("/?#", authorityStart), proxy.size());
    std::string_view authority = proxy.substr(authorityStart, authorityEnd - authorityStart);
    // Whatever stands before the last "@" is a user and maybe a password.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return std::string(proxy.substr(0, authorityStart)) + std::string(authority);
}

bool isEventStream(std::string_view contentType) {
    // Without a ";" the search gives npos and substr keeps the whole value. "Text/Event-Stream;
    // charset=utf-8" is accepted; a longer type that merely begins the same way is not.
    return lowercased(trimmed(contentType.substr(0, contentType.find(';')))) == "text/event-stream";
}

std::string contentTypeForLog(std::string_view contentType) {
    std::string media = lowercased(trimmed(contentType.substr(0, contentType.find(';'))));
    // Unwanted characters are removed before the cut, so the limit counts only those kept, and a
    // value made up wholly of them is logged as "none".
    std::erase_if(media, [](char c) { return !isSafeReasonCharacter(c) && c != '/' && c != '+'; });
    if (media.size() > maximumReasonBytes) media.resize(maximumReasonBytes);
    return media.empty() ? std::string("none") : media;
}

std::string upstreamErrorReason(std::string_view body) {
    json::Value value;
    try {
        // An error body may well be an HTML page or empty; that is no failure here, just no reason
        // to give.
        value = json::parse(body);
    } catch (const json::JsonError&) {
        return {};
    }
    if (!value.isObject()) return {};
    const json::Value* error = value.asObject().find("error");
    if (!error || !error->isObject()) return {};
    // "code" is preferred, and "type" is tried when the code is missing, no string, empty, too
    // long or holds another character: a null code beside the type "invalid_request_error" gives
    // the latter. A word is taken whole or passed over, never shortened.
    for (const char* key : {"code", "type"}) {
        const json::Value* reason = error->asObject().find(key);
        if (!reason || !reason->isString() || reason->asString().empty() ||
            reason->asString().size() > maximumReasonBytes)
            continue;
        const std::string& text = reason->asString();
        if (std::all_of(text.begin(), text.end(), isSafeReasonCharacter)) return text;
    }
    return {};
}

} // namespace nimbra::services::ManagedRelayPolicy
