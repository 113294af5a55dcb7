#pragma once

// Chats outside meetings. A conversation is a `ConversationRecord` (title,
// dates, two revision counters and the ordinal of its next turn) together with
// the assistant requests that belong to it (`ConversationSnapshot`).
// Conversations live only in memory, in the conversation store; they are never
// written to the cloud workspace, but they have a JSON form that is decoded
// strictly (the strict key check runs before any value is read).
//
//     ConversationRecord record(ConversationID::make(), "Interview prep", now);
//     ConversationSnapshot snapshot{record, {}};
//
// The records refuse no value: the record policy and the conversation store
// check the title, the counters and the rules that tie requests to their
// conversation.
//
// Thread-safety: plain values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "domain/AssistantRuntime.hpp"
#include "domain/Identity.hpp"
#include "foundation/Date.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// ---- ConversationRecord --------------------------------------------------

// One conversation. `id` and `createdAt` are fixed at creation.
//
// JSON: the seven keys below, all required, no other key allowed.
struct ConversationRecord {
    // The longest title, in UTF-8 bytes of the untrimmed text.
    static constexpr std::size_t maximumTitleUTF8Bytes = 512;

    ConversationID id;
    Date createdAt;
    // Shown in the conversation list; not blank after trimming.
    std::string title;
    // Time of the last rename; `createdAt` until the first.
    Date updatedAt;
    // 0 at creation, +1 per rename.
    std::uint64_t metadataRevision = 0;
    // 0 at creation, +1 per stored request change.
    std::uint64_t historyRevision = 0;
    // The ordinal the next new turn takes: 1 at creation, never 0.
    std::uint64_t nextTurnOrdinal = 1;

    // A new conversation: updated at creation, both revisions 0, next turn 1.
    ConversationRecord(ConversationID id, std::string title, Date createdAt);

    bool operator==(const ConversationRecord& other) const;

    json::Value toJSON() const;
    // Strict. Throws json::JsonError.
    static ConversationRecord fromJSON(const json::Value& value);
};

// ---- ConversationSnapshot ------------------------------------------------

// A conversation with every one of its requests, in the order they were made.
//
// JSON: {"conversation", "requests"}, both required, no other key allowed.
struct ConversationSnapshot {
    // The most requests one conversation holds.
    static constexpr std::size_t maximumRequestCount = 100;

    ConversationRecord conversation;
    std::vector<AssistantRequestRecord> requests;

    bool operator==(const ConversationSnapshot&) const = default;

    json::Value toJSON() const;
    // Strict. Throws json::JsonError.
    static ConversationSnapshot fromJSON(const json::Value& value);
};

} // namespace nimbra
