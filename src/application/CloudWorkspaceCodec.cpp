#include "application/CloudWorkspaceCodec.hpp"

#include "foundation/Text.hpp"

namespace nimbra::CloudWorkspaceCodec {

namespace {

[[noreturn]] void refuse() { throw CloudWorkspaceError(CloudWorkspaceError::Code::invalid); }

// The checks of `validateObject`, in their order, keeping the parsed value.
json::Value parseObject(std::string_view bytes, std::size_t limit) {
    if (bytes.empty()) refuse();
    if (bytes.size() > limit) refuse();
    // The JSON reader refuses ill-formed UTF-8 itself; a separate pass keeps
    // the order of the checks plain and costs one linear scan.
    if (!text::isValidUTF8(bytes)) refuse();
    json::Value value;
    try {
        value = json::parse(bytes);
    } catch (const json::JsonError&) {
        refuse();
    }
    if (!value.isObject()) refuse();
    return value;
}

} // namespace

void validateObject(std::string_view bytes, std::size_t limit) { (void)parseObject(bytes, limit); }

std::string encode(const json::Value& value) {
    // A writer failure (a non-finite number) reaches the caller unchanged.
    std::string bytes = json::write(value, json::Profile::canonical);
    // The writer's output is valid UTF-8 JSON by construction, so the object
    // test reduces to the top-level kind and the size.
    if (!value.isObject() || bytes.empty() || bytes.size() > maximumDocumentBytes) refuse();
    return bytes;
}

json::Value decodeValue(std::string_view bytes) {
    return parseObject(bytes, maximumDocumentBytes);
}

} // namespace nimbra::CloudWorkspaceCodec
