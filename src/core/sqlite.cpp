/*
 * Wraps SQLite connections and prepared statements, turns error codes into DatabaseError, and lets
 * one connection per database file write at a time within the process. A write takes the file's
 * gate first and then BEGIN IMMEDIATE; commit or rollback gives the gate back if the transaction
 * took it. Prepared statements circulate: prepare takes one out of the connection's cache or
 * compiles it, and releasing the Statement puts it back. SQLite's automatic checkpoints are off; a
 * hook notes the size of the log and commit runs the checkpoint while it still holds the gate.
 */
#include "core/sqlite.hpp"

#include <unordered_map>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/errors.hpp"

namespace mealtix::sql {

// Percent-encodes the UTF-8 bytes of the absolute path, so a '?' or '#' in a file name cannot end
// the path part of the URI. A space becomes %20 and Я, bytes D0 AF, becomes %D0%AF.
std::string file_uri(const std::filesystem::path& path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const std::u8string text = std::filesystem::absolute(path).generic_u8string();
    std::string out = "file:";
    if (text.empty() || text.front() != u8'/') out += '/';  // C:/... on Windows
    for (const char8_t c8 : text) {
        const auto c = static_cast<unsigned char>(c8);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Doubles inner quotes, as SQL requires: a"b becomes "a""b".
std::string quoted_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

namespace {

// The connection holds only its latest error, so this must run before another call on the same
// handle replaces the message.
[[noreturn]] void fail(sqlite3* db, int rc) {
    throw DatabaseError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
}

void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) fail(db, rc);
}

// One gate per database file for the whole process. Entries are never removed: a
// connection may still point at its mutex, and the number of files is small.
std::timed_mutex& gate_for(const std::string& file) {
    // registry_mutex guards only the lookup. The returned reference stays valid after it is
    // unlocked because map nodes do not move when other entries are added.
    static std::mutex registry_mutex;
    static std::map<std::string, std::timed_mutex> registry;
    std::lock_guard lock(registry_mutex);
    return registry[file];
}

// Two spellings of one file must give one key, or its connections would get separate gates and no
// longer exclude each other. An empty result tells the constructor to use a private gate.
std::string gate_key(sqlite3* db) {
    // SQLite has already resolved the name (URI path, relative path) to the full path;
    // an in-memory or temporary database has none.
    const char* name = sqlite3_db_filename(db, "main");
    if (!name || !*name) return {};
    std::error_code ec;
    auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(name, ec), ec);
    if (ec) path = std::filesystem::absolute(name, ec).lexically_normal();
    return path.string();
}

// Holds of a write gate by connections of this thread (a connection never crosses threads).
thread_local int write_transactions = 0;

// Lets prepare skip a second compile when only whitespace follows the statement.
bool only_blank(const char* tail, const char* end) {
    for (; tail < end; ++tail)
        if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != '\f' && *tail != '\v')
            return false;
    return true;
}

}  // namespace

int open_write_transactions() { return write_transactions; }

// A request made while the gate is held would keep other writers of that file waiting for the
// network. The count is per thread, so it covers writes on all connections this thread uses.
void assert_no_write_transaction() {
    if (write_transactions != 0)
        throw std::logic_error("a network request inside an open write transaction");
}

// ---------------------------------------------------------------- Statement

struct StatementCache {
    // Limits idle statements only; those in use have been taken out of the map.
    static constexpr std::size_t limit = 64;
    // A multimap, because the same SQL may be in use twice at once and both statements then come
    // back under one key.
    std::unordered_multimap<std::string, sqlite3_stmt*> entries;
    ~StatementCache() {
        for (auto& [sql, stmt] : entries) sqlite3_finalize(stmt);
    }
};

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

// Clearing the source's pointer makes its later release() a no-op; otherwise both objects would
// give up the same statement.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cache_(std::move(other.cache_)), sql_(std::move(other.sql_)) {
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far goes back to its cache before its pointer and key are
        // overwritten.
        release();
        db_ = other.db_;
        stmt_ = other.stmt_;
        cache_ = std::move(other.cache_);
        sql_ = std::move(other.sql_);
        other.stmt_ = nullptr;
    }
    return *this;
}

// Returns the statement to its cache, or finalizes it when the cache is full, gone with its
// Database, or was never set. Reset comes first because an unfinished statement would keep its
// read open while idle, and bindings are cleared so that the next user does not inherit old
// values.
void Statement::release() noexcept {
    if (!stmt_) return;
    const auto cache = cache_.lock();
    if (cache && cache->entries.size() < StatementCache::limit) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        // emplace may run out of memory, and this function must not throw; control then falls
        // through to finalize.
        try {
            cache->entries.emplace(std::move(sql_), stmt_);
            stmt_ = nullptr;
            return;
        } catch (...) {
        }
    }
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

Statement::~Statement() { release(); }

Statement& Statement::bind(int index, std::nullptr_t) {
    check(db_, sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(db_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(db_, sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // A null pointer would bind NULL; an empty text must stay an empty text.
    const char* data = text.data() ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away right after
    // the call.
    check(db_, sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, Blob blob) {
    // As with text, a null pointer would bind NULL instead of an empty blob.
    const char* data = blob.bytes.data() ? blob.bytes.data() : "";
    check(db_, sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc);
}

// Steps to the end and drops any rows, so a statement with RETURNING also completes.
void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // The code returned repeats the last step's error, which step() has already thrown.
    sqlite3_reset(stmt_);
}

int Statement::columns() const { return sqlite3_column_count(stmt_); }

// The comparison is case-sensitive, and the first of several equal names wins.
int Statement::column(std::string_view name) const {
    int n = columns();
    for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(stmt_, i);
        if (c && name == c) return i;
    }
    throw DatabaseError("no such column: " + std::string(name), SQLITE_RANGE);
}

bool Statement::is_null(int i) const { return type(i) == SQLITE_NULL; }

// The text is fetched before its length because the fetch may convert the value and change its
// size. Using the length keeps embedded NULs. NULL comes back as an empty string; is_null tells
// the two apart.
std::string Statement::text(int i) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::string Statement::blob(int i) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::int64_t Statement::integer(int i) const { return sqlite3_column_int64(stmt_, i); }

double Statement::real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::name(int i) const {
    const char* c = sqlite3_column_name(stmt_, i);
    return c ? c : "";
}

// Ask for the type before text() or blob(): after a conversion SQLite no longer defines what it
// reports.
int Statement::type(int i) const { return sqlite3_column_type(stmt_, i); }

// ---------------------------------------------------------------- Database

Database::Database(const std::string& name) : Database(name, Options{}) {}

// Opens without SQLite's own mutex, so a connection must not be used by two threads at once.
Database::Database(const std::string& name, Options options) : options_(options) {
    int flags = SQLITE_OPEN_NOMUTEX;
    if (options.read_only)
        flags |= SQLITE_OPEN_READONLY;
    else
        flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
    if (options.uri) flags |= SQLITE_OPEN_URI;

    int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    try {
        // Extended result codes are not switched on yet, so the detailed code is asked for
        // explicitly.
        if (rc != SQLITE_OK) fail(db_, db_ ? sqlite3_extended_errcode(db_) : rc);
        check(db_, sqlite3_extended_result_codes(db_, 1));
        check(db_, sqlite3_busy_timeout(db_, options.busy_timeout_ms));
        // Checkpoints run only inside the write gate (see commit). The pragma removes
        // SQLite's own hook, so ours is installed after it.
        exec("PRAGMA wal_autocheckpoint=0");
        sqlite3_wal_hook(db_, &Database::wal_hook, this);
    } catch (...) {
        // The destructor does not run when a constructor throws, and SQLite usually hands out a
        // handle even for a failed open, so it is closed here.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }

    file_ = gate_key(db_);
    if (file_.empty()) {
        // A database without a file name has no key to share, so its gate belongs to this
        // connection alone.
        own_gate_ = std::make_unique<std::timed_mutex>();
        gate_mutex_ = own_gate_.get();
    } else {
        gate_mutex_ = &gate_for(file_);
    }
}

// An open transaction is rolled back before other writers are let in. Dropping the cache finalizes
// idle statements, while sqlite3_close_v2 tolerates Statements still alive and finishes closing
// after the last of them is finalized.
Database::~Database() {
    rollback();
    release_gate();
    cache_.reset();
    sqlite3_close_v2(db_);
}

// SQLite calls this after a commit in WAL mode with the number of pages now in the log; commit()
// compares that number with checkpoint_pages.
int Database::wal_hook(void* self, sqlite3*, const char*, int pages) {
    static_cast<Database*>(self)->wal_pages_ = pages;
    return SQLITE_OK;
}

void Database::exec(std::string_view sql) {
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // Copied first, because SQLite allocated the message and it is freed on the next line.
        std::string what = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw DatabaseError(what, rc);
    }
}

// The cache key is the exact SQL text, so a difference in spacing alone compiles a new statement.
Statement Database::prepare(std::string_view sql) {
    if (!cache_) cache_ = std::make_shared<StatementCache>();
    std::string key(sql);
    if (const auto found = cache_->entries.find(key); found != cache_->entries.end()) {
        Statement statement(db_, found->second);
        // Taken out while in use, so that two live Statements never share one sqlite3_stmt and
        // disturb each other's rows or bindings.
        cache_->entries.erase(found);
        statement.cache_ = cache_;
        statement.sql_ = std::move(key);
        return statement;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const char* end = sql.data() + sql.size();
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
    if (rc != SQLITE_OK) fail(db_, rc);
    // Wrapped before the checks below so that a throw cleans up. Its cache is set only at the end,
    // which means a rejected statement is finalized and never cached.
    Statement statement(db_, stmt);
    // Empty text or a lone comment compiles without error but yields no statement.
    if (!stmt) throw DatabaseError("no SQL statement to prepare", SQLITE_MISUSE);
    if (tail && !only_blank(tail, end)) {
        // Whatever follows must be nothing but comments: a second statement would
        // otherwise be silently dropped or, in other APIs, run.
        sqlite3_stmt* next = nullptr;
        // A tail of comments gives SQLITE_OK and a null statement; a second statement gives a
        // non-null one and broken text an error, and both of these are refused.
        rc = sqlite3_prepare_v3(db_, tail, static_cast<int>(end - tail), 0, &next, nullptr);
        sqlite3_finalize(next);
        if (rc != SQLITE_OK || next)
            throw DatabaseError("more than one SQL statement in one prepare", SQLITE_MISUSE);
    }
    statement.cache_ = cache_;
    statement.sql_ = std::move(key);
    return statement;
}

// Waits as long as the connection's busy timeout and then reports SQLITE_BUSY, so callers see the
// same code whether the gate or another process's lock stood in the way.
void Database::take_gate() {
    // A write joining a read transaction would bypass BEGIN IMMEDIATE and the gate.
    if (reading_) throw std::logic_error("write inside a read transaction");
    std::unique_lock lock(*gate_mutex_, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(options_.busy_timeout_ms)))
        throw DatabaseError("database is locked", SQLITE_BUSY);
    gate_ = std::move(lock);
    ++write_transactions;
}

// Does nothing to the gate or the count when the gate is not held, so cleanup paths may call it
// freely.
void Database::release_gate() noexcept {
    if (gate_.owns_lock()) {
        gate_.unlock();
        --write_transactions;
    }
    gate_for_transaction_ = false;
}

// The gate comes before BEGIN IMMEDIATE, so writers of this process queue on the mutex and not on
// SQLite's file lock. If the connection already holds the gate, gate_for_transaction_ stays false
// and the gate outlives this transaction.
void Database::begin_immediate() {
    bool take = !gate_.owns_lock();
    if (take) take_gate();
    try {
        exec("BEGIN IMMEDIATE");
    } catch (...) {
        if (take) release_gate();
        throw;
    }
    if (take) gate_for_transaction_ = true;
    ++transactions_;
}

void Database::commit() {
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // The message is copied before rollback(), whose own SQL would replace it on the
        // connection.
        DatabaseError error(sqlite3_errmsg(db_), rc);
        rollback();
        throw error;
    }
    if (wal_pages_ > checkpoint_pages) {
        // Still inside the gate: no other connection of this process writes meanwhile.
        // The commit is durable already; a checkpoint that cannot run now is retried
        // after a later commit, so its failure is not the caller's failure.
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    if (gate_for_transaction_) release_gate();
}

// SQLite ends a transaction by itself after some errors, such as a full disk, so ROLLBACK is sent
// only if one is still open. The gate is given back either way.
void Database::rollback() noexcept {
    if (db_ && in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (gate_for_transaction_) release_gate();
}

bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// A plain BEGIN is deferred: the snapshot dates from the first read, not from this call. reading_
// makes take_gate refuse writes until end_read.
void Database::begin_read() {
    if (in_transaction()) throw std::logic_error("read transaction inside another transaction");
    exec("BEGIN");
    reading_ = true;
}

void Database::end_read() noexcept {
    if (db_ && in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // Cleared even if the transaction had already ended; left set, it would block later writes on
    // this connection.
    reading_ = false;
}

std::int64_t Database::total_changes() const { return sqlite3_total_changes64(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Copies all pages in one step. While either side is busy or locked it retries up to 100 times
// with 50 ms pauses, about 5 seconds of sleep in total. The backup is finished before any throw,
// because that call frees it.
void Database::copy_into(Database& dest) const {
    sqlite3_backup* backup = sqlite3_backup_init(dest.db_, "main", db_, "main");
    if (!backup) fail(dest.db_, sqlite3_extended_errcode(dest.db_));
    int rc = SQLITE_OK;
    for (int attempt = 0;; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 255 is 5,
        // SQLITE_BUSY.
        const int primary = rc & 0xff;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || attempt >= 100) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int finish = sqlite3_backup_finish(backup);
    // finish leaves the step's error on the destination connection.
    if (rc != SQLITE_DONE) throw DatabaseError(sqlite3_errmsg(dest.db_), rc);
    if (finish != SQLITE_OK) fail(dest.db_, finish);
}

void Database::backup_to(const std::string& target) const {
    Database dest(target);
    copy_into(dest);
}

// Gives SQLite's result rows joined by newlines, which for a sound database is the single line
// "ok". Lines found before the check broke off are kept ahead of the error text.
std::string Database::integrity_check(bool quick) {
    auto statement = prepare(quick ? "PRAGMA quick_check" : "PRAGMA integrity_check");
    std::string result;
    auto add = [&](const std::string& line) {
        if (!result.empty()) result += '\n';
        result += line;
    };
    try {
        while (statement.step()) add(statement.text(0));
    } catch (const DatabaseError& e) {
        // Damage bad enough to stop the check is itself its finding.
        int primary = e.code & 0xff;
        // Other errors, such as a locked database, say nothing about the state of the file and go
        // on to the caller.
        if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) throw;
        add(e.what());
    }
    return result;
}

}  // namespace mealtix::sql
