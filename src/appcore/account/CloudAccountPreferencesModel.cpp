#include "appcore/account/CloudAccountPreferencesModel.hpp"

#include <exception>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "application/workspace/CloudWorkspaceCodec.hpp"

namespace nimbra {
namespace {

using Code = CloudWorkspaceError::Code;

constexpr auto collection = CloudWorkspaceCollection::preferences;

std::string preferencesFailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what(); // an Error's what() is its user text
    } catch (...) {
        return "An unknown error occurred.";
    }
}

bool isConflict(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& e) {
        return e.code() == Code::conflict;
    } catch (...) {
        return false;
    }
}

} // namespace

std::shared_ptr<CloudAccountPreferencesModel> CloudAccountPreferencesModel::make(
    const MainExecutor& main, std::shared_ptr<CloudWorkspaceDocumentStore> client,
    std::shared_ptr<ApplicationWorkGate> workGate) {
    return std::make_shared<CloudAccountPreferencesModel>(main, std::move(client), std::move(workGate));
}

CloudAccountPreferencesModel::CloudAccountPreferencesModel(const MainExecutor& main,
                                                           std::shared_ptr<CloudWorkspaceDocumentStore> client,
                                                           std::shared_ptr<ApplicationWorkGate> workGate)
    : main_(main), client_(std::move(client)), workGate_(std::move(workGate)) {}

bool CloudAccountPreferencesModel::hasPendingChanges() const { return worker_.has_value() || hasUnwrittenChanges(); }

void CloudAccountPreferencesModel::changed() const {
    if (auto didChange = didChange_) didChange();
}

void CloudAccountPreferencesModel::markDirty(bool dirty, const std::optional<ApplicationWorkLease>& lease) {
    if (!editor_) {
        editor_ = workGate_->registerEditor(ApplicationEditorPurpose::preferences, false, lease);
        editorRevision_ = 0;
    }
    editorRevision_ = workGate_->setEditorDirty(*editor_, dirty, editorRevision_, lease);
}

// ---- Load ---------------------------------------------------------------------

boost::asio::awaitable<void> CloudAccountPreferencesModel::load(ApplicationWorkLease lease) {
    return loadOn(shared_from_this(), std::move(lease));
}

boost::asio::awaitable<void> CloudAccountPreferencesModel::loadOn(std::shared_ptr<CloudAccountPreferencesModel> self,
                                                                  ApplicationWorkLease lease) {
    // An edit accepted while this load is suspended must not be overwritten.
    const UUID epoch = self->editEpoch_;
    const CancellationToken none;
    CloudWorkspaceScope scope = co_await self->client_->currentScope();
    std::optional<CloudWorkspaceDocument> document =
        co_await self->client_->get(collection, std::string(CloudAccountPreferences::documentID), scope, none);
    // An account without the document starts from the defaults.
    CloudAccountPreferences loaded;
    std::optional<std::string> loadedRevision;
    if (document) {
        loaded = CloudWorkspaceCodec::decode<CloudAccountPreferences>(document->data).validated();
        loadedRevision = document->revision;
    }
    // Nothing of another account is adopted.
    co_await self->client_->validate(scope);
    // An edit made during the load wins over what was loaded.
    if (self->editEpoch_ != epoch) co_return;
    self->scope_ = std::move(scope);
    self->value_ = std::move(loaded);
    self->revision_ = std::move(loadedRevision);
    self->ready_ = true;
    self->failed_ = false;
    self->requiresReload_ = false;
    self->notice_.reset();
    if (!self->hasPendingChanges()) self->markDirty(false, lease);
}

// ---- Edits --------------------------------------------------------------------

bool CloudAccountPreferencesModel::update(CloudAccountPreferences candidate) {
    if (!ready_) return false;
    try {
        candidate.validated();
        markDirty(true, std::nullopt);
    } catch (...) {
        return false;
    }
    // A new edit epoch: a load still running will not overwrite it.
    editEpoch_ = UUID::random();
    value_ = candidate;
    pending_ = std::move(candidate);
    // After a failure the edit waits for retry or reload.
    if (failed_) {
        changed();
    } else {
        schedule();
    }
    return true;
}

void CloudAccountPreferencesModel::schedule() {
    if (worker_ || !ready_ || failed_) return;
    std::optional<ApplicationWorkLease> root;
    try {
        root.emplace(workGate_->admitRoot(ApplicationActivity::storageMutation));
    } catch (...) {
        return; // the edit stays pending for the next flush or edit
    }
    auto body = [weak = weak_from_this(), gate = workGate_, root = *root](CancellationToken) {
        return runWriter(weak, gate, root);
    };
    worker_ = spawnTask(main_.executor(), CancellationToken(), std::move(body));
    // Writing is state the settings read (no retry is offered meanwhile).
    changed();
}

// ---- The writer ---------------------------------------------------------------

boost::asio::awaitable<void> CloudAccountPreferencesModel::runWriter(std::weak_ptr<CloudAccountPreferencesModel> weak,
                                                                     std::shared_ptr<ApplicationWorkGate> gate,
                                                                     ApplicationWorkLease root) {
    // A model dropped before the writer started has nobody left to write for.
    auto self = weak.lock();
    if (!self) {
        gate->finish(root);
        co_return;
    }
    // From here the writer keeps the model alive until it ends.
    std::exception_ptr failure;
    try {
        co_await self->writePending(root);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        self->failWriting(failure, root);
    } else {
        self->endWriting(root);
    }
}

boost::asio::awaitable<void> CloudAccountPreferencesModel::writePending(ApplicationWorkLease root) {
    const CancellationToken none;
    for (;;) {
        // Nothing to write, or no account.
        if ((!pending_ && !attemptedWrite_) || !scope_) co_return;
        // A failed attempt goes out again unchanged, before any newer edit,
        // so the store can recognise it by its write ID.
        if (!attemptedWrite_) {
            std::string encoded = CloudWorkspaceCodec::encode(*pending_);
            attemptedWrite_ = FrozenWrite{*pending_, revision_, UUID::random(), std::move(encoded)};
            pending_.reset();
        }
        const FrozenWrite frozen = *attemptedWrite_;
        const CloudWorkspaceScope scope = *scope_;
        // One accepted write in the gate for the whole run, retries included.
        if (!writeIssue_) writeIssue_ = workGate_->acceptWrite(root);
        CloudWorkspaceDocument stored = co_await client_->put(
            collection, std::string(CloudAccountPreferences::documentID), frozen.expectedRevision, frozen.writeID,
            frozen.encoded, std::string(CloudAccountPreferences::documentSummary), false, scope, none);
        // The account must still be the one the document was loaded for.
        const CloudWorkspaceScope current = co_await client_->currentScope();
        if (current != scope) throw CloudWorkspaceError(Code::accountChanged);
        // The acknowledgement must be of exactly this write.
        if (stored.id != CloudAccountPreferences::documentID || stored.writeID != frozen.writeID ||
            stored.data != frozen.encoded || stored.active) {
            throw CloudWorkspaceError(Code::accountChanged);
        }
        // The store acknowledged the write: the gate hears of it, and the notice goes.
        workGate_->resolveWrite(*writeIssue_, AcceptedWriteResolution::repositoryAcknowledged, root);
        writeIssue_.reset();
        revision_ = std::move(stored.revision);
        notice_.reset();
        attemptedWrite_.reset();
        // A newer edit is frozen next, against the new revision.
    }
}

void CloudAccountPreferencesModel::endWriting(const ApplicationWorkLease& root) {
    if (!hasUnwrittenChanges()) {
        try {
            markDirty(false, root);
        } catch (...) {
            // The editor stays marked dirty; the next write or load clears it.
        }
    }
    workGate_->finish(root);
    worker_.reset();
    changed();
}

void CloudAccountPreferencesModel::failWriting(std::exception_ptr failure, const ApplicationWorkLease& root) {
    // The write may or may not have landed: it stays an issue in the gate
    // (blocking a software update) until acknowledged or discarded.
    if (writeIssue_) {
        try {
            workGate_->markWrite(*writeIssue_, AcceptedWriteState::outcomeUnknown, root);
        } catch (...) {
            // A retry's lease is not the one that accepted the write; the
            // issue keeps the state its first failure gave it.
        }
    }
    // A conflict needs a reload; any other failure may be retried.
    failed_ = true;
    requiresReload_ = isConflict(failure);
    notice_ = std::string(failureNotice) + preferencesFailureText(failure);
    // The attempted write, the pending edit and the value stay as they are.
    workGate_->finish(root);
    worker_.reset();
    changed();
}

// ---- Flush, retry, reload, close ------------------------------------------------

boost::asio::awaitable<void> CloudAccountPreferencesModel::flush() { return flushOn(shared_from_this()); }

boost::asio::awaitable<void> CloudAccountPreferencesModel::flushOn(std::shared_ptr<CloudAccountPreferencesModel> self) {
    if (!self->failed_) self->schedule();
    // An edit made while we waited may have started another writer.
    while (self->worker_) {
        const Task<void> worker = *self->worker_;
        co_await worker.join();
    }
    if (self->failed_ || self->pending_ || self->attemptedWrite_) throw CloudWorkspaceError(Code::outcomeUnknown);
}

boost::asio::awaitable<void> CloudAccountPreferencesModel::retry() { return retryOn(shared_from_this()); }

boost::asio::awaitable<void> CloudAccountPreferencesModel::retryOn(std::shared_ptr<CloudAccountPreferencesModel> self) {
    if (!self->failed_ || self->requiresReload_ || self->worker_) throw CloudWorkspaceError(Code::conflict);
    self->failed_ = false;
    self->schedule();
    // Not failed any more, whether or not a writer could start.
    if (!self->worker_) self->changed();
    co_await flushOn(self);
}

boost::asio::awaitable<void> CloudAccountPreferencesModel::reloadDiscardingChanges() {
    return reloadOn(shared_from_this());
}

boost::asio::awaitable<void> CloudAccountPreferencesModel::reloadOn(std::shared_ptr<CloudAccountPreferencesModel> self) {
    if (self->worker_) throw CloudWorkspaceError(Code::busy);
    const ApplicationWorkLease root = self->workGate_->admitRoot(ApplicationActivity::storageMutation);
    const UUID epoch = self->editEpoch_;
    std::exception_ptr failure;
    try {
        co_await loadOn(self, root);
    } catch (...) {
        failure = std::current_exception();
    }
    // An edit made during the read is the user's newest word: keep it.
    if (!failure && self->editEpoch_ != epoch) failure = std::make_exception_ptr(CloudWorkspaceError(Code::busy));
    // A successful reload drops the edit that could not be written.
    if (!failure) {
        try {
            self->pending_.reset();
            self->attemptedWrite_.reset();
            if (self->writeIssue_) {
                self->workGate_->resolveWrite(*self->writeIssue_, AcceptedWriteResolution::explicitlyResolvedByOwner,
                                              root);
                self->writeIssue_.reset();
            }
            self->markDirty(false, root);
            self->changed();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    self->workGate_->finish(root);
    if (failure) std::rethrow_exception(failure);
}

void CloudAccountPreferencesModel::closeAfterAccountDrain() {
    if (hasPendingChanges()) throw CloudWorkspaceError(Code::outcomeUnknown);
    if (editor_) {
        workGate_->unregisterEditor(*editor_, editorRevision_, std::nullopt);
        editor_.reset();
    }
}

} // namespace nimbra
