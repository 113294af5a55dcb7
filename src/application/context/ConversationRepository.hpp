#pragma once

// The application's port to the store of chat conversations: their titles
// and revisions, and the requests of each. The in-memory conversation store
// implements it; the conversation library and the assistant workspace use it.
//
//     co_await conversations->createConversation(ConversationRecord(ConversationID::make(), "Prep", now), token);
//     ConversationRecord renamed = co_await conversations->renameConversation(id, "Interview", 0, token);
//
// What callers rely on:
// - `createConversation` takes a fresh record (revisions 0, next turn ordinal
//   1, `updatedAt` equal to `createdAt`); any other shape, or a title the
//   record policy refuses, is invalidConversation. An id already stored is
//   revisionConflict; a store at its capacity is capacityExceeded.
// - `listConversations` returns every record, most recently updated first;
//   equal times are ordered by the id's upper-case text, ascending.
// - `loadConversation` returns the conversation with its requests in stored
//   order, or nothing when the id is not stored.
// - `renameConversation` and `deleteConversation` fail with parentMissing for
//   an id that is not stored and with revisionConflict when the expected
//   metadata revision is not the stored one (the largest 64-bit value never
//   matches). A rename raises the metadata revision by one and dates the
//   record now; a delete removes the conversation with all its requests.
// - Every operation first fails with CancellationError, touching nothing,
//   once `cancellation` is cancelled. A failed call changes nothing.
//
// Thread-safety: the port says nothing about threads; implementations are
// actors that serialise their own operations and may be awaited from any
// executor.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/Conversation.hpp"
#include "domain/Identity.hpp"
#include "foundation/Error.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// A failure of the conversation store. It has no user text: callers show
// their own wording, and description() is a short developer text. Equal when
// the codes are.
class ConversationRepositoryError : public Error {
public:
    enum class Code {
        parentMissing,       // no conversation has the id
        revisionConflict,    // stale expected revision, or the id is taken
        invalidConversation, // the record or the conversation has no valid shape
        capacityExceeded,    // a count or byte limit of the store
        // Available to any store; the in-memory store raises none of them.
        invalidLocation,
        unsafeStorage,
        unreadable,
        writeFailed,
        backendUnavailable,
    };

    static constexpr std::array allCodes{Code::parentMissing,   Code::revisionConflict, Code::invalidConversation,
                                         Code::capacityExceeded, Code::invalidLocation,  Code::unsafeStorage,
                                         Code::unreadable,       Code::writeFailed,      Code::backendUnavailable};

    explicit ConversationRepositoryError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override;

    bool operator==(const ConversationRepositoryError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

class ConversationRepository {
public:
    virtual ~ConversationRepository() = default;

    virtual boost::asio::awaitable<void> createConversation(ConversationRecord record,
                                                            CancellationToken cancellation) = 0;

    virtual boost::asio::awaitable<std::vector<ConversationRecord>> listConversations(
        CancellationToken cancellation) = 0;

    virtual boost::asio::awaitable<std::optional<ConversationSnapshot>> loadConversation(
        ConversationID id, CancellationToken cancellation) = 0;

    virtual boost::asio::awaitable<ConversationRecord> renameConversation(ConversationID id, std::string title,
                                                                          std::uint64_t expectedMetadataRevision,
                                                                          CancellationToken cancellation) = 0;

    virtual boost::asio::awaitable<void> deleteConversation(ConversationID id,
                                                            std::uint64_t expectedMetadataRevision,
                                                            CancellationToken cancellation) = 0;
};

} // namespace nimbra
