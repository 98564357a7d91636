#include "bridge/day_cash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::refusal;

const std::string kWeek = "2026-12-14";  // a Monday
const std::string kDay = "2026-12-18";   // its Friday

struct Day {
    test_support::LocalZone zone{"EET-2EEST,M3.5.0/3,M10.5.0/4"};
    fs::path dir = fs::temp_directory_path() / ("mealtix-day-cash-" + crypto::uuid4());
    clock::TimePoint at;
    Store store{dir / "tixel.sqlite", [this] { return at; }};

    Day() {
        clock_at(17, 9, 0);
        store.settings(Json{{"employee", "Мария"}, {"week", kWeek}});
        for (const char* id : {"p-ana", "p-ivo", "p-eva"})
            store.db.run("INSERT INTO students(id, name, grade, letter) VALUES (?, ?, 1, 'А')", id, id);
    }
    ~Day() { fs::remove_all(dir); }

    // Local wall-clock time (UTC+2 in December) on a day of December 2026.
    void clock_at(unsigned day, int h, int m, int s = 0) {
        at = clock::TimePoint{sys_days{2026y / December / day} + hours(h - 2) + minutes(m) + seconds(s)};
    }
    void staff(const std::string& name) { store.settings(Json{{"employee", name}}); }

    // Days of the week from lunches ("" for none), no snacks.
    static Json days(std::initializer_list<const char*> lunches) {
        Json out = Json::array();
        for (const char* lunch : lunches) out.push_back(Json{{"lunch", lunch}, {"snack", false}});
        while (out.size() < 5) out.push_back(Json{{"lunch", ""}, {"snack", false}});
        return out;
    }
    Json sell(const std::string& pupil, const Json& d) { return sales::save_sale(store, Json{{"student", pupil}, {"days", d}}); }
    Json change(const Json& sale, const Json& d, std::int64_t delta) {
        return sales::save_sale(store, Json{{"id", sale["id"]}, {"revision", sale["revision"]}, {"student", sale["student"]},
                                            {"days", d}, {"confirmedDelta", delta}});
    }
    void cancel(const Json& sale) {
        sales::cancel(store, Json{{"id", sale["id"]}, {"revision", sale["revision"]}, {"confirmedDelta", -sale["total"].get<std::int64_t>()}});
    }
};

// The day's money straight from the audit rows, with none of the route's SQL: each
// event's state after minus its state before, a state worth its total while active.
std::map<std::string, std::pair<std::int64_t, std::int64_t>> sum_of_events(Store& store, const std::string& date) {
    const auto worth = [](const Json& state) -> std::int64_t {
        return state.is_object() && state.value("status", "") == "active" ? state.value("total", 0) : 0;
    };
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;  // employee -> taken, returned
    for (const Json& e : store.events()) {
        const std::string kind = e["kind"];
        if (e["at"].get<std::string>().substr(0, 10) != date || (kind != "sale" && kind != "update" && kind != "cancel"))
            continue;
        const std::int64_t delta = worth(json::parse(e["after"].get<std::string>())) - worth(json::parse(e["before"].get<std::string>()));
        auto& [taken, returned] = out[e["employee"].get<std::string>()];
        (delta > 0 ? taken : returned) += delta > 0 ? delta : -delta;
    }
    return out;
}

TEST(DayCash, ScriptedDayOfTwoStaffMatchesTheAuditLog) {
    Day d;
    // The day before: a sale and a cancellation on it that must not count.
    d.clock_at(17, 23, 59, 59);
    const Json before = d.sell("p-eva", Day::days({"Обяд"}));
    d.clock_at(18, 0, 0, 0);  // midnight opens the day
    const Json ana = d.sell("p-ana", Day::days({"Обяд", "Обяд", "Кюфте"}));  // 360+360+450 = 1170
    d.clock_at(18, 9, 15);
    d.staff("Георги");
    const Json ivo = d.sell("p-ivo", Day::days({"Пържола", "Пържола"}));  // 900
    d.clock_at(18, 10, 0);
    const Json ana2 = d.change(ana, Day::days({"Обяд", "Обяд", "Кюфте", "Обяд"}), 360);  // +360
    d.clock_at(18, 11, 0);
    d.staff("Мария");
    d.change(ivo, Day::days({"Пържола"}), -450);  // -450
    d.clock_at(18, 12, 0);
    d.cancel(ana2);  // -1530, by Мария
    d.cancel(before);  // yesterday's sale cancelled today: -360, by Мария
    d.clock_at(18, 23, 59, 59);
    d.staff("Георги");
    d.sell("p-eva", Day::days({"Кебапче"}));  // 450, the last second of the day
    // The next day.
    d.clock_at(19, 0, 0, 0);
    d.sell("p-ana", Day::days({"Обяд"}));

    const Json cash = day_cash::summary(d.store, kDay);
    EXPECT_EQ(cash["date"], kDay);
    EXPECT_EQ(cash["totals"], (Json{{"sales", 3}, {"changes", 2}, {"cancellations", 2}, {"refunds", 0}, {"taken", 1170 + 900 + 360 + 450},
                                    {"returned", 450 + 1530 + 360}, {"net", 2880 - 2340}}));
    ASSERT_EQ(cash["staff"].size(), 2u);
    EXPECT_EQ(cash["staff"][0], (Json{{"employee", "Георги"}, {"sales", 2}, {"changes", 1}, {"cancellations", 0}, {"refunds", 0},
                                      {"taken", 900 + 360 + 450}, {"returned", 0}, {"net", 1710}}));
    EXPECT_EQ(cash["staff"][1], (Json{{"employee", "Мария"}, {"sales", 1}, {"changes", 1}, {"cancellations", 2}, {"refunds", 0},
                                      {"taken", 1170}, {"returned", 450 + 1530 + 360}, {"net", 1170 - 2340}}));

    // The same figures as an independent sum over the audit rows, for every day of the script.
    for (const char* date : {"2026-12-17", "2026-12-18", "2026-12-19", "2026-12-20"}) {
        const Json day = day_cash::summary(d.store, date);
        const auto expected = sum_of_events(d.store, date);
        ASSERT_EQ(day["staff"].size(), expected.size()) << date;
        std::int64_t taken = 0, returned = 0;
        std::size_t i = 0;
        for (const auto& [name, money] : expected) {
            const Json& row = day["staff"][i++];
            EXPECT_EQ(row["employee"], name) << date;
            EXPECT_EQ(row["taken"], money.first) << date << " " << name;
            EXPECT_EQ(row["returned"], money.second) << date << " " << name;
            taken += money.first;
            returned += money.second;
        }
        EXPECT_EQ(day["totals"]["taken"], taken) << date;
        EXPECT_EQ(day["totals"]["returned"], returned) << date;
        EXPECT_EQ(day["totals"]["net"], taken - returned) << date;
    }
    EXPECT_EQ(day_cash::summary(d.store, "2026-12-19")["totals"]["taken"], 360);
}

TEST(DayCash, CountsSalesNotImportsAndOneMonthlyPurchaseOnce) {
    Day d;
    d.clock_at(18, 10, 0);
    Json child = Json{{"id", "m1_2026-12-14"}, {"monthlyId", "m1"}, {"status", "active"}, {"total", 1800}};
    d.store.log("sale", "m1_2026-12-14", nullptr, child);
    child["id"] = "m1_2026-12-21";
    d.store.log("sale", "m1_2026-12-21", nullptr, child);
    // A Google purchase read from a CSV was paid elsewhere.
    d.store.log("import", "csv-1", nullptr, Json{{"id", "csv-1"}, {"status", "active"}, {"total", 720}});
    // A monthly cancellation hands back what it removed.
    Json after = child;
    after["total"] = 1350;
    d.store.log("monthly-cancel", "m1_2026-12-21", child, after);

    const Json totals = day_cash::summary(d.store, kDay)["totals"];
    EXPECT_EQ(totals, (Json{{"sales", 1}, {"changes", 1}, {"cancellations", 0}, {"refunds", 0}, {"taken", 3600},
                            {"returned", 450}, {"net", 3150}}));
}

TEST(DayCash, ARefundPayoutHandsBackItsCashPartOnly) {
    Day d;
    d.clock_at(18, 11, 0);
    d.sell("p-ana", Day::days({"Обяд", "Обяд"}));  // 720 taken
    const auto payout = [&](const char* who, const Json& expected) {
        d.store.log("refund-payment-requested", "r", nullptr, Json{{"paymentExpected", expected}}, std::string(who));
    };
    payout("Мария", Json{{"cents", 560}});
    payout("Иван", Json{{"cents", 1010},
                        {"settlement", {{"version", 1}, {"totalCents", 1010}, {"paperCents", 200}, {"cashCents", 810}}}});
    // Paid wholly with paper coupons: nothing leaves the drawer.
    payout("Иван", Json{{"cents", 360},
                        {"settlement", {{"version", 1}, {"totalCents", 360}, {"paperCents", 360}, {"cashCents", 0}}}});

    const Json day = day_cash::summary(d.store, kDay);
    EXPECT_EQ(day["totals"]["refunds"], 3);
    EXPECT_EQ(day["totals"]["returned"], 560 + 810);
    EXPECT_EQ(day["totals"]["net"], 720 - 560 - 810);
    for (const Json& row : day["staff"])
        if (row["employee"] == "Иван") EXPECT_EQ(row["returned"], 810);
}

TEST(DayCash, DefaultsToTodayAndRefusesABadDate) {
    Day d;
    d.clock_at(18, 0, 30);  // 22:30 UTC of the 17th: the local date is the 18th
    d.sell("p-ana", Day::days({"Обяд"}));
    const Json today = day_cash::day_cash(d.store, Json::object());
    EXPECT_EQ(today["date"], kDay);
    EXPECT_EQ(today["totals"]["taken"], 360);
    EXPECT_EQ(day_cash::day_cash(d.store, Json{{"date", nullptr}})["date"], kDay);
    EXPECT_EQ(day_cash::day_cash(d.store, Json{{"date", "2026-12-17"}})["staff"], Json::array());

    for (const Json& bad : {Json("2026-02-30"), Json("18.12.2026"), Json(""), Json(20261218)})
        EXPECT_EQ(refusal([&] { day_cash::day_cash(d.store, Json{{"date", bad}}); }), "Невалидна дата") << bad.dump();
}

// How SQLite reads the day's events on this connection.
std::string plan_of(Store& store) {
    std::string plan;
    auto q = store.db.prepare("EXPLAIN QUERY PLAN " + day_cash::day_events_sql());
    q.bind(1, kDay);
    q.bind(2, "2026-12-19");
    while (q.step()) plan += q.text(3) + "\n";
    return plan;
}

TEST(DayCash, ReadsOnlyTheDayThroughTheIndex) {
    Day d;
    // Years of other days around one sale of the day.
    d.store.atomic_write([&] {
        for (int i = 0; i < 20000; ++i) {
            const auto when = sys_days{2020y / January / 1} + days(i % 2500);
            d.store.db.run("INSERT INTO events(id, at, employee, kind, target, before, after) "
                           "VALUES (?, ?, 'Ива', 'sale', ?, 'null', ?)",
                           "e" + std::to_string(i), clock::format_date(year_month_day{when}) + "T10:00:00+02:00",
                           "s" + std::to_string(i), R"({"status": "active", "total": 100})");
        }
    });
    d.clock_at(18, 10, 0);
    d.sell("p-ana", Day::days({"Обяд"}));
    EXPECT_EQ(day_cash::summary(d.store, kDay)["totals"]["sales"], 1);
    EXPECT_EQ(day_cash::summary(d.store, "2020-01-01")["totals"]["sales"], 8);

    // A range search of the time index, in its order: no scan, no sorting.
    const std::string plan = plan_of(d.store);
    EXPECT_NE(plan.find("SEARCH events USING INDEX events_at"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;

    // A ledger of an earlier version has no such index; opening it adds one.
    d.store.db.exec("DROP INDEX events_at");
    Store reopened(d.store.path);
    EXPECT_NE(plan_of(reopened).find("USING INDEX events_at"), std::string::npos) << plan_of(reopened);
}

}  // namespace
}  // namespace mealtix
