/*
 * Walks a parsed JSON request body against a fixed schema and stops at the first breach. `check`
 * starts `checkBody`, which hands the members it finds to checkers taking a value and its path;
 * nested checkers lengthen that path as they descend, so a breach deep in the body still names its
 * place. The breach is thrown as `Refused` from wherever it is found, and `check` turns it back
 * into a plain value. `errorBody` then renders that value as the JSON reply. The order of the
 * checks decides which breach is reported when a body has several.
 */
#include "services/assistant/ResponsesRequestSchema.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace nimbra::services::ResponsesRequestSchema {
namespace {

// Thrown at the first breach, caught in `check`.
struct Refused {
    Refusal refusal;
};

// Being `[[noreturn]]`, this and the helpers built on it let a checker go on after the call as if
// the condition held, for example dereferencing a pointer just tested for null.
[[noreturn]] void refuse(std::string code, std::string param, std::string message) {
    throw Refused{Refusal{std::move(code), std::move(param), std::move(message)}};
}

[[noreturn]] void unknownParameter(const std::string& param) {
    refuse("unknown_parameter", param, "Unknown parameter: '" + param + "'.");
}

[[noreturn]] void missing(const std::string& param) {
    refuse("missing_required_parameter", param, "Missing required parameter: '" + param + "'.");
}

std::string kindName(const json::Value& value) {
    switch (value.kind()) {
    case json::Value::Kind::null: return "null";
    case json::Value::Kind::boolean: return "a boolean";
    case json::Value::Kind::integer:
    case json::Value::Kind::unsignedInteger: return "an integer";
    case json::Value::Kind::floating: return "a decimal";
    case json::Value::Kind::string: return "a string";
    case json::Value::Kind::array: return "an array";
    case json::Value::Kind::object: return "an object";
    }
    // Reached only if `kind()` yields something outside the cases above. With no `default` in the
    // switch, compilers can warn when a new kind is left out.
    return "a value";
}

[[noreturn]] void invalidType(const std::string& param, std::string_view expected, const json::Value& got) {
    refuse("invalid_type", param,
           "Invalid type for '" + param + "': expected " + std::string(expected) + ", but got " + kindName(got) +
               " instead.");
}

// `supported` is quoted in the order given, so the order at the call site shows up in the message.
// It must not be empty, or the sentence would end without a list.
[[noreturn]] void invalidValue(const std::string& param, const std::string& value,
                               std::initializer_list<std::string_view> supported) {
    std::string list;
    std::size_t i = 0;
    for (std::string_view item : supported) {
        // The separator depends on the position and on the length of the list. With {"low",
        // "high", "auto"}, i = 1 gives ", " and i = 2 is the last of three and gives ", and ", so
        // the result is 'low', 'high', and 'auto'. Two items are joined by " and " without a
        // comma, and a single item gets no separator.
        if (i > 0) list += i + 1 == supported.size() ? (supported.size() > 2 ? ", and " : " and ") : ", ";
        // Appended in place: the temporaries of "'" + item + "'" make GCC's
        // release build warn of an overlapping copy.
        list.append("'").append(item).append("'");
        ++i;
    }
    refuse("invalid_value", param, "Invalid value: '" + value + "'. Supported values are: " + list + ".");
}

// An empty path stands for the body itself, so "model" stays "model" instead of becoming ".model".
// Below the top level the parts are joined, as in "input[2].content[0]" and "detail" giving
// "input[2].content[0].detail".
std::string member(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Indexes count from zero, as in the request's own array.
std::string element(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

// Every member of `object` must be one of `known`.
const json::Object& objectWith(const json::Value& value, const std::string& path,
                               std::initializer_list<std::string_view> known) {
    if (!value.isObject()) invalidType(path, "an object", value);
    // The first unknown member in the order of `members()` is the one reported. Only names are
    // compared here; the values are left to the caller.
    for (const auto& [key, _] : value.asObject().members()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) unknownParameter(member(path, key));
    }
    return value.asObject();
}

// The reference points into `object` and lives no longer than it does. A member that is present
// but null counts as found, so its type must still be checked by the caller.
const json::Value& required(const json::Object& object, const std::string& path, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr) missing(member(path, key));
    return *value;
}

void expectString(const json::Value& value, const std::string& path) {
    if (!value.isString()) invalidType(path, "a string", value);
}

void expectBool(const json::Value& value, const std::string& path) {
    if (!value.isBool()) invalidType(path, "a boolean", value);
}

// Goes by the stored kind, not by the numeric value: a value of floating kind is not an integer
// here even when it has no fraction.
bool isInteger(const json::Value& value) {
    return value.kind() == json::Value::Kind::integer || value.kind() == json::Value::Kind::unsignedInteger;
}

void expectOneOf(const json::Value& value, const std::string& path, std::initializer_list<std::string_view> allowed) {
    // The type comes first because `asString` below needs a string; a number therefore gives
    // "invalid_type", not "invalid_value".
    expectString(value, path);
    if (std::find(allowed.begin(), allowed.end(), value.asString()) == allowed.end())
        invalidValue(path, value.asString(), allowed);
}

// An absent member passes without a call. A null member is present and does reach `check`, so
// whether null is accepted is up to each checker.
void checkIfPresent(const json::Object& object, const std::string& path, std::string_view key,
                    void (*check)(const json::Value&, const std::string&)) {
    if (const json::Value* value = object.find(key)) check(*value, member(path, key));
}

// MARK: - Content parts

void checkImageURL(const json::Value& value, const std::string& path) {
    expectString(value, path);
    const std::string& url = value.asString();
    constexpr std::string_view dataPrefixes[] = {"data:image/jpeg;base64,", "data:image/png;base64,",
                                                 "data:image/webp;base64,", "data:image/gif;base64,"};
    // The size must exceed the prefix, so a data URL with nothing after the comma is refused:
    // "data:image/png;base64," is 22 characters long and needs at least a 23rd. The payload is not
    // decoded, and the comparison is case-sensitive.
    const bool data = std::any_of(std::begin(dataPrefixes), std::end(dataPrefixes), [&](std::string_view prefix) {
        return url.starts_with(prefix) && url.size() > prefix.size();
    });
    if (!data && !url.starts_with("https://") && !url.starts_with("http://"))
        refuse("invalid_value", path,
               "Invalid '" + path + "': expected a URL or a base64-encoded data URL of an image.");
}

// The type is settled before the other members are looked at, because it selects which names are
// known. A part with both an unsupported type and an unknown member is thus reported for its type.
void checkInputPart(const json::Value& value, const std::string& path) {
    if (!value.isObject()) invalidType(path, "an object", value);
    const json::Value* type = value.asObject().find("type");
    if (type == nullptr) missing(member(path, "type"));
    expectOneOf(*type, member(path, "type"), {"input_text", "input_image", "input_file"});
    const std::string& kind = type->asString();
    if (kind == "input_text") {
        const json::Object& part = objectWith(value, path, {"type", "text"});
        expectString(required(part, path, "text"), member(path, "text"));
    } else if (kind == "input_image") {
        const json::Object& part = objectWith(value, path, {"type", "image_url", "file_id", "detail"});
        // Either source is enough, and both together are accepted. When neither is there, the
        // error names `image_url`.
        if (!part.find("image_url") && !part.find("file_id")) missing(member(path, "image_url"));
        checkIfPresent(part, path, "image_url", &checkImageURL);
        checkIfPresent(part, path, "file_id", &expectString);
        if (const json::Value* detail = part.find("detail"))
            expectOneOf(*detail, member(path, "detail"), {"low", "high", "auto"});
    } else {
        // `expectOneOf` has already limited the type to three values, so this branch can only be
        // "input_file". A new type added to that list needs a branch of its own, or it would be
        // checked as a file.
        const json::Object& part = objectWith(value, path, {"type", "file_id", "file_data", "file_url", "filename"});
        for (std::string_view key : {"file_id", "file_data", "file_url", "filename"}) {
            if (const json::Value* field = part.find(key)) expectString(*field, member(path, key));
        }
    }
}

// The counterpart of `checkInputPart` for assistant messages. An "input_text" part under an
// assistant role is refused at its type, and so is an "output_text" part under any other role.
void checkOutputPart(const json::Value& value, const std::string& path) {
    if (!value.isObject()) invalidType(path, "an object", value);
    const json::Value* type = value.asObject().find("type");
    if (type == nullptr) missing(member(path, "type"));
    expectOneOf(*type, member(path, "type"), {"output_text", "refusal"});
    if (type->asString() == "output_text") {
        const json::Object& part = objectWith(value, path, {"type", "text", "annotations", "logprobs"});
        expectString(required(part, path, "text"), member(path, "text"));
    } else {
        const json::Object& part = objectWith(value, path, {"type", "refusal"});
        expectString(required(part, path, "refusal"), member(path, "refusal"));
    }
}

// MARK: - Items

void checkMessage(const json::Value& value, const std::string& path) {
    if (!value.isObject()) invalidType(path, "an object", value);
    const json::Object& object = value.asObject();
    // The type may be left out, but if given it has to be "message".
    if (const json::Value* type = object.find("type")) expectOneOf(*type, member(path, "type"), {"message"});
    // The role is read before the member names are checked because the known names depend on it:
    // `id` and `status` belong to assistant messages only. In a user message at index 0, `id` is
    // refused as "input[0].id".
    const json::Value& role = required(object, path, "role");
    expectOneOf(role, member(path, "role"), {"assistant", "system", "developer", "user"});
    const bool assistant = role.asString() == "assistant";
    if (assistant) {
        objectWith(value, path, {"type", "role", "content", "id", "status"});
    } else {
        objectWith(value, path, {"type", "role", "content"});
    }
    const json::Value& content = required(object, path, "content");
    const std::string contentPath = member(path, "content");
    // Plain string content is complete as it stands, even when empty; only the array form has
    // parts to check.
    if (content.isString()) return;
    if (!content.isArray()) invalidType(contentPath, "one of a string or an array of content parts", content);
    if (content.asArray().empty())
        refuse("invalid_value", contentPath, "Invalid '" + contentPath + "': empty array. Expected at least one part.");
    for (std::size_t i = 0; i < content.asArray().size(); ++i) {
        if (assistant) {
            checkOutputPart(content.asArray()[i], element(contentPath, i));
        } else {
            checkInputPart(content.asArray()[i], element(contentPath, i));
        }
    }
}

void checkInput(const json::Value& value, const std::string& path) {
    if (value.isString()) return;
    if (!value.isArray()) invalidType(path, "one of a string or an array of input items", value);
    // An empty array passes, since there is no item to refuse. This differs from a message's
    // `content`, where an empty array is refused.
    for (std::size_t i = 0; i < value.asArray().size(); ++i) checkMessage(value.asArray()[i], element(path, i));
}

// MARK: - Top level

void checkTextFormat(const json::Value& value, const std::string& path) {
    if (!value.isObject()) invalidType(path, "an object", value);
    const json::Value* type = value.asObject().find("type");
    if (type == nullptr) missing(member(path, "type"));
    expectOneOf(*type, member(path, "type"), {"text", "json_schema", "json_object"});
    // The two simple formats take no member besides `type`, so a `schema` next to "json_object" is
    // refused as unknown.
    if (type->asString() != "json_schema") {
        objectWith(value, path, {"type"});
        return;
    }
    const json::Object& format = objectWith(value, path, {"type", "name", "schema", "strict", "description"});
    const json::Value& name = required(format, path, "name");
    expectString(name, member(path, "name"));
    const std::string& text = name.asString();
    // The name needs 1 to 64 bytes, each an ASCII letter, digit, underscore or hyphen. "order_v2"
    // passes, while "order v2" fails on the space. The bytes of a non-ASCII UTF-8 character lie
    // outside all these ranges and fail too.
    const bool nameAllowed = !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (!nameAllowed) refuse("invalid_value", member(path, "name"), "Invalid '" + member(path, "name") + "'.");
    const json::Value& schema = required(format, path, "schema");
    // Only the outer form is checked; what the schema object contains is not examined.
    if (!schema.isObject()) invalidType(member(path, "schema"), "an object", schema);
    checkIfPresent(format, path, "strict", &expectBool);
    checkIfPresent(format, path, "description", &expectString);
}

void checkText(const json::Value& value, const std::string& path) {
    const json::Object& text = objectWith(value, path, {"format", "verbosity"});
    if (const json::Value* format = text.find("format")) checkTextFormat(*format, member(path, "format"));
    if (const json::Value* verbosity = text.find("verbosity"))
        expectOneOf(*verbosity, member(path, "verbosity"), {"low", "medium", "high"});
}

void checkReasoning(const json::Value& value, const std::string& path) {
    const json::Object& reasoning = objectWith(value, path, {"effort", "summary", "generate_summary"});
    if (const json::Value* effort = reasoning.find("effort"))
        expectOneOf(*effort, member(path, "effort"), {"minimal", "low", "medium", "high"});
    if (const json::Value* summary = reasoning.find("summary"))
        expectOneOf(*summary, member(path, "summary"), {"auto", "concise", "detailed"});
}

void checkPositiveInteger(const json::Value& value, const std::string& path) {
    // Null is accepted like an absent member; 0 and negative integers are refused below.
    if (value.isNull()) return;
    if (!isInteger(value)) invalidType(path, "an integer", value);
    if (json::getInt64(value) < 1)
        refuse("integer_below_min_value", path, "Invalid '" + path + "': integer below minimum value.");
}

void checkNumber(const json::Value& value, const std::string& path) {
    if (!value.isNumber()) invalidType(path, "a number", value);
}

void checkMetadata(const json::Value& value, const std::string& path) {
    if (!value.isObject()) invalidType(path, "an object", value);
    // Keys are free, so no list of known names is applied; each value must be a string. A number
    // under "run" is reported as "metadata.run".
    for (const auto& [key, item] : value.asObject().members()) expectString(item, member(path, key));
}

void checkStringArray(const json::Value& value, const std::string& path) {
    if (!value.isArray()) invalidType(path, "an array", value);
    for (std::size_t i = 0; i < value.asArray().size(); ++i) expectString(value.asArray()[i], element(path, i));
}

void checkNullableString(const json::Value& value, const std::string& path) {
    if (!value.isNull()) expectString(value, path);
}

void checkBody(const json::Value& body) {
    // Every name is checked before any value, so a body with both an unknown member and no `model`
    // is reported for the unknown one. A new member needs an entry in this list and a check below;
    // the entry alone would let any value through.
    const json::Object& object = objectWith(body, "",
                                            {"background",
                                             "include",
                                             "input",
                                             "instructions",
                                             "max_output_tokens",
                                             "metadata",
                                             "model",
                                             "parallel_tool_calls",
                                             "previous_response_id",
                                             "prompt_cache_key",
                                             "reasoning",
                                             "safety_identifier",
                                             "service_tier",
                                             "store",
                                             "stream",
                                             "temperature",
                                             "text",
                                             "top_logprobs",
                                             "top_p",
                                             "truncation",
                                             "user"});
    expectString(required(object, "", "model"), "model");
    checkIfPresent(object, "", "input", &checkInput);
    checkIfPresent(object, "", "instructions", &checkNullableString);
    for (std::string_view flag : {"background", "parallel_tool_calls", "store", "stream"}) {
        // Null is refused for these flags, unlike for `instructions` and `max_output_tokens`,
        // whose checkers let it pass.
        if (const json::Value* value = object.find(flag)) expectBool(*value, std::string(flag));
    }
    checkIfPresent(object, "", "max_output_tokens", &checkPositiveInteger);
    checkIfPresent(object, "", "top_logprobs", &checkPositiveInteger);
    checkIfPresent(object, "", "temperature", &checkNumber);
    checkIfPresent(object, "", "top_p", &checkNumber);
    checkIfPresent(object, "", "metadata", &checkMetadata);
    checkIfPresent(object, "", "include", &checkStringArray);
    checkIfPresent(object, "", "text", &checkText);
    checkIfPresent(object, "", "reasoning", &checkReasoning);
    for (std::string_view key : {"previous_response_id", "prompt_cache_key", "safety_identifier", "user"}) {
        if (const json::Value* value = object.find(key)) expectString(*value, std::string(key));
    }
    if (const json::Value* tier = object.find("service_tier"))
        expectOneOf(*tier, "service_tier", {"auto", "default", "flex", "priority"});
    if (const json::Value* truncation = object.find("truncation"))
        expectOneOf(*truncation, "truncation", {"auto", "disabled"});
}

} // namespace

std::optional<Refusal> check(const json::Value& body) {
    try {
        checkBody(body);
        // Getting here means that no checker threw. Only `Refused` is caught below, so any other
        // exception, such as a failed allocation, goes on to the caller.
        return std::nullopt;
    } catch (const Refused& refused) {
        return refused.refusal;
    }
}

std::string errorBody(const Refusal& refusal) {
    json::Object error;
    error.add("code", refusal.code)
        .add("message", refusal.message)
        .add("param", refusal.param.empty() ? json::Value() : json::Value(refusal.param))
        .add("type", "invalid_request_error");
    return json::write(json::Value(json::Object().add("error", std::move(error))));
}

} // namespace nimbra::services::ResponsesRequestSchema
