/*
 * Drives the connection and statement wrapper against real SQLite databases, in memory or in a
 * fresh directory for each test. Values go in through bound parameters and are read back through a
 * new statement, often on a second connection, so that what is checked is what SQLite stored.
 * Connections on the same path meet at one write gate. The tests on waiting therefore hold it on
 * one thread and try it from another, and they use short or zero busy time-outs where a refusal is
 * expected. Others look at file sizes and page contents to see what a commit, a backup or a
 * damaged index left on disk.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "core/errors.hpp"

namespace mealtix::sql {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Rows of about one page each, so that a row count is roughly a page count.
constexpr const char* insert_pages =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
    "INSERT INTO t(b) SELECT randomblob(3000) FROM n";
// The numbers 1..? as rows of n(value).
#define NUMBERS "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < ?) "

// Reads the first column of the first row as an integer. The statement handle ends on return, so
// the caller is left with no open query on db.
std::int64_t scalar(Database& db, std::string_view sql) {
    auto s = db.prepare(sql);
    EXPECT_TRUE(s.step()) << sql;
    return s.integer(0);
}

// Gives each test its own directory and a database path inside it. Connections are locals of the
// test body, so they are closed before TearDown deletes their files.
class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name and the process id keep test processes running side by side out of each
        // other's files.
        dir = fs::temp_directory_path() /
              ("mealtix_sqlite_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               "_" + std::to_string(::getpid()));
        // Process ids are reused, so a directory left by an aborted run may already bear this
        // name; its database would make CREATE TABLE fail.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "till.sqlite").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::string path;
};

TEST_F(SqliteTest, BindsAndReadsEveryType) {
    Database db(":memory:");
    // The columns have no declared type, so SQLite converts nothing and type() later shows the
    // storage class that bind chose.
    db.exec("CREATE TABLE v(n, i, r, t, e, b, eb, yes, opt_set, opt_none, c, s)");
    // The explicit length 3 keeps the zero byte; built from the literal alone the string would end
    // after "a".
    const std::string with_nul("a\0b", 3);
    const std::string blob_bytes("\x00\xff\x01", 3);
    const std::optional<std::string> set = "Иван Петров";
    const std::optional<std::int64_t> none;
    // The empty string_view and the empty Blob carry a null data pointer, which SQLite's bind
    // functions take as NULL. Columns e and eb check that they still arrive as an empty text and
    // an empty blob.
    db.prepare("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind_all(nullptr, std::numeric_limits<std::int64_t>::min(), 14.8, with_nul, std::string_view{},
                  Blob{blob_bytes}, Blob{}, true, set, none, "const char", std::string("std::string"))
        .run();
    EXPECT_EQ(db.changes(), 1);
    EXPECT_EQ(db.last_insert_rowid(), 1);

    auto s = db.prepare("SELECT * FROM v");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.columns(), 12);
    EXPECT_EQ(s.name(3), "t");
    // Positions count from 0, so the eighth column is 7, while bind counts its parameters from 1.
    EXPECT_EQ(s.column("yes"), 7);

    // A NULL also reads as the empty string, so only is_null or type tells it from an empty text.
    EXPECT_TRUE(s.is_null("n"));
    EXPECT_EQ(s.text("n"), "");
    EXPECT_EQ(s.type(1), SQLITE_INTEGER);
    EXPECT_EQ(s.integer("i"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(s.type(2), SQLITE_FLOAT);
    EXPECT_DOUBLE_EQ(s.real(2), 14.8);
    EXPECT_EQ(s.type(3), SQLITE_TEXT);
    EXPECT_EQ(s.text("t"), with_nul);
    // An empty text is a text, not NULL.
    EXPECT_EQ(s.type(4), SQLITE_TEXT);
    EXPECT_FALSE(s.is_null("e"));
    EXPECT_EQ(s.type(5), SQLITE_BLOB);
    EXPECT_EQ(s.blob(5), blob_bytes);
    EXPECT_EQ(s.type(6), SQLITE_BLOB);
    EXPECT_EQ(s.blob(6), "");
    EXPECT_EQ(s.integer("yes"), 1);
    EXPECT_EQ(s.text("opt_set"), *set);
    EXPECT_TRUE(s.is_null("opt_none"));
    EXPECT_EQ(s.text("c"), "const char");
    EXPECT_EQ(s.text("s"), "std::string");
    EXPECT_THROW(s.column("missing"), DatabaseError);
    EXPECT_FALSE(s.step());

    // A statement can be reset and run again with new values.
    auto q = db.prepare("SELECT ? + 1");
    q.bind(1, 1);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.integer(0), 2);
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset has
    // to come before the second bind.
    q.reset();
    q.bind(1, 41);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.integer(0), 42);

    // The compiled statement moves with its bindings, and a reset does not clear them: the 41
    // bound before the move still gives 42.
    Statement moved = std::move(q);
    moved.reset();
    ASSERT_TRUE(moved.step());
    EXPECT_EQ(moved.integer(0), 42);
}

TEST_F(SqliteTest, ErrorsCarrySqlitesMessageAndCode) {
    Database db(path);
    db.exec("CREATE TABLE t(x UNIQUE)");
    // This row makes the same insert in the third case below a duplicate.
    db.run("INSERT INTO t VALUES (?)", 1);

    // One failing call with the exact message and code expected of it. The duplicate row expects
    // the extended code SQLITE_CONSTRAINT_UNIQUE, not the general SQLITE_CONSTRAINT.
    struct Case {
        std::function<void()> action;
        std::string message;
        int code;
    } cases[] = {
        {[&] { db.prepare("SELEC 1"); }, "near \"SELEC\": syntax error", SQLITE_ERROR},
        {[&] { db.exec("SELECT * FROM nowhere"); }, "no such table: nowhere", SQLITE_ERROR},
        {[&] { db.run("INSERT INTO t VALUES (?)", 1); }, "UNIQUE constraint failed: t.x", SQLITE_CONSTRAINT_UNIQUE},
        {[&] { db.prepare("SELECT ?").bind(2, 1); }, "column index out of range", SQLITE_RANGE},
        {[&] { Database((dir / "no" / "such.sqlite").string()); }, "unable to open database file", SQLITE_CANTOPEN},
        {[&] { Database((dir / "new.sqlite").string(), {.create = false}); }, "unable to open database file",
         SQLITE_CANTOPEN},
    };
    // ADD_FAILURE records and carries on, so one case that does not throw leaves the rest to be
    // tried.
    for (auto& c : cases) {
        try {
            c.action();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.code, c.code) << c.message;
        }
    }
    // With create = false the failed opening must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(dir / "new.sqlite"));
}

TEST_F(SqliteTest, PrepareRefusesASecondStatement) {
    Database db(":memory:");
    db.exec("CREATE TABLE t(x)");
    // A closing semicolon, white space and comments after the statement do not count as a second
    // one.
    for (const char* sql : {"SELECT 1;", "SELECT 1;  \n", "SELECT 1; -- trailing note", "SELECT 1; /* note */"})
        EXPECT_NO_THROW(db.prepare(sql).run()) << sql;
    // The text after the first statement is refused whether or not it would compile. Empty text
    // and a lone comment are refused too, since they hold no statement to run.
    for (const char* sql : {"SELECT 1; DELETE FROM t", "INSERT INTO t VALUES (1); DROP TABLE t",
                            "SELECT 1; SELEC 2", "", "  -- only a note"}) {
        EXPECT_THROW(db.prepare(sql), DatabaseError) << sql;
    }
    // Shows that refusal comes before anything runs: the INSERT would have made the count 1, and
    // the DROP would have made this query fail.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 0);
}

TEST_F(SqliteTest, BeginCommitAndRollback) {
    Database db(path);
    Database other(path);
    db.exec("CREATE TABLE t(x)");

    db.begin_immediate();
    EXPECT_TRUE(db.in_transaction());
    EXPECT_TRUE(db.holds_gate());
    db.run("INSERT INTO t VALUES (?)", 1);
    db.rollback();
    EXPECT_FALSE(db.in_transaction());
    EXPECT_FALSE(db.holds_gate());
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 0);
    db.rollback();  // nothing open: no effect, no error

    db.begin_immediate();
    db.run("INSERT INTO t VALUES (?)", 2);
    EXPECT_THROW(db.begin_immediate(), DatabaseError);  // no nesting; the open one stays
    EXPECT_TRUE(db.in_transaction());
    EXPECT_TRUE(db.holds_gate());
    db.commit();
    EXPECT_FALSE(db.in_transaction());
    EXPECT_FALSE(db.holds_gate());
    // The second connection sees the committed row 2 and not row 1, which was rolled back.
    EXPECT_EQ(scalar(other, "SELECT count(*) FROM t"), 1);

    // A failing COMMIT rolls back and releases the gate.
    db.exec("PRAGMA foreign_keys=ON");
    // A deferred reference is checked at COMMIT instead of at the INSERT, so the insert of 7
    // without a parent succeeds and commit() is the call that fails.
    db.exec("CREATE TABLE parent(id PRIMARY KEY);"
            "CREATE TABLE child(p REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    db.begin_immediate();
    db.run("INSERT INTO child VALUES (?)", 7);
    try {
        db.commit();
        FAIL() << "commit accepted a broken reference";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.code, SQLITE_CONSTRAINT_FOREIGNKEY);
        EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_FALSE(db.holds_gate());
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM child"), 0);

    // Closing a connection mid-transaction rolls back and frees the gate at once.
    {
        // The scope ends with the transaction still open, which leaves the rollback and the
        // release of the gate to the destructor.
        Database dropped(path);
        dropped.begin_immediate();
        dropped.run("INSERT INTO t VALUES (?)", 3);
    }
    // With a time-out of 0 this connection cannot wait, so begin_immediate succeeds only if the
    // gate is already free.
    Database impatient(path, {.busy_timeout_ms = 0});
    impatient.begin_immediate();
    impatient.rollback();
    EXPECT_EQ(scalar(other, "SELECT count(*) FROM t"), 1);

    // A writer outside this process's gate: BEGIN itself is refused, and the gate is let go.
    sqlite3* outsider = nullptr;
    // A plain SQLite handle does not pass through the gate. The next begin_immediate therefore
    // gets the gate and is stopped by SQLite's own file lock.
    ASSERT_EQ(sqlite3_open(path.c_str(), &outsider), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(outsider, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        impatient.begin_immediate();
        ADD_FAILURE() << "BEGIN IMMEDIATE beside another writer";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.code, SQLITE_BUSY);
    }
    EXPECT_FALSE(impatient.holds_gate());
    sqlite3_close(outsider);  // rolls its transaction back
    // Succeeds only if the refused attempt above left neither a held gate nor a half-open
    // transaction.
    impatient.begin_immediate();
    impatient.commit();
}

// The count of open write transactions belongs to the thread, not to a connection. Each way of
// ending one must bring it back to zero: commit, rollback, the end of gated and the destructor.
TEST_F(SqliteTest, NoNetworkCheckFailsWhileThisThreadHoldsAWriteTransaction) {
    Database db(path);
    db.exec("CREATE TABLE t(x)");
    EXPECT_NO_THROW(assert_no_write_transaction());

    db.begin_immediate();
    EXPECT_EQ(open_write_transactions(), 1);
    EXPECT_THROW(assert_no_write_transaction(), std::logic_error);
    // Another thread's requests are not held back by this one's transaction.
    std::thread([] { EXPECT_NO_THROW(assert_no_write_transaction()); }).join();
    db.commit();
    EXPECT_NO_THROW(assert_no_write_transaction());

    db.begin_immediate();
    db.rollback();
    EXPECT_NO_THROW(assert_no_write_transaction());

    // A gated write outside a transaction holds every other writer back just the same.
    db.gated([] { EXPECT_THROW(assert_no_write_transaction(), std::logic_error); });
    {
        Database left_open(path);
        left_open.begin_immediate();
        EXPECT_EQ(open_write_transactions(), 1);
    }  // closing the connection rolls back
    EXPECT_EQ(open_write_transactions(), 0);
}

// The gate is a timed_mutex, which its owner must not lock again. An inner begin_immediate or
// gated has to notice that this connection holds it, and must leave the release to the outermost
// holder.
TEST_F(SqliteTest, GatedIsReentrantAndOutlivesAnInnerTransaction) {
    Database db(path);
    db.exec("CREATE TABLE t(x)");
    int result = db.gated([&] {
        EXPECT_TRUE(db.holds_gate());
        db.begin_immediate();
        db.run("INSERT INTO t VALUES (1)");
        db.commit();
        EXPECT_TRUE(db.holds_gate());  // the gate belongs to gated, not to the transaction
        return db.gated([&] { return 5; });
    });
    EXPECT_EQ(result, 5);
    EXPECT_FALSE(db.holds_gate());

    // The guard inside gated gives the gate back while the exception passes through.
    EXPECT_THROW(db.gated([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_FALSE(db.holds_gate());
}

// The second writer must get in after the first has committed, and must then see its row. The
// first holds the gate for about 300 ms, well within the default time-out of 5000 ms.
TEST_F(SqliteTest, SecondWriterWaitsForTheFirstToCommit) {
    Database first(path);
    first.exec("CREATE TABLE t(x)");
    first.begin_immediate();
    first.run("INSERT INTO t VALUES (1)");

    // Atomic because both threads use it while running. The plain variables below are written by
    // the second thread and read after join, which orders the accesses.
    std::atomic<bool> committing = false;
    bool saw_commit = false;
    std::int64_t rows_seen = -1;
    Clock::duration waited{};
    std::thread second_thread([&] {
        Database second(path);
        auto start = Clock::now();
        second.begin_immediate();
        waited = Clock::now() - start;
        saw_commit = committing.load();
        rows_seen = scalar(second, "SELECT count(*) FROM t");
        second.run("INSERT INTO t VALUES (2)");
        second.commit();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set before the commit: a writer let in by that commit is sure to read true, while one that
    // slipped in earlier would read false.
    committing = true;
    first.commit();
    second_thread.join();

    EXPECT_TRUE(saw_commit);
    EXPECT_EQ(rows_seen, 1);
    // The 50 ms below the sleep allow for the time the second thread needs to start and open its
    // connection.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_EQ(scalar(first, "SELECT count(*) FROM t"), 2);
}

TEST_F(SqliteTest, GateTimesOutAsDatabaseLockedAndIsKeptPerFile) {
    Database holder(path);
    holder.exec("CREATE TABLE t(x)");
    // The same file under another spelling shares the gate.
    fs::create_directories(dir / "sub");
    Database waiter((dir / "sub" / ".." / "till.sqlite").string(), {.busy_timeout_ms = 100});
    // The gate is looked up by this resolved name, so two spellings of one path must give equal
    // strings.
    EXPECT_EQ(waiter.file(), holder.file());
    EXPECT_EQ(holder.file(), fs::weakly_canonical(path).string());

    // The attempt runs on a second thread because a thread that owns a timed_mutex must not try to
    // lock it again.
    holder.gated([&] {
        // SQLite holds no lock here: only the gate can refuse.
        std::thread([&] {
            auto start = Clock::now();
            try {
                waiter.begin_immediate();
                ADD_FAILURE() << "entered a held gate";
            } catch (const DatabaseError& e) {
                EXPECT_STREQ(e.what(), "database is locked");
                EXPECT_EQ(e.code, SQLITE_BUSY);
            }
            // Shows that the gate was waited for and not refused at once; 10 of the 100 ms are
            // left for timer tolerance.
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
            EXPECT_FALSE(waiter.in_transaction());
            EXPECT_FALSE(waiter.holds_gate());
            EXPECT_THROW(waiter.gated([] {}), DatabaseError);
        }).join();
    });
    waiter.begin_immediate();
    waiter.commit();

    // Databases without a file never wait for each other.
    Database a(":memory:", {.busy_timeout_ms = 0});
    // Both transactions are open together on one thread with no time to wait, so a mutex shared
    // between the two would make the second begin fail.
    Database b(":memory:", {.busy_timeout_ms = 0});
    EXPECT_EQ(a.file(), "");
    a.begin_immediate();
    b.begin_immediate();
    a.commit();
    b.commit();
}

TEST_F(SqliteTest, CheckpointRunsInsideCommitOnlyPastTheLimit) {
    Database db(path);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE t(b BLOB)");
    EXPECT_EQ(scalar(db, "PRAGMA wal_autocheckpoint"), 0);
    const auto page = static_cast<std::uintmax_t>(scalar(db, "PRAGMA page_size"));
    const std::string wal = path + "-wal";
    // Until a checkpoint copies pages back, the main file keeps its first few pages.
    auto db_pages = [&] { return fs::file_size(path) / page; };

    // With 4096-byte pages a row of 3000 random bytes leaves no room for a second one, so each row
    // adds at least one page to the log.
    auto commit_pages = [&](int rows) {
        db.begin_immediate();
        db.run(insert_pages, rows);
        db.commit();
    };

    // About 400 pages stay under the limit of 1000, so this commit leaves them in the log.
    commit_pages(400);
    EXPECT_GT(db.wal_pages(), 400);
    EXPECT_LE(db.wal_pages(), Database::checkpoint_pages);
    EXPECT_LT(db_pages(), 10u) << "checkpointed below the limit";

    // The log still holds the first 400 pages, so 700 more take it past 1000 and this commit
    // copies them into the main file.
    commit_pages(700);
    EXPECT_GT(db.wal_pages(), Database::checkpoint_pages);
    EXPECT_GE(db_pages(), 1100u) << "no checkpoint after a commit past the limit";

    // Writes outside begin/commit never checkpoint: SQLite's own automatic one is off.
    const auto before = db_pages();
    // Runs as its own transaction without commit(). The page count is still updated, but no
    // checkpoint follows.
    db.run(insert_pages, 1100);
    EXPECT_GT(db.wal_pages(), Database::checkpoint_pages);
    EXPECT_EQ(db_pages(), before);

    // Each checkpoint lets the next writer start the log from the beginning, so the
    // log file stays near the limit instead of growing by every commit (6000 pages here).
    for (int i = 0; i < 10; ++i) commit_pages(600);
    // Each page in the log has a 24-byte header. The first round adds 600 pages to the 1100
    // waiting, about 1700, and is checkpointed; later rounds restart the log and reach about 1200.
    // The file keeps its highest size, so 2500 pages leave room.
    EXPECT_LT(fs::file_size(wal), 2500 * (page + 24));
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 400 + 700 + 1100 + 6000);
    EXPECT_EQ(db.integrity_check(), "ok");
}

TEST_F(SqliteTest, BackupCopiesIntoAFreshOrAnExistingFile) {
    Database db(path);
    db.exec("PRAGMA journal_mode=WAL");  // the rows stay in the log: no checkpoint runs
    db.exec("CREATE TABLE t(x)");
    db.begin_immediate();
    db.run(NUMBERS "INSERT INTO t SELECT value FROM n", 300);
    db.commit();

    const std::string fresh = (dir / "fresh.sqlite").string();
    const std::string existing = (dir / "existing.sqlite").string();
    {
        Database old(existing);
        // About 2 MB of old rows make this target larger than the source, so the copy has to
        // replace and shorten it, not just write over its start.
        old.exec("CREATE TABLE old(y)");
        old.run(NUMBERS "INSERT INTO old SELECT randomblob(1000) FROM n", 2000);
    }
    for (const auto& target : {fresh, existing}) {
        db.backup_to(target);
        Database copy(target, {.read_only = true});
        EXPECT_EQ(copy.integrity_check(), "ok");
        EXPECT_EQ(scalar(copy, "SELECT count(*) FROM t"), 300);
        // The sum, 45150, shows that the values arrived and not just the right number of rows.
        EXPECT_EQ(scalar(copy, "SELECT sum(x) FROM t"), 300 * 301 / 2);
        EXPECT_EQ(scalar(copy, "SELECT count(*) FROM sqlite_schema WHERE name = 'old'"), 0);
    }
    EXPECT_THROW(db.backup_to((dir / "no" / "copy.sqlite").string()), DatabaseError);
}

TEST_F(SqliteTest, ReadOnlyOpeningRefusesWrites) {
    fs::create_directories(dir / "with space");
    const std::string file = (dir / "with space" / "till.sqlite").string();
    {
        Database db(file);
        db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    }
    // The space has to be written as %20 in the URI. The file name derived from it must be decoded
    // and lose its query, or this connection would have a different gate from one opened by plain
    // path.
    std::string uri = "file:";
    for (char c : file) uri += c == ' ' ? std::string("%20") : std::string(1, c);
    uri += "?mode=ro";

    Database by_uri(uri, {.uri = true});
    Database by_option(file, {.read_only = true});
    EXPECT_EQ(by_uri.file(), Database(file).file());
    for (Database* db : {&by_uri, &by_option}) {
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM t"), 1);
        try {
            db->run("INSERT INTO t VALUES (?)", 2);
            ADD_FAILURE() << "read-only connection wrote";
        } catch (const DatabaseError& e) {
            // The low byte is the primary code; the extended read-only codes differ in the higher
            // bits.
            EXPECT_EQ(e.code & 0xff, SQLITE_READONLY);
            EXPECT_STREQ(e.what(), "attempt to write a readonly database");
        }
    }
    EXPECT_THROW(Database("file:" + (dir / "none.sqlite").string() + "?mode=ro", {.uri = true}), DatabaseError);
}

// Covers two kinds of damage: an index that disagrees with its table, which the check lists row by
// row, and a page that cannot be read as part of a tree.
TEST_F(SqliteTest, IntegrityCheckReportsProblems) {
    std::int64_t root = 0;
    {
        Database db(path);
        db.exec("CREATE TABLE t(x, y); CREATE INDEX t_x ON t(x); CREATE TABLE u(x TEXT); CREATE INDEX u_x ON u(x)");
        db.run("INSERT INTO t VALUES (1, 10), (2, 20)");
        db.run(NUMBERS "INSERT INTO u SELECT printf('pupil %d', value) FROM n", 2000);
        EXPECT_EQ(db.integrity_check(), "ok");
        EXPECT_EQ(db.integrity_check(true), "ok");
        // An index whose declared columns no longer match its content.
        db.exec("PRAGMA writable_schema=ON");
        // Changes just the stored definition. The index still holds the x values 1 and 2, while
        // the check will look for the y values 10 and 20.
        db.exec("UPDATE sqlite_schema SET sql = 'CREATE INDEX t_x ON t(y)' WHERE name = 't_x'");
        // Noted now because the page is overwritten later, outside SQLite.
        root = scalar(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'u_x'");
    }
    {
        // A new connection reads the altered definition from the file; the earlier one had parsed
        // the old one.
        Database db(path);
        EXPECT_EQ(db.integrity_check(), "row 1 missing from index t_x\nrow 2 missing from index t_x");
    }
    {
        // Junk over a whole page stops the check itself, which is reported the same way.
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // Pages are numbered from 1, so page 5 would start at byte 4 * 4096 = 16384.
        std::fseek(f, static_cast<long>((root - 1) * 4096), SEEK_SET);
        std::string junk(4096, '\x7f');
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    Database db(path);
    const std::string report = db.integrity_check();
    EXPECT_NE(report, "ok");
    EXPECT_NE(report.find("malformed"), std::string::npos) << report;
}

}  // namespace
}  // namespace mealtix::sql
