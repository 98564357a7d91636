// Today's cash over the HTTP API: what the page shows beside the sales.
#include <gtest/gtest.h>

#include "open_week.hpp"

namespace mealtix::testing {
namespace {

// Books, changes and undoes sales for two staff members, then checks the day's cash report against
// sums worked out by hand. Amounts come back in whole cents, split by employee and totalled. The
// sales must come first, since the report is read from what they left in the ledger.
class DayCash : public OpenWeek {
protected:
    Response day_cash(const Json& body) { return till.post("/api/day-cash", json::storage(body)); }
};

TEST_F(DayCash, SumsTheDayPerStaffMember) {
    const std::string today = clock::format_date(clock::local_today());
    // Мария sells 10,10 € and raises it to 12,10 €; Георги sells 3,60 € and undoes it.
    const Json booked = rpc("saveSale", Json::array({form("Синтетичен Петров", "А", days({{"", true, true}, {"КФ", false, false}}))}),
                            "cash-sale-0001");
    ASSERT_EQ(booked["ok"], true) << booked;
    // A snack on the third day is added to the same coupons, which raises the sale by 2,00 €.
    Json change = form("Синтетичен Петров", "А", days({{"", true, true}, {"КФ", false, false}, {"", false, true}}));
    change["operation"] = "update";
    change["targetSaleId"] = booked["targetSaleId"];
    // The change is accepted against revision 1 and makes revision 2; both travel as strings.
    change["expectedRevision"] = "1";
    ASSERT_EQ(rpc("changeSale", Json::array({change}), "cash-change-01")["revision"], "2");
    Json other = form("Синтетичен Мария Иванова", "а", days({{"", false, false}, {"", true, false}}));
    other["operatorName"] = "Георги";
    const Response sold = call("saveSale", Json::array({other}), "cash-sale-0002", "Георги");
    ASSERT_EQ(sold.json()["result"]["ok"], true) << sold.body;
    ASSERT_EQ(call("undoLastSale", Json::array(), "cash-undo-0001", "Георги").status, 200);

    const Response r = day_cash(Json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    const Json body = r.json();
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["warning"], nullptr);
    const Json& cash = body["result"];
    // The sales and the report would fall on different dates, and the sums below would not hold.
    if (cash["date"] != today) GTEST_SKIP() << "midnight passed during the test";
    // An undone sale still counts as a sale and as money taken: 1010 + 200 + 360 = 1570, less 360
    // returned, leaves 1210.
    EXPECT_EQ(cash["totals"], (Json{{"sales", 2}, {"changes", 1}, {"cancellations", 1}, {"refunds", 0}, {"taken", 1010 + 200 + 360},
                                    {"returned", 360}, {"net", 1210}}));
    ASSERT_EQ(cash["staff"].size(), 2u) << cash;
    // Георги comes first although Мария sold first, so the order is not that of the sales.
    EXPECT_EQ(cash["staff"][0], (Json{{"employee", "Георги"}, {"sales", 1}, {"changes", 0}, {"cancellations", 1}, {"refunds", 0},
                                      {"taken", 360}, {"returned", 360}, {"net", 0}}));
    EXPECT_EQ(cash["staff"][1], (Json{{"employee", "Мария"}, {"sales", 1}, {"changes", 1}, {"cancellations", 0}, {"refunds", 0},
                                      {"taken", 1210}, {"returned", 0}, {"net", 1210}}));

    // Another day has nothing; the named day is the same as the default.
    EXPECT_EQ(day_cash(Json{{"date", today}}).json()["result"], cash);
    const Json empty = day_cash(Json{{"date", "2020-01-06"}}).json()["result"];
    EXPECT_EQ(empty["staff"], Json::array());
    EXPECT_EQ(empty["totals"]["net"], 0);

    // Dates are taken as year-month-day; the day-first form is refused, not read as an empty day.
    const Response bad = day_cash(Json{{"date", "18.12.2026"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["error"], "Невалидна дата");
}

}  // namespace
}  // namespace mealtix::testing
