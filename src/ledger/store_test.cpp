/*
 * Exercises the Store on real SQLite files in temporary folders: creating and reopening a ledger,
 * the settings rules, audit records, joined transactions, snapshots and a timed run with many
 * threads. A typical test changes the ledger through settings() or atomic_write() and reads it
 * back through config(), events() or a plain count. Direct SQL is used to plant a state without
 * passing the settings rules, or to change a row behind their back. Where another writer matters,
 * a second Store on the same file plays that part, since each Store has a connection of its own.
 */
#include "ledger/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using test_support::TempFolder;

namespace fs = std::filesystem;

// Runs a query that yields one row and returns its first column. The result of step() is not
// looked at, so the SQL must give a row, as a bare count(*) does even on an empty table.
int count(Store& s, const char* sql) {
    auto q = s.db.prepare(sql);
    q.step();
    return static_cast<int>(q.integer(0));
}

// Opens the same file twice: the first opening makes the missing folder, the schema and the
// defaults, the second may only fill in what is gone. Neither may leave an audit record.
TEST(Store, CreatesSchemaAndDefaultsOnce) {
    TempFolder dir;
    const fs::path file = dir.path / "nested" / "tixel.sqlite";
    std::string device;
    {
        Store s(file);
        const Json c = s.config();
        EXPECT_EQ(c["employee"], "");
        EXPECT_EQ(c["week"], "");
        EXPECT_EQ(c["second"], false);
        EXPECT_EQ(c["autoGoogleSales"], false);
        // Compared as text, so the order of the kinds counts as well as their prices.
        EXPECT_EQ(json::storage(c["prices"]),
                  R"({"Обяд": 360, "Пържола": 450, "Кюфте": 450, "Кебапче": 450, "Закуска": 200})");
        EXPECT_EQ(c["tillName"], "");
        // The device is generated when the ledger is created, so the test can check only its
        // length here (a UUID text has 36 characters) and that it stays the same later.
        device = c["device"].get<std::string>();
        EXPECT_EQ(device.size(), 36u);
        // Removes one default row so that the second opening has something to restore, while the
        // device row must survive untouched.
        s.db.run("DELETE FROM settings WHERE key = 'tillName'");
        auto mode = s.db.prepare("PRAGMA journal_mode");
        mode.step();
        EXPECT_EQ(mode.text(0), "wal");
    }
    Store again(file);
    // A reopening that wrote every default again would give a new device here; one that skipped
    // existing ledgers altogether would leave tillName missing on the next check.
    EXPECT_EQ(again.config()["device"], device);
    EXPECT_EQ(again.config()["tillName"], "");
    EXPECT_EQ(count(again, "SELECT count(*) FROM events"), 0);
}

// Each row: the change, the week set before it, the closed weeks, the expected refusal ("" = passes).
struct SettingsCase {
    const char* name;
    const char* data;
    // Plain text such as 2026-12-14; the test encodes it as JSON before storing it, because
    // settings values are kept as JSON.
    const char* week;
    std::vector<std::string> closed;
    // Compared with the whole message, so each case also fixes which rule answers when several
    // could.
    const char* error;
};

// Runs each case on a fresh ledger, so no case depends on the week, operator or audit records of
// the one before it.
TEST(Store, SettingsRules) {
    // A week may change only after the current one is closed, and only to a Monday that is not
    // closed. From 2026-12-14, moving to 2026-12-21 is refused while the closed list is empty and
    // passes once it holds 2026-12-14. Moving to 2026-12-07 with both weeks closed gets past the
    // first rule and is refused by the second. Prices must be JSON integers for exactly the known
    // kinds, so 2.0 and true are refused although they would convert to whole numbers.
    const std::vector<SettingsCase> cases = {
        {"no operator yet", R"({"second": true})", "", {}, "Задайте служител в Настройки"},
        {"operator with the change", R"({"employee": "Мария", "second": true})", "", {}, ""},
        {"blank operator", R"({"employee": "   "})", "", {}, "Въведете служител"},
        {"operator not text", R"({"employee": 5})", "", {}, "Въведете служител"},
        {"a Wednesday", R"({"employee": "М", "week": "2026-12-16"})", "", {}, "Изберете понеделник"},
        {"30 February", R"({"employee": "М", "week": "2026-02-30"})", "", {}, "Невалидна дата"},
        {"week not text", R"({"employee": "М", "week": 5})", "", {}, "Невалидна дата"},
        {"first Monday", R"({"employee": "М", "week": "2026-12-14"})", "", {}, ""},
        {"open week stays", R"({"employee": "М", "week": "2026-12-21"})", "2026-12-14", {},
         "Първо приключете активната седмица"},
        {"same week again", R"({"employee": "М", "week": "2026-12-14"})", "2026-12-14", {}, ""},
        {"after closing", R"({"employee": "М", "week": "2026-12-21"})", "2026-12-14", {"2026-12-14"}, ""},
        {"into a closed week", R"({"employee": "М", "week": "2026-12-07"})", "2026-12-14",
         {"2026-12-14", "2026-12-07"}, "Тази седмица е приключена"},
        {"prices at the bounds",
         R"({"employee": "М", "prices": {"Обяд": 0, "Пържола": 100000, "Кюфте": 1, "Кебапче": 2, "Закуска": 3}})",
         "", {}, ""},
        {"price missing", R"({"employee": "М", "prices": {"Обяд": 0, "Пържола": 1, "Кюфте": 1, "Кебапче": 2}})",
         "", {}, "Невалидни цени в центове"},
        {"price extra",
         R"({"employee": "М", "prices": {"Обяд": 0, "Пържола": 1, "Кюфте": 1, "Кебапче": 2, "Закуска": 3, "Чай": 1}})",
         "", {}, "Невалидни цени в центове"},
        {"price fraction",
         R"({"employee": "М", "prices": {"Обяд": 3.5, "Пържола": 1, "Кюфте": 1, "Кебапче": 2, "Закуска": 3}})",
         "", {}, "Невалидни цени в центове"},
        {"price 2.0",
         R"({"employee": "М", "prices": {"Обяд": 2.0, "Пържола": 1, "Кюфте": 1, "Кебапче": 2, "Закуска": 3}})",
         "", {}, "Невалидни цени в центове"},
        {"price boolean",
         R"({"employee": "М", "prices": {"Обяд": true, "Пържола": 1, "Кюфте": 1, "Кебапче": 2, "Закуска": 3}})",
         "", {}, "Невалидни цени в центове"},
        {"price negative",
         R"({"employee": "М", "prices": {"Обяд": -1, "Пържола": 1, "Кюфте": 1, "Кебапче": 2, "Закуска": 3}})",
         "", {}, "Невалидни цени в центове"},
        {"price too high",
         R"({"employee": "М", "prices": {"Обяд": 100001, "Пържола": 1, "Кюфте": 1, "Кебапче": 2, "Закуска": 3}})",
         "", {}, "Невалидни цени в центове"},
        {"prices not an object", R"({"employee": "М", "prices": [1]})", "", {}, "Невалидни цени в центове"},
        {"till name blanks", R"({"employee": "М", "tillName": "   "})", "", {},
         "Въведете име на устройството до 80 знака"},
        {"till name 80 after trimming",
         R"({"employee": "М", "tillName": "  ЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯ  "})",
         "", {}, ""},
        {"till name 81",
         R"({"employee": "М", "tillName": "ЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯ"})",
         "", {}, "Въведете име на устройството до 80 знака"},
        {"till name not text", R"({"employee": "М", "tillName": 7})", "", {},
         "Въведете име на устройството до 80 знака"},
        {"second not boolean", R"({"employee": "М", "second": 1})", "", {}, "Невалидна настройка"},
        {"auto sales not boolean", R"({"employee": "М", "autoGoogleSales": "да"})", "", {},
         "Невалидна настройка за автоматично изпращане"},
        {"unknown key with a valid change", R"({"employee": "М", "second": true, "colour": 1})", "", {},
         "Невалидна настройка"},
        {"device is fixed", R"({"employee": "М", "device": "x"})", "", {}, "Невалидна настройка"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        Store s(dir.path / "tixel.sqlite");
        s.atomic_write([&] {
            // Sets the starting week behind the settings rules, which would demand an operator and
            // write an audit record; the event counts below rely on there being none yet.
            s.db.run("UPDATE settings SET value = ? WHERE key = 'week'", json::storage(Json(c.week)));
            for (const auto& w : c.closed) s.db.run("INSERT INTO closed(week) VALUES (?)", w);
        });
        // Taken after the week is planted, so it is the exact state that a refusal must keep and
        // that the audit record must show as its before.
        const Json before = s.config();
        const Json data = json::parse(c.data);
        // Tests the first character: "" starts with the terminating zero, which means that the
        // change must pass.
        if (*c.error) {
            try {
                s.settings(data);
                // Reached only when settings() did not throw. It records the failure without
                // leaving the test, so the checks after the catch still run.
                ADD_FAILURE() << "accepted";
            } catch (const RuleError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            // A refusal must be total. The case with an unknown key also carries a valid "second":
            // true, and that part must not be stored either.
            EXPECT_EQ(s.config(), before);
            EXPECT_EQ(count(s, "SELECT count(*) FROM events"), 0);
        } else {
            s.settings(data);
            const Json after = s.config();
            // Values are stored exactly as given. The till name that fits 80 characters only after
            // trimming keeps its outer blanks in the ledger, since trimming serves the length
            // check alone.
            for (const auto& [key, value] : data.items()) EXPECT_EQ(after[key], value) << key;
            const Json events = s.events();
            // One change gives one record, however many keys it sets. ASSERT stops the test here,
            // because the lines below index the first record.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0]["kind"], "settings");
            EXPECT_EQ(events[0]["target"], "settings");
            EXPECT_EQ(events[0]["employee"], after["employee"]) << "the operator after the change";
            // The before and after members are JSON text inside the record and need a second
            // parse. Each holds the whole configuration, not just the keys that changed.
            EXPECT_EQ(json::parse(events[0]["before"].get<std::string>()), before);
            EXPECT_EQ(json::parse(events[0]["after"].get<std::string>()), after);
        }
    }
}

// With require_employee false a change passes on a ledger that has no operator, and its audit
// record then carries the empty employee setting.
TEST(Store, SettingsWithoutOperatorCheckWhenAsked) {
    TempFolder dir;
    Store s(dir.path / "tixel.sqlite");
    s.settings(json::parse(R"({"second": true})"), false);
    EXPECT_EQ(s.config()["second"], true);
    EXPECT_EQ(s.events()[0]["employee"], "");
}

// Checks that a settings change and an audit record made inside an outer write share its fate:
// when the outer function throws, both disappear although settings() had already returned
// normally.
TEST(Store, NestedWritesLeaveNothingWhenTheOwnerFails) {
    TempFolder dir;
    Store s(dir.path / "tixel.sqlite");
    s.settings(json::parse(R"({"employee": "Иван"})"));
    EXPECT_THROW(s.atomic_write([&] {
        s.settings(json::parse(R"({"second": true})"));  // joins, does not commit
        s.log("sale", "x", nullptr, Json::object());
        EXPECT_TRUE(s.db.in_transaction());
        throw RuleError("по-късен отказ");
    }),
                 RuleError);
    // The scope guard of atomic_write must both roll back and restore the flag to its value from
    // before the call, or later operations would believe that they are still nested.
    EXPECT_FALSE(s.db.in_transaction());
    EXPECT_FALSE(s.atomic_rpc);
    EXPECT_EQ(s.config()["second"], false);
    // The one record left belongs to the operator change made before the failing write. The nested
    // settings change and the "sale" record are gone.
    EXPECT_EQ(count(s, "SELECT count(*) FROM events"), 1);
}

// Follows the no-network check through an owned write, a joined write, a failure and a read
// snapshot. The check takes no Store, so it has to know of the open write by itself.
TEST(Store, NoNetworkCheckFailsInsideEveryAtomicWriteAndPassesAfter) {
    TempFolder dir;
    Store s(dir.path / "tixel.sqlite");
    // Turns the check's exception into a boolean, so that one probe serves for both the allowed
    // and the refused state.
    const auto allowed = [] {
        try {
            sql::assert_no_write_transaction();
            return true;
        } catch (const std::logic_error&) {
            return false;
        }
    };
    EXPECT_TRUE(allowed());
    s.atomic_write([&] {
        EXPECT_FALSE(allowed());
        s.atomic_write([&] { EXPECT_FALSE(allowed()); });  // joined, still inside
        // The joined write has returned, but only the owner commits, so the transaction is still
        // open and the check must still refuse.
        EXPECT_FALSE(allowed());
    });
    EXPECT_TRUE(allowed());
    EXPECT_THROW(s.atomic_write([&] {
        // The exception passes through two scopes. The inner one does not own the transaction and
        // leaves it alone; the outer one rolls it back.
        s.atomic_write([&] { throw RuleError("отказ"); });
    }),
                 RuleError);
    EXPECT_TRUE(allowed());  // rolled back
    // read_snapshot returns what its function returns, so the probe's answer comes straight back.
    EXPECT_TRUE(s.read_snapshot(allowed));  // a read holds no one back
}

TEST(Store, ReadersOrderAndFilter) {
    TempFolder dir;
    Store s(dir.path / "tixel.sqlite");
    s.atomic_write([&] {
        // Inserted out of order on purpose of the check below: the readers sort by grade, then
        // letter, then name. Асен and Вера are both in 1А and go by name, Ана in 1Б follows, and
        // Борис in grade 2 comes last.
        s.db.run("INSERT INTO students VALUES ('b', 'Борис', 2, 'А'), ('a', 'Ана', 1, 'Б'), ('c', 'Вера', 1, 'А'), "
                 "('d', 'Асен', 1, 'А')");
        int n = 0;
        // Gives s1 to pupil a, s2 to b and s3 to a. The newest row is therefore s3, and pupil a
        // has two sales.
        for (const char* student : {"a", "b", "a"}) {
            Json sale = {{"id", "s" + std::to_string(++n)}, {"student", student}, {"week", "2026-12-14"},
                         {"status", "active"}};
            s.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, ?, ?, ?, 1)",
                     sale["id"].get<std::string>(), student, "2026-12-14", json::storage(sale));
        }
    });
    std::vector<std::string> names;
    for (const auto& st : s.students()) names.push_back(st["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Асен", "Вера", "Ана", "Борис"}));
    const Json all = s.sales();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["id"], "s3");
    EXPECT_EQ(s.sales("a").size(), 2u);
    // Both filters must hold together: pupil a has sales, but none in that week, so the result is
    // empty.
    EXPECT_EQ(s.sales("a", "2026-12-21").size(), 0u);
    EXPECT_EQ(s.sales(std::nullopt, "2026-12-14").size(), 3u);
    EXPECT_TRUE(Store::active(all[0]));
}

// A ledger written by a till before the row blocks and the view indexes: opening it
// adds them, counts its rows once and changes none of its data; opening it again
// changes nothing.
TEST(Store, OpeningAnOlderLedgerAddsTheViewIndexesOnce) {
    // Builds the old file by hand through sql::Database, because opening it as a Store would
    // already add what the test wants to be missing.
    TempFolder dir;
    const fs::path file = dir.path / "tixel.sqlite";
    {
        sql::Database old(file.string());
        old.exec("PRAGMA journal_mode=WAL");
        // These tables have neither the row block counts nor the indexes events_changes and
        // google_sale_operations_local, which the first opening has to supply.
        for (const char* statement : {
                 "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
                 "CREATE TABLE students (id TEXT PRIMARY KEY, name TEXT NOT NULL, grade INTEGER NOT NULL, "
                 "letter TEXT NOT NULL)",
                 "CREATE TABLE sales (id TEXT PRIMARY KEY, student TEXT NOT NULL, week TEXT NOT NULL, "
                 "body TEXT NOT NULL, revision INTEGER NOT NULL)",
                 "CREATE TABLE events (id TEXT PRIMARY KEY, at TEXT NOT NULL, employee TEXT NOT NULL, "
                 "kind TEXT NOT NULL, target TEXT NOT NULL, before TEXT, after TEXT)",
                 "CREATE TABLE requests (id TEXT PRIMARY KEY, body TEXT NOT NULL)",
                 "CREATE TABLE closed (week TEXT PRIMARY KEY)",
                 "CREATE TABLE imports (id TEXT PRIMARY KEY)",
                 "CREATE TABLE google_sale_operations (id TEXT PRIMARY KEY, local_id TEXT NOT NULL, "
                 "payload TEXT NOT NULL, state TEXT NOT NULL, error TEXT NOT NULL, result TEXT NOT NULL)",
                 "CREATE INDEX sales_student_week ON sales(student, week)",
                 "CREATE INDEX sales_week ON sales(week)",
                 "CREATE INDEX events_target_kind ON events(target, kind)"})
            old.exec(statement);
        old.run("INSERT INTO settings(key, value) VALUES ('device', '\"old-till\"')");
        // Rows in three blocks, with gaps where sales were changed.
        old.begin_immediate();
        for (int i = 1; i <= 300; ++i) {
            if (i % 7 == 0) continue;
            const std::string id = "s" + std::to_string(i);
            // The rowid is set explicitly so that each sale's block is known: rowid 127 falls in
            // block 0 and 128 in block 1.
            old.run("INSERT INTO sales(rowid, id, student, week, body, revision) VALUES (?, ?, 'p', '2026-12-14', ?, 1)",
                    i, id, "{\"id\": \"" + id + "\"}");
            old.run("INSERT INTO events(id, at, employee, kind, target, before, after) "
                    "VALUES (?, '2026-12-14T10:00:00+02:00', 'Ана', ?, ?, '{}', '{}')",
                    "e" + id, i % 5 == 0 ? "update" : "sale", id);
        }
        old.commit();
    }
    // Joins the sales and events into one string in row order, so that a single comparison notices
    // a lost, added, moved or edited row in the columns it covers.
    const auto data = [](Store& s) {
        std::string out;
        for (const char* sql : {"SELECT group_concat(r || id || body, ',') FROM (SELECT rowid AS r, * FROM sales ORDER BY rowid)",
                                "SELECT group_concat(id || kind || target, ',') FROM (SELECT * FROM events ORDER BY rowid)"}) {
            auto q = s.db.prepare(sql);
            q.step();
            out += q.text(0) + "|";
        }
        return out;
    };
    // Reads the stored counts as they are, without counting the sales again, so a wrong or doubled
    // count shows.
    const auto blocks = [](Store& s) {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        auto q = s.db.prepare("SELECT block, rows FROM sales_row_blocks ORDER BY block");
        while (q.step()) out.emplace_back(q.integer(0), q.integer(1));
        return out;
    };
    // rowid / 128 of 1..300 without the multiples of 7: 127 - 18, 128 - 18, 45 - 6.
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{0, 109}, {1, 110}, {2, 39}};
    std::string before;
    {
        Store s(file);
        EXPECT_EQ(s.config()["device"], "old-till");
        EXPECT_TRUE(s.has_index("events_changes"));
        EXPECT_TRUE(s.has_index("google_sale_operations_local"));
        EXPECT_EQ(blocks(s), expected);
        // INDEXED BY makes SQLite reject the statement when the index is missing or cannot serve
        // the query, so this proves more than the index's name does.
        EXPECT_EQ(count(s, "SELECT count(*) FROM events INDEXED BY events_changes WHERE target = 's10' "
                           "AND kind IN ('update', 'cancel', 'monthly-cancel')"), 1);
        before = data(s);
        // Pins the start of the string to the first planted row: rowid 1, id s1 and its body make
        // 15 characters. Without this, two empty strings would compare as equal below.
        EXPECT_EQ(before.substr(0, 15), "1s1{\"id\": \"s1\"}");
    }
    Store again(file);
    // Counting must not add to what the first opening stored; block 0 stays at 109 instead of
    // growing to 218.
    EXPECT_EQ(blocks(again), expected);
    EXPECT_EQ(data(again), before);
    auto objects = again.db.prepare("SELECT count(*) FROM sqlite_master WHERE name LIKE 'sales_row_blocks%'");
    objects.step();
    EXPECT_EQ(objects.integer(0), 3);  // the table and its two triggers, once
}

// A new ledger has an empty employee setting, which employee() refuses. A name with outer blanks
// is accepted and comes back with them.
TEST(Store, EmployeeRefusedWhileBlank) {
    TempFolder dir;
    Store s(dir.path / "tixel.sqlite");
    EXPECT_THROW(s.employee(), RuleError);
    s.settings(json::parse(R"({"employee": " Мария "})"));
    EXPECT_EQ(s.employee(), " Мария ");
}

// Settings are read once per write transaction; every way they can change since must show.
TEST(Store, SettingsReadInAWriteSeeEveryChange) {
    TempFolder dir;
    Store s(dir.path / "tixel.sqlite");
    // A second connection to the same file, needed to change settings without the first connection
    // noticing any change of its own.
    Store other(dir.path / "tixel.sqlite");
    s.atomic_write([&] {
        // This read fills the memo for the open transaction, so the direct update that follows is
        // a real test of dropping it.
        EXPECT_EQ(s.config()["week"], "");
        // Written on this connection inside the same transaction, bypassing settings().
        s.db.run("UPDATE settings SET value = '\"2026-12-14\"' WHERE key = 'week'");
        EXPECT_EQ(s.config()["week"], "2026-12-14");
        // Through the settings rules, which write by upsert.
        s.settings(json::parse(R"({"employee": "Иван", "tillName": "Каса 2"})"), false);
        EXPECT_EQ(s.config()["tillName"], "Каса 2");
    });
    // A new transaction must read the committed value, and this read leaves a memo behind for the
    // next step to outdate.
    s.atomic_write([&] { EXPECT_EQ(s.config()["week"], "2026-12-14"); });
    // Another connection between two transactions of this one.
    other.atomic_write([&] { other.db.run("UPDATE settings SET value = '\"2026-12-21\"' WHERE key = 'week'"); });
    // This connection has changed no row since its last read, so only the new transaction can tell
    // it that the memo is stale.
    s.atomic_write([&] { EXPECT_EQ(s.config()["week"], "2026-12-21"); });
    // A rolled-back change is not seen afterwards.
    EXPECT_THROW(s.atomic_write([&] {
        s.db.run("UPDATE settings SET value = 'true' WHERE key = 'second'");
        // Inside the transaction the uncommitted value must be visible, and it may be remembered
        // at this point.
        EXPECT_EQ(s.config()["second"], true);
        throw RuleError("отказ");
    }),
                 RuleError);
    // Checked once outside a write and once in a new one, because the memo belongs to write
    // transactions and a value remembered before the rollback could come back there.
    EXPECT_EQ(s.config()["second"], false);
    s.atomic_write([&] { EXPECT_EQ(s.config()["second"], false); });
}

// Sets a reader and a writer on two connections against each other, then tries to write from
// inside the snapshot, and last nests a snapshot in a write.
TEST(Store, ReadSnapshotSeesOneStateAndRefusesWrites) {
    TempFolder dir;
    Store s(dir.path / "tixel.sqlite");
    Store other(dir.path / "tixel.sqlite");
    s.read_snapshot([&] {
        // The first read happens before the other connection writes, so the snapshot is fixed at
        // zero pupils.
        EXPECT_EQ(count(s, "SELECT count(*) FROM students"), 0);
        other.atomic_write([&] { other.db.run("INSERT INTO students VALUES ('a', 'Ана', 1, 'А')"); });
        // The other connection has committed by now, yet this snapshot must still count zero.
        EXPECT_EQ(count(s, "SELECT count(*) FROM students"), 0);
        // atomic_write refuses before it begins a transaction or calls its function, so the log
        // call inside never runs.
        EXPECT_THROW(s.atomic_write([&] { s.log("sale", "x", nullptr, nullptr); }), std::logic_error);
        // The function given is empty, so the exception can only come from gated() itself.
        EXPECT_THROW(s.db.gated([] {}), std::logic_error);
    });
    EXPECT_FALSE(s.db.in_transaction());
    // With the snapshot ended, the same query sees the pupil that was committed meanwhile.
    EXPECT_EQ(count(s, "SELECT count(*) FROM students"), 1);
    EXPECT_EQ(count(s, "SELECT count(*) FROM events"), 0);
    // Inside a write it simply joins.
    s.atomic_write([&] { s.read_snapshot([&] { s.log("sale", "x", nullptr, nullptr); }); });
    EXPECT_EQ(count(s, "SELECT count(*) FROM events"), 1);
}
// Many threads writing, reading and taking online backups of one ledger at once.
TEST(StoreStress, ConcurrentWritesReadsAndBackups) {
    TempFolder dir;
    const fs::path file = dir.path / "tixel.sqlite";
    { Store init(file); }
    constexpr int kWriters = 10, kReaders = 3, kBackers = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // One set for each writer, created before the threads start. A writer touches only its own set
    // and the main thread reads them after joining, so no lock is needed.
    std::vector<std::set<std::string>> committed(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value, since the loop variable changes while the
        // thread runs.
        threads.emplace_back([&, w] {
            Store s(file);
            for (int i = 0; !stop; ++i) {
                // Writer and round together make the id unique, such as w3-12, so threads cannot
                // collide on the primary key.
                const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
                try {
                    s.atomic_write([&] {
                        Json body = {{"id", id}, {"student", "p"}, {"week", "2026-12-14"}, {"pad", std::string(600, 'x')}};
                        s.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, 'p', ?, ?, 1)", id,
                                 "2026-12-14", json::storage(body));
                        s.log("sale", id, nullptr, body, std::string("stress"));
                        // Thrown after both inserts, in rounds 0, 7, 14 and so on, so each such
                        // rollback has a sale and an audit record to undo.
                        if (i % 7 == 0) throw RuleError("отказ");  // some roll back
                    });
                    // Reached only when atomic_write has returned, which means that the commit
                    // succeeded. A refused round skips it.
                    committed[w].insert(id);
                } catch (const RuleError&) {
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            Store s(file);
            while (!stop) {
                try {
                    // Only the absence of an exception is checked here; the number of sales
                    // changes all the time while the writers run.
                    const Json sales = s.sales(std::nullopt, "2026-12-14");
                    (void)sales;
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (int b = 0; b < kBackers; ++b) {
        threads.emplace_back([&, b] {
            Store s(file);
            for (int i = 0; !stop; ++i) {
                try {
                    // Each backup thread has its own file name and writes over its previous copy,
                    // so two backups never share a target.
                    const fs::path copy = dir.path / ("copy-" + std::to_string(b) + ".sqlite");
                    s.db.backup_to(copy.string());
                    // Opened as a bare database and not as a Store, so the check sees the copy
                    // without any schema work done on it first.
                    sql::Database check(copy.string());
                    EXPECT_EQ(check.integrity_check(), "ok");
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // Each thread finishes its current round before it sees the flag. The sets may be read only
    // after every join below.
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    Store s(file);
    EXPECT_EQ(s.db.integrity_check(), "ok");
    std::set<std::string> present;
    auto q = s.db.prepare("SELECT id FROM sales");
    while (q.step()) present.insert(q.text(0));
    std::size_t total = 0;
    for (const auto& ids : committed) {
        total += ids.size();
        // Each id whose commit was reported must be in the ledger: a missing one is a lost write.
        for (const auto& id : ids) EXPECT_TRUE(present.count(id)) << id;
    }
    // All committed ids are present and unique, so equal sizes mean that the ledger holds nothing
    // else. With 200 committed and 201 present, one refused round would have left its sale behind.
    EXPECT_EQ(present.size(), total) << "no rolled-back row survives";
    // Keeps the test from passing when the writers got almost nothing done.
    EXPECT_GT(total, 100u);
    // Each committed round wrote one audit record and opening a Store writes none, so records and
    // sales must match in number.
    EXPECT_EQ(count(s, "SELECT count(*) FROM events"), static_cast<int>(total));
}

}  // namespace
}  // namespace mealtix
