// Coupon-return requests through the HTTP API alone, as the page makes them.
#include <gtest/gtest.h>

#include "open_week.hpp"

namespace mealtix::testing {
namespace {

// Adds to the open week what these tests share: a known Monday purchase, the body of a manual
// return and a text of the ledger to compare before and after refusals.
class RefundRequests : public OpenWeek {
protected:
    // What a refused request must leave as it was.
    std::string ledger() {
        // Requests and pupils are taken whole, so a changed field shows as well as a new row.
        // Events are taken by number only, which is enough to notice one more being written.
        const Json state = till.get("/api/state").json();
        return json::storage(Json::array({state["requests"], state["students"], state["events"].size()}));
    }
    // One lunch at 3.60 and one snack at 2.00, both on Monday; days() leaves the other four days
    // empty. The result of saveSale is handed back for the caller to check.
    Json sell_lunch_and_snack_on_monday() {
        return rpc("saveSale", Json::array({form("Синтетичен Петров", "А", days({{"", true, true}}))}));
    }
    // The id is the caller's, because the tests repeat a request under the same id to see that it
    // is booked once.
    Json manual(const std::string& id, const Json& days) {
        return Json{{"requestId", id}, {"student", "Синтетичен Петров"}, {"className", "А"}, {"days", days}};
    }
};

// Cuts the ISO text by position: 2026-01-05 gives "05", "01" and "2026", joined as 05.01.2026.
std::string dotted(std::chrono::year_month_day d) {
    const std::string iso = clock::format_date(d);
    return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
}

TEST_F(RefundRequests, ManualReturnShowsInTheViewWithItsChecks) {
    ASSERT_EQ(sell_lunch_and_snack_on_monday()["ok"], true);
    // rpc() sends an empty operation id here, so the requestId alone ties the repeat below to this
    // first call.
    const Json first = rpc("addManualCouponReturn",
                           Json::array({manual("return-first-1", Json::array({Json{{"date", day(0)}, {"lunch", "Обяд"}, {"snack", true}}}))}));
    EXPECT_EQ(first, (Json{{"ok", true}, {"requestId", "return-first-1"}}));
    // A repeat after a lost reply gives the same answer and books nothing more.
    EXPECT_EQ(rpc("addManualCouponReturn",
                  Json::array({manual("return-first-1", Json::array({Json{{"date", day(0)}, {"lunch", "Обяд"}, {"snack", true}}}))})),
              first);
    // Nothing was bought for Wednesday, yet the return is accepted. Whether a coupon was bought is
    // recorded in the checks and does not decide whether the request is stored.
    rpc("addManualCouponReturn",
        Json::array({manual("return-second", Json::array({Json{{"date", day(2)}, {"lunch", "Специално меню"}, {"snack", false}}}))}));

    const Json view = rpc("getReturnViewData", Json::array());
    EXPECT_EQ(view["ok"], true);
    EXPECT_EQ(view["refundBalances"], Json::array());
    const Json& rows = view["requests"];
    ASSERT_EQ(rows.size(), 2u) << view;
    EXPECT_EQ(rows[0]["requestId"], "return-second");  // newest first
    const Json& row = rows[1];
    EXPECT_EQ(row["source"], "local");
    EXPECT_EQ(row["status"], "ВАЛИДНО");
    // The lunch at 3.60 and the snack at 2.00 make 5.60, written with a decimal comma.
    EXPECT_EQ(row["refundAmount"], "5,60 €");
    EXPECT_EQ(row["coupons"], "Понеделник – " + dotted(monday) + " → Обяд + Закуска");
    EXPECT_EQ(row["className"], "1А");
    // Coupons are counted, not days: a lunch and a snack on one day are two. The number comes as
    // text.
    EXPECT_EQ(row["totalCoupons"], "2");
    // The special menu is priced at 4.50 although its check fails.
    EXPECT_EQ(rows[0]["refundAmount"], "4,50 €");
    EXPECT_EQ(rpc("getCouponReturnRequests", Json::array())["requests"], rows);

    // The raw state shows each item's check: the bought lunch and snack are valid,
    // the special lunch that was never bought is not.
    const Json state = till.get("/api/state").json();
    ASSERT_EQ(state["requests"].size(), 2u);
    // The loop finds each request by its id, so the order of the raw state does not matter. The
    // size asserted above keeps it from passing over an empty list.
    for (const Json& request : state["requests"]) {
        if (request["id"] == "return-first-1") {
            EXPECT_EQ(request["employee"], "Мария");
            // One day with a lunch and a snack is split into two checks, the lunch first.
            EXPECT_EQ(request["checks"], Json::array({Json{{"date", day(0)}, {"menu", "Обяд"}, {"valid", true}},
                                                      Json{{"date", day(0)}, {"menu", "Закуска"}, {"valid", true}}}));
        } else {
            EXPECT_EQ(request["checks"],
                      Json::array({Json{{"date", day(2)}, {"menu", "Специално меню"}, {"valid", false}}}));
        }
    }
}

TEST_F(RefundRequests, ManualReturnRefusesBadDaysAndWritesNothing) {
    // 31 days is one over the limit. They all name the same date, which return-bad-03 shows to be
    // refused with another message, so the count must be checked before the days themselves.
    Json many = Json::array();
    for (int i = 0; i < 31; ++i) many.push_back(Json{{"date", day(0)}, {"lunch", "Обяд"}, {"snack", false}});
    const struct Case {
        const char* id;
        Json days;
        const char* message;
    } cases[] = {
        {"return-bad-01", many, "Изберете до 30 дни"},
        {"return-bad-02", Json::array(), "Изберете до 30 дни"},
        {"return-bad-03",
         Json::array({Json{{"date", day(0)}, {"lunch", "Обяд"}, {"snack", false}},
                      Json{{"date", day(0)}, {"lunch", ""}, {"snack", true}}}),
         "Невалидни дни или купони"},
        {"return-bad-04", Json::array({Json{{"date", day(0)}, {"lunch", ""}, {"snack", false}}}), "Невалидни дни или купони"},
        {"return-bad-05", Json::array({Json{{"date", day(0)}, {"lunch", "Обяд"}, {"snack", 1}}}), "Невалидни дни или купони"},
        {"return-bad-06", Json::array({Json{{"date", day(5)}, {"lunch", "Обяд"}, {"snack", false}}}), "Невалидни дни или купони"},
        {"return-bad-07", Json::array({Json{{"date", "2026-02-30"}, {"lunch", "Обяд"}, {"snack", false}}}), "Невалидна дата"},
    };
    const std::string before = ledger();
    // The other cases differ from a good request in one point: no day at all, one date twice, a
    // day with neither lunch nor snack, a snack given as the number 1 and not as a boolean, the
    // Saturday (Monday plus 5), and 30 February, which is well formed but does not exist.
    for (const Case& c : cases) {
        Json data = manual(c.id, c.days);
        data["student"] = "Съвсем Нов Ученик";  // would be created; rolled back with the refusal
        EXPECT_EQ(error(call("addManualCouponReturn", Json::array({data}))), c.message) << c.id;
    }
    // The pupils are part of the compared text, so a new pupil left over from a refused request
    // would show here.
    EXPECT_EQ(ledger(), before);
}

TEST_F(RefundRequests, RouteRequestChecksEveryFieldAndAsksForLateConfirmation) {
    std::string id;
    const Json state = till.get("/api/state").json();
    for (const Json& p : state["students"])
        if (p["name"] == "Синтетичен Александър Петров") id = p["id"];
    // With an empty id the later cases would be refused for the pupil, before reaching the field
    // they are about.
    ASSERT_FALSE(id.empty());

    // The last school day before today is always late.
    auto past = clock::add_days(clock::sofia_today(), -1);
    while (std::chrono::weekday{std::chrono::sys_days{past}}.iso_encoding() > 5) past = clock::add_days(past, -1);
    // The loop above steps back over the weekend: on a Monday it goes from Sunday (7) to Saturday
    // (6) and stops at Friday (5).
    const Json late = Json::array({Json{{"date", clock::format_date(past)}, {"menu", "Обяд"}}});
    const Json lunch = Json::array({Json{{"date", day(0)}, {"menu", "Обяд"}}});
    const struct Case {
        Json body;
        const char* message;
    } cases[] = {
        {Json{{"student", "nobody"}, {"items", lunch}}, "Изберете ученик"},
        {Json{{"student", id}, {"items", Json::array()}}, "Изберете купони"},
        {Json{{"student", id}, {"items", "all"}}, "Изберете купони"},
        {Json{{"student", id}, {"items", Json::array({Json{{"date", "tomorrow"}, {"menu", "Обяд"}}})}}, "Невалидна дата"},
        {Json{{"student", id}, {"items", Json::array({Json{{"date", day(6)}, {"menu", "Обяд"}}})}}, "Невалиден ден или меню"},
        {Json{{"student", id}, {"items", Json::array({Json{{"date", day(1)}, {"menu", "Вечеря"}}})}}, "Невалиден ден или меню"},
        {Json{{"student", id}, {"items", late}}, "Нужно е отделно потвърждение за закъсняло заявление"},
    };
    const std::string before = ledger();
    // Each body breaks one rule: an unknown pupil, an empty list, a text in place of a list, a
    // date that is no date, the Sunday (Monday plus 6), and a menu that is not offered. The late
    // item is otherwise in order and lacks only the confirmation.
    for (const Case& c : cases) EXPECT_EQ(error(till.post("/api/request", c.body)), c.message) << c.body;
    EXPECT_EQ(ledger(), before);

    // The same pupil and items as in the last refused case; allowLate is the only difference, so
    // it alone turns the refusal into a stored request.
    const Response stored = till.post("/api/request", Json{{"student", id}, {"items", late}, {"allowLate", true}});
    ASSERT_EQ(stored.status, 200) << stored.body;
    const Json record = stored.json()["result"];
    // The rest of the id is made by the till, so only its seven-character prefix can be compared.
    EXPECT_EQ(record["id"].get<std::string>().substr(0, 7), "manual-");
    EXPECT_EQ(record["student"], id);
    EXPECT_EQ(record["items"], late);
    EXPECT_EQ(record["status"], "pending");
    EXPECT_EQ(record["late"], true);
    // The body names no operator; Мария is the name that the fixture's set-up call sent.
    EXPECT_EQ(record["employee"], "Мария");
    const Json requests = till.get("/api/state").json()["requests"];
    // Exactly one request is stored: the seven refused ones before it left none.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["id"], record["id"]);
}

}  // namespace
}  // namespace mealtix::testing
