/*
 * Holds conversation snapshots read from the repository and keeps them current through reloads,
 * single refreshes and the coordinator's projections. Creating, deleting, reloading and refreshing
 * each run under a work token, and quitAndWait waits until the last token has ended. After a wait
 * on the repository, the epoch taken beforehand tells whether the result may still be used.
 * Deletion has two steps: beginDeletion marks the conversation, which hides it at once, and
 * deleteConversation then removes it.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/ConversationLibraryModel.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "application/assistant/AssistantPorts.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "appcore/assistant/AssistantErrorText.hpp"
#include "domain/WorkGate.hpp"

namespace nimbra {

// Ends a work token on every path out of an operation.
class ConversationLibraryModel::WorkToken {
public:
    // Shares ownership of the model, so endWork in the destructor has a live object to call.
    // Copying is off because two copies would end the same token twice. A refused token is held as
    // empty and ends nothing.
    WorkToken(std::shared_ptr<ConversationLibraryModel> model, std::optional<UUID> token)
        : model_(std::move(model)), token_(token) {}
    WorkToken(const WorkToken&) = delete;
    WorkToken& operator=(const WorkToken&) = delete;
    ~WorkToken() {
        if (token_) model_->endWork(*token_);
    }
    explicit operator bool() const { return token_.has_value(); }

private:
    std::shared_ptr<ConversationLibraryModel> model_;
    std::optional<UUID> token_;
};

// Clears the mutation marker on every path, unless a newer mutation took it.
class ConversationLibraryModel::MutationMarker {
public:
    // Holds a plain reference, so the operation that creates it must also keep the model alive.
    // The random identity lets the destructor recognise whether the marker is still its own before
    // it clears isWorking_.
    explicit MutationMarker(ConversationLibraryModel& model) : model_(model), id_(UUID::random()) {
        model_.mutationID_ = id_;
        model_.isWorking_.set(true);
    }
    MutationMarker(const MutationMarker&) = delete;
    MutationMarker& operator=(const MutationMarker&) = delete;
    ~MutationMarker() {
        if (model_.mutationID_ != id_) return;
        model_.mutationID_.reset();
        model_.isWorking_.set(false);
    }

private:
    ConversationLibraryModel& model_;
    UUID id_;
};

// The coroutines call shared_from_this(), which throws for an object that no shared pointer owns.
// The model therefore has to be created this way and not on the stack.
std::shared_ptr<ConversationLibraryModel> ConversationLibraryModel::make(
    const MainExecutor& main, std::shared_ptr<ConversationRepository> repository, const Clock& clock,
    std::shared_ptr<ApplicationWorkGate> workGate) {
    return std::make_shared<ConversationLibraryModel>(main, std::move(repository), clock, std::move(workGate));
}

namespace {

// A gate passed in wins, then the one a scoped repository already uses, and only then a new one.
// Sharing matters because canMutate looks for an update operation in this gate, and a private gate
// would not show one started elsewhere. A null repository also ends with a new gate.
std::shared_ptr<ApplicationWorkGate> gateFor(const std::shared_ptr<ConversationRepository>& repository,
                                             std::shared_ptr<ApplicationWorkGate> given) {
    if (given) return given;
    if (auto scoped = std::dynamic_pointer_cast<ScopedAssistantRepository>(repository)) return scoped->workGate();
    return std::make_shared<ApplicationWorkGate>(ApplicationWorkGateLimits::standard());
}

} // namespace

// Members are initialised in the order of their declaration, so workGate_ has to be declared ahead
// of repository_: gateFor reads the parameter that repository_ then moves from.
ConversationLibraryModel::ConversationLibraryModel(const MainExecutor& main,
                                                   std::shared_ptr<ConversationRepository> repository,
                                                   const Clock& clock, std::shared_ptr<ApplicationWorkGate> workGate)
    : main_(main), willChange_(main), workGate_(gateFor(repository, std::move(workGate))),
      repository_(std::move(repository)), clock_(clock) {}

// ---- Reads -----------------------------------------------------------------------

bool ConversationLibraryModel::unavailable(const ConversationID& id) const {
    // An identity is in the first set once it is deleted and in the second while the deletion
    // runs. A snapshot stays stored during the deletion and is only hidden, so it reappears if the
    // deletion fails.
    return deleted_.get().contains(id) || deleting_.get().contains(id);
}

// The pointer leads into the held map. A later store, removal or reload can change or destroy what
// it points to, so copy what is needed before suspending.
const ConversationSnapshot* ConversationLibraryModel::snapshot(const ConversationID& id) const {
    if (unavailable(id)) return nullptr;
    auto found = snapshots_.get().find(id);
    return found == snapshots_.get().end() ? nullptr : &found->second;
}

std::vector<ConversationRecord> ConversationLibraryModel::conversations() const {
    std::vector<ConversationRecord> list;
    for (const auto& [id, held] : snapshots_.get()) {
        if (!unavailable(id)) list.push_back(held.conversation);
    }
    // Newest first. Conversations created at the same moment are ordered by identity, so the list
    // does not change its order between calls.
    std::sort(list.begin(), list.end(), [](const ConversationRecord& a, const ConversationRecord& b) {
        if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
        return a.id.rawValue.uppercaseString() < b.id.rawValue.uppercaseString();
    });
    return list;
}

// Allows one change at a time: a create or reload in progress, or a single marked deletion,
// refuses the next one. Refreshes do not count here.
bool ConversationLibraryModel::canMutate() const {
    return !workGate_->snapshot().updateOperation && isReady_.get() && !quitting_ && !isWorking_.get() &&
           deleting_.get().empty();
}

// The work tokens also cover the stretch of an operation before its mutation marker is set and
// after it is cleared.
bool ConversationLibraryModel::hasWork() const {
    return isWorking_.get() || !refreshTasks_.empty() || !deleting_.get().empty() || !workLeases_.empty();
}

// ---- Work tokens -----------------------------------------------------------------

std::optional<UUID> ConversationLibraryModel::beginWork() {
    // Carries the lease out of the try block. A refusal by the gate is an ordinary outcome here,
    // so it becomes an empty token and not an error.
    std::optional<ApplicationWorkLease> lease;
    try {
        lease.emplace(workGate_->admitRoot(ApplicationActivity::contextRead));
    } catch (...) {
        return std::nullopt; // a refused token: the operation does nothing more
    }
    const UUID token = UUID::random();
    workLeases_.insert(token);
    gateLeases_.emplace(token, std::move(*lease));
    return token;
}

// Gives the lease back to the gate first and wakes the waiters only when no other token remains.
// With two operations running, the first to end wakes nobody.
void ConversationLibraryModel::endWork(const UUID& token) {
    if (auto found = gateLeases_.find(token); found != gateLeases_.end()) {
        workGate_->finish(found->second);
        gateLeases_.erase(found);
    }
    workLeases_.erase(token);
    if (!workLeases_.empty()) return;
    std::vector<OneShot<void>> waiters;
    // The list is emptied before anyone is resumed, so a waiter that registers again while the
    // loop runs neither disturbs it nor gets lost.
    waiters.swap(workWaiters_);
    for (const auto& waiter : waiters) waiter.resume();
}

void ConversationLibraryModel::storeSnapshot(const ConversationID& id, ConversationSnapshot snapshot) {
    // The held copy is about to differ from what the last projection left behind. Clearing the
    // flag makes the same projection merge again when it next arrives, where it would otherwise be
    // skipped.
    if (auto found = lastProjections_.find(id); found != lastProjections_.end()) found->second.heldUnchanged = false;
    snapshots_.modify([&](Snapshots& all) { all.insert_or_assign(id, std::move(snapshot)); });
}

void ConversationLibraryModel::removeSnapshot(const ConversationID& id) {
    // Forgotten even when no snapshot is held, so that the next projection is merged and not
    // skipped as a repeat.
    lastProjections_.erase(id);
    if (!snapshots_.get().contains(id)) return;
    snapshots_.modify([&](Snapshots& all) { all.erase(id); });
}

// ---- Create and delete -------------------------------------------------------------

boost::asio::awaitable<std::optional<ConversationID>> ConversationLibraryModel::create(std::string title,
                                                                                       CancellationToken cancellation) {
    auto self = shared_from_this();
    WorkToken work(self, beginWork());
    if (!work) co_return std::nullopt;
    if (!canMutate() || !repository_ || cancellation.isCancelled()) co_return std::nullopt;

    const UUID epoch = epoch_;
    const Date now = clock_.now();
    const ConversationRecord record(ConversationID::make(), std::move(title), now);
    const ConversationID id = record.id;
    // Set only after canMutate, which requires isWorking_ to be false. It is destroyed before the
    // work token, so a waiter woken by the token's end no longer sees this mutation.
    MutationMarker marker(*this);

    std::exception_ptr failure;
    std::optional<ConversationSnapshot> loaded;
    try {
        co_await repository_->createConversation(record, cancellation);
        // The repository holds the new conversation by now. Leaving here only keeps it out of the
        // held snapshots.
        if (stale(epoch) || cancellation.isCancelled() || unavailable(id)) co_return std::nullopt;
        loaded = co_await repository_->loadConversation(id, cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!stale(epoch)) setNotice(std::string(createFailedNotice) + assistantErrorText(failure));
        co_return std::nullopt;
    }
    if (!loaded || loaded->conversation.id != id) co_return std::nullopt;
    // Checked a second time because loading was another wait, during which the model may have quit
    // or the caller cancelled.
    if (stale(epoch) || cancellation.isCancelled() || unavailable(id)) co_return std::nullopt;
    storeSnapshot(id, std::move(*loaded));
    setNotice(std::nullopt);
    co_return id;
}

// The first half of a deletion, done without waiting, so the conversation disappears at once. The
// returned revision is meant for deleteConversation, which also takes the mark away again. Until
// that happens canMutate answers false, so a caller that receives a revision has to go on to the
// second half.
std::optional<std::uint64_t> ConversationLibraryModel::beginDeletion(const ConversationID& id) {
    if (!canMutate()) return std::nullopt;
    const ConversationSnapshot* held = snapshot(id);
    if (!held) return std::nullopt;
    const std::uint64_t revision = held->conversation.metadataRevision;
    deleting_.modify([&](IDs& ids) { ids.insert(id); });
    return revision;
}

boost::asio::awaitable<bool> ConversationLibraryModel::deleteConversation(ConversationID id,
                                                                          std::uint64_t expectedRevision) {
    auto self = shared_from_this();
    // The mark goes on every path, after the token ends.
    struct Unmark {
        ConversationLibraryModel& model;
        ConversationID id;
        ~Unmark() {
            if (model.deleting_.get().contains(id)) model.deleting_.modify([&](IDs& ids) { ids.erase(id); });
        }
    } unmark{*this, id};
    WorkToken work(self, beginWork());
    if (!work) co_return false;
    // Requires the mark set by beginDeletion. canMutate cannot be asked here, because that very
    // mark makes it answer false.
    if (!deleting_.get().contains(id) || !repository_ || quitting_) co_return false;

    const UUID epoch = epoch_;
    std::exception_ptr failure;
    try {
        // A fresh token that nobody cancels: once started, the deletion runs to its result.
        const CancellationToken uncancelled;
        co_await repository_->deleteConversation(id, expectedRevision, uncancelled);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!stale(epoch)) setNotice(std::string(deleteFailedNotice) + assistantErrorText(failure));
        co_return false;
    }
    // Entered here before the deleting mark goes, so the identity is hidden without a gap. From
    // this point to the notice the epoch is not asked: the repository has already deleted the
    // conversation, and the held state has to follow.
    deleted_.modify([&](IDs& ids) { ids.insert(id); });
    removeSnapshot(id);
    // Only cancels. The entry in refreshTasks_ is erased by the task itself when it ends.
    if (auto task = refreshTasks_.find(id); task != refreshTasks_.end()) task->second.cancel();
    dirty_.erase(id);
    if (!stale(epoch)) setNotice(std::nullopt);
    co_return true;
}

// ---- Loading ---------------------------------------------------------------------

boost::asio::awaitable<void> ConversationLibraryModel::initialize(bool unavailable) {
    // The flag is set before the first wait, so a second call made during the reload returns at
    // once. The parameter hides the method of the same name in this function.
    if (initialized_ || quitting_) co_return;
    initialized_ = true;
    if (!unavailable && repository_) {
        co_await reload();
    } else {
        setNotice(std::string(unavailableNotice));
    }
}

boost::asio::awaitable<void> ConversationLibraryModel::reload(CancellationToken cancellation) {
    auto self = shared_from_this();
    WorkToken work(self, beginWork());
    if (!work) co_return;
    if (!repository_ || quitting_ || isWorking_.get()) co_return; // skipped, not queued

    const UUID epoch = epoch_;
    // Blocks create and beginDeletion until the new set of snapshots is in place.
    MutationMarker marker(*this);
    Snapshots result;
    std::exception_ptr failure;
    try {
        const std::vector<ConversationRecord> listed = co_await repository_->listConversations(cancellation);
        // Snapshots are gathered aside and published together at the end, so readers keep the old
        // set while loading runs. A conversation that can no longer be loaded is left out without
        // failing the rest.
        for (const ConversationRecord& record : listed) {
            if (stale(epoch) || cancellation.isCancelled()) co_return;
            if (unavailable(record.id)) continue;
            std::optional<ConversationSnapshot> loaded = co_await repository_->loadConversation(record.id, cancellation);
            if (!loaded || loaded->conversation.id != record.id) continue;
            if (unavailable(record.id)) continue;
            result.insert_or_assign(record.id, std::move(*loaded));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (stale(epoch)) co_return;
        // The old snapshots stay held, but with the library not ready, changes to it are refused
        // until a later reload succeeds.
        isReady_.set(false);
        setNotice(std::string(loadFailedNotice) + assistantErrorText(failure));
        co_return;
    }
    if (stale(epoch) || cancellation.isCancelled()) co_return;
    // A deletion marked before the reload may finish while it runs. If A was loaded and its
    // deletion completes while B is loading, A is still in the result and has to be taken out
    // here.
    std::erase_if(result, [&](const auto& entry) { return unavailable(entry.first); });
    // The held copies are replaced, so a projection merged into the old ones must not be skipped
    // as already applied.
    lastProjections_.clear();
    snapshots_.set(std::move(result));
    isReady_.set(true);
    setNotice(std::nullopt);
}

// ---- Refresh ---------------------------------------------------------------------

void ConversationLibraryModel::requestRefresh(const ConversationID& id) {
    if (!repository_ || quitting_ || unavailable(id)) return;
    // Marked before looking for a running task, because that task reads again for as long as the
    // mark returns. Three requests during one read lead to one further read, not three.
    dirty_.insert(id);
    if (refreshTasks_.contains(id)) return; // the running task reads again
    std::optional<UUID> token = beginWork();
    if (!token) return; // stays dirty
    const UUID epoch = epoch_;
    refreshing_.modify([&](IDs& ids) { ids.insert(id); });
    // The task holds the model weakly, so a slow read does not keep alive a model that everyone
    // else has released.
    std::weak_ptr<ConversationLibraryModel> weak = weak_from_this();
    auto body = [weak, id, token = *token, repository = repository_, epoch](CancellationToken cancellation) {
        return refreshLoop(weak, id, token, repository, epoch, std::move(cancellation));
    };
    refreshTasks_.emplace(id, spawnTask(main_.executor(), CancellationToken(), std::move(body)));
}

boost::asio::awaitable<void> ConversationLibraryModel::refreshLoop(std::weak_ptr<ConversationLibraryModel> weak,
                                                                   ConversationID id, UUID token,
                                                                   std::shared_ptr<ConversationRepository> repository,
                                                                   UUID epoch, CancellationToken cancellation) {
    {
        // Tested before the cleanup object exists: a model that is gone has no bookkeeping left to
        // undo.
        auto model = weak.lock();
        if (!model) co_return; // gone before the task ran
    }
    // Ends the task's bookkeeping on every path, while the model exists.
    struct Stop {
        std::weak_ptr<ConversationLibraryModel> weak;
        ConversationID id;
        UUID token;
        // endWork comes last because it may wake quitAndWait; by then the task and its refreshing
        // mark are already gone.
        ~Stop() {
            auto model = weak.lock();
            if (!model) return;
            model->refreshTasks_.erase(id);
            if (model->refreshing_.get().contains(id)) model->refreshing_.modify([&](IDs& ids) { ids.erase(id); });
            model->endWork(token);
        }
    } stop{weak, id, token};

    while (true) {
        {
            // The strong reference ends with this block, before the read is awaited.
            auto model = weak.lock();
            // The mark is taken before reading. A request that arrives during the read sets it
            // again and causes another pass, so its change is not missed.
            if (!model || !model->dirty_.erase(id)) co_return;
        }
        std::optional<ConversationSnapshot> loaded;
        std::exception_ptr failure;
        try {
            loaded = co_await repository->loadConversation(id, cancellation);
        } catch (...) {
            failure = std::current_exception();
        }
        auto model = weak.lock();
        if (!model) co_return;
        if (failure) {
            if (model->stale(epoch)) co_return;
            // Silent only when the error is a cancellation and this task was itself cancelled. A
            // cancellation error from elsewhere is reported like other failures.
            if (isCancellationError(failure) && cancellation.isCancelled()) co_return;
            model->setNotice(std::string(refreshFailedNotice) + assistantErrorText(failure));
            // A copy that could not be refreshed is dropped, so readers find nothing where they
            // might otherwise take outdated content for current.
            model->removeSnapshot(id);
            co_return;
        }
        if (cancellation.isCancelled() || model->stale(epoch) || model->unavailable(id)) co_return;
        if (loaded && loaded->conversation.id == id) {
            model->storeSnapshot(id, std::move(*loaded));
        } else {
            model->removeSnapshot(id);
        }
    }
}

// Waits for the refresh of one conversation, joining a task that is already running. If the
// request was refused and no task exists, it returns at once.
boost::asio::awaitable<void> ConversationLibraryModel::refreshAndWait(ConversationID id) {
    auto self = shared_from_this();
    requestRefresh(id);
    auto found = refreshTasks_.find(id);
    if (found == refreshTasks_.end()) co_return;
    // A copy, because the task erases its own map entry when it ends, while this coroutine still
    // waits on it.
    const Task<void> task = found->second;
    try {
        co_await task.join();
    } catch (...) {
        // The loop handles its own failures; a cancelled task ends quietly.
    }
}

// ---- Projections -----------------------------------------------------------------

void ConversationLibraryModel::applyAssistantProjection(const ConversationSnapshot& incoming) {
    const ConversationID id = incoming.conversation.id;
    if (quitting_ || unavailable(id)) return;
    // The coordinator republishes the same projection with every snapshot:
    // the one merged last, over a held copy nothing changed since, is skipped.
    if (auto last = lastProjections_.find(id);
        last != lastProjections_.end() && last->second.heldUnchanged && last->second.incoming == incoming) {
        return;
    }
    ++projectionMerges_;
    // The held snapshot stays as it was. Forgetting the last projection means the same one is
    // checked again the next time it is published.
    auto refuse = [&] {
        lastProjections_.erase(id);
        setNotice(std::string(projectionFailedNotice));
    };
    try {
        // The incoming projection is checked alone here and the merged result again below, since
        // parts that are valid separately may not fit together.
        AssistantRecordPolicy::validateConversation(incoming);
    } catch (...) {
        refuse();
        return;
    }
    ConversationSnapshot merged = incoming;
    if (auto held = snapshots_.get().find(id); held != snapshots_.get().end()) {
        const ConversationRecord& h = held->second.conversation;
        const ConversationRecord& i = incoming.conversation;
        // The creation time does not change over a conversation's life, so a difference refuses
        // the merge.
        if (h.createdAt != i.createdAt) {
            refuse();
            return;
        }
        // The two revisions are compared separately, and the incoming side wins a tie. With
        // metadata 5 and history 8 held, and metadata 4 and history 9 incoming, the result keeps
        // the held title with revision 5 and takes the incoming requests with revision 9.
        if (i.metadataRevision < h.metadataRevision) {
            merged.conversation.title = h.title;
            merged.conversation.metadataRevision = h.metadataRevision;
        }
        // Revision, next turn ordinal and requests move together; mixing them from two sides would
        // describe a history that neither side had.
        if (i.historyRevision < h.historyRevision) {
            merged.conversation.historyRevision = h.historyRevision;
            merged.conversation.nextTurnOrdinal = h.nextTurnOrdinal;
            merged.requests = held->second.requests;
        }
        merged.conversation.updatedAt = std::max(h.updatedAt, i.updatedAt);
        try {
            AssistantRecordPolicy::validateConversation(merged);
        } catch (...) {
            refuse();
            return;
        }
    }
    // The order matters: storeSnapshot clears the flag of an existing entry, and the next line
    // sets it again. Reversed, each projection would count as changed at once and none would be
    // skipped. The entry keeps the incoming projection, not the merged one, because that is what
    // the next arrival is compared with.
    storeSnapshot(id, std::move(merged));
    lastProjections_.insert_or_assign(id, LastProjection{incoming, true});
}

// ---- Quit ------------------------------------------------------------------------

void ConversationLibraryModel::quit() {
    if (quitting_) return;
    quitting_ = true;
    // A new epoch makes operations that are still waiting treat their results as stale.
    epoch_ = UUID::random();
    isReady_.set(false);
    for (const auto& [id, task] : refreshTasks_) task.cancel();
}

boost::asio::awaitable<void> ConversationLibraryModel::quitAndWait() {
    auto self = shared_from_this();
    quit();
    // Between this test and the registration below nothing suspends, so the last token cannot end
    // unnoticed in between.
    if (workLeases_.empty()) co_return;
    OneShot<void> waiter;
    workWaiters_.push_back(waiter);
    co_await waiter.wait();
}

} // namespace nimbra
