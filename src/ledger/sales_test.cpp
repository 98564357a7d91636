/*
 * Checks the sales rules, mostly against a SQLite ledger in a temporary directory of its own.
 * Small builders make days, new-sale requests and changes, and the tests run them through saving,
 * cancelling, closing and the refund guard. Refusals are compared by their exact message, and the
 * two refusal tables read sales and events back to show that nothing was written. Expected amounts
 * rest on the store's starting prices of 360 for Обяд and 200 for Закуска. The last test compares
 * the block-based row numbers with ranks counted row by row.
 */
#include "ledger/sales.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_sources.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using test_support::refusal;

namespace fs = std::filesystem;
using namespace std::chrono;

const std::string kWeek = "2026-01-05";  // a Monday
// The Monday seven days before kWeek, for a sale outside the active week.
const std::string kOtherWeek = "2025-12-29";

// A clock that stands still at 2026-01-05 09:15, so a stamp taken later in a test equals the one
// stored in the sale.
clock::TimePoint fixed_time() { return sys_days{2026y / January / 5} + 9h + 15min; }

// A store with two pupils, an operator and an active week, which save_sale needs. p2 is in grade 2
// and is refused until the second setting is on. dir must be declared before s, because the
// store's path is built from it.
struct Ledger {
    fs::path dir = fs::temp_directory_path() / ("mealtix-sales-" + crypto::uuid4());
    Store s{dir / "tixel.sqlite", fixed_time};
    Ledger() {
        s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Иван Петров', 1, 'А')");
        s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p2', 'Мила Иванова', 2, 'Б')");
        s.settings(Json{{"employee", "Мария"}, {"week", kWeek}});
    }
    ~Ledger() { fs::remove_all(dir); }

    // Reads the first column of the first row, so the query has to return a row, as count(*) does.
    int count(const char* sql) {
        auto q = s.db.prepare(sql);
        q.step();
        return static_cast<int>(q.integer(0));
    }
    // Inserts a sale record as another writer would have stored it.
    void put(const Json& sale) {
        // Going around save_sale allows members such as monthlyId or readOnly, which save_sale
        // does not write, and logs no event.
        s.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, ?, ?, ?, ?)",
                 sale["id"].get<std::string>(), sale["student"].get<std::string>(),
                 sale["week"].get<std::string>(), json::storage(sale), sale["revision"].get<std::int64_t>());
    }
};

// Five days from a compact form: per day a lunch ("" for none) and a snack flag.
Json days(std::initializer_list<std::pair<const char*, bool>> list) {
    Json out = Json::array();
    for (const auto& [lunch, snack] : list) out.push_back(Json{{"lunch", lunch}, {"snack", snack}});
    return out;
}

// Costs 3 * 360 + 2 * 200 = 1480, the total that many cases below expect or negate.
Json three_lunches_two_snacks() {
    return days({{"Обяд", true}, {"Обяд", false}, {"Обяд", true}, {"", false}, {"", false}});
}

Json new_sale(const std::string& student, const Json& d) { return Json{{"student", student}, {"days", d}}; }

// Carries the id, pupil and revision of the given state, so it passes the revision check unless a
// test alters it or the stored sale has moved on. delta is the new total minus the old one.
Json change_of(const Json& before, const Json& d, std::int64_t delta) {
    return Json{{"id", before["id"]},
                {"student", before["student"]},
                {"days", d},
                {"revision", before["revision"]},
                {"confirmedDelta", delta}};
}

// The request holds just pupil and days, so id, week, prices, source, stamp and employee must be
// filled in by save_sale.
TEST(Sales, NewSaleTotalsAtCurrentPricesAndIsAudited) {
    Ledger l;
    const Json sale = sales::save_sale(l.s, new_sale("p1", three_lunches_two_snacks()));
    EXPECT_EQ(sale["total"], 1480);
    // 32 digits and 4 hyphens make 36 characters.
    EXPECT_EQ(sale["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(sale["name"], "Иван Петров");
    EXPECT_EQ(sale["grade"], 1);
    EXPECT_EQ(sale["letter"], "А");
    EXPECT_EQ(sale["week"], kWeek);
    EXPECT_EQ(sale["status"], "active");
    EXPECT_EQ(sale["revision"], 1);
    EXPECT_EQ(sale["source"], l.s.config()["device"]);
    EXPECT_EQ(sale["created"], l.s.stamp());
    EXPECT_EQ(sale["employee"], "Мария");
    EXPECT_EQ(sale["prices"], l.s.config()["prices"]);
    EXPECT_EQ(l.s.sales(), Json::array({sale}));
    // Events come newest first. before and after hold JSON text, so a new sale has the text null
    // as its earlier state.
    const Json event = l.s.events()[0];
    EXPECT_EQ(event["kind"], "sale");
    EXPECT_EQ(event["target"], sale["id"]);
    EXPECT_EQ(event["before"], "null");
    EXPECT_EQ(json::parse(event["after"].get<std::string>()), sale);
}

TEST(Sales, RepeatedNewIdReturnsTheStoredSale) {
    Ledger l;
    // Upper-case digits show that either case is accepted and that the id is not rewritten.
    const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    Json data = new_sale("p1", three_lunches_two_snacks());
    data["newId"] = id;
    const Json first = sales::save_sale(l.s, data);
    EXPECT_EQ(first["id"], id);  // stored as given
    // The same days with their members in another order are the same days.
    Json reordered = Json::array();
    for (const Json& d : data["days"]) reordered.push_back(Json{{"snack", d["snack"]}, {"lunch", d["lunch"]}});
    data["days"] = reordered;
    EXPECT_EQ(sales::save_sale(l.s, data), first);
    EXPECT_EQ(l.count("SELECT count(*) FROM sales"), 1);
    // A second sale event would mean that the repeat was written again.
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'sale'"), 1);
}

// One refusal: the request made by prepare must fail with exactly this message. prepare gets a
// fresh ledger and may change it, for example by saving the sale that the request then refers to.
struct SaveCase {
    const char* name;
    // Prepares the ledger and returns the request.
    std::function<Json(Ledger&)> prepare;
    const char* message;
};

// The rows follow the order of the checks in save_sale. Each request breaks one rule and meets the
// ones before it, so a check that moves or disappears shows up as another message.
TEST(Sales, SaveRefusalsInOrder) {
    const Json ok = three_lunches_two_snacks();
    // A part of a monthly purchase as stored: current week, active and at revision 1, so monthlyId
    // is the reason to refuse it.
    const Json monthly = Json{{"id", "m1_2026-01-05"}, {"student", "p1"},  {"week", kWeek},
                              {"days", ok},            {"total", 1480},    {"status", "active"},
                              {"revision", 1},         {"monthlyId", "m1"}};
    // Stores a valid sale of 1480 at revision 1 for the cases that need something to repeat or
    // change.
    auto existing = [ok](Ledger& l) { return sales::save_sale(l.s, new_sale("p1", ok)); };
    const std::vector<SaveCase> cases = {
        {"operator missing",
         [ok](Ledger& l) {
             // Settings hold JSON text, and an operator name made of two blanks counts as missing.
             l.s.db.run("UPDATE settings SET value = '\"  \"' WHERE key = 'employee'");
             return new_sale("p1", ok);
         },
         "Задайте служител в Настройки"},
        {"no active week",
         [ok](Ledger& l) {
             // monday refuses the empty text before the closed-week test is reached.
             l.s.db.run("UPDATE settings SET value = '\"\"' WHERE key = 'week'");
             return new_sale("p1", ok);
         },
         "Невалидна дата"},
        {"week closed",
         [ok](Ledger& l) {
             l.s.db.run("INSERT INTO closed(week) VALUES (?)", kWeek);
             return new_sale("p1", ok);
         },
         "Седмицата е приключена"},
        {"newId repeated with other days",
         [ok, existing](Ledger& l) {
             // The stored sale has three lunches and two snacks, so its id sent with a single
             // Кюфте is a conflict and not a repeat.
             Json data = new_sale("p1", days({{"Кюфте", false}, {"", false}, {"", false}, {"", false}, {"", false}}));
             data["newId"] = existing(l)["id"];
             return data;
         },
         "Повторен ID с различни данни"},
        {"newId repeated for another pupil",
         [ok, existing](Ledger& l) {
             // With second on, p2 would pass as a pupil, so the reused id is what stops the
             // request.
             l.s.settings(Json{{"second", true}});
             Json data = new_sale("p2", ok);
             data["newId"] = existing(l)["id"];
             return data;
         },
         "Повторен ID с различни данни"},
        {"newId not a UUID",
         [ok](Ledger&) {
             Json data = new_sale("p1", ok);
             data["newId"] = "0f8fad5b-d9cb-469f-a165-70867728950";  // 31 digits
             return data;
         },
         "Невалиден номер на продажба."},
        {"newId with a letter outside hex",
         [ok](Ledger&) {
             Json data = new_sale("p1", ok);
             // As long as a valid id, but the last digit is replaced by g.
             data["newId"] = "0f8fad5b-d9cb-469f-a165-70867728950g";
             return data;
         },
         "Невалиден номер на продажба."},
        {"monthly part",
         [ok, monthly](Ledger& l) {
             l.put(monthly);
             return change_of(monthly, ok, 0);
         },
         "За месечна покупка използвай връщане на купони."},
        {"Google copy",
         [ok, monthly](Ledger& l) {
             // monthlyId is taken out because that check comes first and would hide the readOnly
             // one.
             Json copy = monthly;
             copy.erase("monthlyId");
             copy["id"] = "google-sale:g1";
             copy["readOnly"] = true;
             l.put(copy);
             return change_of(copy, ok, 0);
         },
         "Google копието е само за преглед."},
        {"unknown id",
         [ok](Ledger&) { return change_of(Json{{"id", "nope"}, {"student", "p1"}, {"revision", 1}}, ok, 0); },
         "Поръчката не е намерена"},
        {"stale revision",
         [ok, existing](Ledger& l) {
             // The stored sale is at revision 1. A request naming 2 is refused as well, since the
             // revisions must be equal and not merely recent enough.
             Json data = change_of(existing(l), ok, 0);
             data["revision"] = 2;
             return data;
         },
         "Поръчката е променена, отменена или архивирана"},
        {"cancelled sale",
         [ok, existing](Ledger& l) {
             const Json sale = existing(l);
             // The cancellation raises the row to revision 2. The request names that revision,
             // which leaves the status as the reason for the refusal.
             sales::cancel(l.s, Json{{"id", sale["id"]}, {"revision", 1}, {"confirmedDelta", -1480}});
             Json data = change_of(sale, ok, 0);
             data["revision"] = 2;
             return data;
         },
         "Поръчката е променена, отменена или архивирана"},
        {"sale of another week",
         [ok, monthly](Ledger& l) {
             // Active and at the right revision, but its week is kOtherWeek while the settings
             // name kWeek.
             Json old = monthly;
             old.erase("monthlyId");
             old["id"] = "old";
             old["week"] = kOtherWeek;
             l.put(old);
             return change_of(old, ok, 0);
         },
         "Поръчката е променена, отменена или архивирана"},
        {"grade 2 while second is off", [ok](Ledger&) { return new_sale("p2", ok); }, "Изберете ученик"},
        {"unknown pupil", [ok](Ledger&) { return new_sale("p9", ok); }, "Изберете ученик"},
        {"four days",
         [ok](Ledger&) {
             // Removes the fifth entry, leaving four where five are required.
             Json d = ok;
             d.erase(4);
             return new_sale("p1", d);
         },
         "Невалидни дни"},
        {"days not a list", [](Ledger&) { return new_sale("p1", "пн"); }, "Невалидни дни"},
        {"unknown lunch",
         [ok](Ledger&) {
             Json d = ok;
             // The entry has the right shape, but the dish is not in kLunches.
             d[1]["lunch"] = "Пица";
             return new_sale("p1", d);
         },
         "Невалидно меню"},
        {"snack not a boolean",
         [ok](Ledger&) {
             Json d = ok;
             // The number 1 is not taken as true: the snack has to be a JSON boolean.
             d[2]["snack"] = 1;
             return new_sale("p1", d);
         },
         "Невалидно меню"},
        {"nothing chosen",
         [](Ledger&) { return new_sale("p1", days({{"", false}, {"", false}, {"", false}, {"", false}, {"", false}})); },
         "Изберете поне един купон"},
        {"confirmed difference off by one cent",
         [existing](Ledger& l) {
             // One more snack: +200 cents.
             return change_of(existing(l),
                              days({{"Обяд", true}, {"Обяд", true}, {"Обяд", true}, {"", false}, {"", false}}), 199);
         },
         "Потвърдете паричната разлика"},
        {"confirmed difference missing",
         [existing](Ledger& l) {
             // The days are unchanged, so the difference is 0. Leaving it out must still be
             // refused, because a missing confirmation does not count as 0.
             Json data = change_of(existing(l), three_lunches_two_snacks(), 0);
             data.erase("confirmedDelta");
             return data;
         },
         "Потвърдете паричната разлика"},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger l;
        const Json data = c.prepare(l);
        // Taken after prepare, which may itself have saved or cancelled a sale, so the comparison
        // below covers save_sale alone.
        const Json sales_before = l.s.sales();
        const int events_before = l.count("SELECT count(*) FROM events");
        EXPECT_EQ(refusal([&] { sales::save_sale(l.s, data); }), c.message);
        EXPECT_EQ(l.s.sales(), sales_before);
        EXPECT_EQ(l.count("SELECT count(*) FROM events"), events_before);
        // A transaction still open here would mean that the throw did not end it.
        EXPECT_FALSE(l.s.db.in_transaction());
    }
}

// Buys one lunch at 360, raises the price to 400 and then changes the sale twice. The first change
// stays at the old price, the second asks for the current one.
TEST(Sales, ChangeKeepsItsPricesUnlessAskedToReprice) {
    Ledger l;
    const Json one_lunch = days({{"Обяд", false}, {"", false}, {"", false}, {"", false}, {"", false}});
    const Json two_lunches = days({{"Обяд", false}, {"Обяд", false}, {"", false}, {"", false}, {"", false}});
    const Json sale = sales::save_sale(l.s, new_sale("p1", one_lunch));
    Json prices = l.s.config()["prices"];
    prices["Обяд"] = 400;
    l.s.settings(Json{{"prices", prices}});

    // Two lunches at the kept price cost 720, so the difference is 720 - 360 = 360. At the new
    // price it would be 800 - 360 = 440 and this confirmation would be refused.
    const Json kept = sales::save_sale(l.s, change_of(sale, two_lunches, 360));
    EXPECT_EQ(kept["total"], 720);
    EXPECT_EQ(kept["prices"]["Обяд"], 360);
    EXPECT_EQ(kept["revision"], 2);
    EXPECT_EQ(kept["id"], sale["id"]);
    EXPECT_EQ(kept["created"], sale["created"]);
    EXPECT_EQ(kept["source"], sale["source"]);
    const Json event = l.s.events()[0];
    EXPECT_EQ(event["kind"], "update");
    EXPECT_EQ(json::parse(event["before"].get<std::string>()), sale);

    // Same days at the new price: 2 * 400 = 800, which is 80 more than 720. The request starts
    // from kept, as the first change raised the revision to 2.
    Json reprice = change_of(kept, two_lunches, 80);
    reprice["useCurrentPrices"] = true;
    const Json repriced = sales::save_sale(l.s, reprice);
    EXPECT_EQ(repriced["total"], 800);
    EXPECT_EQ(repriced["prices"]["Обяд"], 400);
    EXPECT_EQ(repriced["revision"], 3);
}

// sales() lists the newest row first, so saving a and then b gives b, a. Changing a deletes and
// inserts its row, which moves it to the front. Cancelling b updates the row in place, so the
// order stays a, b.
TEST(Sales, ChangeMovesToNewestRowAndCancelKeepsPosition) {
    Ledger l;
    const Json d = three_lunches_two_snacks();
    const Json a = sales::save_sale(l.s, new_sale("p1", d));
    const Json b = sales::save_sale(l.s, new_sale("p1", d));
    const std::string ida = a["id"].get<std::string>(), idb = b["id"].get<std::string>();
    auto ids = [&] {
        std::vector<std::string> out;
        for (const Json& s : l.s.sales()) out.push_back(s["id"].get<std::string>());
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{idb, ida}));
    // The change also takes members of other writers off the record.
    l.s.db.run("UPDATE sales SET body = json_set(body, '$.displayName', 'Ваня') WHERE id = ?",
               a["id"].get<std::string>());
    // The body was edited above without raising the revision, so a change based on a is still
    // accepted.
    const Json changed = sales::save_sale(l.s, change_of(a, d, 0));
    EXPECT_FALSE(changed.contains("displayName"));
    EXPECT_EQ(ids(), (std::vector<std::string>{ida, idb}));
    sales::cancel(l.s, Json{{"id", b["id"]}, {"revision", 1}, {"confirmedDelta", -1480}});
    EXPECT_EQ(ids(), (std::vector<std::string>{ida, idb}));
    EXPECT_EQ(l.s.sales()[1]["status"], "cancelled");
}

// Runs the refusals first, each on a fresh ledger with one saved sale, and then a cancellation
// that succeeds. The requests confirm -1480, the full refund, except where the confirmation itself
// is tested.
TEST(Sales, CancelRulesAndEffect) {
    struct Case {
        const char* name;
        std::function<Json(Ledger&, const Json& sale)> prepare;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"operator missing",
         [](Ledger& l, const Json& sale) {
             // The request has no originalWorkflow flag, so an operator is required; the end of
             // the test shows that the flag lifts this rule.
             l.s.db.run("UPDATE settings SET value = '\"\"' WHERE key = 'employee'");
             return Json{{"id", sale["id"]}, {"revision", 1}, {"confirmedDelta", -1480}};
         },
         "Задайте служител в Настройки"},
        {"unknown id",
         [](Ledger&, const Json&) { return Json{{"id", "nope"}, {"revision", 1}, {"confirmedDelta", -1480}}; },
         "Поръчката не е намерена"},
        {"monthly part",
         [](Ledger& l, const Json& sale) {
             // Copied from a valid sale, so it is active at revision 1 and monthlyId alone stands
             // in the way.
             Json m = sale;
             m["id"] = "m1_2026-01-05";
             m["monthlyId"] = "m1";
             l.put(m);
             return Json{{"id", m["id"]}, {"revision", 1}, {"confirmedDelta", -1480}};
         },
         "За месечна покупка използвай връщане на купони."},
        {"Google copy",
         [](Ledger& l, const Json& sale) {
             // readOnly blocks the cancellation even with the right revision and refund.
             Json g = sale;
             g["id"] = "google-sale:g1";
             g["readOnly"] = true;
             l.put(g);
             return Json{{"id", g["id"]}, {"revision", 1}, {"confirmedDelta", -1480}};
         },
         "Google копието не може да се отменя локално."},
        {"stale revision",
         [](Ledger&, const Json& sale) { return Json{{"id", sale["id"]}, {"revision", 0}, {"confirmedDelta", -1480}}; },
         "Поръчката е променена или отменена"},
        {"already cancelled",
         [](Ledger& l, const Json& sale) {
             // Cancels once and then names the new revision 2, so it is the status that refuses
             // the second attempt.
             sales::cancel(l.s, Json{{"id", sale["id"]}, {"revision", 1}, {"confirmedDelta", -1480}});
             return Json{{"id", sale["id"]}, {"revision", 2}, {"confirmedDelta", -1480}};
         },
         "Поръчката е променена или отменена"},
        {"refund not confirmed",
         [](Ledger&, const Json& sale) { return Json{{"id", sale["id"]}, {"revision", 1}, {"confirmedDelta", 1480}}; },
         "Потвърдете връщането на сумата"},
        {"queued for transfer",
         [](Ledger& l, const Json& sale) {
             // Called before the insert so that the transfer table exists. A pending transfer is
             // enough to refuse.
             reserve::ensure_tables(l.s);
             l.s.db.run("INSERT INTO reserve_transfers VALUES ('mac_x', ?, '{}', 'pending', '', '')",
                        sale["id"].get<std::string>());
             return Json{{"id", sale["id"]}, {"revision", 1}, {"confirmedDelta", -1480}};
         },
         "Поръчката е одобрена за прехвърляне. Използвай връщане на конкретни купони след потвърждението."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger l;
        const Json sale = sales::save_sale(l.s, new_sale("p1", three_lunches_two_snacks()));
        const Json data = c.prepare(l, sale);
        // Read after prepare, which may have added a row or cancelled the sale, so this is the
        // state the refusal must preserve.
        const Json sales_before = l.s.sales();
        const int events_before = l.count("SELECT count(*) FROM events");
        EXPECT_EQ(refusal([&] { sales::cancel(l.s, data); }), c.message);
        EXPECT_EQ(l.s.sales(), sales_before);
        EXPECT_EQ(l.count("SELECT count(*) FROM events"), events_before);
    }

    // A sale of a closed week can still be cancelled, and the original workflow needs no operator.
    Ledger l;
    // The sale has to be saved before the week is closed, because save_sale refuses afterwards.
    const Json sale = sales::save_sale(l.s, new_sale("p1", three_lunches_two_snacks()));
    sales::close_week(l.s);
    // Emptied after close_week, which needs an operator itself.
    l.s.db.run("UPDATE settings SET value = '\"\"' WHERE key = 'employee'");
    sales::cancel(l.s, Json{{"id", sale["id"]}, {"revision", 1}, {"confirmedDelta", -1480}, {"originalWorkflow", true}});
    // Status and revision are the two members allowed to differ from the saved record; days,
    // prices and total stay.
    Json expected = sale;
    expected["status"] = "cancelled";
    expected["revision"] = 2;
    EXPECT_EQ(sales::find(l.s, sale["id"]), expected);
    // The revision column must follow the one in the body.
    EXPECT_EQ(l.count("SELECT revision FROM sales"), 2);
    const Json event = l.s.events()[0];
    EXPECT_EQ(event["kind"], "cancel");
    EXPECT_EQ(json::parse(event["after"].get<std::string>()), expected);
}

// A hook that throws must not stop the closing, and a second closing must be refused without
// another event.
TEST(Sales, CloseWeekOnceEvenWhenTheBackupFails) {
    Ledger l;
    int backups = 0;
    // Counts its calls before it throws, so the test can tell a hook that failed from one that did
    // not run.
    auto failing_backup = [&] {
        ++backups;
        throw FileError("диск");
    };
    sales::close_week(l.s, failing_backup);
    EXPECT_EQ(backups, 1);
    EXPECT_TRUE(l.s.is_closed(kWeek));
    EXPECT_EQ(l.s.config()["week"], kWeek);  // the setting keeps naming the closed Monday
    const Json event = l.s.events()[0];
    EXPECT_EQ(event["kind"], "close");
    EXPECT_EQ(event["target"], kWeek);
    EXPECT_EQ(event["before"], "null");
    // The week is logged as a JSON string, which is why its text has quotes around it.
    EXPECT_EQ(event["after"], "\"" + kWeek + "\"");

    // The hook runs before the closed test, so the refused attempt still raises the count to 2.
    EXPECT_EQ(refusal([&] { sales::close_week(l.s, failing_backup); }), "Седмицата вече е приключена.");
    EXPECT_EQ(backups, 2);
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'close'"), 1);
    EXPECT_EQ(refusal([&] { sales::save_sale(l.s, new_sale("p1", three_lunches_two_snacks())); }),
              "Седмицата е приключена");

    // With no week set, monday throws before the closed test is reached.
    l.s.db.run("UPDATE settings SET value = '\"\"' WHERE key = 'week'");
    EXPECT_EQ(refusal([&] { sales::close_week(l.s); }), "Невалидна дата");
}

// The five entries give four coupons: both kinds on Monday, a snack on Tuesday, a Кюфте on
// Wednesday and nothing for the two empty days.
TEST(Sales, ItemsListLunchBeforeSnackByDay) {
    const Json sale = {{"week", kWeek},
                       {"days", days({{"Обяд", true}, {"", true}, {"Кюфте", false}, {"", false}, {"", false}})}};
    using Items = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(sales::items(sale), (Items{{"2026-01-05", "Обяд"},
                                         {"2026-01-05", "Закуска"},
                                         {"2026-01-06", "Закуска"},
                                         {"2026-01-07", "Кюфте"}}));
    // Without a week the coupons have no dates, so the list is empty and no error is raised.
    Json copy = sale;
    copy["week"] = "";
    EXPECT_TRUE(sales::items(copy).empty());
}

// Feeds the guard sources built by hand, with no ledger. A sale goes by its remote id when it has
// one, and a returned coupon blocks it until the record itself or a local plan of the same request
// is cancelled.
TEST(SalesGuard, ReturnedCouponBlocksUntilItsLocalPlanIsCancelled) {
    // The two ids differ, so the cases can tell which of them the guard looks for.
    const Json sale = {{"id", "s1"}, {"remoteId", "g-77"}};
    // Builds a return of one coupon. The same shape serves as a Google record and, wrapped in a
    // plan member, as an entry of the local queue.
    auto plan = [](const char* request, bool cancelled, const char* sale_id) {
        return Json{{"requestId", request},
                    {"cancelled", cancelled},
                    {"coupons", Json::array({Json{{"saleId", sale_id}, {"date", kWeek}}})}};
    };
    const std::string blocked =
        "Поръчката има върнат купон или чака потвърждение за връщане. Не може да се редактира или отменя.";
    // An empty message means that the edit is allowed.
    struct Case {
        const char* name;
        Json records;
        Json queue;
        std::string message;
    };
    // In the fourth case record and plan share the request r1: the plan names another sale, yet
    // its cancellation lifts the block. In the last case the cancelled plan belongs to r2, so the
    // open record r1 still blocks.
    const std::vector<Case> cases = {
        {"Google record names the remote id", Json::array({plan("r1", false, "g-77")}), Json::array(), blocked},
        {"record names the local id only", Json::array({plan("r1", false, "s1")}), Json::array(), ""},
        {"record itself cancelled", Json::array({plan("r1", true, "g-77")}), Json::array(), ""},
        {"local plan of the same request cancelled", Json::array({plan("r1", false, "g-77")}),
         Json::array({Json{{"plan", plan("r1", true, "other")}}}), ""},
        {"pending local plan", Json::array(), Json::array({Json{{"plan", plan("r2", false, "g-77")}}}), blocked},
        {"cancelled plan of another request", Json::array({plan("r1", false, "g-77")}),
         Json::array({Json{{"plan", plan("r2", true, "g-77")}}}), blocked},
    };
    // Puts the records inside an object behind a shared pointer and passes the queue as a plain
    // list, the form in which Sources takes them.
    auto sources = [](const Json& records, const Json& queue) {
        return refund_sources::Sources{std::make_shared<const Json>(Json{{"records", records}}), queue};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { sales::assert_no_returned_coupon(sale, sources(c.records, c.queue)); }), c.message);
    }
    // Without a remote id the sale's own id is its identity.
    EXPECT_EQ(refusal([&] {
                  sales::assert_no_returned_coupon(Json{{"id", "s1"}},
                                                   sources(Json::array({plan("r1", false, "s1")}), Json::array()));
              }),
              blocked);
}

// The sale has Обяд on Monday 2026-01-05 and Кюфте on Tuesday 2026-01-06. Requests and a transfer
// are then added step by step to see which of them block it.
TEST(SalesGuard, TransferAndOldProcessedReturnsBlockEdits) {
    Ledger l;
    const Json sale = sales::save_sale(
        l.s, new_sale("p1", days({{"Обяд", false}, {"Кюфте", false}, {"", false}, {"", false}, {"", false}})));
    EXPECT_EQ(refusal([&] { sales::assert_sale_refundable_edit(l.s, sale); }), "");

    // Inserts a return request for one coupon straight into the table, in the state a case needs.
    auto request = [&](const char* id, const char* student, const char* status, const char* date, const char* menu) {
        const Json body = {{"id", id},
                           {"student", student},
                           {"items", Json::array({Json{{"date", date}, {"menu", menu}}})},
                           {"status", status}};
        l.s.db.run("INSERT INTO requests(id, body) VALUES (?, ?)", std::string(id), json::storage(body));
    };
    // Neither a pending request, nor another pupil's, nor another day blocks.
    request("q1", "p1", "pending", "2026-01-06", "Специално меню");
    request("q2", "p2", "processed", "2026-01-06", "Специално меню");
    // q3 names the group on Monday, where the sale has the plain Обяд, and q4 names a snack on
    // Tuesday that was not bought. Neither matches a coupon of the sale.
    request("q3", "p1", "processed", "2026-01-05", "Специално меню");
    request("q4", "p1", "processed", "2026-01-06", "Закуска");
    EXPECT_EQ(refusal([&] { sales::assert_sale_refundable_edit(l.s, sale); }), "");

    const std::string old_return = "Поръчката има старо обработено връщане. Нужно е сверяване преди промяна.";
    request("q5", "p1", "processed", "2026-01-06", "Специално меню");  // Tuesday, the sale has Кюфте
    // Goes through save_sale to show that a change reaches the guard. The days, the revision and
    // the difference of 200 for the added snack are valid, so the old return is the reason for the
    // refusal.
    EXPECT_EQ(refusal([&] {
                  sales::save_sale(l.s, change_of(sale, days({{"Обяд", true},
                                                              {"Кюфте", false},
                                                              {"", false},
                                                              {"", false},
                                                              {"", false}}),
                                                  200));
              }),
              old_return);
    // Removed so that the next refusal comes from q6 alone.
    l.s.db.run("DELETE FROM requests WHERE id = 'q5'");
    request("q6", "p1", "processed", "2026-01-05", "Обяд");  // the very coupon
    // allow_transfer lifts the transfer rule and nothing else, so the processed return still
    // refuses.
    EXPECT_EQ(refusal([&] { sales::assert_sale_refundable_edit(l.s, sale, true); }), old_return);
    l.s.db.run("DELETE FROM requests WHERE id = 'q6'");

    reserve::ensure_tables(l.s);
    // A synced transfer blocks just like the pending one in the cancel test.
    l.s.db.run("INSERT INTO reserve_transfers VALUES ('mac_x', ?, '{}', 'synced', '', '')",
               sale["id"].get<std::string>());
    EXPECT_EQ(refusal([&] { sales::assert_sale_refundable_edit(l.s, sale); }),
              "Поръчката е одобрена за прехвърляне. Използвай връщане на конкретни купони след потвърждението.");
    // No blocking request is left, so with the transfer rule lifted the guard passes.
    EXPECT_EQ(refusal([&] { sales::assert_sale_refundable_edit(l.s, sale, true); }), "");
}

// Row numbers come from per-block counts kept by triggers; they must equal the rank in
// row order however rows were inserted, changed (deleted and inserted again) or removed.
TEST(Sales, RowNumbersAreRanksInRowOrder) {
    Ledger l;
    // Compares row_numbers with ranks found by walking the whole table, and checks that the block
    // counts add up to the number of rows.
    const auto expect_ranks = [&](const char* when) {
        SCOPED_TRACE(when);
        std::map<std::string, std::int64_t> rank;
        std::set<std::string> ids;
        auto q = l.s.db.prepare("SELECT id FROM sales ORDER BY rowid");
        while (q.step()) {
            const std::string id = q.text(0);
            // The right side of an assignment is evaluated first, so size() is read before the new
            // key is added and the first id gets 0.
            rank[id] = static_cast<std::int64_t>(rank.size());
            ids.insert(id);
        }
        // An id without a row must be missing from the result, not numbered 0.
        ids.insert("absent");
        EXPECT_EQ(sales::row_numbers(l.s, ids), rank);
        EXPECT_EQ(l.count("SELECT coalesce(sum(rows), 0) FROM sales_row_blocks"), l.count("SELECT count(*) FROM sales"));
    };
    // Sets the row id itself to place a row in a chosen block. An empty JSON object will do as the
    // body, since row numbers are worked out from row ids alone.
    const auto put = [&](std::int64_t rowid, const std::string& id) {
        l.s.db.run("INSERT INTO sales(rowid, id, student, week, body, revision) VALUES (?, ?, 'p1', ?, '{}', 1)", rowid,
                   id, kWeek);
    };
    // Rows across several blocks, one of them empty, and rows at both edges of a block.
    for (std::int64_t rowid : {1, 2, 127, 128, 129, 255, 256, 300, 700, 701, 1023}) put(rowid, "r" + std::to_string(rowid));
    // With 128 row ids to a block, 127 ends block 0, 128 starts block 1 and 1023 ends block 7;
    // blocks 3, 4 and 6 have no rows. Before r300 come 3 rows of block 0, 3 of block 1 and r256,
    // so its number is 7.
    expect_ranks("inserted");
    // Takes one row each from blocks 0, 1 and 5, among them the first row of block 1. Two of them
    // stood before r300, whose number falls from 7 to 5.
    l.s.db.run("DELETE FROM sales WHERE id IN ('r2', 'r128', 'r700')");
    expect_ranks("some deleted");
    // The new sale gets a row id past 1023 and so opens block 8.
    const Json sale = sales::save_sale(l.s, Json{{"student", "p1"}, {"days", three_lunches_two_snacks()}});
    // The change deletes that row and inserts it again, so the block counts have to follow both
    // steps. The days are the same, hence the difference of 0.
    sales::save_sale(l.s, Json{{"id", sale["id"]}, {"student", "p1"}, {"days", three_lunches_two_snacks()},
                               {"revision", 1}, {"confirmedDelta", 0}});
    expect_ranks("a sale saved and changed");
    // With no sales left the expected map is empty and the block counts must add up to 0.
    l.s.db.run("DELETE FROM sales");
    expect_ranks("all deleted");
}

}  // namespace
}  // namespace mealtix
