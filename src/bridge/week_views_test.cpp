/*
 * Checks the week views on a fresh ledger in a temporary folder with a fixed clock, mostly through
 * bridge calls and in places by calling the functions directly. The Ledger fixture inserts rows
 * straight into the tables, which lets a test build states such as a cancelled sale or a closed
 * week that is still active. The first tests cover contents, refusals and logged events. The later
 * ones attach an SQLite trace to the connection, to count cache reads and to look for full table
 * scans, or compare one week's output with that of a context built over the whole ledger.
 */
#include "bridge/week_views.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/coupon_report.hpp"
#include "ledger/sale_view.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "google/google_cache.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/store.hpp"
#include "shell/app.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using test_support::TempFolder;

namespace fs = std::filesystem;
using namespace std::chrono;

// Both dates are Mondays, seven days apart; the fixture makes the first one active and the tests
// move to the second.
const char* const kWeek = "2026-03-02";
const char* const kNext = "2026-03-09";

// A ledger on Wednesday 4 March 2026 with the week of 2 March active and a few pupils.
struct Ledger {
    // The order of these members matters. The store opens its file inside the folder and the
    // bridge refers to the store, so they are built in this order and destroyed in reverse.
    TempFolder dir;
    // The store's clock reads this member through the captured this pointer, so the time stands
    // still at 10:00 UTC and two stamps taken in one test are equal.
    clock::TimePoint time = sys_days{2026y / March / 4} + 10h;
    Store store{dir.path / "tixel.sqlite", [this] { return time; }};
    Bridge bridge{store, shell::rpc_catalogue()};
    // Counts up with each call() so that two calls with the same arguments still carry different
    // operation ids.
    int op = 0;

    Ledger() {
        Bridge::initialize(store);
        store.settings(Json{{"employee", "Мария"}, {"week", kWeek}});
        pupil("p-ivan", "Иван Петров", 1, "А");
        pupil("p-maria", "Мария Илиева", 2, "Б");
        // The third-grade pupil is there to be left out: the pupil list takes grades 1 and 2.
        pupil("p-third", "Петър Третокласник", 3, "А");
    }
    void pupil(const std::string& id, const std::string& name, int grade, const std::string& letter) {
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES (?, ?, ?, ?)", id, name, grade, letter);
    }
    // A stored sale with a regular lunch and a snack on Monday.
    void sale(const std::string& id, const std::string& week, const std::string& status = "active",
              const Json& extra = Json::object(), const std::string& student = "p-ivan") {
        // The row is inserted directly, without the checks of a real sale, so a test can store a
        // sale in a closed week or without a week.
        Json days = Json::array();
        for (int i = 0; i < 5; ++i) days.push_back(Json{{"lunch", i == 0 ? "Обяд" : ""}, {"snack", i == 0}});
        // The total of 560 cents is one lunch at 360 plus one snack at 200, both on day index 0.
        Json body = Json{{"id", id},         {"student", student},  {"name", "Иван Петров"}, {"grade", 1},
                         {"letter", "А"},    {"week", week},        {"days", days},          {"total", 560},
                         {"status", status}, {"revision", 1},       {"source", "other-till"},
                         {"created", "2026-03-04T10:00:00+02:00"},  {"employee", "Мария"}};
        // The extras are applied after the defaults, so they can add a member or replace one that
        // is already set.
        for (const auto& [key, value] : extra.items()) body[key] = value;
        store.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, ?, ?, ?, 1)", id, student, week,
                     json::storage(body));
    }
    std::string week() { return store.config()["week"].get<std::string>(); }
    // Reads the first column of the first row, which suits the count(*) queries used here, as they
    // return exactly one row.
    int count(const std::string& sql) {
        auto q = store.db.prepare(sql);
        q.step();
        return static_cast<int>(q.integer(0));
    }
    Json call(const std::string& method, const Json& args) {
        return bridge.call(method, args, "Мария", "op-week-views-" + std::to_string(++op));
    }
    // Returns the message of the refusal, or empty text when the call went through. An exception
    // of another type is not caught and fails the test.
    std::string refusal(const std::string& method, const Json& args) {
        try {
            call(method, args);
        } catch (const RuleError& e) {
            return e.what();
        }
        return "";
    }
};

// The names come out in the order in which the object holds them, so comparing them checks the
// order of the members as well as their presence.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

std::vector<std::string> sale_ids(const Json& sales) {
    std::vector<std::string> out;
    for (const Json& s : sales) out.push_back(s["saleId"].get<std::string>());
    return out;
}

TEST(WeekViews, ConfigMembersAndPrices) {
    Ledger l;
    // Goes through the bridge, so this also checks that the method name leads to the config
    // builder.
    const Json config = l.call("getConfig", Json::array());
    EXPECT_EQ(keys(config), (std::vector<std::string>{"recordsWeekMinimum", "recordsWeekGoogleDate",
                                                      "backupCleanupAvailable", "lunchPrice", "snackPrice",
                                                      "specialPrice", "weekStart", "secondGradeEnabled",
                                                      "operatorName", "deviceId", "tillName", "menuPrices"}));
    EXPECT_EQ(config["menuPrices"], l.store.config()["prices"]);
    // Euros as numbers: 200 cents is written 2.0, not 2.
    const std::string text = json::storage(config);
    // One search for three neighbouring members checks their order, their values and the written
    // form of the numbers at once.
    EXPECT_NE(text.find(R"("lunchPrice": 3.6, "snackPrice": 2.0, "specialPrice": 4.5)"), std::string::npos) << text;
    // The fixed clock stands on Wednesday 4 March, and the Monday of that week is the 2nd.
    EXPECT_EQ(config["recordsWeekMinimum"], kWeek);
    EXPECT_EQ(config["recordsWeekGoogleDate"], "");
    EXPECT_TRUE(config["backupCleanupAvailable"].is_boolean());
    EXPECT_EQ(config["weekStart"], kWeek);
    EXPECT_EQ(config["secondGradeEnabled"], false);
    EXPECT_EQ(config["operatorName"], "Мария");
    EXPECT_EQ(config["deviceId"], l.store.config()["device"]);
    EXPECT_EQ(config["tillName"], "");

    // With the row gone the setting is absent, and the till name must still be empty text and not
    // null.
    l.store.db.run("DELETE FROM settings WHERE key = 'tillName'");
    EXPECT_EQ(week_views::config(l.bridge)["tillName"], "");
    // Settings are stored as JSON text, so the inner quotes belong to the value; without them it
    // would not parse as a string.
    l.store.db.run("INSERT INTO settings(key, value) VALUES ('tillName', '\"Каса 2\"')");
    EXPECT_EQ(week_views::config(l.bridge)["tillName"], "Каса 2");
}

TEST(WeekViews, CurrentListsActiveSalesOfTheActiveWeekOldestFirst) {
    Ledger l;
    // Rows get rising row ids as they are inserted, so s-old is the older of the two sales
    // expected below.
    l.sale("s-old", kWeek);
    l.sale("s-cancelled", kWeek, "cancelled");
    l.sale("s-new", kWeek);
    l.sale("s-other-week", "2026-02-23");
    l.sale("s-no-week", "");

    const Json sales = l.call("getSales", Json::array());
    EXPECT_EQ(sale_ids(sales), (std::vector<std::string>{"s-old", "s-new"}));
    EXPECT_EQ(sales[0]["classLetter"], "А");
    EXPECT_EQ(sales[0]["readOnly"], false);
    const Json kitchen = l.call("getKitchenReport", Json::array());
    // Two active sales with a Monday lunch give 2; the cancelled one and those of other weeks add
    // nothing.
    EXPECT_EQ(kitchen["days"][0]["regularLunch"], 2);

    // Without an active week only the sales without a week are current.
    l.store.db.run("UPDATE settings SET value = '\"\"' WHERE key = 'week'");
    EXPECT_EQ(sale_ids(week_views::current(l.bridge)), (std::vector<std::string>{"s-no-week"}));

    // A closed active week sells nothing and the kitchen counts zeros.
    l.store.db.run("UPDATE settings SET value = ? WHERE key = 'week'", json::storage(Json(kWeek)));
    // The closed mark is inserted by hand because resetCurrentWeek would also clear the active
    // week, and this case needs a week that is both active and closed.
    l.store.db.run("INSERT INTO closed(week) VALUES (?)", kWeek);
    EXPECT_EQ(l.call("getSales", Json::array()), Json::array());
    const Json empty = l.call("getKitchenReport", Json::array());
    // The report for no sales still lists its days, with zeros in them.
    for (const Json& day : empty["days"]) {
        EXPECT_EQ(day["totalLunch"], 0);
        EXPECT_EQ(day["snack"], 0);
    }
}

TEST(WeekViews, WeekViewOfAClosedWeekIsReadOnly) {
    Ledger l;
    // The four values cover a Tuesday, a day that February does not have, a number and a null. The
    // last two are stopped by the type check before the date is parsed.
    const std::pair<Json, const char*> invalid[] = {
        {"2026-03-03", "Изберете понеделник"},
        {"2026-02-30", "Невалидна дата"},
        {20260302, "Невалидна дата"},
        {nullptr, "Невалидна дата"},
    };
    for (const auto& [week, message] : invalid) {
        try {
            week_views::week_view(l.bridge, week);
            // Reached when a bad week was accepted; it records the failure and lets the loop go on
            // to the next value.
            ADD_FAILURE() << week.dump();
        } catch (const RuleError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }

    const std::string old = "2026-02-23";
    // The Monday lunches of w-active and w-google make up the kitchen's 2 below. The cancelled
    // sale is listed but not counted, and the missing one is neither.
    l.sale("w-active", old);
    l.sale("w-cancelled", old, "cancelled");
    l.sale("w-missing", old, "active", Json{{"missing", true}});
    l.sale("w-google", old, "active", Json{{"readOnly", true}, {"remoteId", "g-1"}});
    l.store.db.run("INSERT INTO closed(week) VALUES (?)", old);

    const Json view = week_views::week_view(l.bridge, old);
    EXPECT_EQ(keys(view), (std::vector<std::string>{"ok", "weekStart", "readOnly", "closed", "sales", "kitchenReport",
                                                    "generatedAt"}));
    EXPECT_EQ(view["ok"], true);
    EXPECT_EQ(view["weekStart"], old);
    EXPECT_EQ(view["readOnly"], true);
    EXPECT_EQ(view["closed"], true);
    EXPECT_EQ(view["generatedAt"], l.store.stamp());
    // The week view keeps the newest row first, the reverse of the insertion order above and of
    // what getSales returns.
    EXPECT_EQ(sale_ids(view["sales"]), (std::vector<std::string>{"w-google", "w-cancelled", "w-active"}));
    for (const Json& s : view["sales"]) {
        // The override applies to local sales too, not just to the one stored as read-only. The
        // status is the last key because week_view adds it after shaping the sale.
        EXPECT_EQ(s["readOnly"], true);
        EXPECT_EQ(keys(s).back(), "status");
    }
    EXPECT_EQ(view["sales"][1]["status"], "cancelled");
    EXPECT_EQ(view["sales"][2]["status"], "active");
    // The kitchen counts only the active ones.
    EXPECT_EQ(view["kitchenReport"]["days"][0]["regularLunch"], 2);

    // The closed mark belongs to one week, so closing the earlier week leaves this one open.
    EXPECT_EQ(week_views::week_view(l.bridge, kWeek)["closed"], false);
}

TEST(WeekViews, SetPurchaseWeekRules) {
    // One row of the table below: a setup that prepares a fresh ledger, the arguments of the call,
    // and the refusal that is expected.
    struct Case {
        const char* name;
        std::function<void(Ledger&)> setup;
        Json args;
        const char* message;  // empty: passes
    };
    // Builds a setup for a given state. The returned function keeps the pointer, which stays valid
    // because the cases pass string literals.
    const auto transfer = [](const char* state) {
        return [state](Ledger& l) {
            // The table has to be created first; while it is absent, the check for open operations
            // skips transfers altogether.
            reserve::ensure_tables(l.store);
            l.store.db.run("INSERT INTO reserve_transfers(id, sale_id, payload, state, error, receipt) "
                           "VALUES ('t-1', 's-1', '{}', ?, '', '{}')",
                           state);
        };
    };
    const auto google_change = [](const char* state) {
        return [state](Ledger& l) {
            l.store.db.run("INSERT INTO google_sale_operations(id, local_id, payload, state, error, result) "
                           "VALUES ('g-1', 's-1', '{}', ?, '', '{}')",
                           state);
        };
    };
    const auto refund = [](const char* status, const Json& extra) {
        // The extras are captured by copy, because the reference may be to a temporary that is
        // gone by the time the setup runs.
        return [status, extra](Ledger& l) {
            Json body = {{"requestId", "q-1"}, {"plan", {{"requestId", "q-1"}}}, {"syncStatus", status}};
            for (const auto& [key, value] : extra.items()) body[key] = value;
            l.store.db.run("CREATE TABLE reserve_refunds(id TEXT PRIMARY KEY, body TEXT NOT NULL)");
            l.store.db.run("INSERT INTO reserve_refunds(id, body) VALUES ('q-1', ?)", json::storage(body));
        };
    };
    const auto none = [](Ledger&) {};
    const char* const busy = "Има текущи продажби. Смяната не ги премества; приключи периода отделно.";
    const char* const waiting = "Има чакащи операции. Първо ги съгласувай.";
    // The cases follow the order of the checks: the date, the expected week, the closed mark,
    // current sales, then open operations. The cases for the same week show that sales and
    // transfers block a real change of week but not a repeated choice. A Google change in state
    // applied still counts as open; synced releases the week.
    const Case cases[] = {
        {"another week", none, Json::array({kNext, kWeek}), ""},
        {"no expected week", none, Json::array({kNext}), ""},
        {"a Tuesday", none, Json::array({"2026-03-10", kWeek}), "Изберете понеделник"},
        {"not a date", none, Json::array({"next", kWeek}), "Невалидна дата"},
        {"no week", none, Json::array(), "Невалидна дата"},
        {"stale expected", none, Json::array({kNext, "2026-02-23"}), "Седмицата е променена. Обнови екрана."},
        {"expected not text", none, Json::array({kNext, 5}), "Седмицата е променена. Обнови екрана."},
        {"closed week", [](Ledger& l) { l.store.db.run("INSERT INTO closed(week) VALUES (?)", kNext); },
         Json::array({kNext, kWeek}), "Приключена седмица: използвай „Преглед на седмица“."},
        {"active local sale", [](Ledger& l) { l.sale("s-1", kWeek); }, Json::array({kNext, kWeek}), busy},
        {"active local sale, same week", [](Ledger& l) { l.sale("s-1", kWeek); }, Json::array({kWeek, kWeek}), ""},
        {"only monthly, Google and cancelled sales",
         [](Ledger& l) {
             // Four sales that must not hold the week back: one has a monthlyId, one is read-only,
             // one is cancelled, and one lies in another week.
             l.sale("m-1_2026-03-02", kWeek, "active", Json{{"monthlyId", "m-1"}});
             l.sale("google-sale:1", kWeek, "active", Json{{"readOnly", true}});
             l.sale("s-2", kWeek, "cancelled");
             l.sale("s-3", "2026-02-23");
         },
         Json::array({kNext, kWeek}), ""},
        {"pending transfer", transfer("pending"), Json::array({kNext, kWeek}), waiting},
        {"conflicting transfer", transfer("conflict"), Json::array({kNext, kWeek}), waiting},
        {"delivered transfer", transfer("synced"), Json::array({kNext, kWeek}), ""},
        {"pending transfer, same week", transfer("pending"), Json::array({kWeek}), ""},
        {"pending Google change", google_change("pending"), Json::array({kNext, kWeek}), waiting},
        {"applied Google change", google_change("applied"), Json::array({kNext, kWeek}), waiting},
        {"conflicting Google change", google_change("conflict"), Json::array({kNext, kWeek}), waiting},
        {"synced Google change", google_change("synced"), Json::array({kNext, kWeek}), ""},
        {"pending refund", refund("pending", Json::object()), Json::array({kNext, kWeek}), waiting},
        {"refund in conflict", refund("conflict", Json::object()), Json::array({kNext, kWeek}), waiting},
        {"synced refund awaiting payout", refund("synced", {{"paymentPending", true}}), Json::array({kNext, kWeek}),
         waiting},
        {"synced refund awaiting cancellation", refund("synced", {{"cancellationPending", true}}),
         Json::array({kNext, kWeek}), waiting},
        {"synced refund", refund("synced", {{"paymentPending", false}}), Json::array({kNext, kWeek}), ""},
        {"attempt closed by a retirement", refund("local", {{"processClosedAt", "2026-03-01T10:00:00+02:00"}}),
         Json::array({kNext, kWeek}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own ledger, so the rows of one setup cannot decide the result of the
        // next.
        Ledger l;
        c.setup(l);
        // The count is taken after the setup, so that only events written by the call itself can
        // change it.
        const int events = l.count("SELECT count(*) FROM events");
        // Looks at the first character of the message, which is the terminating zero for the cases
        // that should pass.
        if (*c.message) {
            EXPECT_EQ(l.refusal("setPurchaseWeek", c.args), c.message);
            // A refusal must leave no trace: the week stays, no event is added and no operation is
            // recorded.
            EXPECT_EQ(l.week(), kWeek);
            EXPECT_EQ(l.count("SELECT count(*) FROM events"), events);
            EXPECT_EQ(l.count("SELECT count(*) FROM rpc_operations"), 0);
            continue;
        }
        const std::string target = c.args[0].get<std::string>();
        EXPECT_EQ(l.call("setPurchaseWeek", c.args), Json({{"ok", true}, {"weekStart", target}}));
        EXPECT_EQ(l.week(), target);
        // The event just written is at index 0, so the list starts with the newest.
        const Json event = l.store.events()[0];
        EXPECT_EQ(event["kind"], "week-selected");
        EXPECT_EQ(event["target"], target);
        // Before and after are stored as JSON text, which is why the quotes are part of the
        // expected string.
        EXPECT_EQ(event["before"], "\"2026-03-02\"");
        EXPECT_EQ(event["after"], json::storage(Json(target)));
    }
}

TEST(WeekViews, SetPurchaseWeekToTheSameWeekWritesEachTime) {
    Ledger l;
    // The week does not change in either call, yet both are logged; the second one also leaves out
    // the expected week.
    l.call("setPurchaseWeek", Json::array({kWeek, kWeek}));
    l.call("setPurchaseWeek", Json::array({kWeek}));
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'week-selected'"), 2);

    // From no active week at all.
    l.store.db.run("UPDATE settings SET value = '\"\"' WHERE key = 'week'");
    // Empty text as the expected week matches the empty setting. With no previous week there are
    // no sales to look through, and the change goes ahead.
    l.call("setPurchaseWeek", Json::array({kNext, ""}));
    EXPECT_EQ(l.week(), kNext);
    EXPECT_EQ(l.store.events()[0]["before"], "\"\"");
}

TEST(WeekViews, ResetCurrentWeekClosesOnlyTheExpectedWeek) {
    Ledger l;
    l.sale("s-1", kWeek);
    const char* const stale = "Седмицата е променена или липсва. Обнови екрана; нищо не е приключено.";
    // Another week, empty text, no argument and a number are all refused with the same message,
    // and the ledger stays as it was.
    for (const Json& args : {Json::array({"2026-02-23"}), Json::array({""}), Json::array(), Json::array({5})}) {
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(l.refusal("resetCurrentWeek", args), stale);
        EXPECT_TRUE(l.store.closed_weeks().empty());
        EXPECT_EQ(l.week(), kWeek);
        EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'close'"), 0);
    }

    // The active sale s-1 does not prevent closing, whereas it would prevent a change to another
    // week.
    EXPECT_EQ(l.call("resetCurrentWeek", Json::array({kWeek})), Json({{"ok", true}}));
    EXPECT_EQ(l.store.closed_weeks(), std::vector<std::string>{kWeek});
    EXPECT_EQ(l.week(), "");
    const Json event = l.store.events()[0];
    EXPECT_EQ(event["kind"], "close");
    EXPECT_EQ(event["target"], kWeek);
    // Closing logs null before and the closed week after, unlike a week change, which logs the two
    // weeks.
    EXPECT_EQ(event["before"], "null");
    EXPECT_EQ(event["after"], "\"2026-03-02\"");
    // The active week is now empty, and s-1 still belongs to the closed week, so nothing is
    // current.
    EXPECT_EQ(l.call("getSales", Json::array()), Json::array());

    // A week that is already closed stays closed without failing.
    l.store.db.run("UPDATE settings SET value = ? WHERE key = 'week'", json::storage(Json(kWeek)));
    EXPECT_EQ(l.call("resetCurrentWeek", Json::array({kWeek})), Json({{"ok", true}}));
    EXPECT_EQ(l.store.closed_weeks(), std::vector<std::string>{kWeek});
    EXPECT_EQ(l.week(), "");
}

TEST(WeekViews, BootstrapMembersAndPupils) {
    Ledger l;
    l.pupil("p-typed", "Нов Ученик", 1, "Б");
    // This entry hides the pupil from the list, although grade 1 would admit it.
    l.store.db.run("INSERT INTO ad_hoc(id) VALUES ('p-typed')");
    l.sale("s-1", kWeek);

    const Json boot = l.call("getBootstrapData", Json::array());
    EXPECT_EQ(keys(boot), (std::vector<std::string>{"returnBadge", "paperKitchen", "paperRefundNotice",
                                                    "googleWeekNotice", "reportAccess", "refundBalances",
                                                    "reliability", "config", "students", "sales", "kitchenReport",
                                                    "secondGradeEnabled"}));
    // Nothing has been received into the cache yet, so the badge has no count and the cache's
    // other members show their fallbacks.
    EXPECT_EQ(json::storage(boot["returnBadge"]), R"({"available": false})");
    EXPECT_EQ(json::storage(boot["paperKitchen"]), R"({"version": 1, "available": false})");
    EXPECT_EQ(json::storage(boot["paperRefundNotice"]), R"({"version": 1, "available": false})");
    EXPECT_EQ(json::storage(boot["googleWeekNotice"]), R"({"week": "", "lastSuccess": ""})");
    EXPECT_EQ(json::storage(boot["reportAccess"]), R"({"revision": null, "configured": false})");
    EXPECT_EQ(boot["refundBalances"], Json::array());
    EXPECT_EQ(boot["reliability"], nullptr);
    EXPECT_EQ(boot["config"], week_views::config(l.bridge));
    EXPECT_EQ(sale_ids(boot["sales"]), std::vector<std::string>{"s-1"});
    // Counts the report again from the sales in the answer, which proves that both parts describe
    // the same list.
    EXPECT_EQ(boot["kitchenReport"], coupon_report::kitchen(boot["sales"], l.store.now));
    EXPECT_EQ(boot["secondGradeEnabled"], false);

    // Grades 1 and 2 only, and no pupil made from a typed name.
    const Json expected = Json::array({Json{{"id", "p-ivan"}, {"name", "Иван Петров"}, {"classLetter", "А"}},
                                       Json{{"id", "p-maria"}, {"name", "Мария Илиева"}, {"classLetter", "2Б"}}});
    // The class letter carries the grade for second grade, as in 2Б, and stands alone for first
    // grade.
    EXPECT_EQ(boot["students"], expected);
    EXPECT_EQ(l.call("getStudents", Json::array()), expected);

    // Without its entry the pupil appears between the other two: grade 1 class А, grade 1 class Б,
    // then grade 2.
    l.store.db.run("DELETE FROM ad_hoc WHERE id = 'p-typed'");
    const Json students = week_views::students(l.bridge);
    ASSERT_EQ(students.size(), 3u);
    EXPECT_EQ(students[1]["id"], "p-typed");  // students() order: grade, letter, name
}

// How often each statement was started on the connection.
struct Runs {
    Store& store;
    std::map<std::string, int> counts;
    // SQLite keeps one trace callback per connection, so this registration replaces an earlier
    // one. The callback receives the address of this object, which must therefore stay in place
    // until the destructor switches the trace off.
    explicit Runs(Store& s) : store(s) { sqlite3_trace_v2(store.db.handle(), SQLITE_TRACE_STMT, &Runs::seen, this); }
    ~Runs() { sqlite3_trace_v2(store.db.handle(), 0, nullptr, nullptr); }
    static int seen(unsigned, void* self, void* statement, void*) {
        // Counts by the statement's text with its placeholders unexpanded, so runs with different
        // bound values add up under one key.
        ++static_cast<Runs*>(self)->counts[sqlite3_sql(static_cast<sqlite3_stmt*>(statement))];
        return 0;
    }
    // Adds up the runs of the statements whose text contains the given part.
    int of(const std::string& needle) const {
        int n = 0;
        for (const auto& [sql, count] : counts)
            if (sql.find(needle) != std::string::npos) n += count;
        return n;
    }
};

TEST(WeekViews, BootstrapMembersFromOneReadOfTheCache) {
    Ledger l;
    l.sale("s-1", kWeek);
    // A refund of 360 cents for the Monday lunch of s-1, the sale stored above; it has to reach
    // the sales, the kitchen and the balances.
    const Json refunded = {{"requestId", "r-2"},
                           {"student", "Иван Петров"},
                           {"className", "1А"},
                           {"coupons", Json::array({{{"saleId", "s-1"},
                                                     {"date", kWeek},
                                                     {"type", "Обяд"},
                                                     {"dayIndex", 0},
                                                     {"cents", 360},
                                                     {"origin", "local"}}})},
                           {"cents", 360}};
    // A request row as the snapshot holds it. The two used below differ in their id and in whether
    // they are processed, which decides if they count as open.
    const auto google_row = [](const char* id, bool processed) {
        return Json{{"student", "Иван Петров"}, {"className", "1А"},   {"coupons", ""},
                    {"status", "ВАЛИДНО"},      {"totalCoupons", "1"}, {"refundAmount", "3,60 €"},
                    {"submittedAt", ""},        {"requestId", std::string("google:") + id},
                    {"processed", processed},   {"source", "google"},  {"remoteId", id}};
    };
    const Json reliability = {{"pending", Json::array({"r-9"})}};
    google_cache::replace_snapshot(
        l.store, Json{{"reportAuthRevision", 4},
                      {"reportAuthConfigured", true},
                      {"googleWeekStart", kWeek},
                      {"reliability", reliability},
                      {"requests", Json::array({google_row("r-1", false), google_row("r-2", true)})},
                      {"records", Json::array({refunded})},
                      {"sales", Json::array({{{"id", "g-7"}, {"status", "active"}}})},
                      {"lastSuccess", "2026-03-04T09:00:00+02:00"}});
    // A pending request kept in the ledger itself, so that the badge has to add up two sources.
    const Json request = {{"id", "req-local"},
                          {"student", "p-ivan"},
                          {"items", Json::array({{{"date", "2026-03-05"}, {"menu", "Обяд"}}})},
                          {"status", "pending"},
                          {"created", "2026-03-04T09:30:00+02:00"}};
    l.store.db.run("INSERT INTO requests(id, body) VALUES ('req-local', ?)", json::storage(request));

    // Tracing starts after the setup, so writing the snapshot does not enter the counts.
    Runs runs(l.store);
    const Json boot = l.call("getBootstrapData", Json::array());
    EXPECT_EQ(runs.of("FROM google_cache"), 2) << "the snapshot's version, then the snapshot once";
    {
        // Takes over the connection's single trace, and its destructor switches tracing off. The
        // first counter is therefore read before this point and gains nothing afterwards.
        Runs again(l.store);
        l.call("getBootstrapData", Json::array());
        EXPECT_EQ(again.of("FROM google_cache"), 1) << "the same version is not parsed again";
    }

    // The Google request still open and the local one; the processed one is done.
    EXPECT_EQ(json::storage(boot["returnBadge"]), R"({"available": true, "count": 2})");
    EXPECT_EQ(json::storage(boot["googleWeekNotice"]),
              R"({"week": "2026-03-02", "lastSuccess": "2026-03-04T09:00:00+02:00"})");
    EXPECT_EQ(json::storage(boot["reportAccess"]), R"({"revision": 4, "configured": true})");
    // The balance equals the stored record except for its request id, where r-2 gains the prefix
    // that the matching request row carries.
    Json balance = refunded;
    balance["requestId"] = "google:r-2";
    EXPECT_EQ(boot["refundBalances"], Json::array({balance}));
    EXPECT_EQ(boot["reliability"], reliability);
    // The sales and the kitchen leave out the refunded lunch of the same read.
    EXPECT_EQ(boot["sales"][0]["refundedCents"], 360);
    // The stored sale has one lunch and one snack on Monday. The refund takes the lunch from 1 to
    // 0 and leaves the snack at 1.
    EXPECT_EQ(boot["kitchenReport"]["days"][0]["regularLunch"], 0);
    EXPECT_EQ(boot["kitchenReport"]["days"][0]["snack"], 1);

    // A snapshot without a time of its own has never been received.
    google_cache::replace_snapshot(l.store, Json{{"requests", Json::array()}, {"records", Json::array()},
                                                 {"reportAuthRevision", nullptr}, {"lastSuccess", ""}});
    // The empty lastSuccess makes the badge unavailable although the request list is present. The
    // revision is null and the configured member absent, and these come out as null and false.
    const Json empty = l.call("getBootstrapData", Json::array());
    EXPECT_EQ(json::storage(empty["returnBadge"]), R"({"available": false})");
    EXPECT_EQ(json::storage(empty["reportAccess"]), R"({"revision": null, "configured": false})");
}

// A ledger of two weeks with what the sale context reads: row gaps across blocks of row
// ids, changes and cancellations, transfers, open and closed Google changes, and a
// transferred sale with its Google history.
void fill_two_weeks(Ledger& l) {
    reserve::ensure_tables(l.store);
    // The 400 sales and their related rows go in as one write.
    l.store.atomic_write([&] {
        // Different divisors spread the features so that they overlap in many combinations.
        // Multiples of 3 go to the later week, 134 sales, which leaves 266 for the active one.
        for (int i = 0; i < 400; ++i) {
            const std::string id = "s" + std::to_string(i);
            Json extra = Json::object();
            if (i % 17 == 0)
                extra = Json{{"transferred", true},
                             {"changeHistory", Json::array({{{"originalEmployee", "Гошо"}, {"action", "update"}}})}};
            l.sale(id, i % 3 == 0 ? kNext : kWeek, i % 10 == 4 ? "cancelled" : "active", extra,
                   i % 2 ? "p-ivan" : "p-maria");
            // Of these, i = 1, 13, 25 get an update event and i = 7, 19, 31 a cancel event. The
            // sale's stored status is left as it is.
            if (i % 6 == 1) {
                const Json before = {{"week", kWeek}, {"days", Json::array()}, {"total", 360}, {"employee", "Ана"}};
                l.store.log(i % 12 == 1 ? "update" : "cancel", id, before, before);
            }
            if (i % 11 == 0)
                l.store.db.run("INSERT INTO reserve_transfers(id, sale_id, payload, state, error, receipt) "
                               "VALUES (?, ?, '{}', ?, '', '')",
                               "mac_" + id, id, i % 2 ? "conflict" : "synced");
            // One sale gets three changes in different states, so that the context has to pick
            // among several rows for the same sale.
            if (i % 13 == 0)
                for (const char* state : {"pending", "synced", "applied"})
                    l.store.db.run("INSERT INTO google_sale_operations(id, local_id, payload, state, error, result) "
                                   "VALUES (?, ?, '{}', ?, ?, '')",
                                   std::string(state) + id, id, state, std::string("e-") + state);
        }
        // Leaves gaps in the row ids. With ids from 1 to 400 this removes 21 rows: 19, 38 and so
        // on up to 399.
        l.store.db.run("DELETE FROM sales WHERE rowid % 19 = 0");
    });
}

// The week's own reads give what the whole ledger's context gives.
TEST(WeekViews, AWeekReadsTheSameAsTheWholeLedger) {
    Ledger l;
    fill_two_weeks(l);
    // Built without a list of rows, this context covers the whole ledger and serves as the
    // reference for the narrower ones.
    const sale_view::Context whole = sale_view::sale_context(l.store);

    Json expected = Json::array();
    const Json rows = l.store.sales(std::nullopt, kWeek);
    // The store returns the newest row first while getSales answers oldest first, so the rows are
    // walked backwards.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (Store::active(*it)) expected.push_back(sale_view::sale(l.store, *it, whole));
    // Guards against comparing two short or empty lists. With row ids from 1 to 400, 266 sales lie
    // in the week; 27 are cancelled and 12 active ones deleted, which leaves 227.
    ASSERT_GT(expected.size(), 200u);
    // Comparing the written text also catches differences in member order and number format.
    EXPECT_EQ(json::storage(l.call("getSales", Json::array())), json::storage(expected));

    for (const char* week : {kWeek, kNext}) {
        Json shown = Json::array();
        for (const Json& record : l.store.sales(std::nullopt, week)) {
            Json view = sale_view::sale(l.store, record, whole);
            // Repeats the two members that week_view sets on a shaped sale. No sale here is marked
            // missing, so that filter needs no counterpart.
            view["readOnly"] = true;
            view["status"] = record["status"];
            shown.push_back(std::move(view));
        }
        EXPECT_EQ(json::storage(week_views::week_view(l.bridge, Json(week))["sales"]), json::storage(shown)) << week;
    }
}

// What SQLite planned for every statement a call ran; a view of one week must not walk a
// table that grows with the years.
struct Plans {
    Store& store;
    // A set is enough here, because the plan depends on the statement's text and not on how often
    // it ran.
    std::set<std::string> statements;
    explicit Plans(Store& s) : store(s) {
        sqlite3_trace_v2(store.db.handle(), SQLITE_TRACE_STMT, &Plans::seen, this);
    }
    ~Plans() { sqlite3_trace_v2(store.db.handle(), 0, nullptr, nullptr); }
    static int seen(unsigned, void* self, void* statement, void*) {
        static_cast<Plans*>(self)->statements.insert(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
        return 0;
    }
    // "statement: plan step" for every full pass over a growing table.
    std::vector<std::string> scans() {
        // Tracing stops first, because the EXPLAIN statements run on the same connection and would
        // otherwise be added to the set that the loop is walking.
        sqlite3_trace_v2(store.db.handle(), 0, nullptr, nullptr);
        static const std::set<std::string> growing = {"sales",           "events",           "rpc_operations",
                                                      "reserve_transfers", "google_sale_operations",
                                                      "sales_row_blocks", "requests"};
        std::vector<std::string> out;
        for (const std::string& sql : statements) {
            // A plan can be asked for without binding values to the placeholders.
            auto q = store.db.prepare("EXPLAIN QUERY PLAN " + sql);
            while (q.step()) {
                // Column 3 of the plan's rows holds the description of the step.
                const std::string detail = q.text(3);
                // A step that starts with SEARCH narrows the rows by a key. SCAN reads through the
                // whole table, or a whole index of it, and both forms of SCAN are reported.
                if (detail.rfind("SCAN ", 0) != 0) continue;
                // The name starts after the five characters of "SCAN " and runs to the next space.
                // In "SCAN requests" there is no further space, and substr stops at the end of the
                // text.
                const std::string table = detail.substr(5, detail.find(' ', 5) - 5);
                if (growing.count(table)) out.push_back(sql + ": " + detail);
            }
        }
        return out;
    }
};

TEST(WeekViews, ViewsAndSalesOfAWeekUseIndexesOnly) {
    Ledger l;
    fill_two_weeks(l);
    Json days = Json::array();
    // Monday has a regular lunch and Tuesday a special one; the other three days are empty.
    for (int i = 0; i < 5; ++i) days.push_back({{"special", i == 1 ? "КФ" : ""}, {"lunch", i == 0}, {"snack", false}});
    Json form = {{"saleId", crypto::uuid4()},
                 {"weekStart", kWeek},
                 {"prices", {{"lunchPrice", 3.6}, {"snackPrice", 2}, {"specialPrice", 4.5}}},
                 {"name", "Иван Петров"},
                 {"classLetter", "А"},
                 {"days", days},
                 {"operatorName", "Мария"}};

    // Created after the ledger is filled, so the setup's own statements are not judged.
    Plans plans(l.store);
    for (const char* method : {"getBootstrapData", "getSales", "getKitchenReport"}) l.call(method, Json::array());
    week_views::week_view(l.bridge, Json(kNext));
    // The pupil has a sale this week, so the duplicate check asks first.
    const Json asked = l.call("saveSale", Json::array({form}));
    ASSERT_EQ(asked["requiresConfirmation"], true);
    // The signature from the first answer goes back with the same form, which confirms the
    // duplicate and lets the sale through.
    form["duplicateConfirmation"] = asked["signature"];
    const Json sold = l.call("saveSale", Json::array({form}));
    ASSERT_EQ(sold["ok"], true);
    // From here the form describes a change: it names the stored sale and the revision it was
    // based on, and takes a new id of its own.
    form["operation"] = "update";
    form["targetSaleId"] = sold["targetSaleId"];
    form["expectedRevision"] = sold["revision"];
    form["saleId"] = crypto::uuid4();
    // Adds a Friday snack, so the update differs from the sale that is stored.
    form["days"][4]["snack"] = true;
    const Json changed = l.call("changeSale", Json::array({form}));
    ASSERT_EQ(changed["ok"], true) << changed;
    // If the trace had recorded nothing, the list of scans would be short for the wrong reason;
    // this check rules that out.
    EXPECT_GT(plans.statements.size(), 20u);
    // The one known exception: the edit guard of a change reads every local request, as
    // requests do not carry their pupil in a column of their own.
    EXPECT_EQ(plans.scans(), std::vector<std::string>{"SELECT body FROM requests ORDER BY rowid: SCAN requests"});
}

}  // namespace
}  // namespace mealtix
