#pragma once

// The owner of one signed-in account's preferences document: it loads the
// document, accepts validated edits, and writes them one at a time as
// conditional writes (expected revision, client write ID). A write whose
// outcome is not confirmed stays an accepted write in the work gate (it
// blocks a software update) until a later attempt is acknowledged or the
// user reloads; a failed write stops writing and shows a notice, and the
// settings window offers retry and reload.
//
//     auto prefs = CloudAccountPreferencesModel::make(main, client, gate);
//     co_await prefs->load(lease);                 // under the caller's storage lease
//     auto edited = prefs->value();
//     edited.backgroundOpacity = 0.8;
//     prefs->update(edited);                       // written at once; later edits coalesce
//     co_await prefs->flush();                     // before sign-out and quit
//
// Edits that arrive while a write is in flight are coalesced: only the newest
// is written next, with the acknowledged revision as its expected revision.
// A failed write is sent again unchanged (same write ID, revision, bytes) by
// `retry()`; after a revision conflict only `reloadDiscardingChanges()` helps.
//
// Not an observable model: it reports changes through `setDidChange`, and the
// application model mirrors `value()` into its own published fields.
//
// Runs on the main executor only: every member must be called there, and the
// writer task runs there too. Store calls cross to the workspace client's
// own executor and resume here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "application/account/CloudAccountPreferences.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workspace/CloudWorkspace.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class CloudAccountPreferencesModel : public std::enable_shared_from_this<CloudAccountPreferencesModel> {
public:
    // Followed by the failure's own text.
    static constexpr std::string_view failureNotice =
        "Settings could not be saved to your account. Your changes remain available on this screen. ";

    static std::shared_ptr<CloudAccountPreferencesModel> make(const MainExecutor& main,
                                                              std::shared_ptr<CloudWorkspaceDocumentStore> client,
                                                              std::shared_ptr<ApplicationWorkGate> workGate);

    // Reads and adopts the document under `lease` (the caller admits it with
    // activity storageMutation and finishes it). No document: the defaults,
    // no revision. Unreadable or invalid document: CloudWorkspaceError
    // (invalid) or the shortcut policy's error. An edit accepted while it
    // was suspended wins: nothing is adopted and it returns normally.
    boost::asio::awaitable<void> load(ApplicationWorkLease lease);

    // Offers an edited value; false (and nothing changes) before the first
    // load, for an invalid value or when the gate refuses the editor.
    bool update(CloudAccountPreferences candidate);

    // Writes what is pending and waits for the writer; outcomeUnknown when
    // something is left unwritten or writing has failed.
    boost::asio::awaitable<void> flush();

    // Restarts writing after a failure that needs no reload; conflict
    // otherwise.
    boost::asio::awaitable<void> retry();

    // Drops unwritten edits and the unconfirmed write, and reads the document
    // again. busy while a write runs or when an edit arrives during the read.
    boost::asio::awaitable<void> reloadDiscardingChanges();

    // Gives up the editor registration; outcomeUnknown while changes are
    // pending.
    void closeAfterAccountDrain();

    bool hasPendingChanges() const;

    const CloudAccountPreferences& value() const noexcept { return value_; }
    const std::optional<std::string>& revision() const noexcept { return revision_; }
    const std::optional<std::string>& notice() const noexcept { return notice_; }
    bool ready() const noexcept { return ready_; }
    bool failed() const noexcept { return failed_; }
    bool requiresReload() const noexcept { return requiresReload_; }
    // A write task runs.
    bool isWriting() const noexcept { return worker_.has_value(); }
    void setDidChange(std::function<void()> didChange) { didChange_ = std::move(didChange); }

    CloudAccountPreferencesModel(const MainExecutor& main, std::shared_ptr<CloudWorkspaceDocumentStore> client,
                                 std::shared_ptr<ApplicationWorkGate> workGate);

private:
    // One attempted write, kept until it is acknowledged or discarded; every
    // retry sends it again byte for byte.
    struct FrozenWrite {
        CloudAccountPreferences candidate;
        std::optional<std::string> expectedRevision; // none: the document does not exist yet
        UUID writeID;
        std::string encoded;
    };

    static boost::asio::awaitable<void> loadOn(std::shared_ptr<CloudAccountPreferencesModel> self,
                                               ApplicationWorkLease lease);
    static boost::asio::awaitable<void> flushOn(std::shared_ptr<CloudAccountPreferencesModel> self);
    static boost::asio::awaitable<void> retryOn(std::shared_ptr<CloudAccountPreferencesModel> self);
    static boost::asio::awaitable<void> reloadOn(std::shared_ptr<CloudAccountPreferencesModel> self);
    static boost::asio::awaitable<void> runWriter(std::weak_ptr<CloudAccountPreferencesModel> weak,
                                                  std::shared_ptr<ApplicationWorkGate> gate, ApplicationWorkLease root);

    void markDirty(bool dirty, const std::optional<ApplicationWorkLease>& lease);
    void schedule();
    // The writer's loop; returns normally or with the failure to report.
    boost::asio::awaitable<void> writePending(ApplicationWorkLease root);
    void failWriting(std::exception_ptr failure, const ApplicationWorkLease& root);
    void endWriting(const ApplicationWorkLease& root);
    bool hasUnwrittenChanges() const { return pending_ || attemptedWrite_ || failed_; }
    void changed() const;

    const MainExecutor& main_;
    const std::shared_ptr<CloudWorkspaceDocumentStore> client_;
    const std::shared_ptr<ApplicationWorkGate> workGate_;
    // All main executor only.
    std::optional<ApplicationEditorRegistration> editor_;
    std::uint64_t editorRevision_ = 0;
    std::optional<AcceptedWrite> writeIssue_;
    CloudAccountPreferences value_;
    std::optional<std::string> revision_;
    std::optional<CloudWorkspaceScope> scope_;
    UUID editEpoch_ = UUID::random();
    std::optional<CloudAccountPreferences> pending_;
    std::optional<FrozenWrite> attemptedWrite_;
    std::optional<Task<void>> worker_;
    std::optional<std::string> notice_;
    bool ready_ = false;
    bool failed_ = false;
    bool requiresReload_ = false;
    std::function<void()> didChange_;
};

} // namespace nimbra
