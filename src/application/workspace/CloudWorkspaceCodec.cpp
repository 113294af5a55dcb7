#include "application/workspace/CloudWorkspaceCodec.hpp"

#include <functional>

namespace nimbra::CloudWorkspaceCodec {

namespace {

[[noreturn]] void refuse() { throw CloudWorkspaceError(CloudWorkspaceError::Code::invalid); }

// The checks of `validateObject`, in their order, keeping the parsed value.
json::Value parseObject(std::string_view bytes, std::size_t limit) {
    if (bytes.empty()) refuse();
    if (bytes.size() > limit) refuse();
    // Ill-formed UTF-8 is refused by the JSON reader itself, with the same
    // answer: no pass of its own over every document read.
    json::Value value;
    try {
        value = json::parse(bytes);
    } catch (const json::JsonError&) {
        refuse();
    }
    if (!value.isObject()) refuse();
    return value;
}

// True when `value` nests no deeper than the reader accepts (an empty array
// or object is one level). Stops descending past the limit, so a value built
// in code with absurd nesting cannot exhaust the stack here.
bool withinReaderDepth(const json::Value& value, std::size_t depth = 0) {
    if (value.isArray()) {
        if (depth + 1 > json::maximumDepth) return false;
        for (const json::Value& item : value.asArray()) {
            if (!withinReaderDepth(item, depth + 1)) return false;
        }
    } else if (value.isObject()) {
        if (depth + 1 > json::maximumDepth) return false;
        for (const auto& member : value.asObject().members()) {
            if (!withinReaderDepth(member.second, depth + 1)) return false;
        }
    }
    return true;
}

} // namespace

void validateObject(std::string_view bytes, std::size_t limit) { (void)parseObject(bytes, limit); }

json::Value validatedObject(std::string_view bytes, std::size_t limit) { return parseObject(bytes, limit); }

std::string encode(const json::Value& value) {
    // A writer failure (a non-finite number) reaches the caller unchanged.
    std::string bytes = json::write(value, json::Profile::canonical);
    // The writer's output is valid UTF-8 JSON by construction; what it accepts
    // beyond the reader is nesting deeper than the reader allows. Bytes that
    // `decode` and `put` would refuse must never leave here as a document.
    if (!value.isObject() || bytes.empty() || bytes.size() > maximumDocumentBytes) refuse();
    if (!withinReaderDepth(value)) refuse();
    return bytes;
}

json::Value decodeValue(std::string_view bytes) {
    return parseObject(bytes, maximumDocumentBytes);
}

} // namespace nimbra::CloudWorkspaceCodec

namespace nimbra {

CloudWorkspaceParsedData::CloudWorkspaceParsedData(json::Value value, std::string_view source)
    : value_(std::make_shared<const json::Value>(std::move(value))), size_(source.size()),
      digest_(std::hash<std::string_view>{}(source)) {}

const json::Value* CloudWorkspaceParsedData::valueOf(std::string_view bytes) const noexcept {
    if (!value_ || bytes.size() != size_ || std::hash<std::string_view>{}(bytes) != digest_) return nullptr;
    return value_.get();
}

} // namespace nimbra
