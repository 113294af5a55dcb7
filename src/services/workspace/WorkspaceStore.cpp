/*
 * Keeps workspace documents in a single SQLite table and turns its rows into
 * StoredWorkspaceDocument values and back. Each store method builds a local Statement on the
 * shared connection, binds its parameters, steps it and lets the destructor finalise it, so no
 * statement outlives a call. Reads that return documents share one column list, which rowOf
 * decodes by position. Failures of prepare, bind and step leave as std::runtime_error carrying
 * SQLite's own message. Deletion is a flag on the row: load still returns such rows, while page
 * and liveCount leave them out.
 */
#include "services/workspace/WorkspaceStore.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

namespace nimbra::services::workspace {
namespace {

// Runs at every open; IF NOT EXISTS leaves a table already there as it is, so a column added here
// does not reach existing files. WITHOUT ROWID stores the rows in primary key order, which suits
// page(): it fixes account and collection and walks the ids upwards.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS documents (
    account          TEXT    NOT NULL,
    collection       TEXT    NOT NULL,
    id               TEXT    NOT NULL,
    parent_id        TEXT,
    revision         TEXT    NOT NULL,
    write_id         TEXT    NOT NULL,
    data             BLOB    NOT NULL,
    summary          BLOB    NOT NULL,
    active           INTEGER NOT NULL,
    writer_id        TEXT,
    lease_owner      TEXT,
    lease_expires_at INTEGER,
    deleted          INTEGER NOT NULL,
    PRIMARY KEY (account, collection, id)
) WITHOUT ROWID;
)sql";

// The order here is the contract with rowOf, which reads columns 0 to 11 by position; change both
// together. The trailing space lets callers append their WHERE clause directly.
constexpr const char* selectColumns =
    "SELECT collection, id, parent_id, revision, write_id, data, summary, active, writer_id, lease_owner, "
    "lease_expires_at, deleted FROM documents ";

// sqlite3_errmsg describes the connection's latest call, so this must run straight after the
// failing one. The text is copied before the throw, because finalising the statement during
// unwinding may change it.
[[noreturn]] void fail(sqlite3* db, const char* what) {
    const std::string reason = db ? sqlite3_errmsg(db) : "no database";
    throw std::runtime_error(std::string("workspace store: ") + what + ": " + reason);
}

// One prepared statement, finalised however the call ends.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        // When prepare fails SQLite leaves the statement null, so nothing leaks although the
        // destructor does not run for a constructor that throws.
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK)
            fail(db, "prepare");
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the argument need not live
    // until step(). Parameter indexes count from 1, whereas the column indexes of the readers
    // below count from 0.
    void bind(int index, const std::string& text) {
        check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    }
    // An absent value becomes NULL, but a present empty string is stored as an empty text;
    // optionalText keeps the two apart when reading.
    void bind(int index, const std::optional<std::string>& text) {
        if (text) bind(index, *text);
        else check(sqlite3_bind_null(statement_, index));
    }
    void bindBlob(int index, const std::string& bytes) {
        // A zero-length blob would read back as NULL through a null pointer; give it a real one.
        static const char empty = 0;
        const void* data = bytes.empty() ? static_cast<const void*>(&empty) : bytes.data();
        check(sqlite3_bind_blob(statement_, index, data, static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    }
    void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(statement_, index, value)); }
    void bind(int index, const std::optional<std::int64_t>& value) {
        if (value) bind(index, *value);
        else check(sqlite3_bind_null(statement_, index));
    }

    // True while a row is available.
    bool step() {
        // Any result other than a row or the end throws, including a database locked by another
        // connection; nothing is retried here.
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) return true;
        if (result == SQLITE_DONE) return false;
        fail(db_, "step");
    }

    // Serves both TEXT and BLOB columns. The length comes from SQLite and not from a terminator,
    // so zero bytes inside the data survive. SQLite returns a null pointer for a zero-length blob
    // as well as for NULL, and both become an empty string here.
    std::string text(int column) const {
        const auto* bytes = sqlite3_column_blob(statement_, column);
        const int size = sqlite3_column_bytes(statement_, column);
        return bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size)) : std::string();
    }
    std::optional<std::string> optionalText(int column) const {
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
        return text(column);
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::optional<std::int64_t> optionalInteger(int column) const {
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
        return integer(column);
    }

private:
    void check(int result) {
        if (result != SQLITE_OK) fail(db_, "bind");
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Needs a statement prepared from selectColumns whose step() has just returned true. The account
// is not among the columns, since the caller already supplied it.
StoredWorkspaceDocument rowOf(const Statement& s) {
    StoredWorkspaceDocument row;
    row.collection = s.text(0);
    row.id = s.text(1);
    row.parentID = s.optionalText(2);
    row.revision = s.text(3);
    row.writeID = s.text(4);
    row.data = s.text(5);
    row.summary = s.text(6);
    row.active = s.integer(7) != 0;
    row.writerID = s.optionalText(8);
    row.leaseOwner = s.optionalText(9);
    row.leaseExpiresAt = s.optionalInteger(10);
    row.deleted = s.integer(11) != 0;
    return row;
}

} // namespace

WorkspaceStore::WorkspaceStore(const std::filesystem::path& file) {
    const std::string name = file.empty() ? std::string(":memory:") : file.string();
    // SQLite usually hands back a handle even when opening fails, and that handle holds the
    // message and must be closed. The destructor does not run when a constructor throws, so both
    // failure paths here close it themselves, after copying the message.
    if (sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("workspace store: open " + name + ": " + message);
    }
    char* error = nullptr;
    if (sqlite3_exec(db_, schema, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown";
        // SQLite allocated this message, so it must be released with sqlite3_free, after the copy
        // above.
        sqlite3_free(error);
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("workspace store: schema: " + message);
    }
}

WorkspaceStore::~WorkspaceStore() {
    // sqlite3_close refuses while statements are still open; it succeeds here because each
    // Statement is local to a method.
    sqlite3_close(db_);
}

std::optional<StoredWorkspaceDocument> WorkspaceStore::load(const std::string& account, const std::string& collection,
                                                            const std::string& id) const {
    // The three conditions cover the whole primary key, so at most one row matches and a single
    // step is enough. There is no filter on deleted: the caller must check row.deleted.
    Statement s(db_, std::string(selectColumns) + "WHERE account = ?1 AND collection = ?2 AND id = ?3");
    s.bind(1, account);
    s.bind(2, collection);
    s.bind(3, id);
    if (!s.step()) return std::nullopt;
    return rowOf(s);
}

void WorkspaceStore::save(const std::string& account, const StoredWorkspaceDocument& row) {
    // Each statement commits on its own (autocommit), so a row the server
    // acknowledged is on disk before the reply leaves.
    Statement s(db_, "INSERT OR REPLACE INTO documents (account, collection, id, parent_id, revision, write_id, data, "
                     "summary, active, writer_id, lease_owner, lease_expires_at, deleted) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    s.bind(1, account);
    s.bind(2, row.collection);
    s.bind(3, row.id);
    s.bind(4, row.parentID);
    s.bind(5, row.revision);
    s.bind(6, row.writeID);
    s.bindBlob(7, row.data);
    s.bindBlob(8, row.summary);
    s.bind(9, std::int64_t{row.active ? 1 : 0});
    s.bind(10, row.writerID);
    s.bind(11, row.leaseOwner);
    s.bind(12, row.leaseExpiresAt);
    s.bind(13, std::int64_t{row.deleted ? 1 : 0});
    s.step();
}

std::vector<StoredWorkspaceDocument> WorkspaceStore::page(const std::string& account, const std::string& collection,
                                                          const std::optional<std::string>& parentID,
                                                          const std::optional<std::string>& afterID,
                                                          std::size_t limit) const {
    // Ids are TEXT under the BINARY collation, so ORDER BY id is byte order
    // and "id > after" is a stable keyset position across writes.
    std::string sql = std::string(selectColumns) + "WHERE account = ?1 AND collection = ?2 AND deleted = 0";
    if (parentID) sql += " AND parent_id = ?3";
    if (afterID) sql += " AND id > ?4";
    // The explicit numbers keep each parameter's index fixed when a clause is left out: with
    // neither parent nor position, the limit is still ?5.
    sql += " ORDER BY id LIMIT ?5";
    Statement s(db_, sql);
    s.bind(1, account);
    s.bind(2, collection);
    if (parentID) s.bind(3, *parentID);
    if (afterID) s.bind(4, *afterID);
    s.bind(5, static_cast<std::int64_t>(limit));
    std::vector<StoredWorkspaceDocument> rows;
    while (s.step()) rows.push_back(rowOf(s));
    return rows;
}

std::size_t WorkspaceStore::liveCount(const std::string& account) const {
    // Counts across all of the account's collections. An aggregate without GROUP BY yields exactly
    // one row, even for an unknown account, so the result of step() needs no check.
    Statement s(db_, "SELECT COUNT(*) FROM documents WHERE account = ?1 AND deleted = 0");
    s.bind(1, account);
    s.step();
    return static_cast<std::size_t>(s.integer(0));
}

} // namespace nimbra::services::workspace
