#pragma once

// The main-executor model of the user's chat conversations: a local copy of
// every conversation of the conversation store (record and requests), the
// few mutations the interface makes (create, delete at the revision the user
// saw, reload, refresh one), and the merge of the conversation states the
// assistant coordinator publishes. Every store call holds a work token, a
// root lease of the work gate ("context read"), from its start to its end on
// every path, so quit and software update see the library's work.
//
//     auto library = ConversationLibraryModel::make(main, repository, clock, gate);
//     co_await library->initialize(false);                 // the first reload
//     std::optional<ConversationID> id = co_await library->create("Interview prep");
//     library->requestRefresh(*id);                        // returns at once
//
// Results that arrive after a suspension are applied only while the model is
// not quitting and its epoch is the one captured before the call suspended;
// a stale result is dropped without a notice.
//
// Thread-safety: main executor only. Hold it by shared_ptr: its operations
// and refresh tasks keep it (refresh tasks weakly) while they run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/Published.hpp"
#include "application/context/ConversationRepository.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/Conversation.hpp"
#include "domain/Identity.hpp"
#include "foundation/Clock.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class ConversationLibraryModel : public std::enable_shared_from_this<ConversationLibraryModel> {
public:
    using Snapshots = std::unordered_map<ConversationID, ConversationSnapshot>;
    using IDs = std::unordered_set<ConversationID>;

    static constexpr std::string_view createFailedNotice =
        "The conversation could not be created. Your previous target and draft remain available. ";
    static constexpr std::string_view deleteFailedNotice =
        "The conversation could not be deleted. Existing data remains available. ";
    static constexpr std::string_view loadFailedNotice = "The current chat could not be loaded. Please try again. ";
    static constexpr std::string_view refreshFailedNotice =
        "The conversation could not refresh. New requests must wait for a valid local snapshot. ";
    static constexpr std::string_view projectionFailedNotice =
        "The saved assistant projection could not be applied. Existing conversation history remains available.";
    static constexpr std::string_view unavailableNotice = "Temporary chat is unavailable. Please try again.";

    // Without a gate: the store's own gate when it is a scoped assistant
    // store, else a new gate with the standard limits. `clock` gives the
    // dates of new records. `repository` may be null.
    static std::shared_ptr<ConversationLibraryModel> make(const MainExecutor& main,
                                                          std::shared_ptr<ConversationRepository> repository,
                                                          const Clock& clock,
                                                          std::shared_ptr<ApplicationWorkGate> workGate);

    ObjectWillChange& objectWillChange() { return willChange_; }

    // Published state.
    const Snapshots& snapshots() const { return snapshots_.get(); }
    bool isReady() const { return isReady_.get(); }
    bool isWorking() const { return isWorking_.get(); }
    const IDs& refreshing() const { return refreshing_.get(); }
    const IDs& deleting() const { return deleting_.get(); }
    const IDs& deleted() const { return deleted_.get(); }
    const std::optional<std::string>& notice() const { return notice_.get(); }

    const std::shared_ptr<ApplicationWorkGate>& workGate() const noexcept { return workGate_; }

    // Nothing while the conversation is unavailable or not held.
    const ConversationSnapshot* snapshot(const ConversationID& id) const;
    // Held conversations that are available: newest first, then by the
    // identifier's upper-case text.
    std::vector<ConversationRecord> conversations() const;
    bool canMutate() const;
    bool hasWork() const;
    bool unavailable(const ConversationID& id) const;

    boost::asio::awaitable<std::optional<ConversationID>> create(std::string title, CancellationToken cancellation = {});
    // The metadata revision of the marked conversation, or nothing.
    std::optional<std::uint64_t> beginDeletion(const ConversationID& id);
    boost::asio::awaitable<bool> deleteConversation(ConversationID id, std::uint64_t expectedRevision);
    void requestRefresh(const ConversationID& id);
    boost::asio::awaitable<void> refreshAndWait(ConversationID id);
    // The first load, once.
    boost::asio::awaitable<void> initialize(bool unavailable);
    boost::asio::awaitable<void> reload(CancellationToken cancellation = {});
    void applyAssistantProjection(const ConversationSnapshot& incoming);
    void quit();
    boost::asio::awaitable<void> quitAndWait();

#if defined(NIMBRA_TESTING_SEAMS)
    std::size_t openWorkCountForTesting() const { return workLeases_.size(); }
    std::size_t projectionMergeCountForTesting() const { return projectionMerges_; }
#endif

    ConversationLibraryModel(const MainExecutor& main, std::shared_ptr<ConversationRepository> repository,
                             const Clock& clock, std::shared_ptr<ApplicationWorkGate> workGate);

private:
    class WorkToken;
    class MutationMarker;

    std::optional<UUID> beginWork();
    void endWork(const UUID& token);
    bool stale(const UUID& epoch) const { return quitting_ || epoch != epoch_; }
    void setNotice(std::optional<std::string> notice) { notice_.set(std::move(notice)); }
    void storeSnapshot(const ConversationID& id, ConversationSnapshot snapshot);
    void removeSnapshot(const ConversationID& id);
    static boost::asio::awaitable<void> refreshLoop(std::weak_ptr<ConversationLibraryModel> weak, ConversationID id,
                                                    UUID token, std::shared_ptr<ConversationRepository> repository,
                                                    UUID epoch, CancellationToken cancellation);

    const MainExecutor& main_;
    ObjectWillChange willChange_;
    Published<Snapshots> snapshots_{willChange_, {}};
    Published<bool> isReady_{willChange_, false};
    Published<bool> isWorking_{willChange_, false};
    Published<IDs> refreshing_{willChange_, {}};
    Published<IDs> deleting_{willChange_, {}};
    Published<IDs> deleted_{willChange_, {}};
    Published<std::optional<std::string>> notice_{willChange_, std::nullopt};

    // Main executor only:
    const std::shared_ptr<ApplicationWorkGate> workGate_;
    std::unordered_map<UUID, ApplicationWorkLease> gateLeases_;
    const std::shared_ptr<ConversationRepository> repository_;
    const Clock& clock_;
    UUID epoch_ = UUID::random();
    bool quitting_ = false;
    bool initialized_ = false;
    std::optional<UUID> mutationID_;
    std::unordered_map<ConversationID, Task<void>> refreshTasks_;
    IDs dirty_;
    std::unordered_set<UUID> workLeases_;
    std::vector<OneShot<void>> workWaiters_;
    // The projection last merged per conversation, and whether the held copy
    // is still the one that merge produced: the coordinator republishes an
    // unchanged projection with every snapshot.
    struct LastProjection {
        ConversationSnapshot incoming;
        bool heldUnchanged = true;
    };
    std::unordered_map<ConversationID, LastProjection> lastProjections_;
    std::size_t projectionMerges_ = 0;
};

} // namespace nimbra
