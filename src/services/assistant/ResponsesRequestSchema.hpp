#pragma once

// The request schema of a strict, OpenAI-compatible Responses endpoint, as
// the relay's upstream test server enforces it: a body member, message field
// or content part the schema does not name, a role a Responses endpoint does
// not know, or a part of the wrong form is refused with the error such an
// endpoint answers (400, "invalid_request_error", the offending parameter's
// path and a code: "unknown_parameter", "invalid_value", "invalid_type" or
// "missing_required_parameter").
//
//     if (auto refusal = ResponsesRequestSchema::check(body)) reply 400 with errorBody(*refusal);
//
// Only message items are known (no tool calls or item references): nothing
// the relay sends needs more.
//
// Thread-safety: pure functions over values, callable from any thread.

#include <optional>
#include <string>

#include "foundation/json/Json.hpp"

namespace nimbra::services::ResponsesRequestSchema {

struct Refusal {
    std::string code;    // "unknown_parameter", "invalid_value", ...
    std::string param;   // "input[2].content[0].detail"
    std::string message; // "Unknown parameter: 'input[2].content[0].detail'."
};

// The first breach of the schema in a parsed request body, or nothing.
std::optional<Refusal> check(const json::Value& body);

// {"error":{"code":…,"message":…,"param":…,"type":"invalid_request_error"}}
std::string errorBody(const Refusal& refusal);

} // namespace nimbra::services::ResponsesRequestSchema
