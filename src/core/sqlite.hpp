#pragma once
// RAII over the SQLite C API. Every return code is checked and turned into a
// DatabaseError carrying SQLite's own message.
//
// Write gate: SQLite 3.40 can corrupt a WAL database when two connections write or
// checkpoint at the same moment, so every write transaction of this process passes
// one mutex per database file, and checkpoints run inside that gate too.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace mealtix::sql {

// A table or column name inside SQL text: in double quotes, inner quotes doubled.
std::string quoted_identifier(std::string_view name);

// The absolute path as a file: URI, every byte outside the unreserved set, '/' and ':'
// percent-encoded, so that '?', '#' and '%' in a folder name stay part of the path.
// The caller appends the query ("?mode=ro").
std::string file_uri(const std::filesystem::path& path);

// Write transactions (and other holds of the write gate) open on the calling thread.
int open_write_transactions();
// Fails with std::logic_error while the calling thread has a write transaction open:
// every other writer of the ledger would wait for it. Called before any network request.
void assert_no_write_transaction();

// Compiled statements of one connection kept for reuse (a request runs the same few
// queries many times).
struct StatementCache;

// A bound BLOB value.
struct Blob {
    std::string_view bytes;
};

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt);
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, Blob blob);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }
    // Binds every argument in order from parameter 1.
    template <class... Args>
    Statement& bind_all(Args&&... args) {
        int i = 1;
        (bind(i++, std::forward<Args>(args)), ...);
        return *this;
    }

    // Advances; true while a row is available.
    bool step();
    // Steps to the end, ignoring rows.
    void run();
    void reset();

    int columns() const;
    // Columns by position (from 0) or by name; a missing name is a DatabaseError.
    int column(std::string_view name) const;
    bool is_null(int i) const;
    std::string text(int i) const;
    std::int64_t integer(int i) const;
    double real(int i) const;
    // The raw bytes of a column (BLOB or TEXT); empty for NULL.
    std::string blob(int i) const;
    bool is_null(std::string_view name) const { return is_null(column(name)); }
    std::string text(std::string_view name) const { return text(column(name)); }
    std::int64_t integer(std::string_view name) const { return integer(column(name)); }
    std::string name(int i) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int type(int i) const;

private:
    friend class Database;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    // Where the statement goes back when this handle ends; empty: finalized.
    std::weak_ptr<StatementCache> cache_;
    std::string sql_;
    void release() noexcept;
};

class Database {
public:
    struct Options {
        bool read_only = false;
        bool create = true;
        bool uri = false;  // the name is a file: URI (read-only or immutable opening)
        int busy_timeout_ms = 5000;
    };

    // Opens a connection; WAL and checkpoint settings are left to the caller.
    explicit Database(const std::string& name);
    Database(const std::string& name, Options options);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    sqlite3* handle() const { return db_; }
    // The file that the gate is kept for.
    const std::string& file() const { return file_; }

    // Fixed SQL text without parameters (schema, pragmas). Never for outside input.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    // One statement with bound arguments, run to its end.
    template <class... Args>
    void run(std::string_view sql, Args&&... args) {
        prepare(sql).bind_all(std::forward<Args>(args)...).run();
    }

    // Takes the write gate (waiting as long as the busy time-out), then BEGIN IMMEDIATE.
    void begin_immediate();
    // COMMIT, a passive checkpoint when the WAL grew past the limit, then the gate is released.
    void commit();
    // ROLLBACK when a transaction is open, then the gate is released; never throws.
    void rollback() noexcept;
    bool in_transaction() const;
    // A deferred read transaction: many queries see one snapshot and take the file
    // locks once instead of once per statement. Nothing may write until it ends.
    void begin_read();
    void end_read() noexcept;
    bool reading() const { return reading_; }
    // Write transactions begun on this connection so far; names the one now open.
    std::uint64_t transactions() const { return transactions_; }
    // Rows this connection has inserted, updated or deleted since it opened.
    std::int64_t total_changes() const;
    bool holds_gate() const { return gate_.owns_lock(); }

    // Runs fn while holding this file's write gate (writes outside a transaction,
    // such as creating the schema or a manual checkpoint). Re-entrant for this connection.
    template <class F>
    decltype(auto) gated(F&& fn) {
        if (gate_.owns_lock()) return fn();
        take_gate();
        struct Release {
            Database* d;
            ~Release() { d->release_gate(); }
        } release{this};
        return fn();
    }

    int changes() const;
    std::int64_t last_insert_rowid() const;
    // Copies the whole database into dest with the online backup interface: a consistent
    // snapshot, retried while another connection holds a lock, for up to 5 seconds.
    void copy_into(Database& dest) const;
    // The same into a new connection on the file at target.
    void backup_to(const std::string& target) const;
    // PRAGMA integrity_check (or quick_check): "ok" or the first problems found.
    std::string integrity_check(bool quick = false);
    // Number of pages the WAL held after the last commit of this connection.
    int wal_pages() const { return wal_pages_; }

    // Commits that leave the WAL above this many pages are followed by a checkpoint.
    static constexpr int checkpoint_pages = 1000;

private:
    void take_gate();
    void release_gate() noexcept;
    static int wal_hook(void* self, sqlite3* db, const char* name, int pages);

    sqlite3* db_ = nullptr;
    std::string file_;
    Options options_;
    std::unique_lock<std::timed_mutex> gate_;
    // The process-wide mutex of file_, or own_gate_ for a database without a file.
    std::timed_mutex* gate_mutex_ = nullptr;
    std::unique_ptr<std::timed_mutex> own_gate_;
    // The gate was taken by begin_immediate (not by gated), so COMMIT/ROLLBACK release it.
    bool gate_for_transaction_ = false;
    int wal_pages_ = 0;
    std::uint64_t transactions_ = 0;
    bool reading_ = false;
    std::shared_ptr<StatementCache> cache_;
};

}  // namespace mealtix::sql
