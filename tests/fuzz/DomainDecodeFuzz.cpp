// libFuzzer target: arbitrary bytes through the JSON reader and the strict
// decoders of the records that arrive from storage and peers (assistant
// request records, frozen contexts, conversation snapshots).
//
// Besides "no crash, no sanitizer report, nothing but JsonError", every record
// that decodes must survive a round trip: encoding it cannot fail, the text
// reads back as an equal record, and that record writes the same bytes again.
// A decoder that accepted something its encoder cannot express, or an encoder
// that drops a field, shows up here as a trap.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "domain/AssistantContext.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/Conversation.hpp"
#include "foundation/json/Json.hpp"

namespace {

using nimbra::json::JsonError;
using nimbra::json::Value;

[[noreturn]] void fail(const char* record, const char* what) {
    std::fprintf(stderr, "%s: %s\n", record, what);
    std::abort();
}

template <class Record>
void checkDecoder(const Value& value, const char* name) {
    std::optional<Record> decoded;
    try {
        decoded.emplace(Record::fromJSON(value));
    } catch (const JsonError&) {
        return; // refused: the expected outcome for most inputs
    }

    std::string text;
    try {
        text = nimbra::json::write(decoded->toJSON());
    } catch (const JsonError& error) {
        std::fprintf(stderr, "%s\n", error.detail().c_str());
        fail(name, "a decoded record cannot be written back");
    }

    std::optional<Record> again;
    try {
        again.emplace(Record::fromJSON(nimbra::json::parse(text)));
    } catch (const JsonError& error) {
        std::fprintf(stderr, "%s\n", error.detail().c_str());
        fail(name, "a written record cannot be read back");
    }
    if (!(*again == *decoded)) fail(name, "the record read back differs");
    if (nimbra::json::write(again->toJSON()) != text) fail(name, "the record writes different bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Value value;
    try {
        value = nimbra::json::parse(text);
    } catch (const JsonError&) {
        return 0;
    }
    checkDecoder<nimbra::AssistantRequestRecord>(value, "AssistantRequestRecord");
    checkDecoder<nimbra::AssistantContextSnapshot>(value, "AssistantContextSnapshot");
    checkDecoder<nimbra::ConversationSnapshot>(value, "ConversationSnapshot");
    return 0;
}
