// Backups after every change, their failure, restoring over HTTP, and a crash in the
// middle of copying a large ledger.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "testing/fixtures.hpp"
#include "till.hpp"

namespace mealtix::testing {
namespace {

// Checks what backups leave on disk as well as what the till answers. Fixture tests each start a
// till with its own profile, change the ledger over HTTP, and compare the files under that profile
// before and after. Restores are tried with good, broken and crafted archives, and a refusal must
// leave the ledger as it was. The crash test works apart from the fixture: it starts three tills
// in turn on one profile and stops the second in the middle of copying. Direct access to the
// database file is confined to short scopes, so the connection is closed before the next step.
constexpr const char* kWarning = "Записът е успешен, но автоматичният архив не успя. Направете ръчен архив.";

// File names directly inside the folder, without those of subfolders. The error code turns a
// folder that does not exist into an empty set instead of an exception, so it can be called before
// a first backup.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

// Opens the copy read-only and without creating it: a check must not alter the file, and a missing
// copy must not turn into a new empty database that passes.
std::string integrity(const fs::path& file) {
    sql::Database::Options options;
    options.read_only = true;
    options.create = false;
    sql::Database db(file.string(), options);
    return db.integrity_check();
}

// Unlike a suite-wide till, this one is a plain member, so each test begins with a fresh ledger
// and may block, damage or replace its files without touching the others.
class Backups : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(till.start(), std::nullopt); }

    // Posts a method call in the operator's name. The operation id is empty unless the caller
    // gives one.
    Response call(const std::string& method, const Json& args, const std::string& operation_id = "") {
        return till.post("/api/rpc", Json{{"method", method}, {"args", args}, {"operatorName", "Мария"},
                                          {"operationId", operation_id}});
    }
    // The whole reply envelope of a successful call.
    Json ok(const Response& r) {
        // EXPECT does not stop the test, so after a wrong status the body is still read and
        // returned, and later checks may fail too.
        EXPECT_EQ(r.status, 200) << r.body;
        const Json body = r.json();
        EXPECT_EQ(body["ok"], true) << r.body;
        return body;
    }
    // Expects a refusal and returns its text. A reply without "error" gives an empty string, which
    // fails the caller's comparison and does not throw.
    std::string error(const Response& r) {
        EXPECT_EQ(r.status, 400) << r.body;
        return r.json().value("error", "");
    }
    // Opens next week for sales and returns its Monday: if today in Sofia were Wednesday 16
    // December 2026, the result would be 2026-12-21. The uuid makes the operation id new, so a
    // second call is not taken for a repeat of the first.
    std::string choose_week() {
        const std::string week = clock::format_date(clock::add_days(clock::monday_of(clock::sofia_today()), 7));
        ok(call("setPurchaseWeek", Json::array({week}), "week-" + crypto::uuid4()));
        return week;
    }
    // A form for lunch and snack on Monday and nothing on the other four days, 3.60 + 2.00 = 5.60
    // in all. Each call has a new saleId, so two forms for one week are separate sales with the
    // same coupons.
    Json sale(const std::string& week) {
        Json days = Json::array({Json{{"special", ""}, {"lunch", true}, {"snack", true}}});
        while (days.size() < 5) days.push_back(Json{{"special", ""}, {"lunch", false}, {"snack", false}});
        return Json{{"saleId", crypto::uuid4()},
                    {"weekStart", week},
                    {"prices", Json{{"lunchPrice", 3.6}, {"snackPrice", 2.0}, {"specialPrice", 4.5}}},
                    {"name", "синтетичен петров"},
                    {"classLetter", "а"},
                    {"days", days},
                    {"operatorName", "Мария"}};
    }
    fs::path automatic() const { return till.profile() / "backups" / "automatic"; }
    std::vector<std::string> restore_files() const {
        std::vector<std::string> out;
        // The uploaded archive and any side file of it (other restore- names belong to drills).
        for (const auto& n : listing(till.profile()))
            if (n.starts_with("restore-") && n.find(".sqlite") != std::string::npos) out.push_back(n);
        return out;
    }

    Till till;
};

TEST_F(Backups, EverySuccessfulChangeLeavesOneVerifiedAutomaticCopy) {
    EXPECT_FALSE(listing(automatic()).empty()) << "start-up takes one";
    const std::string week = choose_week();
    // Kept as functions so that each change runs between its own two listings; calling them here
    // would make the copies before the first listing.
    const std::vector<std::function<Response()>> changes = {
        [&] { return till.post("/api/settings", Json{{"employee", "Мария"}, {"tillName", "Каса 1"}}); },
        [&] { return call("saveSale", Json::array({sale(week)})); },
        [&] { return call("saveSale", Json::array({sale(week)})); },
    };
    for (const auto& change : changes) {
        const auto before = listing(automatic());
        const Json reply = ok(change());
        EXPECT_TRUE(reply["warning"].is_null()) << reply;
        std::vector<std::string> added;
        for (const auto& n : listing(automatic()))
            if (!before.count(n)) added.push_back(n);
        // Counts names that were not there before, so the removal of an older copy would not
        // disturb the result. No copy and two copies both fail.
        ASSERT_EQ(added.size(), 1u);
        EXPECT_TRUE(added[0].starts_with("auto-") && added[0].ends_with(".sqlite")) << added[0];
        EXPECT_EQ(integrity(automatic() / added[0]), "ok");
    }
    // A refused change takes no backup.
    const auto before = listing(automatic());
    // The number 1 is not a boolean, so the setting is refused. The text is ignored, but error()
    // still checks the 400.
    error(till.post("/api/settings", Json{{"second", 1}}));
    EXPECT_EQ(listing(automatic()), before);

    const Json status = till.get("/api/backup-status").json();
    EXPECT_TRUE(status["lastBackup"].is_string()) << status;
    EXPECT_EQ(status["error"], "");
}

TEST_F(Backups, FailedAutomaticBackupWarnsButKeepsTheSale) {
    const std::string week = choose_week();
    // A file where the folder should be: creating it fails even for root.
    fs::remove_all(till.profile() / "backups");
    // The temporary stream is closed at the end of the statement, so the file is in place before
    // the sale is sent.
    std::ofstream(till.profile() / "backups") << "not a folder";

    const Json reply = ok(call("saveSale", Json::array({sale(week)})));
    EXPECT_EQ(reply["warning"], kWarning);
    // ok() has checked the envelope; this is the sale's own result inside it. The sale is
    // committed although the copy after it failed.
    EXPECT_EQ(reply["result"]["ok"], true) << reply;
    // The status file lies beside the blocked folder, not in it, so the failure can still be
    // recorded. The route below must report the same text.
    const Json status = json::parse(files::read(till.profile() / "backup-status.json"));
    EXPECT_FALSE(status["error"].get<std::string>().empty()) << status;
    EXPECT_EQ(till.get("/api/backup-status").json()["error"], status["error"]);
    EXPECT_EQ(till.get("/api/state").json()["sales"].size(), 1u);

    // A backup asked for by hand is the whole purpose of the request, so here the failure is an
    // error and not a warning.
    EXPECT_FALSE(error(till.post("/api/backup-create", Json::object())).empty());

    fs::remove(till.profile() / "backups");
    const Json created = ok(till.post("/api/backup-create", Json::object()))["result"];
    EXPECT_EQ(created["error"], "");
    EXPECT_TRUE(created["lastBackup"].is_string());
    // The till makes the folder again by itself. The listing is not recursive, so a single entry
    // means the manual copy alone, with no "automatic" folder beside it.
    EXPECT_EQ(listing(till.profile() / "backups").size(), 1u);
}

TEST_F(Backups, RestoreReplacesTheLedgerOrNamesWhatBlocksIt) {
    ok(till.post("/api/settings", Json{{"employee", "Мария"}, {"tillName", "Каса 1"}}));
    const Response copy = till.get("/api/backup");
    ASSERT_EQ(copy.status, 200);
    // The header of an SQLite file is 16 bytes with a closing NUL. The length is given explicitly
    // because a string built from the literal alone would stop before that NUL.
    ASSERT_TRUE(copy.body.starts_with(std::string("SQLite format 3\0", 16)));
    const std::string data = crypto::base64(copy.body);

    // Changed after the copy was taken, so finding "Каса 1" again proves that the archive replaced
    // the ledger.
    ok(till.post("/api/settings", Json{{"tillName", "Каса 2"}}));
    const auto automatic_before = listing(automatic()).size();
    EXPECT_EQ(ok(till.post("/api/restore", Json{{"data", data}}))["result"], Json::object());
    EXPECT_EQ(till.get("/api/state").json()["config"]["tillName"], "Каса 1");
    // The uploaded archive is written to the profile for the restore and must be gone afterwards,
    // with its side files, whether the restore succeeds or is refused.
    EXPECT_TRUE(restore_files().empty());
    EXPECT_EQ(listing(automatic()).size(), automatic_before + 1) << "the restore is followed by a backup";

    // Bad input and another till's archive.
    EXPECT_EQ(error(till.post("/api/restore", Json{{"data", crypto::base64("not a database at all")}})),
              "Повреден архив");
    EXPECT_FALSE(error(till.post("/api/restore", Json{{"data", "@@@"}})).empty());

    // A local sale that was never transferred blocks the restore; nothing changes.
    ok(call("saveSale", Json::array({sale(choose_week())})));
    // Taken after the sale and compared as a whole, events included, so the refused restore may
    // not even leave an event behind. The archive is older than the sale and would have lost it.
    const std::string before = json::storage(till.get("/api/state").json());
    EXPECT_EQ(error(till.post("/api/restore", Json{{"data", data}, {"sameTillRecovery", true}})),
              "Възстановяването е отказано: местни покупки без потвърдено прехвърляне. Приключи операциите и "
              "синхронизацията преди възстановяване. Данните са запазени.");
    EXPECT_EQ(json::storage(till.get("/api/state").json()), before);
    EXPECT_TRUE(restore_files().empty());
}

// The live ledger's schema and rows, read beside the running till.
std::string ledger_contents(const fs::path& profile) {
    // A second connection to the file that the till has open; SQLite allows this between
    // processes, so the till need not be stopped.
    sql::Database db((profile / "tixel.sqlite").string());
    return test_support::database_contents(db);
}

// The backup bytes with one crafted change made to them.
std::string crafted(const fs::path& folder, const std::string& backup, const std::string& change) {
    const fs::path file = folder / ("crafted-" + crypto::uuid4() + ".sqlite");
    // Binary mode keeps the archive's bytes unchanged on platforms that translate line ends.
    std::ofstream(file, std::ios::binary) << backup;
    {
        // The inner scope closes the connection before the file is read back. Until then a change
        // could still be in a write-ahead log beside the file, and the bytes returned would lack
        // it.
        sql::Database db(file.string());
        db.exec(change);
    }
    std::string out = files::read(file);
    fs::remove(file);
    return out;
}

// Each case makes one change to a good backup: triggers, a view in place of a table, damaged
// settings, a wrong grade, a negative sale. The archive must be refused with the right message,
// and the till must go on selling.
TEST_F(Backups, RestoreRefusesArchivesThatWouldBreakTheTill) {
    ok(till.post("/api/settings", Json{{"employee", "Мария"}}));
    const std::string week = choose_week();
    const Response copy = till.get("/api/backup");
    ASSERT_EQ(copy.status, 200);
    test_support::TempFolder work;
    // Copies a sale under a new id and writes that id into its body too, so the refusal concerns
    // the negative total and the days, not a mismatch of ids. json() makes the days an array;
    // without it json_set would store a string. With no sale in the archive the SELECT would
    // insert nothing.
    const std::string negative_sale =
        "INSERT INTO sales(id, student, week, body, revision) SELECT 'crafted', student, week, json_set(json_set(body, '$.id', 'crafted'), "
        "'$.total', -50000, '$.days', json('[1, 0, 0, 0, 0]')), 1 FROM sales LIMIT 1";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CREATE TRIGGER hide AFTER INSERT ON events BEGIN DELETE FROM events WHERE id = new.id; END",
         "Невалиден архив"},
        {"CREATE TRIGGER block BEFORE INSERT ON sales BEGIN SELECT RAISE(ABORT, 'no'); END", "Невалиден архив"},
        {"DROP TABLE rpc_operations; CREATE VIEW rpc_operations AS SELECT 1 AS id", "Невалиден архив"},
        {"UPDATE settings SET value = 'not json {' WHERE key = 'tillName'", "Липсват настройки"},
        {"UPDATE settings SET value = json_set(value, '$.Обяд', -50000) WHERE key = 'prices'", "Липсват настройки"},
        {"UPDATE students SET grade = 'първи' WHERE rowid = 1", "Невалиден ученик"},
        {negative_sale, "Невалидна поръчка в архива"},
    };
    // A sale of the archive to carry the crafted one: the archive is taken after it.
    ok(call("saveSale", Json::array({sale(week)})));
    const std::string backup = till.get("/api/backup").body;
    for (const auto& [change, message] : cases) {
        SCOPED_TRACE(change);
        // Holds the schema as well as the rows, so a trigger or view that slipped in from the
        // archive would show.
        const std::string before = ledger_contents(till.profile());
        EXPECT_EQ(error(till.post("/api/restore", Json{{"data", crypto::base64(crafted(work.path, backup, change))},
                                                       {"sameTillRecovery", true}})),
                  message);
        EXPECT_EQ(ledger_contents(till.profile()), before);
        EXPECT_TRUE(restore_files().empty());

        // The till still sells, and the sale keeps its audit event.
        Json form = sale(week);
        Json sold = ok(call("saveSale", Json::array({form})))["result"];
        if (sold.value("requiresConfirmation", false)) {  // the same coupons as the sale before
            // Sending the signature back confirms the duplicate. The form keeps its saleId, so
            // this is the same sale tried again, not another one.
            form["duplicateConfirmation"] = sold["signature"];
            sold = ok(call("saveSale", Json::array({form})))["result"];
        }
        ASSERT_EQ(sold["ok"], true) << sold;
        // Looks for a sale event aimed at this very sale; the events of earlier rounds have other
        // targets.
        bool audited = false;
        const Json state = till.get("/api/state").json();
        for (const auto& e : state["events"])
            audited = audited || (e["kind"] == "sale" && e["target"] == sold["targetSaleId"]);
        EXPECT_TRUE(audited) << sold;
    }
}

TEST_F(Backups, ALedgerWithADamagedSettingStartsAnswersAndRestores) {
    ok(till.post("/api/settings", Json{{"employee", "Мария"}, {"tillName", "Каса 1"}}));
    const std::string data = crypto::base64(till.get("/api/backup").body);
    // The setting is damaged while the till is stopped, so the next start has to cope with it from
    // the beginning.
    till.stop();
    fs::remove(till.profile() / "running-url.txt");
    {
        sql::Database db((till.profile() / "tixel.sqlite").string());
        db.exec("UPDATE settings SET value = 'not json {' WHERE key = 'tillName'");
    }
    ASSERT_EQ(till.start(), std::nullopt);

    const std::string damaged =
        "Настройката tillName е повредена; запишете я отново в Настройки или възстановете архив.";
    const Response state = till.get("/api/state");
    ASSERT_EQ(state.status, 200);
    EXPECT_EQ(state.json()["warning"], damaged);
    // The unreadable setting is left out of the configuration and named in the warning; the rest
    // of the state is served as usual.
    EXPECT_FALSE(state.json()["config"].contains("tillName"));
    // Writing another setting is accepted, but the warning stays until tillName itself is sound
    // again.
    EXPECT_EQ(ok(till.post("/api/settings", Json{{"second", true}}))["warning"], damaged);

    // A good archive replaces the damaged ledger, and a second restore is taken as well.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ok(till.post("/api/restore", Json{{"data", data}}))["warning"].is_null());
        const Json restored = till.get("/api/state").json();
        EXPECT_EQ(restored["config"]["tillName"], "Каса 1");
        EXPECT_FALSE(restored.contains("warning"));
    }
}

// Books a sale, enlarges the ledger so that copying takes time, stops the till during six backup
// requests, then checks the files left behind and starts once more to find the sale.
TEST(BackupsCrash, KillDuringBackupsOfALargeLedgerLosesNothing) {
    const fs::path profile = fs::temp_directory_path() / ("mealtix-http-crash-" + crypto::uuid4());
    // Removes the profile on every way out, including a failed ASSERT, which returns early. It is
    // declared before the tills, so it is destroyed after them, and the error code keeps the
    // destructor from throwing.
    struct RemoveAfter {
        fs::path path;
        ~RemoveAfter() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove_after{profile};
    std::string sale_id;
    {
        Till till(profile);
        ASSERT_EQ(till.start(), std::nullopt);
        const std::string week = clock::format_date(clock::add_days(clock::monday_of(clock::sofia_today()), 7));
        auto rpc = [&](const std::string& method, const Json& args, const std::string& op) {
            const Response r = till.post("/api/rpc", Json{{"method", method}, {"args", args},
                                                          {"operatorName", "Мария"}, {"operationId", op}});
            EXPECT_EQ(r.status, 200) << r.body;
            return r.json()["result"];
        };
        rpc("setPurchaseWeek", Json::array({week}), "week-select-1");
        Json days = Json::array({Json{{"special", ""}, {"lunch", true}, {"snack", false}}});
        while (days.size() < 5) days.push_back(Json{{"special", ""}, {"lunch", false}, {"snack", false}});
        const Json booked = rpc("saveSale",
                                Json::array({Json{{"saleId", crypto::uuid4()},
                                                  {"weekStart", week},
                                                  {"prices", Json{{"lunchPrice", 3.6}, {"snackPrice", 2.0},
                                                                  {"specialPrice", 4.5}}},
                                                  {"name", "синтетичен петров"},
                                                  {"classLetter", "а"},
                                                  {"days", days},
                                                  {"operatorName", "Мария"}}}),
                                "");
        ASSERT_EQ(booked["ok"], true) << booked;
        // The id from the reply is what the last start is searched for.
        sale_id = booked["targetSaleId"].get<std::string>();
        till.stop();
    }
    // A killed till leaves its URL file behind; the next start writes a new one.
    fs::remove(profile / "running-url.txt");
    {
        // About 50 MB in a table the till does not know.
        sql::Database db((profile / "tixel.sqlite").string());
        db.exec("CREATE TABLE padding (bytes BLOB)");
        db.exec("BEGIN");
        // 12500 rows of 4000 random bytes make 50,000,000 bytes of content.
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12500) "
                "INSERT INTO padding SELECT randomblob(4000) FROM n");
        db.exec("COMMIT");
        // Moves the rows from the write-ahead log into the main file and empties the log, so the
        // next till starts with one large file to copy.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    {
        Till till(profile);
        ASSERT_EQ(till.start(), std::nullopt);
        std::vector<std::thread> calls;
        for (int i = 0; i < 6; ++i)
            calls.emplace_back([&] {
                // An exception that leaves a thread's function ends the whole test program, so a
                // broken connection has to be caught here.
                try {
                    till.post("/api/backup-create", Json::object());
                } catch (...) {
                    // The process was killed before it answered.
                }
            });
        // Time for the requests to arrive and copying to begin. How far it gets depends on the
        // machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // Stopped before the join: the requests still open are cut off, and the threads can end.
        till.stop();
        for (auto& t : calls) t.join();
    }
    fs::remove(profile / "running-url.txt");
    // Under backups: copies in progress, or complete copies that pass the check.
    int pending = 0, complete = 0;
    for (const auto& e : fs::recursive_directory_iterator(profile / "backups")) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        // Found anywhere in the name and then required at its end, so a side file such as one
        // ending in ".pending-journal" fails the test.
        if (name.find(".pending") != std::string::npos) {
            ++pending;
            EXPECT_TRUE(name.ends_with(".pending")) << name;
            continue;
        }
        ++complete;
        EXPECT_TRUE(name.ends_with(".sqlite")) << name;
        EXPECT_EQ(integrity(e.path()), "ok") << name;
    }
    EXPECT_GE(complete, 1);  // the start-up copies
    // Recorded and not asserted, since the stop may fall between two copies and leave none in
    // progress.
    RecordProperty("pending", pending);
    {
        Till till(profile);
        ASSERT_EQ(till.start(), std::nullopt);
        const Json sales = till.get("/api/state").json()["sales"];
        bool found = false;
        for (const auto& s : sales) found = found || s["id"] == sale_id;
        EXPECT_TRUE(found) << "the committed sale survives: " << sale_id << " in " << sales;
        till.stop();
    }
}

}  // namespace
}  // namespace mealtix::testing
