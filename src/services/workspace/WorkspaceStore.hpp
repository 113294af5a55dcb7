#pragma once

#include "services/workspace/WorkspaceServer.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace nimbra::services::workspace {

// The workspace server's documents in one SQLite database: one row per
// (account, collection, id), tombstones included. It stores what it is told;
// the protocol's rules (revisions, leases, idempotency) live in the server.
//
//     WorkspaceStore store(path);                 // empty path: in memory
//     auto row = store.load("acct", "sessions", "abc");
//     store.save("acct", row);
//
// Thread-safety: none. The server serialises every call under its own mutex.
class WorkspaceStore {
public:
    // Opens (and creates when needed) the database. Throws std::runtime_error
    // when SQLite refuses the file.
    explicit WorkspaceStore(const std::filesystem::path& file);
    ~WorkspaceStore();

    WorkspaceStore(const WorkspaceStore&) = delete;
    WorkspaceStore& operator=(const WorkspaceStore&) = delete;

    std::optional<StoredWorkspaceDocument> load(const std::string& account, const std::string& collection,
                                                const std::string& id) const;
    // Inserts or replaces the row of (account, row.collection, row.id).
    void save(const std::string& account, const StoredWorkspaceDocument& row);

    // Live rows of a collection in ascending byte order of id, after `afterID`
    // when given, restricted to the children of `parentID` when given; at most
    // `limit` rows.
    std::vector<StoredWorkspaceDocument> page(const std::string& account, const std::string& collection,
                                              const std::optional<std::string>& parentID,
                                              const std::optional<std::string>& afterID, std::size_t limit) const;

    std::size_t liveCount(const std::string& account) const;

private:
    sqlite3* db_ = nullptr;
};

} // namespace nimbra::services::workspace
