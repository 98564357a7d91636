/*
 * Runs the safety functions against real SQLite files in a temporary profile. The fixture gives
 * each test its own folder tree and helpers to make a live ledger, its backups and a foreign
 * database. Side effects are judged from outside, by comparing folder listings, file bytes and
 * times before and after a call. Time is mostly fixed: schedule tests pass offsets from kT0 to
 * verify_latest_if_due, while the worker tests run on the real clock.
 */
#include "ledger/operational_safety.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "ledger/store.hpp"

namespace mealtix::operational_safety {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 08:00 UTC on 2 March 2026, which the tests expect back as checkedAt "2026-03-02T08:00:00+00:00".
const clock::TimePoint kFixed = sys_days{2026y / 3 / 2} + 8h;
const clock::Now kNow = [] { return kFixed; };
// The same instant as kNow in seconds since the epoch, the unit verify_latest_if_due takes, so kT0
// + kDay is 08:00 on 3 March.
const double kT0 = static_cast<double>(duration_cast<seconds>(kFixed.time_since_epoch()).count());
constexpr double kDay = 86400;

const char* kProfileRefused = "ТЕСТ: нужен е отделен синтетичен профил. Работният профил не се отваря.";

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk when the
    // function returns.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Moves the modification time back, because newest_backup goes by that time and not by the file
// name.
void age(const fs::path& p, seconds by) { fs::last_write_time(p, fs::file_time_type::clock::now() - by); }

// Everything in a folder, with sizes: shows that nothing was added, removed or grown.
std::map<std::string, std::uintmax_t> listing(const fs::path& folder) {
    // Keys are relative paths with forward slashes, and folders count as size 0, so two listings
    // can be compared as whole maps.
    std::map<std::string, std::uintmax_t> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[fs::relative(e.path(), folder).generic_string()] = e.is_regular_file() ? e.file_size() : 0;
    return out;
}

// The live ledger as the system sees it on disk.
struct LiveState {
    std::string bytes;
    fs::file_time_type mtime;
    // The WAL's size is part of the state because a committed change may land only there and leave
    // the main file's bytes as they were.
    std::uintmax_t wal;
    bool operator==(const LiveState&) const = default;
};
LiveState live_state(const fs::path& db) {
    // file_size throws when there is no WAL, so the ledger has to be open with changes pending in
    // it.
    return {files::read(db), fs::last_write_time(db), fs::file_size(db.string() + "-wal")};
}

// Catches RuleError only; another exception type escapes and fails the test. The text returned
// when nothing is thrown matches none of the expected messages.
std::string message_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const RuleError& e) {
        return e.what();
    }
    return "(passed)";
}

// GoogleTest builds a new fixture object for each test, so dir gets a fresh UUID every time.
// profile and root are built from dir and therefore have to stay declared after it.
class Safety : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(profile);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A ledger with one pupil, its last change still in the WAL.
    std::unique_ptr<Store> open_live() {
        // The caller has to keep the returned store alive for as long as the WAL matters: when the
        // last connection closes, SQLite normally moves the WAL into the main file and deletes it.
        auto s = std::make_unique<Store>(profile / "tixel.sqlite", kNow);
        s->db.run("INSERT INTO students (id, name, grade, letter) VALUES (?, ?, ?, ?)", "p1", "Синтетичен Ученик", 3,
                  "б");
        return s;
    }
    // The name may contain a subfolder, such as automatic/, which is created on the way.
    fs::path backup_of(Store& s, const std::string& name) {
        const fs::path p = profile / "backups" / name;
        fs::create_directories(p.parent_path());
        s.db.backup_to(p.string());
        return p;
    }
    // A sound SQLite file without the ledger's tables: it passes the integrity check and is
    // refused only by the list of tables.
    fs::path other_database(const fs::path& p) {
        fs::create_directories(p.parent_path());
        sql::Database db(p.string());
        db.exec("CREATE TABLE notes (body TEXT)");
        db.exec("INSERT INTO notes VALUES ('не е каса')");
        return p;
    }
    Json status_on_disk() { return json::parse(files::read(profile / status_file)); }

    fs::path dir = fs::temp_directory_path() / ("mealtix-safety-" + crypto::uuid4());
    fs::path profile = dir / "profile";
    fs::path root = dir / "root";  // no registry needed: no connection file in these profiles
    platform::Env production = platform::fixed_env({});
    // With this variable set, assert_profile refuses the profile until the marker file lies in it,
    // as the tests on refused profiles show.
    platform::Env synthetic = platform::fixed_env({{"MEALTIX_TEST_MODE", "1"}});
};

// ---------------------------------------------------------------- fingerprint

TEST_F(Safety, FingerprintWritesSortedRowArraysPerTableInNameOrder) {
    sql::Database db((dir / "f.sqlite").string());
    db.exec("CREATE TABLE b (x)");
    // Columns without a declared type have no affinity, so each value keeps the storage type it
    // was inserted with.
    db.exec("CREATE TABLE a (i, r, t, bl, n)");
    // The quote inside the name shows that the table name is quoted properly when it is put into
    // the SELECT.
    db.exec("CREATE TABLE \"we\"\"ird\" (id INTEGER PRIMARY KEY AUTOINCREMENT)");  // also makes sqlite_sequence
    db.exec("INSERT INTO \"we\"\"ird\" DEFAULT VALUES");
    db.run("INSERT INTO a VALUES (?, ?, ?, ?, ?)", 1, 2.5, "ж", sql::Blob{std::string_view("\x00\xff", 2)}, nullptr);
    // Inserted second but expected first: rows are sorted as text, and "[-3" comes before "[1"
    // because the minus sign has a lower code than the digit.
    db.run("INSERT INTO a VALUES (?, ?, ?, ?, ?)", -3, 1e-05, "a\"b", sql::Blob{""}, nullptr);

    const Json f = fingerprint(db);
    // Compared as text, so that the order of the tables and of the members counts, not just their
    // values.
    EXPECT_EQ(json::storage(f),
              json::storage(Json{
                  {"a",
                   {{"rows", 2},
                    {"sha256", crypto::sha256_hex("[-3, 1e-05, \"a\\\"b\", {\"bytes\": \"\"}, null]\n"
                                                  "[1, 2.5, \"ж\", {\"bytes\": \"00ff\"}, null]")}}},
                  {"b", {{"rows", 0}, {"sha256", crypto::sha256_hex("")}}},
                  {"we\"ird", {{"rows", 1}, {"sha256", crypto::sha256_hex("[1]")}}},
              }));
}

TEST_F(Safety, FingerprintIsEqualForACopyAndChangesWithAnyValue) {
    auto live = open_live();
    const Json original = fingerprint(live->db);
    const fs::path copy = backup_of(*live, "copy.sqlite");
    {
        // Equality holds although the live ledger still has its pupil in the WAL and the copy is a
        // single file.
        sql::Database c(copy.string());
        EXPECT_EQ(fingerprint(c), original);
    }
    const struct {
        const char* name;
        const char* sql;
    } changes[] = {
        {"one letter", "UPDATE students SET letter = 'в'"},
        {"a number", "UPDATE students SET grade = grade + 1"},
        {"a pupil more", "INSERT INTO students SELECT 'p2', name, grade, letter FROM students"},
        {"text to blob of the same bytes", "UPDATE students SET name = CAST(name AS BLOB)"},
        {"an added empty table", "CREATE TABLE extra (x)"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // Each change starts from a new backup, so the changes do not add up and each one alone
        // has to alter the fingerprint.
        const fs::path changed = backup_of(*live, std::string(c.name) + ".sqlite");
        sql::Database db(changed.string());
        db.exec(c.sql);
        // The cast to a blob keeps the bytes of the name and changes only the storage type, which
        // the wrapped form of blobs makes visible.
        EXPECT_NE(fingerprint(db), original);
        // An untouched table keeps its entry, so a difference points to the table that changed.
        EXPECT_EQ(fingerprint(db)["settings"], original["settings"]);
    }
}

TEST_F(Safety, FingerprintRefusesTextThatIsNotUtf8AsADatabaseFailure) {
    sql::Database db((dir / "bad.sqlite").string());
    db.exec("CREATE TABLE t (x)");
    // The byte c3 opens a two-byte sequence, but 28 is no continuation byte, so the text cannot be
    // written as JSON. SQLite stores it without complaint.
    db.exec("INSERT INTO t VALUES (CAST(x'c328' AS TEXT))");
    EXPECT_THROW(fingerprint(db), DatabaseError);
}

// ---------------------------------------------------------------- verify_backup

TEST_F(Safety, VerifyingABackupReportsItsTablesAndLeavesNothingBehind) {
    auto live = open_live();
    const fs::path file = backup_of(*live, "20260302-100000-x.sqlite");
    const fs::path sandbox = prepare_sandbox(profile);
    // Taken before the verification, so that a -wal or -shm left behind by the read-only
    // connection would show up as an extra entry.
    const auto backups_before = listing(profile / "backups");

    const Json r = verify_backup(file, sandbox, kNow);
    // Iterating gives the members in the order they were added, so this also fixes the order in
    // the reply.
    std::vector<std::string> members;
    for (const auto& [k, v] : r.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"ok", "checkedAt", "tables", "reopened", "sourceUnchanged",
                                                 "operationsSent", "oauthIncluded"}));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["checkedAt"], "2026-03-02T08:00:00+00:00");
    EXPECT_EQ(r["tables"], fingerprint(live->db));
    EXPECT_EQ(r["tables"]["students"]["rows"], 1);
    EXPECT_EQ(r["reopened"], true);
    EXPECT_EQ(r["sourceUnchanged"], true);
    EXPECT_EQ(r["operationsSent"], 0);
    EXPECT_EQ(r["oauthIncluded"], false);

    EXPECT_EQ(listing(profile / "backups"), backups_before);  // no -wal or -shm left beside the backup
    // The only entry is the marker, whose text LOCAL_SYNTHETIC_ONLY is 20 characters long; the
    // drill folder is gone.
    EXPECT_EQ(listing(sandbox), (std::map<std::string, std::uintmax_t>{{".synthetic-sandbox", 20}}));
    EXPECT_EQ(files::read(sandbox / ".synthetic-sandbox"), "LOCAL_SYNTHETIC_ONLY");
}

TEST_F(Safety, VerifyReadsALiveWalLedgerReadOnlyAndNeverWritesIt) {
    auto live = open_live();
    const fs::path db = profile / "tixel.sqlite";
    // Makes sure the case is a real one: with an empty WAL the test could not tell whether pending
    // changes are read.
    ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);  // the pupil is only in the WAL
    const LiveState before = live_state(db);

    const Json r = verify_backup(db, prepare_sandbox(profile), kNow);
    EXPECT_EQ(r["tables"], fingerprint(live->db));
    EXPECT_EQ(r["tables"]["students"]["rows"], 1);
    // Covers the bytes, the modification time and the WAL's size, so neither a write nor a
    // checkpoint goes unnoticed.
    EXPECT_EQ(live_state(db), before);

    // Tries a write on the same kind of connection that verify_backup uses and expects SQLite
    // itself to reject it.
    auto reader = open_read_only(db);
    try {
        reader.exec("DELETE FROM students");
        ADD_FAILURE() << "a read-only connection wrote";
    } catch (const DatabaseError& e) {
        // The low byte holds the primary code, so an extended read-only code is accepted as well.
        EXPECT_EQ(e.code & 0xff, SQLITE_READONLY);
    }
    EXPECT_EQ(live_state(db), before);
}

TEST_F(Safety, VerifyRefusals) {
    auto live = open_live();
    const fs::path good = backup_of(*live, "good.sqlite");
    const fs::path sandbox = prepare_sandbox(profile);
    fs::create_directories(dir / "plain");

    const fs::path damaged = dir / "damaged.sqlite";
    // Damaged on a copy, because the other cases need good.sqlite intact.
    fs::copy_file(good, damaged);
    {
        std::fstream f(damaged, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(4096);  // page 2: a table's b-tree
        f << std::string(4096, '\xff');
    }
    write(dir / "text.sqlite", std::string(8192, 'x'));
    // An empty file is a valid database to SQLite, so it is expected to fail for its missing
    // tables and not as damaged.
    write(dir / "empty.sqlite", "");
    other_database(dir / "other.sqlite");
    // A good backup in the wrong place: only its location can be the reason for the refusal, both
    // by its direct path and through dot segments.
    fs::copy_file(good, sandbox / "inside.sqlite");

    const struct {
        const char* name;
        fs::path source;
        fs::path box;
        const char* message;
    } cases[] = {
        {"sandbox without marker", good, dir / "plain", "Нужно е изрично отделена тестова папка."},
        {"source inside the sandbox", sandbox / "inside.sqlite", sandbox,
         "Източникът не трябва да е вътре в папката за възстановяване."},
        {"source is the sandbox", sandbox, sandbox, "Източникът не трябва да е вътре в папката за възстановяване."},
        {"source inside through dot segments", sandbox / ".." / sandbox_folder / "inside.sqlite", sandbox,
         "Източникът не трябва да е вътре в папката за възстановяване."},
        {"not a database", dir / "text.sqlite", sandbox, "Невалиден архив."},
        {"damaged page", damaged, sandbox, "Невалиден архив."},
        {"another database", dir / "other.sqlite", sandbox, "Не е архив на Tixel."},
        {"empty file", dir / "empty.sqlite", sandbox, "Не е архив на Tixel."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One case passes the sandbox folder itself as the source, and a folder has no bytes to
        // read.
        const std::string bytes = fs::is_regular_file(c.source) ? files::read(c.source) : "";
        EXPECT_EQ(message_of([&] { verify_backup(c.source, c.box, kNow); }), c.message);
        if (fs::is_regular_file(c.source)) {
            EXPECT_EQ(files::read(c.source), bytes);
        }
    }
    // Missing paths fail while being resolved, before any rule is looked at, hence FileError and
    // not RuleError.
    EXPECT_THROW(verify_backup(dir / "missing.sqlite", sandbox, kNow), FileError);
    EXPECT_THROW(verify_backup(good, dir / "missing", kNow), FileError);
    EXPECT_EQ(listing(sandbox).size(), 2u);  // marker and inside.sqlite: no drill folder left
}

TEST_F(Safety, VerifyRefusesACopyOrSourceThatChangesOnTheWay) {
    auto live = open_live();
    const fs::path good = backup_of(*live, "good.sqlite");
    const fs::path sandbox = prepare_sandbox(profile);
    // Sets the grade from 3 to 4 and leaves a sound database, so the integrity check passes and
    // only the fingerprint can notice.
    auto edit = [](const fs::path& p) {
        sql::Database db(p.string());
        db.exec("UPDATE students SET grade = 4");
    };
    // The order matters: the last case edits good.sqlite itself. Were it to run earlier, the
    // source would already hold grade 4 and the same edit on a copy would change nothing.
    const struct {
        const char* name;
        Stage stage;
        std::function<void(const fs::path& copy)> act;
        const char* message;
    } cases[] = {
        {"damaged copy", Stage::Copied,
         [](const fs::path& copy) {
             std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(4096);
             f << std::string(4096, '\xff');
         },
         "Възстановеното копие е невалидно."},
        {"different copy", Stage::Copied, edit, "Възстановените данни не съвпадат."},
        {"changed before reopening", Stage::Reopening, edit, "Данните не съвпадат след повторно отваряне."},
        {"source changed", Stage::Cleaned, [&](const fs::path&) { edit(good); },
         "Източникът е променен по време на проверката."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool reached = false;
        const Probe probe = [&](Stage stage, const fs::path& copy) {
            if (stage != c.stage) return;
            // Shows that the run got as far as the intended stage, so the refusal was not raised
            // by an earlier step.
            reached = true;
            c.act(copy);
        };
        EXPECT_EQ(message_of([&] { verify_backup(good, sandbox, kNow, probe); }), c.message);
        EXPECT_TRUE(reached);
        // The one entry is the marker. The destructor of the temporary folder clears up for the
        // refusals that come before the explicit removal.
        EXPECT_EQ(listing(sandbox).size(), 1u);  // the drill folder is gone whatever the outcome
    }
}

// ---------------------------------------------------------------- automatic verification

TEST_F(Safety, WithoutABackupTheFailureIsRetriedAfterADayNotAnHour) {
    // The profile has no backups folder at all yet, which counts as having no backup.
    Json s = verify_latest_if_due(profile, root, production, kT0);
    EXPECT_EQ(json::storage(s), json::storage(Json{{"ok", false},
                                                   {"attemptedAt", kT0},
                                                   {"error", "Няма архив за пробно възстановяване."},
                                                   {"operationsSent", 0}}));
    EXPECT_EQ(files::read(profile / status_file), json::storage(s));
    // No temporary file of the status write may stay beside the finished one.
    EXPECT_FALSE(fs::exists(profile / "restore-verification.json.pending"));

    // 3600 and 86399 seconds are both below the failure interval of 86400.
    for (double later : {3600.0, kDay - 1}) {
        Json skipped = verify_latest_if_due(profile, root, production, kT0 + later);
        EXPECT_EQ(skipped["skippedNotDue"], true);
        // The time of the real attempt stays, so hourly skips do not push the next attempt further
        // away.
        EXPECT_EQ(skipped["attemptedAt"], kT0);
    }
    EXPECT_EQ(status_on_disk(), s);  // a skip writes nothing

    // A backup now exists, but the failure holds the next attempt back until the full day has
    // passed.
    auto live = open_live();
    backup_of(*live, "manual.sqlite");
    // Exactly one day later is due, since the wait ends as soon as the elapsed time equals the
    // interval.
    s = verify_latest_if_due(profile, root, production, kT0 + kDay);
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["attemptedAt"], kT0 + kDay);
    EXPECT_EQ(s["checkedAt"], "2026-03-03T08:00:00+00:00");
    EXPECT_FALSE(s.contains("skippedNotDue"));
    EXPECT_EQ(status_on_disk(), s);
}

TEST_F(Safety, ASuccessIsSkippedForSevenDaysThenRepeated) {
    auto live = open_live();
    backup_of(*live, "manual.sqlite");
    const Json first = verify_latest_if_due(profile, root, production, kT0);
    ASSERT_EQ(first["ok"], true) << first;
    // verify_latest_if_due adds attemptedAt after verify_backup has returned its result, which
    // makes it the last member.
    EXPECT_EQ(json::storage(first.back()), json::storage(kT0));  // attemptedAt last, a number

    // One day would be enough after a failure; after a success, even 604799 seconds are still too
    // early.
    for (double later : {kDay, 7 * kDay - 1}) {
        Json skipped = verify_latest_if_due(profile, root, production, kT0 + later);
        EXPECT_EQ(skipped["skippedNotDue"], true);
        EXPECT_EQ(skipped["checkedAt"], first["checkedAt"]);
    }
    // The skips flagged only the objects they returned, not the file.
    EXPECT_FALSE(status_on_disk().contains("skippedNotDue"));

    const Json again = verify_latest_if_due(profile, root, production, kT0 + 7 * kDay);
    EXPECT_EQ(again["ok"], true);
    EXPECT_EQ(again["attemptedAt"], kT0 + 7 * kDay);
    EXPECT_FALSE(again.contains("skippedNotDue"));
}

// Only a numeric time that is not in the future holds the next attempt back. An attempt 10 seconds
// ahead gives an elapsed time of -10 and is repeated; a missing time or one given as text counts
// as the epoch.
TEST_F(Safety, PreviousStatusesThatDoNotHoldTheAttemptBack) {
    auto live = open_live();
    backup_of(*live, "manual.sqlite");
    const struct {
        const char* name;
        std::string previous;
        bool skipped;
    } cases[] = {
        {"recent success", json::storage(Json{{"ok", true}, {"attemptedAt", kT0 - 10}}), true},
        {"attempt in the future", json::storage(Json{{"ok", true}, {"attemptedAt", kT0 + 10}}), false},
        {"no attempt time", json::storage(Json{{"ok", true}}), false},
        {"attempt time as text", json::storage(Json{{"ok", true}, {"attemptedAt", std::to_string(kT0)}}), false},
        {"not JSON", "{", false},
        {"not an object", "[1]", false},
        {"empty object", "{}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the status left by the case before, so each case starts from its own text
        // alone.
        write(profile / status_file, c.previous);
        const Json s = verify_latest_if_due(profile, root, production, kT0);
        EXPECT_EQ(s.contains("skippedNotDue"), c.skipped);
        if (!c.skipped) {
            EXPECT_EQ(s["ok"], true);
            EXPECT_EQ(s["attemptedAt"], kT0);
        }
    }
}

TEST_F(Safety, TheNewestBackupOfEitherFolderIsVerified) {
    auto live = open_live();
    const fs::path automatic = backup_of(*live, "automatic/auto-20260301-100000-x.sqlite");
    // Makes the good automatic backup 100 seconds older than the foreign database written next,
    // which therefore becomes the newest.
    age(automatic, 100s);
    other_database(profile / "backups" / "20260302-100000-y.sqlite");
    // Newer than both databases, but its name ends in .pending, so it is passed over although it
    // contains .sqlite.
    write(profile / "backups" / "automatic" / "auto-20260302-110000-z.sqlite.abc.pending", "half written");

    EXPECT_EQ(newest_backup(profile), profile / "backups" / "20260302-100000-y.sqlite");
    Json s = verify_latest_if_due(profile, root, production, kT0);
    EXPECT_EQ(s["ok"], false);
    // The newest file decides alone: a refusal does not fall back to the older, good backup.
    EXPECT_EQ(s["error"], "Не е архив на Tixel.");

    // Now 200 seconds old against 100, so the automatic backup is the newest.
    age(profile / "backups" / "20260302-100000-y.sqlite", 200s);
    // A day later, because the failure just recorded would otherwise make this call a skip.
    s = verify_latest_if_due(profile, root, production, kT0 + kDay);
    EXPECT_EQ(s["ok"], true) << s;
}

TEST_F(Safety, ARefusedProfileEndsTheAttemptWithoutAStatus) {
    auto live = open_live();
    backup_of(*live, "manual.sqlite");
    EXPECT_EQ(message_of([&] { verify_latest_if_due(profile, root, synthetic, kT0); }), kProfileRefused);
    // The refusal leaves no status, so the call below is not held back by a failure interval and
    // can use the same time.
    EXPECT_FALSE(fs::exists(profile / status_file));

    // The marker is accepted with a line break at its end.
    write(profile / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY\n");
    EXPECT_EQ(verify_latest_if_due(profile, root, synthetic, kT0)["ok"], true);
}

// ---------------------------------------------------------------- worker

TEST_F(Safety, TheWorkerVerifiesAtOnceAndStopsWithinHalfASecond) {
    auto live = open_live();
    backup_of(*live, "manual.sqlite");
    Workers workers;
    start_verification(workers, profile, root, production);
    // Polls for the status file for up to 20 seconds, so a slow machine has time while a fast one
    // goes on at once.
    const auto until = steady_clock::now() + 20s;
    while (!fs::exists(profile / status_file) && steady_clock::now() < until) std::this_thread::sleep_for(10ms);
#if defined(__linux__)
    bool named = false;
    // On Linux each thread of the process has a folder here, and its comm file holds the thread's
    // name.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::ifstream(task.path() / "comm") >> name;
        named = named || name == worker_thread_name;
    }
    EXPECT_TRUE(named);
#endif
    std::this_thread::sleep_for(50ms);  // now waiting for the next hour
    const auto asked = steady_clock::now();
    workers.stop();
    // The worker is in a wait of 3600 seconds, so stopping this quickly shows that the signal ends
    // the wait early.
    EXPECT_LT(steady_clock::now() - asked, 500ms);
    EXPECT_EQ(status_on_disk()["ok"], true);
}

TEST_F(Safety, AWorkerWhoseRunsFailKeepsGoingAndStillStops) {
    Workers workers;
    start_verification(workers, profile, root, synthetic);  // refused profile: every run fails
    std::this_thread::sleep_for(100ms);
    // The first run has thrown by now in all likelihood; the thread still counts as running
    // because the loop swallows the exception.
    EXPECT_EQ(workers.running(), 1u);
    const auto asked = steady_clock::now();
    workers.stop();
    EXPECT_LT(steady_clock::now() - asked, 500ms);
    EXPECT_FALSE(fs::exists(profile / status_file));
}

// ---------------------------------------------------------------- restore drill

TEST_F(Safety, DrillOnAProductionProfileVerifiesTheNewestBackupWithoutTouchingTheLedger) {
    auto live = open_live();
    EXPECT_EQ(message_of([&] { restore_drill(*live, root, production); }),
              "Няма съществуващо резервно копие за проба.");

    const fs::path file = backup_of(*live, "automatic/auto-20260302-100000-x.sqlite");
    // The ledger now has grade 5 and the backup still 3, so the tables in the result show which of
    // the two was verified.
    live->db.run("UPDATE students SET grade = 5");  // the ledger moved on after the backup
    sql::Database copy(file.string());
    const Json expected = fingerprint(copy);
    const fs::path db = profile / "tixel.sqlite";
    // Taken after the last change to the ledger, so any difference later would come from the
    // drill.
    const LiveState before = live_state(db);

    const Json r = restore_drill(*live, root, production);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["checkedAt"], "2026-03-02T08:00:00+00:00");
    EXPECT_EQ(r["tables"], expected);
    EXPECT_NE(r["tables"], fingerprint(live->db));
    EXPECT_EQ(live_state(db), before);
    EXPECT_FALSE(fs::exists(profile / status_file));  // a drill is not recorded
}

TEST_F(Safety, DrillInLocalSyntheticModeNeedsTheMarkedProfile) {
    auto live = open_live();
    backup_of(*live, "manual.sqlite");
    EXPECT_EQ(message_of([&] { restore_drill(*live, root, synthetic); }), kProfileRefused);
    // The profile is checked before the sandbox is prepared, so a refusal creates no folder.
    EXPECT_FALSE(fs::exists(profile / sandbox_folder));

    write(profile / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY");
    EXPECT_EQ(restore_drill(*live, root, synthetic)["ok"], true);
}

// ---------------------------------------------------------------- closing evidence

TEST_F(Safety, ClosingEvidenceWithoutGoogleCache) {
    auto live = open_live();
    const Json backup = {{"lastBackup", "2026-03-02T10:00:00+02:00"}, {"error", ""}};
    // Comparing the text fixes the order of the members and the defaults: an empty lastSuccess, a
    // connection that is off and a null form.
    EXPECT_EQ(json::storage(local_evidence(*live, backup)),
              R"({"checkedAt": "2026-03-02T08:00:00+00:00", "lastSuccess": "", "connectionEnabled": false, )"
              R"("form": null, "backup": {"lastBackup": "2026-03-02T10:00:00+02:00", "error": ""}})");

    const struct {
        const char* file;
        bool enabled;
    } connections[] = {
        {R"({"enabled": true, "sales": "x"})", true},
        {R"({"enabled": "true"})", false},
        {R"({"enabled": 1})", false},
        {R"({"enabled": false})", false},
        {R"({"enabled": true)", false},
        {R"([true])", false},
    };
    // Only a well-formed object with the boolean true turns the flag on. Text, a number, an
    // unclosed object and an array all read as false, without an error.
    for (const auto& c : connections) {
        SCOPED_TRACE(c.file);
        write(profile / "google-connection.json", c.file);
        EXPECT_EQ(local_evidence(*live, Json::object())["connectionEnabled"], c.enabled);
    }
}

TEST_F(Safety, ClosingEvidenceReadsTheCachedSnapshot) {
    auto live = open_live();
    // The cache belongs to the Google feature; created here only as that feature would.
    live->db.exec("CREATE TABLE google_cache (key TEXT PRIMARY KEY, body TEXT NOT NULL)");
    const struct {
        const char* name;
        const char* body;  // nullptr: no snapshot row
        const char* last;
        Json form;
    } cases[] = {
        {"snapshot", R"({"formDelivery": {"ok": true, "url": "f"}, "lastSuccess": "2026-03-01T09:00:00+02:00"})",
         "2026-03-01T09:00:00+02:00", Json{{"ok", true}, {"url", "f"}}},
        {"no form", R"({"formDelivery": null, "lastSuccess": "2026-03-01T09:00:00+02:00"})",
         "2026-03-01T09:00:00+02:00", nullptr},
        {"last success not text", R"({"lastSuccess": 5})", "", nullptr},
        {"unreadable", "{", "", nullptr},
        {"no row", nullptr, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        live->db.exec("DELETE FROM google_cache");
        // Skipped for the case with a null body, which leaves the table there but without a
        // snapshot row.
        if (c.body) live->db.run("INSERT INTO google_cache (key, body) VALUES ('snapshot', ?)", c.body);
        // A second row is present in each case, with lastSuccess as its text, so reading the wrong
        // key would not go unnoticed.
        live->db.run("INSERT INTO google_cache (key, body) VALUES ('error', ?)", R"("lastSuccess")");
        // The same store is read again after each change of the table, so a result carried over
        // from the case before would fail here.
        const Json e = local_evidence(*live, nullptr);
        EXPECT_EQ(e["lastSuccess"], c.last);
        EXPECT_EQ(e["form"], c.form);
    }
}

}  // namespace
}  // namespace mealtix::operational_safety
