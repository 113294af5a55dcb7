#pragma once

// The user's mode library (every saved mode and the active one) as one JSON
// document of the signed-in account's cloud workspace: collection "modes",
// id "main", summary "{}", never active. The application builds one store per
// connected account and hands it to the mode library model.
//
//     auto modes = CloudModeLibraryRepository::make(executor, client, std::nullopt, now);
//     AssistantModeLibrary library = co_await modes->load(token);     // seeds the presets the first time
//     co_await modes->save(edited, library.revision, token);          // edited.revision == library.revision + 1
//
// Two revisions meet here: the library's own counter (inside the JSON, one
// up per save, 0 for the seed) and the document's store revision (opaque,
// sent back as the expected revision of the next write). A save is
// conditional on both. Every write carries a client write ID and is kept
// until the workspace acknowledges it, so a write whose reply was lost is
// sent again with the same write ID (by an identical save, or by the next
// load) rather than as a new write; until then a different save is refused
// with outcomeUnknown. Nothing is kept on the device.
//
// Thread-safety: an actor. `load` and `save` run on its strand and suspend at
// each workspace call; they exclude each other across those suspensions: a
// second call while one runs fails at once with CloudWorkspaceError(busy),
// never waiting. Both may be awaited from any executor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "application/context/ModeLibraryRepository.hpp"
#include "application/workspace/CloudWorkspace.hpp"
#include "domain/AssistantModes.hpp"
#include "foundation/Date.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/Actor.hpp"

namespace nimbra {

class CloudModeLibraryRepository final : public Actor,
                                         public ModeLibraryRepository,
                                         public std::enable_shared_from_this<CloudModeLibraryRepository> {
public:
    // The id of the one document in the modes collection.
    static constexpr std::string_view documentID = "main";
    static constexpr std::string_view documentSummary = "{}";

    // `scope`: the account scope to bind now; none binds the client's current
    // scope on first use. `initialDate` dates the seeded preset modes.
    static std::shared_ptr<CloudModeLibraryRepository> make(boost::asio::any_io_executor executor,
                                                            std::shared_ptr<CloudWorkspaceDocumentStore> client,
                                                            std::optional<CloudWorkspaceScope> scope,
                                                            Date initialDate);

    // The stored library; the presets, written with create semantics, when
    // the account has none yet. A stored document that fails the mode
    // policy's reader fails with its AssistantModePolicyError, one marked
    // active with invalid; neither is adopted.
    boost::asio::awaitable<AssistantModeLibrary> load(CancellationToken cancellation) override;

    // Stores `library` as the successor of the library last loaded or saved:
    // revisionConflict before any load, when `expectedRevision` is not the
    // loaded revision (or has no successor), when `library.revision` is not
    // one more, or when the workspace has a newer document; invalidLibrary
    // when the mode policy refuses the transition.
    boost::asio::awaitable<void> save(AssistantModeLibrary library, std::uint64_t expectedRevision,
                                      CancellationToken cancellation) override;

    CloudModeLibraryRepository(boost::asio::any_io_executor executor,
                               std::shared_ptr<CloudWorkspaceDocumentStore> client,
                               std::optional<CloudWorkspaceScope> scope, Date initialDate);

private:
    struct Loaded {
        AssistantModeLibrary library;
        std::string revision; // the store revision of that document
    };
    // A write sent and not yet confirmed (memory only).
    struct Pending {
        AssistantModeLibrary library;
        std::optional<std::string> expected; // none: create
        UUID writeID;
        std::string data; // the exact bytes sent
    };

    // Strand only.
    boost::asio::awaitable<AssistantModeLibrary> loadOnStore(CancellationToken cancellation);
    boost::asio::awaitable<void> saveOnStore(AssistantModeLibrary library, std::uint64_t expectedRevision,
                                             CancellationToken cancellation);
    boost::asio::awaitable<CloudWorkspaceScope> capturedScope();
    // Sends the pending write; none when the workspace refused it with conflict.
    boost::asio::awaitable<std::optional<CloudWorkspaceDocument>> putPending(CloudWorkspaceScope scope,
                                                                             CancellationToken cancellation);
    // Marks the store busy until the returned guard is gone; busy when it is already.
    class Busy;
    Busy exclude();

    const std::shared_ptr<CloudWorkspaceDocumentStore> client_;
    const Date initialDate_;
    std::optional<CloudWorkspaceScope> scope_; // strand only; set once, never replaced
    std::optional<Loaded> loaded_;             // strand only
    std::optional<Pending> pending_;           // strand only
    bool busy_ = false;                        // strand only
};

} // namespace nimbra
