#pragma once

// The JSON rules of cloud documents: how a record becomes document bytes and
// back, and the object test every document body and summary must pass.
//
//     std::string data = CloudWorkspaceCodec::encode(meetingDocument);      // sorted keys, "/" unescaped
//     auto doc = CloudWorkspaceCodec::decode<MeetingDocument>(stored.data); // or CloudWorkspaceError(invalid)
//     CloudWorkspaceCodec::validateObject(summary, CloudWorkspaceCodec::maximumSummaryBytes);
//
// A record is encodable when it has `json::Value toJSON() const` and
// decodable when it has `static T fromJSON(const json::Value&)`.
//
// Thread-safety: stateless; every function may be called from any thread.

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "application/workspace/CloudWorkspaceError.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// The parsed form of a document body, left by the reader that had to parse
// the bytes to check them, so that decoding the document does not parse a
// body of megabytes a second time. It answers only for the very bytes it was
// parsed from (their length and digest are kept beside it); for any other
// bytes it has nothing, and the decoder parses them itself. It is no part of a
// document's value: documents compare equal whatever it holds.
class CloudWorkspaceParsedData {
public:
    CloudWorkspaceParsedData() = default;
    CloudWorkspaceParsedData(json::Value value, std::string_view source);

    // The value parsed from `bytes`, or nullptr when it was parsed from
    // other bytes or nothing is held.
    const json::Value* valueOf(std::string_view bytes) const noexcept;
    bool holdsValue() const noexcept { return value_ != nullptr; }

    bool operator==(const CloudWorkspaceParsedData&) const noexcept { return true; }

private:
    std::shared_ptr<const json::Value> value_;
    std::size_t size_ = 0;
    std::size_t digest_ = 0;
};

} // namespace nimbra

namespace nimbra::CloudWorkspaceCodec {

// The largest document body (4 MiB), and the limit `encode` and `decode`
// apply.
inline constexpr std::size_t maximumDocumentBytes = 4'194'304;
// The largest summary.
inline constexpr std::size_t maximumSummaryBytes = 16'384;

// Fails with CloudWorkspaceError(invalid) unless `bytes` are non-empty, at
// most `limit` long (the limit itself passes), valid UTF-8, JSON, and a JSON
// object at the top level.
void validateObject(std::string_view bytes, std::size_t limit);
// The same checks, keeping what they parsed.
json::Value validatedObject(std::string_view bytes, std::size_t limit);

// The canonical JSON text of `value` (keys sorted by UTF-8 bytes, "/" not
// escaped). A failure of the writer itself (a non-finite number) passes
// through unchanged as json::JsonError; text that does not pass
// `validateObject(_, maximumDocumentBytes)` (not an object, too large, nested
// deeper than the reader accepts) fails with CloudWorkspaceError(invalid) and
// nothing is returned.
std::string encode(const json::Value& value);

template <class T>
std::string encode(const T& record) {
    return encode(record.toJSON());
}

// Parses document bytes after `validateObject(bytes, maximumDocumentBytes)`
// (that limit also for summaries). Fails with CloudWorkspaceError(invalid).
json::Value decodeValue(std::string_view bytes);

// Decodes a record; every failure, the record's own included, becomes
// CloudWorkspaceError(invalid).
template <class T>
T decode(std::string_view bytes) {
    json::Value value = decodeValue(bytes);
    try {
        return T::fromJSON(value);
    } catch (const std::exception&) {
        throw CloudWorkspaceError(CloudWorkspaceError::Code::invalid);
    }
}

// As above, from the value `parsed` holds for `bytes` when it holds one
// (the reader of the document checked them already), else from `bytes`.
template <class T>
T decode(std::string_view bytes, const CloudWorkspaceParsedData& parsed) {
    const json::Value* value = parsed.valueOf(bytes);
    if (value == nullptr) return decode<T>(bytes);
    try {
        return T::fromJSON(*value);
    } catch (const std::exception&) {
        throw CloudWorkspaceError(CloudWorkspaceError::Code::invalid);
    }
}

} // namespace nimbra::CloudWorkspaceCodec
