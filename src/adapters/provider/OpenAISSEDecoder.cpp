#include "adapters/provider/OpenAISSEDecoder.hpp"

#include <cmath>
#include <utility>

#include "adapters/provider/AssistantProviderFailing.hpp"
#include "foundation/Text.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

namespace {

using providerfailing::fail;

[[noreturn]] void invalid() { fail(AssistantFailureCode::invalidResponse); }

// 2^63 as a double: the first value past every signed 64-bit integer.
constexpr double twoToThe63 = 9'223'372'036'854'775'808.0;

// The exact integer a JSON number stands for: not a boolean, finite and
// integral (1.0 reads as 1), within signed 64 bits; nothing otherwise.
std::optional<std::int64_t> exactInteger(const json::Value& value) noexcept {
    switch (value.kind()) {
    case json::Value::Kind::integer:
        return value.asInt64();
    case json::Value::Kind::unsignedInteger:
        if (value.asUInt64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value.asUInt64());
    case json::Value::Kind::floating: {
        const double d = value.asDouble();
        if (!std::isfinite(d) || d != std::nearbyint(d) || d < -twoToThe63 || d >= twoToThe63) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    default:
        return std::nullopt;
    }
}

// A token count: an exact integer from 0 to 2^63 − 1.
std::optional<std::int64_t> tokenCount(const json::Object& usage, std::string_view key) noexcept {
    const json::Value* value = usage.find(key);
    if (value == nullptr) return std::nullopt;
    std::optional<std::int64_t> count = exactInteger(*value);
    if (!count || *count < 0) return std::nullopt;
    return count;
}

const json::Object* objectMember(const json::Object& object, std::string_view key) noexcept {
    const json::Value* value = object.find(key);
    return value != nullptr && value->isObject() ? &value->asObject() : nullptr;
}

const std::string* stringMember(const json::Object& object, std::string_view key) noexcept {
    const json::Value* value = object.find(key);
    return value != nullptr && value->isString() ? &value->asString() : nullptr;
}

const json::Array* arrayMember(const json::Object& object, std::string_view key) noexcept {
    const json::Value* value = object.find(key);
    return value != nullptr && value->isArray() ? &value->asArray() : nullptr;
}

bool hasString(const json::Object& object, std::string_view key, std::string_view expected) noexcept {
    const std::string* value = stringMember(object, key);
    return value != nullptr && *value == expected;
}

// A refusal anywhere in a completed response's output. Items or parts of
// another shape are skipped: the final answer's own check refuses them.
bool containsRefusal(const json::Object& response) noexcept {
    const json::Array* output = arrayMember(response, "output");
    if (output == nullptr) return false;
    for (const json::Value& item : *output) {
        if (!item.isObject()) continue;
        const json::Array* content = arrayMember(item.asObject(), "content");
        if (content == nullptr) continue;
        for (const json::Value& part : *content)
            if (part.isObject() && hasString(part.asObject(), "type", "refusal")) return true;
    }
    return false;
}

// The answer a completed response holds: every output_text of its assistant
// messages in order, reasoning items skipped. Any other shape is invalid.
std::string finalAnswer(const json::Object& response, std::int64_t maximumOutputBytes) {
    const json::Array* output = arrayMember(response, "output");
    if (output == nullptr) invalid();
    std::string answer;
    for (const json::Value& item : *output) {
        if (!item.isObject()) invalid();
        const json::Object& message = item.asObject();
        if (hasString(message, "type", "reasoning")) continue;
        if (!hasString(message, "type", "message") || !hasString(message, "role", "assistant") ||
            !hasString(message, "status", "completed"))
            invalid();
        const json::Array* content = arrayMember(message, "content");
        if (content == nullptr) invalid();
        for (const json::Value& part : *content) {
            if (!part.isObject() || !hasString(part.asObject(), "type", "output_text")) invalid();
            const std::string* text = stringMember(part.asObject(), "text");
            if (text == nullptr) invalid();
            if (static_cast<std::int64_t>(text->size()) > maximumOutputBytes - static_cast<std::int64_t>(answer.size()))
                fail(AssistantFailureCode::outputLimit);
            answer += *text;
        }
    }
    return answer;
}

} // namespace

// ---- Framing ---------------------------------------------------------------

BoundedSSEDecoder::BoundedSSEDecoder(std::int64_t maximumLineBytes, std::int64_t maximumEventBytes)
    : maximumLineBytes_(maximumLineBytes), maximumEventBytes_(maximumEventBytes) {}

std::optional<std::string> BoundedSSEDecoder::append(char byte) {
    std::string_view one(&byte, 1);
    if (std::optional<std::string_view> data = next(one)) return std::string(*data);
    return std::nullopt;
}

std::optional<std::string_view> BoundedSSEDecoder::next(std::string_view& bytes) {
    while (!bytes.empty()) {
        // A CR LF pair ends one line only: the LF after a line-ending CR is dropped.
        if (pendingCarriageReturn_) {
            pendingCarriageReturn_ = false;
            if (bytes.front() == '\n') {
                bytes.remove_prefix(1);
                continue;
            }
        }
        // The line runs to the first LF or CR, whichever comes first. One
        // scan that stops there: searching the rest of the chunk for the other
        // terminator on every line made a chunk of CR-ended lines quadratic.
        const char* begin = bytes.data();
        std::size_t end = bytes.find_first_of("\r\n");
        if (end == std::string_view::npos) end = bytes.size();
        // The byte that would make the line one too long fails, terminated or not.
        if (static_cast<std::int64_t>(line_.size() + end) > maximumLineBytes_) fail(AssistantFailureCode::outputLimit);
        if (end == bytes.size()) {
            line_.append(begin, end);
            bytes = {};
            return std::nullopt;
        }
        pendingCarriageReturn_ = begin[end] == '\r';
        bytes.remove_prefix(end + 1);
        bool ended = false;
        if (line_.empty()) {
            // The usual case: a whole line inside one chunk, read where it lies.
            ended = finishLine(std::string_view(begin, end));
        } else {
            line_.append(begin, end);
            ended = finishLine(line_);
            line_.clear();
        }
        if (ended) return std::string_view(completed_);
    }
    return std::nullopt;
}

bool BoundedSSEDecoder::finishLine(std::string_view text) {
    if (!text::isValidUTF8(text)) invalid();
    // An empty line ends the event; one without data is dropped.
    if (text.empty()) {
        eventBytes_ = 0;
        if (dataValues_ == 0) return false;
        completed_.clear();
        std::swap(completed_, data_); // both keep their storage
        dataValues_ = 0;
        return true;
    }
    // Comments, and every field but "data" ("event", "id", "retry"…), cost nothing.
    std::string_view value;
    if (text == "data") {
        value = {};
    } else if (text.starts_with("data:")) {
        value = text.substr(5);
        if (value.starts_with(' ')) value.remove_prefix(1);
    } else {
        return false;
    }
    const auto cost = static_cast<std::int64_t>(value.size()) + 1;
    if (cost > maximumEventBytes_ - eventBytes_) fail(AssistantFailureCode::outputLimit);
    eventBytes_ += cost;
    if (dataValues_ > 0) data_ += '\n';
    data_ += value;
    ++dataValues_;
    return false;
}

// ---- Events ----------------------------------------------------------------

OpenAIEventDecoder::OpenAIEventDecoder(bool managedService, std::int64_t maximumOutputBytes)
    : maximumOutputBytes_(maximumOutputBytes), managedService_(managedService) {}

std::optional<AssistantProviderEvent> OpenAIEventDecoder::decode(std::string_view data) {
    // Nothing may follow a completion; "[DONE]" is not part of this protocol.
    if (completed_) invalid();
    if (data == "[DONE]") invalid();

    // One JSON object with a string "type".
    json::Value parsed;
    try {
        parsed = json::parse(data);
    } catch (const json::JsonError&) {
        invalid();
    }
    if (!parsed.isObject() || parsed.asObject().empty()) invalid();
    const json::Object& event = parsed.asObject();
    const std::string* typePointer = stringMember(event, "type");
    if (typePointer == nullptr) invalid();
    const std::string_view type = *typePointer;

    // An error event carries no number to check: it ends the reply as is.
    if (type == "error") invalid();

    // Every event, also one that is ignored, carries the next number, so a
    // lost event is noticed whatever its type.
    const json::Value* sequenceValue = event.find("sequence_number");
    const std::optional<std::int64_t> sequence =
        sequenceValue != nullptr ? exactInteger(*sequenceValue) : std::nullopt;
    if (!sequence || *sequence != rawSequence_ + 1) invalid();
    rawSequence_ = *sequence;

    // Dispatch on the type.
    if (type == "response.created") {
        if (responseID_ || *sequence != 0) invalid();
        const json::Object* response = objectMember(event, "response");
        const std::string* id = response != nullptr ? stringMember(*response, "id") : nullptr;
        if (id == nullptr || !OpenAIEventPolicy::isValidResponseID(*id)) invalid();
        responseID_ = *id;
        return AssistantProviderEvent{AssistantProviderEvent::Started{*id, emittedSequence_++}};
    }

    if (type == "response.output_text.delta") {
        if (!responseID_) invalid();
        const std::string* delta = stringMember(event, "delta");
        if (delta == nullptr) invalid();
        const auto bytes = static_cast<std::int64_t>(delta->size());
        if (bytes > OpenAIStreamLimits::maximumDeltaBytes || bytes > maximumOutputBytes_ - outputBytes_)
            fail(AssistantFailureCode::outputLimit);
        outputBytes_ += bytes;
        streamedText_ += *delta;
        return AssistantProviderEvent{AssistantProviderEvent::Delta{*delta, emittedSequence_++}};
    }

    if (type == "response.completed") {
        const json::Object* response = objectMember(event, "response");
        if (response == nullptr || !hasString(*response, "status", "completed")) invalid();
        const std::string* id = stringMember(*response, "id");
        if (!responseID_ || id == nullptr || *id != *responseID_) invalid();
        if (containsRefusal(*response)) fail(AssistantFailureCode::refused);
        if (outputBytes_ < 1) invalid();
        if (finalAnswer(*response, maximumOutputBytes_) != streamedText_) invalid();
        completed_ = true;
        std::optional<AssistantUsage> usage;
        if (const json::Object* counts = objectMember(*response, "usage"))
            usage = AssistantUsage{tokenCount(*counts, "input_tokens"), tokenCount(*counts, "output_tokens")};
        return AssistantProviderEvent{AssistantProviderEvent::Completed{std::move(usage), emittedSequence_++}};
    }

    if (type == "response.failed") {
        // Only the managed service reports its failures this way.
        if (!managedService_) invalid();
        const json::Object* response = objectMember(event, "response");
        if (response == nullptr || !hasString(*response, "status", "failed")) invalid();
        if (responseID_) {
            const std::string* id = stringMember(*response, "id");
            if (id == nullptr || !OpenAIEventPolicy::isValidResponseID(*id) || *id != *responseID_) invalid();
        } else if (*sequence != 0) {
            invalid();
        }
        const json::Object* error = objectMember(*response, "error");
        const std::string* code = error != nullptr ? stringMember(*error, "code") : nullptr;
        if (code == nullptr) invalid();
        fail(OpenAIEventPolicy::managedFailureCode(*code));
    }

    if (type == "response.incomplete") {
        const json::Object* response = objectMember(event, "response");
        const json::Object* details = response != nullptr ? objectMember(*response, "incomplete_details") : nullptr;
        if (details != nullptr && hasString(*details, "reason", "max_output_tokens"))
            fail(AssistantFailureCode::outputLimit);
        fail(AssistantFailureCode::incompleteStream);
    }

    if (type == "response.refusal.delta" || type == "response.refusal.done") fail(AssistantFailureCode::refused);

    // Any other event (in progress, item added, text done…) is read past once
    // the reply has started.
    if (!responseID_) invalid();
    return std::nullopt;
}

// ---- Rules -----------------------------------------------------------------

bool OpenAIEventPolicy::isValidResponseID(std::string_view id) noexcept {
    if (!id.starts_with("resp_") || id.size() > maximumResponseIDBytes) return false;
    for (const char c : id) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

AssistantFailureCode OpenAIEventPolicy::managedFailureCode(std::string_view code) noexcept {
    struct Row {
        std::string_view code;
        AssistantFailureCode failure;
    };
    using enum AssistantFailureCode;
    static constexpr Row rows[] = {
        {"authentication", authentication},
        {"accessDenied", accessDenied},
        {"rateLimited", rateLimited},
        {"dailyLimit", dailyLimit},
        {"monthlyLimit", monthlyLimit},
        {"capacityLimited", capacityLimited},
        {"cancelled", cancelled},
        {"timeout", timeout},
        {"outputLimit", outputLimit},
        {"refused", refused},
        {"incompleteStream", incompleteStream},
        {"invalidContext", invalidContext},
        {"duplicateRequest", invalidContext},
        {"network", network},
        {"unavailable", network},
    };
    for (const Row& row : rows)
        if (row.code == code) return row.failure;
    return invalidResponse;
}

} // namespace nimbra
