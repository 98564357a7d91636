// The purchase and application histories through the HTTP API, after selling,
// changing and cancelling as the page does.
#include <gtest/gtest.h>

#include "open_week.hpp"

namespace mealtix::testing {
namespace {

using History = OpenWeek;

// Books a sale, changes it, cancels it and books a second one for the same pupil, then reads the
// result through the pupil's history, the application history and its paged form. The order
// matters because each change must name the revision the last one left: 1 gives 2, and 2 gives 3.
// The second sale stays active as a contrast to the cancelled one.
TEST_F(History, CancelledSaleInThePupilsAndTheApplicationHistory) {
    const Json first = form("Синтетичен Петров", "А", days({{"КБ", false, false}, {"", true, true}}));
    const Json booked = rpc("saveSale", Json::array({first}));
    ASSERT_EQ(booked["ok"], true) << booked;
    const std::string id = booked["targetSaleId"];

    // Changed once, then cancelled by another operator.
    Json change = form("Синтетичен Петров", "А", days({{"КБ", false, false}, {"", true, true}, {"", false, true}}));
    // The form lists the whole new week, so the first two days are repeated and the third is
    // added.
    change["operation"] = "update";
    change["targetSaleId"] = id;
    change["expectedRevision"] = "1";
    ASSERT_EQ(rpc("changeSale", Json::array({change}))["revision"], "2");
    Json cancel = change;
    // The copied form still carries the update's saleId, so the cancellation needs one of its own;
    // targetSaleId goes on naming the booked sale.
    cancel["saleId"] = crypto::uuid4();
    cancel["operation"] = "cancel";
    cancel["expectedRevision"] = "2";
    cancel["operatorName"] = "Петя";
    ASSERT_EQ(rpc("changeSale", Json::array({cancel}))["revision"], "3");
    const Json kept = rpc("saveSale", Json::array({form("Синтетичен Петров", "А", days({{"", false, false},
                                                                                        {"", false, false},
                                                                                        {"", false, false},
                                                                                        {"", true, false}}))}));
    ASSERT_EQ(kept["ok"], true) << kept;

    // Lower case, a leading space and a doubled space must still find the pupil.
    const Json mine = rpc("getStudentPurchaseHistory", Json::array({" синтетичен  петров", "а"}));
    EXPECT_EQ(mine["ok"], true);
    EXPECT_EQ(mine["student"]["classLetter"], "А");
    EXPECT_EQ(mine["coverage"], day(0));
    // Four rows come from the cancelled sale, one for day 0, two for day 1 and one for day 2, and
    // the fifth from the kept sale. The latest date comes first, so day 3 is at index 0 and day 0
    // at index 4.
    ASSERT_EQ(mine["purchases"].size(), 5u) << mine;
    const Json& kebab = mine["purchases"][4];
    EXPECT_EQ(kebab["saleId"], id);
    EXPECT_EQ(kebab["date"], day(0));
    EXPECT_EQ(kebab["type"], "КБ");
    EXPECT_EQ(kebab["status"], "ОТМЕНЕНА");
    // The total of the whole sale, not the price of this one item: the application history gives
    // the same 12,10 € as 1210 cents.
    EXPECT_EQ(kebab["total"], "12,10 €");
    EXPECT_EQ(mine["purchases"][0]["date"], day(3));
    EXPECT_EQ(mine["purchases"][0]["status"], "OK");
    for (int i = 1; i < 5; ++i) EXPECT_EQ(mine["purchases"][i]["status"], "ОТМЕНЕНА") << i;

    const Json app = rpc("getAppHistoryData", Json::array());
    EXPECT_EQ(app["ok"], true);
    EXPECT_TRUE(app["requests"].is_array());
    EXPECT_EQ(app["sourceLabel"], "Mac — последно местно копие");
    ASSERT_EQ(app["cancelledSales"].size(), 1u) << app;
    const Json& sale = app["cancelledSales"][0];
    EXPECT_EQ(sale["saleId"], id);
    EXPECT_EQ(sale["operator"], "Петя");
    const auto at = clock::parse_iso(sale["cancelledAt"].get<std::string>());
    // A time without a UTC offset fails here even if it can be parsed.
    ASSERT_TRUE(at && at->offset) << sale["cancelledAt"];
    EXPECT_EQ(sale["amount"], "12,10 €");
    EXPECT_EQ(sale["cents"], 1210);
    EXPECT_EQ(sale["coupons"][0], (Json{{"date", day(0)}, {"type", "Кебапче"}}));
    EXPECT_EQ(sale["sourceLabel"], "Локална продажба");
    // The update and the cancellation are listed, oldest first; the booking itself is not an
    // entry.
    ASSERT_EQ(sale["changeHistory"].size(), 2u);
    EXPECT_EQ(sale["changeHistory"][1]["action"], "cancel");

    const Json page = rpc("getAppHistoryPage", Json::array({Json{{"limit", 1}, {"cls", "а"}, {"name", "ПЕТРОВ"}}}));
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["entries"][0]["saleId"], id);
    // With one match and a limit of 1 the page is already complete, so there is no next offset.
    EXPECT_EQ(page["nextOffset"], nullptr);
    EXPECT_EQ(page["sourceLabel"], "Компютър — последно местно копие");
    EXPECT_EQ(rpc("getAppHistoryPage", Json::array({Json{{"tab", "returns"}}}))["total"], 0);

    // The boolean shows that true is not accepted as 1.
    for (const Json& bad : {Json{{"limit", 0}}, Json{{"limit", 101}}, Json{{"limit", 2.5}}, Json{{"limit", true}}})
        EXPECT_EQ(error(call("getAppHistoryPage", Json::array({bad}))), "Невалидна страница");
    // An unknown pupil gets a normal answer with a flag, while a malformed class is an error.
    EXPECT_EQ(rpc("getStudentPurchaseHistory", Json::array({"Никой Непознат", "А"}))["unknown"], true);
    EXPECT_EQ(error(call("getStudentPurchaseHistory", Json::array({"Синтетичен Петров", "13А"}))),
              "Въведете правилен клас");
}

}  // namespace
}  // namespace mealtix::testing
