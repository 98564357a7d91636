/*
 * Pins down which refund data is accepted and with which message the rest is refused. plan() gives
 * a valid refund of 560 cents, and the tables start from it and spoil a member or two, so an
 * expected message points to one rule. Accepted cases expect an empty message from refusal. The
 * last test compares plans instead and expects a plain yes or no.
 */
#include "google/google_returns.hpp"

#include <gtest/gtest.h>

#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using namespace google_returns;
using test_support::refusal;

// The validators do not read origin, so the plans here also show that a coupon may carry more than
// they need.
Json coupon(const char* sale, const char* date, const char* type, int day, int cents) {
    return {{"saleId", sale}, {"date", date}, {"type", type}, {"dayIndex", day}, {"cents", cents}, {"origin", "google"}};
}

// The coupons of 360 and 200 make up the 560 in cents; a test that alters one of them must alter
// the other or the total as well to keep the plan valid.
Json plan(const char* id = "R1") {
    return {{"requestId", id},
            {"student", "Иван Петров"},
            {"className", "1Б"},
            {"coupons", {coupon("s1", "2026-01-05", "Обяд", 0, 360), coupon("s1", "2026-01-06", "Закуска", 1, 200)}},
            {"cents", 560}};
}

// The amounts are Json rather than integers so that a case can pass "560" or 560.0.
Json settlement(Json total, Json paper, Json cash) {
    return {{"version", 1}, {"totalCents", std::move(total)}, {"paperCents", std::move(paper)}, {"cashCents", std::move(cash)}};
}

TEST(ValidatePlan, Refusals) {
    const auto changed = [](const char* key, Json value) {
        Json p = plan();
        p[key] = std::move(value);
        return p;
    };
    // Changes the second coupon, the one of 200 cents, so 201 makes the sum 561 against a total of
    // 560.
    const auto coupon_changed = [](const char* key, Json value) {
        Json p = plan();
        p["coupons"][1][key] = std::move(value);
        return p;
    };
    const char* kUnconfirmed = "Google не потвърди купоните и сумата.";
    const char* kCoupons = "Невалидни проверени купони от Google.";
    // The total is tried as true and as 560.0, and dayIndex as false, because a looser check could
    // take each of them for a number.
    const struct {
        Json plan;
        const char* message;
    } cases[] = {
        {plan(), ""},
        {"R1", kUnconfirmed},
        {plan("R2"), kUnconfirmed},
        {changed("cents", true), kUnconfirmed},
        {changed("cents", 560.0), kUnconfirmed},
        {changed("cents", 100000001), kUnconfirmed},
        {changed("coupons", Json::array()), kUnconfirmed},
        {coupon_changed("saleId", ""), kCoupons},
        {coupon_changed("type", nullptr), kCoupons},
        {coupon_changed("dayIndex", 5), kCoupons},
        {coupon_changed("dayIndex", false), kCoupons},
        {coupon_changed("cents", -1), kCoupons},
        {coupon_changed("cents", 201), "Сумата не съвпада с проверените купони."},
        // A coupon near the integer limit must not wrap the sum round to the total.
        {coupon_changed("cents", INT64_MAX), "Сумата не съвпада с проверените купони."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_plan(c.plan, "R1"); }), c.message) << json::storage(c.plan);
}

// The cases follow the stages of the check: the shape, the range of the amounts, then the
// agreement of the parts. The range comes before the agreement: with 1000001 on paper, a cash part
// of -999441 does add up to 560, but the amount is refused first.
TEST(ValidateSettlement, TheSplitOfAPayout) {
    const struct {
        Json settlement;
        std::int64_t cents;
        const char* message;
    } cases[] = {
        {nullptr, 560, ""},
        {settlement(560, 160, 400), 560, ""},
        {settlement(560, 0, 560), 560, ""},
        {"560", 560, "Невалидно прихващане."},
        {nullptr, 1000001, "Невалидна сума за прихващане."},
        {settlement(1000001, 0, 1000001), 1000001, "Невалидна сума за прихващане."},
        {settlement(560, 1000001, -999441), 560, "Невалидна сума за прихващане."},
        {settlement(560, "160", 400), 560, "Невалидна сума за прихващане."},
        {Json{{"version", 1}, {"totalCents", 560}, {"cashCents", 560}}, 560, "Невалидна сума за прихващане."},
        {settlement(560, 160, 560), 560, "Несъгласувано прихващане. Нужно е сверяване."},
        {settlement(500, 0, 500), 560, "Несъгласувано прихващане. Нужно е сверяване."},
        {settlement("560", 160, 400), 560, "Несъгласувано прихващане. Нужно е сверяване."},
        {settlement(560.0, 160, 400), 560, "Несъгласувано прихващане. Нужно е сверяване."},
        {Json{{"version", true}, {"totalCents", 560}, {"paperCents", 160}, {"cashCents", 400}}, 560,
         "Несъгласувано прихващане. Нужно е сверяване."},
        {Json{{"version", 1}, {"totalCents", 560}, {"paperCents", 160}, {"cashCents", 400}, {"note", ""}}, 560,
         "Несъгласувано прихващане. Нужно е сверяване."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_settlement(c.settlement, c.cents); }), c.message)
            << json::storage(c.settlement) << " of " << c.cents;
}

// One list holds three states: unpaid with a null settlement, paid with a split, and cancelled
// with its history.
TEST(ValidateRecords, AcceptsRecordsUnchanged) {
    Json paid = plan("R2");
    paid["paidAt"] = "2026-01-09T10:00:00+02:00";
    paid["settlement"] = settlement(560, 160, 400);
    // A null settlement inside a receipt is accepted as well; the receipt's other members are not
    // looked at.
    paid["paymentReceipt"] = {{"operationId", "mac_1"}, {"cents", 560}, {"settlement", nullptr}};
    Json cancelled = plan("R3");
    cancelled["cancelled"] = true;
    cancelled["cancellation"] = {{"reason", "грешка"}, {"operator", "Мария"}, {"cancelledAt", "2026-01-09"}};
    Json unpaid = plan("R1");
    unpaid["settlement"] = nullptr;
    unpaid["cancelled"] = false;
    const Json records = {unpaid, paid, cancelled};
    EXPECT_EQ(validate_records(records), records);
}

TEST(ValidateRecords, OneBadEntryRefusesTheList) {
    // The altered record stands second, after a valid one, so a check that ended with the first
    // entry would be noticed.
    const auto with = [](const char* key, Json value) {
        Json r = plan("R2");
        r[key] = std::move(value);
        return Json::array({plan("R1"), r});
    };
    // One record more than the limit, all with different ids, so that the count alone is wrong.
    // The failure text below is cut to 300 bytes because of this list.
    Json many = Json::array();
    for (int i = 0; i < 10001; ++i) many.push_back(plan(("R" + std::to_string(i)).c_str()));
    const struct {
        Json records;
        const char* message;
    } cases[] = {
        {Json::object(), "Невалиден отчет на връщанията от Google."},
        {many, "Невалиден отчет на връщанията от Google."},
        {{plan("R1"), plan("R1")}, "Нееднозначен отчет на връщанията."},
        {Json::array({plan("")}), "Нееднозначен отчет на връщанията."},
        {Json::array({"R1"}), "Нееднозначен отчет на връщанията."},
        {with("cents", 561), "Сумата не съвпада с проверените купони."},
        {with("settlement", settlement(560, 100, 400)), "Несъгласувано прихващане. Нужно е сверяване."},
        {with("paymentReceipt", {{"settlement", settlement(500, 0, 500)}}), "Несъгласувано прихващане. Нужно е сверяване."},
        {with("paidBy", 7), "Невалиден статус на изплащане."},
        {with("student", nullptr), "Невалиден статус на изплащане."},
        {with("cancelled", 1), "Невалиден статус на анулиране."},
        {with("cancelled", true), "Невалидна история на анулирането."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_records(c.records); }), c.message) << json::storage(c.records).substr(0, 300);
    // This history lacks only cancelledAt; the table above has the case with no history at all.
    Json partial = plan("R2");
    partial["cancelled"] = true;
    partial["cancellation"] = {{"reason", "грешка"}, {"operator", "Мария"}};
    EXPECT_EQ(refusal([&] { validate_records(Json::array({partial})); }), "Невалидна история на анулирането.");
}

TEST(FinancialPlanMatches, SameMoneyWhateverTheForm) {
    const auto remote = [](const char* key, Json value) {
        Json r = plan();
        r["paidAt"] = "2026-01-09";  // payment state is not compared
        r[key] = std::move(value);
        return r;
    };
    // The same coupons in another order must still match.
    Json reversed = plan();
    std::swap(reversed["coupons"][0], reversed["coupons"][1]);
    // Two equal coupons of 280 keep the total at 560 and the count at two, so only the comparison
    // of the coupons themselves tells this record from the plan.
    Json doubled = plan();
    doubled["coupons"][1] = doubled["coupons"][0];
    doubled["coupons"][0]["cents"] = 280;
    doubled["coupons"][1]["cents"] = 280;
    // Case and white space are forgiven in the class alone: " 1 б " is "1Б", while a doubled space
    // in the pupil's name makes a different record.
    const struct {
        Json record;
        bool matches;
    } cases[] = {
        {plan(), true},
        {reversed, true},
        {remote("className", "б"), true},
        {remote("className", " 1 б "), true},
        {remote("className", "1\u00a0Б"), true},
        {remote("className", "2Б"), false},
        {remote("className", "1Y"), false},
        {remote("student", "Иван  Петров"), false},
        {remote("requestId", "R2"), false},
        {remote("cents", 561), false},
        {remote("coupons", {coupon("s1", "2026-01-05", "Обяд", 0, 360), coupon("s2", "2026-01-06", "Закуска", 1, 200)}),
         false},
        {doubled, false},
    };
    for (const auto& c : cases) EXPECT_EQ(financial_plan_matches(plan(), c.record), c.matches) << json::storage(c.record);

    // The local class must be a real one for anything to match.
    Json thirteen = plan();
    // Even the same object on both sides does not match, because 13 is not an accepted grade and
    // the class reads as empty.
    thirteen["className"] = "13А";
    EXPECT_FALSE(financial_plan_matches(thirteen, thirteen));
    // Both sides read as "1З": a lone letter is grade 1 and lower case is raised.
    Json lone = plan();
    lone["className"] = "з";
    Json first = plan();
    first["className"] = "1З";
    EXPECT_TRUE(financial_plan_matches(lone, first));
}

}  // namespace
}  // namespace mealtix
