#pragma once

// The store of chat conversations and of the assistant requests they own.
// They are never written to the cloud workspace or to disk: the application
// builds a new, empty store at start and at every connect or disconnect of a
// cloud account, and the store it replaces is dropped with every
// conversation in it. It serves the conversation port (the conversation
// library) and both request ports (the routed request store, as the backend
// of conversation owners).
//
//     auto store = InMemoryConversationRepository::make(executor, gate, &SystemClock::shared());
//     co_await store->createConversation(ConversationRecord(id, "Interview prep", now), token);
//     co_await store->createAssistantRequest(firstAttempt, token);     // a direct call on `gate`
//
// Every change is measured on the canonical JSON of the whole conversation
// (an envelope of schema version, record and requests, keys sorted, "/"
// unescaped) and refused beyond fixed limits: 50 conversations, 100 requests
// each, an active request at most 256 KiB, and at most 4 MiB per
// conversation with every active request counted at 256 KiB (40 bytes less
// while one is active, the room its final state may need).
//
// Every operation makes all its checks before it changes anything and then
// changes the store in one step; a failed operation leaves the store exactly
// as it was. Only acknowledging a receipt and finishing a direct call come
// after that step: a failed acknowledgement is passed on while the change
// stays stored, its write then stays unresolved in the gate.
//
// Thread-safety: an actor. Every async member hops onto the store's strand
// and runs there without suspending, so operations never interleave.
// `workGate()` and `unresolvedDirectAssistantWrites()` may be called from any
// thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "application/assistant/AssistantPorts.hpp"
#include "application/context/ConversationRepository.hpp"
#include "domain/Conversation.hpp"
#include "foundation/Clock.hpp"
#include "foundation/async/Actor.hpp"

namespace nimbra {

class AssistantStoreOperation;
class AssistantWriteIssue;
class DirectAssistantWriteList;

class InMemoryConversationRepository final : public Actor,
                                             public ConversationRepository,
                                             public ScopedAssistantRepository,
                                             public std::enable_shared_from_this<InMemoryConversationRepository> {
public:
    // Limits, all measured on the canonical JSON.
    static constexpr std::size_t maximumConversations = 50;
    static constexpr std::size_t maximumRequests = ConversationSnapshot::maximumRequestCount;
    static constexpr std::int64_t maximumActiveRequestBytes = 262'144;
    static constexpr std::int64_t maximumConversationBytes = 4'194'304;
    // While a request is active its conversation keeps this much room free.
    static constexpr std::int64_t activeConversationReserveBytes = 40;

    // `clock` dates renames; not owned, must outlive the store (none: the system clock).
    static std::shared_ptr<InMemoryConversationRepository> make(boost::asio::any_io_executor executor,
                                                                std::shared_ptr<ApplicationWorkGate> gate,
                                                                const Clock* clock = nullptr);

    // Any thread.
    std::shared_ptr<ApplicationWorkGate> workGate() const override { return workGate_; }
    // Unresolved writes left by direct calls, in the order they arose; never fails.
    std::vector<std::shared_ptr<AssistantWriteIssue>> unresolvedDirectAssistantWrites();

    // ---- ConversationRepository ------------------------------------------------
    boost::asio::awaitable<void> createConversation(ConversationRecord record,
                                                    CancellationToken cancellation) override;
    boost::asio::awaitable<std::vector<ConversationRecord>> listConversations(CancellationToken cancellation) override;
    boost::asio::awaitable<std::optional<ConversationSnapshot>> loadConversation(
        ConversationID id, CancellationToken cancellation) override;
    boost::asio::awaitable<ConversationRecord> renameConversation(ConversationID id, std::string title,
                                                                  std::uint64_t expectedMetadataRevision,
                                                                  CancellationToken cancellation) override;
    boost::asio::awaitable<void> deleteConversation(ConversationID id, std::uint64_t expectedMetadataRevision,
                                                    CancellationToken cancellation) override;

    // ---- AssistantRepository (direct calls on the store's gate) ------------------
    boost::asio::awaitable<void> createAssistantRequest(AssistantRequestRecord record,
                                                        CancellationToken cancellation) override;
    boost::asio::awaitable<void> saveAssistantRequest(AssistantRequestRecord record, std::uint64_t expectedRevision,
                                                      CancellationToken cancellation) override;
    boost::asio::awaitable<std::optional<AssistantRequestRecord>> loadAssistantRequest(
        AssistantRequestIdentity identity, CancellationToken cancellation) override;
    boost::asio::awaitable<std::vector<AssistantRequestRecord>> listAssistantRequests(
        AssistantOwner owner, CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> recoverInterruptedAssistantRequests(
        Date at, CancellationToken cancellation) override;

    // ---- ScopedAssistantRepository -----------------------------------------------
    boost::asio::awaitable<AssistantStoreReadResult> executeAssistantRead(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantRequestRecord> executeAssistantWrite(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> executeAssistantRecovery(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override;

    InMemoryConversationRepository(boost::asio::any_io_executor executor, std::shared_ptr<ApplicationWorkGate> gate,
                                   const Clock* clock);

private:
    using Conversations = std::unordered_map<ConversationID, ConversationSnapshot>;
    using Commit = std::function<void()>;

    // Strand only. Each runs to completion without suspending.
    void createConversationNow(const ConversationRecord& record);
    std::vector<ConversationRecord> listConversationsNow() const;
    std::optional<ConversationSnapshot> loadConversationNow(ConversationID id) const;
    ConversationRecord renameConversationNow(ConversationID id, const std::string& title,
                                             std::uint64_t expectedMetadataRevision);
    void deleteConversationNow(ConversationID id, std::uint64_t expectedMetadataRevision);
    AssistantStoreReadResult readNow(const std::shared_ptr<AssistantStoreOperation>& operation) const;
    AssistantRequestRecord writeNow(const std::shared_ptr<AssistantStoreOperation>& operation);
    AssistantRepositoryRecoveryReport recoverNow(const std::shared_ptr<AssistantStoreOperation>& operation);
    void createRequest(const AssistantRequestRecord& record, const Commit& validatingCommit);
    void saveRequest(const AssistantRequestRecord& record, std::uint64_t expectedRevision,
                     const Commit& validatingCommit);
    const ConversationSnapshot& assistantParent(const AssistantOwner& owner) const;

    // Runs `work` (a plain callable) on the strand and returns its value,
    // after failing with CancellationError when `cancellation` is cancelled.
    template <class Work>
    auto onStore(CancellationToken cancellation, Work work) -> boost::asio::awaitable<decltype(work())>;

    const std::shared_ptr<ApplicationWorkGate> workGate_;
    const Clock* const clock_;
    const std::shared_ptr<DirectAssistantWriteList> directIssues_;
    Conversations conversations_; // strand only
};

namespace ConversationCapacityPolicy {

// Whether `snapshot` may be stored: the conversation rules of the record
// policy (invalidConversation), at most 100 requests (capacityExceeded), an
// encodable envelope (invalidConversation), each active request at most
// 256 KiB (invalidConversation), and the conversation's total, with active
// requests counted at 256 KiB, within its limit (capacityExceeded). Throws
// ConversationRepositoryError, or an encoder failure of one active request.
void validateCapacity(const ConversationSnapshot& snapshot);

// The canonical bytes of the conversation's envelope, as measured above.
std::string envelope(const ConversationSnapshot& snapshot);

} // namespace ConversationCapacityPolicy

} // namespace nimbra
