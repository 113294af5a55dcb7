#pragma once

#include "foundation/json/Json.hpp"
#include "services/workspace/WorkspaceStore.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The workspace protocol's rules, apart from HTTP: reading one request object,
// applying it to the store and building the reply object. The server wraps
// these with authentication, faults and recording.
namespace nimbra::services::workspace {

inline constexpr std::size_t maximumBodyBytes = 6'291'456;
inline constexpr std::size_t maximumDataBytes = 4'194'304;
inline constexpr std::size_t maximumSummaryBytes = 16'384;
inline constexpr std::size_t maximumPageRows = 100;
// Ids longer than this are refused, which keeps every cursor far below the
// protocol's 8,192-byte cursor limit.
inline constexpr std::size_t maximumIDBytes = 512;
inline constexpr std::size_t maximumParentWriteIDs = 6;

// The HTTP status that goes with each error code.
int statusOfErrorCode(std::string_view code);
// {"version": 1, "error": {"code": code}}
json::Value errorBody(std::string_view code);

struct ActionContext {
    WorkspaceStore& store;
    std::string account;
    std::int64_t nowUnixSeconds = 0;
    std::chrono::seconds leaseDuration{90};
    std::size_t pageSize = maximumPageRows;
    std::optional<std::size_t> documentCapacity;
    bool replaysWriteIDs = true; // see WorkspaceServerOptions
};

struct ActionResult {
    std::string action;    // as read; empty when the body had none
    int status = 200;
    std::string errorCode; // empty on success
    json::Value body;      // the whole reply object, "version" included
    bool applied = false;  // the store was changed, or an identical write confirmed
};

// The action named by a request body, for matching scripted faults before the
// request is applied; empty when the body cannot be read.
std::string peekAction(std::string_view body);

// Reads and applies one request body of an authenticated account.
ActionResult performAction(std::string_view body, const ActionContext& context);

} // namespace nimbra::services::workspace
