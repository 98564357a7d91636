/*
 * Exercises both history views against a temporary SQLite ledger, and purchases also against a
 * context built by hand. The Ledger fixture seeds pupils and settings and controls the clock, so
 * stamps and cancel times are predictable. Tests make sales through sales::save_sale where the
 * normal path matters, and insert raw rows where they need an older, Google or incomplete sale.
 * Many expectations compare stored JSON text, so they fix the order of members as well as their
 * values.
 */
#include "bridge/purchase_history.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "shell/app.hpp"

namespace mealtix {
namespace {

namespace fs = std::filesystem;
namespace ph = purchase_history;
using namespace std::chrono;

// A day's index is its offset from this date: index 0 is 2026-12-14 and index 2 is 2026-12-16.
const std::string kWeek = "2026-12-14";  // a Monday

// A moment in December 2026, in UTC; utc(11, 9, 30) is 09:30 on the 11th.
clock::TimePoint utc(unsigned day, int h, int m) { return sys_days{2026y / December / day} + hours(h) + minutes(m); }

// One ledger per test. Member order matters: the store needs dir, its clock callback reads at, and
// the bridge refers to the store. The callback captures this, so a Ledger must stay where it was
// built. Assigning at changes the time the store sees from then on.
struct Ledger {
    // The random part gives each fixture its own directory, so tests running at once don't share a
    // database.
    fs::path dir = fs::temp_directory_path() / ("mealtix-purchase-history-" + crypto::uuid4());
    clock::TimePoint at = utc(10, 8, 0);
    Store store{dir / "tixel.sqlite", [this] { return at; }};
    Bridge bridge{store, shell::rpc_catalogue()};

    // The settings supply the employee and week of later sales. Two pupils named Ива Стоянова,
    // differing only in the middle name and in the same class, are there to make a search
    // ambiguous.
    Ledger() {
        Bridge::initialize(store);
        store.settings(Json{{"employee", "Мария"}, {"week", kWeek}, {"second", true}});
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p-ana', 'Ана Колева', 1, 'А'), "
                     "('p-ivo', 'Иво Петров', 2, 'Б'), ('p-iva1', 'Ива Мария Стоянова', 1, 'А'), "
                     "('p-iva2', 'Ива Петя Стоянова', 1, 'А')");
    }
    ~Ledger() { fs::remove_all(dir); }

    // A sale of the week setting: per day a lunch ("" for none) and a snack flag.
    Json sell(const std::string& student, std::initializer_list<std::pair<const char*, bool>> list) {
        // The listed days start at Monday, and the rest are padded with empty ones up to five, so
        // a test names only the days it needs.
        Json days = Json::array();
        for (const auto& [lunch, snack] : list) days.push_back(Json{{"lunch", lunch}, {"snack", snack}});
        while (days.size() < 5) days.push_back(Json{{"lunch", ""}, {"snack", false}});
        return sales::save_sale(store, Json{{"student", student}, {"days", days}});
    }
    // The employee setting changes first so that the cancel event is recorded under that name, and
    // it stays changed for later calls. The sale must be passed as save_sale returned it, because
    // its revision goes along; the confirmed delta is the negated total, -1010 for a sale of 1010
    // cents.
    void cancel(const Json& sale, const std::string& by) {
        store.settings(Json{{"employee", by}});
        sales::cancel(store, Json{{"id", sale["id"]}, {"revision", sale["revision"]}, {"confirmedDelta", -sale["total"].get<int>()}});
    }
    // Writes the body straight into the table, past save_sale, so it can hold states that a new
    // sale wouldn't have. Missing student and week become empty text and a missing revision
    // becomes 1.
    void put(const Json& sale) {
        store.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, ?, ?, ?, ?)",
                     sale["id"].get<std::string>(), sale.value("student", ""), sale.value("week", ""),
                     json::storage(sale), sale.value("revision", 1));
    }
    // Adds only the event row and leaves the sale as it is, which lets a test choose a time
    // independent of the writing order.
    void event(const std::string& id, const std::string& at_text, const std::string& employee,
               const std::string& target) {
        store.db.run("INSERT INTO events(id, at, employee, kind, target) VALUES (?, ?, ?, 'cancel', ?)", id, at_text,
                     employee, target);
    }
};

TEST(PurchaseHistory, EveryCouponOfThePupilNewestDateFirst) {
    Ledger l;
    // Three coupons over two days: Monday's lunch and snack and Wednesday's lunch, 1010 cents
    // together.
    const Json kebab = l.sell("p-ana", {{"Кебапче", true}, {"", false}, {"Обяд", false}});
    // A sale of an earlier week, as an earlier ledger left it.
    const Json earlier = {{"id", "earlier"}, {"student", "p-ana"}, {"week", "2026-12-07"}, {"status", "active"},
                          {"total", 450}, {"employee", "Мария"}, {"prices", kebab["prices"]},
                          {"days", json::parse(R"([{"lunch": "", "snack": false}, {"lunch": "Кюфте", "snack": false},
                              {"lunch": "", "snack": false}, {"lunch": "", "snack": false}, {"lunch": "", "snack": false}])")}};
    // Stored between the two new sales, so its row order differs from its date order. Its only
    // coupon is on the second day of the week of 2026-12-07, hence 2026-12-08.
    l.put(earlier);
    const Json monday = l.sell("p-ana", {{"Обяд", false}});
    l.sell("p-ivo", {{"Пържола", false}});
    // Петя cancels, yet the rows below still expect Мария, since a purchase row shows the employee
    // of the sale and not of its cancellation.
    l.cancel(kebab, "Петя");
    // The second request belongs to another pupil and must not show up among the checks.
    l.store.db.run(R"(INSERT INTO requests(id, body) VALUES ('req-1', '{"id": "req-1", "student": "p-ana",
        "items": [{"date": "2026-12-14", "menu": "Обяд"}], "status": "pending"}'),
        ('req-2', '{"id": "req-2", "student": "p-ivo", "items": [], "status": "pending"}'))");

    // Extra spaces and lower case in the name and class must still find the pupil.
    const Json got = ph::history(l.bridge, "  ана   колева ", "а");
    EXPECT_EQ(json::storage(got["student"]), R"({"id": "p-ana", "name": "Ана Колева", "classLetter": "А"})");
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["undated"], false);
    // The oldest coupon date, which comes from the sale of the earlier week.
    EXPECT_EQ(got["coverage"], "2026-12-08");

    // Members stand in the order purchases writes them, because the comparison below is made on
    // text.
    const auto row = [](const Json& sale, const char* date, const char* type, const char* status, const char* total) {
        return Json{{"saleId", sale["id"]}, {"date", date},       {"type", type},
                    {"status", status},     {"returned", false},  {"total", total},
                    {"prices", sale["prices"]}, {"employee", "Мария"}};
    };
    // Equal dates keep the order of the sales (newest row first) and of the coupons.
    const Json expected = Json::array({row(kebab, "2026-12-16", "Обяд", "ОТМЕНЕНА", "10,10 €"),
                                       row(monday, "2026-12-14", "Обяд", "OK", "3,60 €"),
                                       row(kebab, "2026-12-14", "КБ", "ОТМЕНЕНА", "10,10 €"),
                                       row(kebab, "2026-12-14", "Закуска", "ОТМЕНЕНА", "10,10 €"),
                                       row(earlier, "2026-12-08", "КФ", "OK", "4,50 €")});
    // On 2026-12-14 the later sale precedes the cancelled one, whose lunch in turn precedes its
    // snack.
    EXPECT_EQ(json::storage(got["purchases"]), json::storage(expected));

    ASSERT_EQ(got["checks"].size(), 1u);
    EXPECT_EQ(got["checks"][0]["requestId"], "req-1");
    ASSERT_EQ(got["checks"][0]["checks"].size(), 1u);
    EXPECT_EQ(got["checks"][0]["checks"][0]["purchaseStatus"], "Купен");
}

TEST(PurchaseHistory, UnknownPupilAndRefusedSearches) {
    Ledger l;
    EXPECT_EQ(json::storage(ph::history(l.bridge, "Никой Непознат", "А")),
              R"({"ok": true, "unknown": true, "purchases": [], "checks": []})");
    // A name that isn't text counts as unknown and raises no error.
    EXPECT_EQ(ph::history(l.bridge, 5, "А")["unknown"], true);
    // Returns the message of the RuleError, or a fixed text when nothing is thrown, so a missing
    // refusal fails as a plain text mismatch.
    const auto refusal = [&](const Json& name, const Json& letter) {
        try {
            ph::history(l.bridge, name, letter);
        } catch (const RuleError& e) {
            return std::string(e.what());
        }
        return std::string("no refusal");
    };
    // A class out of range and an absent one get the same message.
    EXPECT_EQ(refusal("Ана Колева", "13А"), "Въведете правилен клас");
    EXPECT_EQ(refusal("Ана Колева", nullptr), "Въведете правилен клас");
    // Leaving out the middle name fits both seeded pupils, so the search refuses to pick one.
    EXPECT_EQ(refusal("Ива Стоянова", "А"), "Името е нееднозначно. Изберете пълното име на ученика.");
    EXPECT_EQ(l.store.students().size(), 4u) << "a search never creates a pupil";
}

TEST(PurchaseHistory, ReturnedMeansTheSameDateAndMenuOfTheSalesGoogleIdentity) {
    // The sale has a local id and a Google id, and has no prices or employee, so one sale covers
    // both the identity lookup and the null members.
    const Json sale = {{"id", "local-1"}, {"remoteId", "G-1"}, {"week", kWeek}, {"status", "active"}, {"total", 810},
                       {"days", json::parse(R"([{"lunch": "Пържола", "snack": true}, {"lunch": "Обяд", "snack": false},
                           {"lunch": "", "snack": false}, {"lunch": "", "snack": false}, {"lunch": "", "snack": false}])")}};
    sale_view::Context context;
    // Returned under the Google identity: Monday's snack; Tuesday's coupon names another menu.
    context.units["G-1"]["0|Закуска"] = {{"saleId", "G-1"}, {"dayIndex", 0}, {"type", "Закуска"}, {"date", "2026-12-14"}};
    // The date matches Tuesday's coupon but the menu doesn't: "2026-12-15|Кюфте" against
    // "2026-12-15|Обяд".
    context.units["G-1"]["1|Кюфте"] = {{"saleId", "G-1"}, {"dayIndex", 1}, {"type", "Кюфте"}, {"date", "2026-12-15"}};
    // Filed under the local id, this would mark Monday's lunch as returned if the lookup used the
    // wrong identity.
    context.units["local-1"]["0|Пържола"] = {{"saleId", "local-1"}, {"dayIndex", 0}, {"type", "Пържола"}, {"date", "2026-12-14"}};

    const Json got = ph::purchases(Json::array({sale}), context);
    // Tuesday's lunch comes first as the newest date, followed by Monday's lunch and snack in
    // coupon order.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["type"], "Обяд");
    EXPECT_EQ(got[0]["returned"], false);
    EXPECT_EQ(got[1]["type"], "П");
    EXPECT_EQ(got[1]["returned"], false) << "returned only under the Google identity";
    EXPECT_EQ(got[2]["type"], "Закуска");
    EXPECT_EQ(got[2]["returned"], true);
    // Members absent from the sale appear as null and are not left out of the row.
    EXPECT_EQ(got[2]["prices"], nullptr);
    EXPECT_EQ(got[2]["employee"], nullptr);
    EXPECT_EQ(got[2]["total"], "8,10 €");
}

TEST(PurchaseHistory, AppHistoryListsCancelledSalesWithTimeAndOperator) {
    Ledger l;
    const Json kebab = l.sell("p-ana", {{"Кебапче", true}, {"", false}, {"Обяд", false}});
    // Remains active, so it must not appear among the cancelled sales.
    l.sell("p-ana", {{"Обяд", false}});
    // The only source of this sale's cancellation time: it has no cancel event and no change
    // history, and 12:40 here is expected back as 12:40 at +02:00.
    const Json google_row = Json::array({"G-7", "", "", "", "", "", "", "", "", "", "", "", "ОТМЕНЕНА",
                                         "01.12.2026 12:40", "", ""});
    l.put({{"id", "google-sale:G-7"}, {"student", "p-ivo"}, {"name", "Иво Петров"}, {"displayName", "Иво П."},
           {"grade", 2}, {"letter", "Б"}, {"week", ""}, {"status", "cancelled"}, {"readOnly", true},
           {"source", "google-snapshot"}, {"employee", "Google"}, {"total", 650}, {"created", "2026-12-01T09:00:00+02:00"},
           {"googleRevision", json::storage(google_row)},
           {"days", json::parse(R"([{"lunch": "Пържола", "snack": true}, {"lunch": "", "snack": false},
               {"lunch": "", "snack": true}, {"lunch": "", "snack": false}, {"lunch": "", "snack": false}])")}});
    // Cancelled but flagged missing, so it has to be skipped; that is why three sales are expected
    // and not four.
    l.put({{"id", "gone"}, {"status", "cancelled"}, {"missing", true}, {"week", kWeek}});
    // The time is in epoch milliseconds and equals 2026-12-17 09:00 UTC, the cancellation time
    // checked further down.
    const Json moved_history = Json::array({{{"action", "cancel"}, {"at", 1797498000000}, {"operator", "Google"}}});
    l.put({{"id", "moved"}, {"student", "p-ana"}, {"status", "cancelled"}, {"transferred", true}, {"week", kWeek},
           {"employee", "Мария"}, {"changeHistory", moved_history}, {"total", 360}, {"grade", 1}, {"letter", "А"}});
    // Moves the clock before cancelling, so the event is stamped 11 December 09:30 while the sale
    // keeps its earlier creation time.
    l.at = utc(11, 9, 30);
    l.cancel(kebab, "Петя");

    Json app = ph::app_history(l.bridge);
    // Every member of the return view comes first.
    EXPECT_EQ(app["ok"], true);
    EXPECT_EQ(app["sourceSheet"], "Локална база и Google");
    EXPECT_TRUE(app["refundBalances"].is_array());
    // Members keep their insertion order, so the two added by app_history are the last ones.
    EXPECT_EQ(std::prev(app.end(), 2).key(), "cancelledSales");
    EXPECT_EQ(std::prev(app.end(), 1).key(), "sourceLabel");
    // No Google success has been recorded yet, so the label has no suffix.
    EXPECT_EQ(app["sourceLabel"], "Mac — последно местно копие");

    const Json& list = app["cancelledSales"];
    ASSERT_EQ(list.size(), 3u) << list;
    // The order follows insertion, newest row first. The first sale was cancelled last, yet stays
    // at the end because cancelling doesn't give it a new row.
    EXPECT_EQ(list[0]["saleId"], "moved");
    EXPECT_EQ(list[1]["saleId"], "google-sale:G-7");
    EXPECT_EQ(list[2]["saleId"], kebab["id"]);

    const Json& local = list[2];
    ASSERT_EQ(local["changeHistory"].size(), 1u);
    EXPECT_EQ(local["changeHistory"][0]["operator"], "Петя");
    Json expected = {{"saleId", kebab["id"]},
                     {"student", "Ана Колева"},
                     {"className", "А"},
                     {"createdAt", kebab["created"]},
                     {"cancelledAt", clock::stamp(utc(11, 9, 30))},
                     {"operator", "Петя"},
                     {"amount", "10,10 €"},
                     {"cents", 1010},
                     {"coupons", json::parse(R"([{"date": "2026-12-14", "type": "Кебапче"},
                         {"date": "2026-12-14", "type": "Закуска"}, {"date": "2026-12-16", "type": "Обяд"}])")},
                     {"week", kWeek},
                     {"sourceLabel", "Локална продажба"}};
    // The change history was checked separately above; without it, the other members can be
    // compared as one text.
    Json shown = local;
    shown.erase("changeHistory");
    EXPECT_EQ(json::storage(shown), json::storage(expected));

    const Json& google = list[1];
    EXPECT_EQ(google["student"], "Иво П.");
    // The grade is written for second grade, whereas the first-grade pupil above shows the letter
    // alone.
    EXPECT_EQ(google["className"], "2Б");
    EXPECT_EQ(google["cancelledAt"], "2026-12-01T12:40:00+02:00");
    EXPECT_EQ(google["operator"], "Google");
    EXPECT_EQ(google["changeHistory"], Json::array());
    EXPECT_EQ(google["sourceLabel"], "Копие от Google");
    // This sale has no week, so its coupons carry weekday names: day 0 gives a lunch and a snack,
    // day 2 only a snack.
    EXPECT_EQ(json::storage(google["coupons"]), R"([{"date": "Понеделник", "type": "Пържола"}, )"
                                                R"({"date": "Понеделник", "type": "Закуска"}, )"
                                                R"({"date": "Сряда", "type": "Закуска"}])");

    // With no cancel event, the history and the time come from the sale's own changeHistory. The
    // operator is still the employee of the sale, not the "Google" named in that history.
    EXPECT_EQ(list[0]["changeHistory"], moved_history);
    EXPECT_EQ(list[0]["cancelledAt"], "2026-12-17T09:00:00+00:00");
    EXPECT_EQ(list[0]["operator"], "Мария");

    // The latest cancel event by its time wins, not the last one written.
    l.event("e-late", clock::stamp(utc(12, 7, 0)), "Гергана", kebab["id"]);
    // Written last but dated 10 December, before both the real cancel of the 11th and the event of
    // the 12th, so it must not win.
    l.event("e-early", clock::stamp(utc(10, 7, 0)), "Стара", kebab["id"]);
    l.store.db.exec("CREATE TABLE google_cache (key TEXT PRIMARY KEY, body TEXT NOT NULL)");
    l.store.db.run("INSERT INTO google_cache(key, body) VALUES ('snapshot', ?)",
                   json::storage(Json{{"requests", Json::array()}, {"records", Json::array()},
                                      {"lastSuccess", "17.12.2026 09:15"}}));
    // Assigning app ends the use of list, local and google, which refer into its former value; the
    // checks below therefore index app again.
    app = ph::app_history(l.bridge);
    EXPECT_EQ(app["cancelledSales"][2]["operator"], "Гергана");
    EXPECT_EQ(app["cancelledSales"][2]["cancelledAt"], clock::stamp(utc(12, 7, 0)));
    EXPECT_EQ(app["sourceLabel"], "Mac — последно местно копие · Google: 17.12.2026 09:15");
}

}  // namespace
}  // namespace mealtix
