/*
 * Checks how coupon texts are read, which purchase each coupon is taken from, which requests are
 * refused and what a stored refund answers. Apart from the parsing test, each scenario fills a
 * fresh Ledger with sales and requests, calls preview and compares the plan or the exact text of
 * the refusal. Rewording a message in the planning code therefore means changing it here too. Most
 * scenarios turn on Monday 2026-03-02.
 */
#include "refunds/refund_plans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "core/errors.hpp"
#include "google/google_cache.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_queue.hpp"
#include "testing/refund_ledger.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using refund_test::Ledger;
using refund_test::SaleSpec;
namespace rp = refund_plans;

// The pairs come back in the order written, with ISO dates and today's menu names, which is the
// form the coupons' own dates are compared in.
TEST(RefundPlans, WantedReadsCouponTexts) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rp::wanted("Понеделник – 02.03.2026 → Обяд + Закуска | Сряда – 04.03.2026 → Специално меню"),
              (Pairs{{"2026-03-02", "Обяд"}, {"2026-03-02", "Закуска"}, {"2026-03-04", "Специално меню"}}));
    // Older menu names, no weekday, no blanks around the arrow.
    EXPECT_EQ(rp::wanted("02.03.2026→Специален обяд +  Следобедна закуска "),
              (Pairs{{"2026-03-02", "Специално меню"}, {"2026-03-02", "Закуска"}}));
    // One unreadable segment refuses the whole text, even after a good one. A date of the right
    // shape that does not exist, such as 31.02.2026, fails with a message of its own.
    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {
        {"Понеделник – 2026-03-02 → Обяд", "Датите на заявлението не могат да се разчетат."},
        {"02.03.2026 → Обяд | без дата", "Датите на заявлението не могат да се разчетат."},
        {"", "Датите на заявлението не могат да се разчетат."},
        {"31.02.2026 → Обяд", "Невалидна дата"},
    };
    for (const Bad& b : bad) EXPECT_EQ(test_support::refusal([&] { rp::wanted(b.text); }), b.message) << b.text;
}

// Which purchase each wanted coupon is taken from. Every case is the pupil Ана Колева
// asking through the shared ledger for the coupons of the text.
TEST(RefundPlans, AllocationTakesGoogleCopiesFirstThenOldestAndSkipsWhatIsHeld) {
    // A null error means that a plan is expected and taken is compared. With an error set, the
    // loop checks the refusal and never looks at taken.
    struct Case {
        const char* name;
        std::vector<SaleSpec> sales;
        Json records;   // shared refund records
        Json requests;  // further shared request rows
        const char* coupons;
        std::vector<std::string> taken;  // saleId|type|cents, in wanted order
        const char* error;
    };
    const Json none = Json::array();
    // Sells lunch and snack on Monday and leaves the prices at SaleSpec's defaults, which the
    // table expects to be 360 for "Обяд" and 200 for "Закуска".
    const auto lunch_on_monday = [](const char* id, const char* created) {
        SaleSpec s;
        s.id = id;
        s.created = created;
        s.days[0] = {"Обяд", true};
        return s;
    };
    // The row's id and its remote id differ on purpose: the table expects "g-1", which shows that
    // a plan names a copy by its remote id.
    SaleSpec copy = lunch_on_monday("google-sale:g-1", "2026-03-02T12:00:00+02:00");
    copy.remote = "g-1";
    copy.source = "google-snapshot";
    // Order 1 belongs to g-0 and order 2 to g-1, while the case stores g-1 first. The expected g-0
    // thus comes from the allocation order and not from the order of storing.
    SaleSpec copy_first = copy;
    copy_first.id = "google-sale:g-0";
    copy_first.remote = "g-0";
    copy_first.allocation_order = 1;
    copy.allocation_order = 2;
    // Has no snack and a price of its own, 470, so the case shows both the match by group and that
    // the dish's own price is charged.
    SaleSpec kufte = lunch_on_monday("s-k", "2026-03-01T08:00:00+02:00");
    kufte.days[0] = {"Кюфте", false};
    kufte.prices["Кюфте"] = 470;
    // This sale and the cancelled one share a single case. Both sell the wanted lunch, so the
    // refusal there can come just from the missing price and the status.
    SaleSpec unpriced = lunch_on_monday("s-np", "2026-02-20T08:00:00+02:00");
    unpriced.priced = false;
    SaleSpec cancelled = lunch_on_monday("s-c", "2026-02-20T08:00:00+02:00");
    cancelled.status = "cancelled";
    // Another request's record holds Monday's lunch of g-1. The released variant differs in its
    // cancellation alone, so the two cases together show that a cancelled record no longer holds a
    // coupon.
    const Json held_g1 = Json::array({refund_test::record("g-other", {{"g-1", "2026-03-02", "Обяд", 0, 360}})});
    Json released = held_g1;
    released[0]["cancelled"] = true;
    released[0]["cancellation"] = Json{{"reason", "грешка"}, {"operator", "Мария"}, {"cancelledAt", "x"}};
    // Carries a coupon text and no record, so the plan has to work out which purchase it used. It
    // claims g-1, the newest, and g-req is left with s-old although a copy would otherwise rank
    // first.
    const Json processed_elsewhere = Json::array({Json{{"requestId", "google:g-done"}, {"remoteId", "g-done"},
                                                       {"student", "Ана Колева"}, {"className", "1А"},
                                                       {"coupons", "Понеделник – 02.03.2026 → Обяд"},
                                                       {"status", "ВАЛИДНО"}, {"processed", true}}});

    const Case cases[] = {
        {"a Google copy before an older local sale",
         {lunch_on_monday("s-old", "2026-02-27T08:00:00+02:00"), copy}, none, none,
         "Понеделник – 02.03.2026 → Обяд", {"g-1|Обяд|360"}, nullptr},
        {"two local sales: the earlier one first",
         {lunch_on_monday("s-new", "2026-03-01T09:00:00+02:00"), lunch_on_monday("s-old", "2026-02-27T08:00:00+02:00")},
         none, none, "Понеделник – 02.03.2026 → Обяд + Обяд", {"s-old|Обяд|360", "s-new|Обяд|360"}, nullptr},
        {"Google copies by their allocation order", {copy, copy_first}, none, none,
         "Понеделник – 02.03.2026 → Обяд", {"g-0|Обяд|360"}, nullptr},
        {"the special group takes a Кюфте at its own price", {kufte}, none, none,
         "Понеделник – 02.03.2026 → Специално меню", {"s-k|Кюфте|470"}, nullptr},
        {"lunch and snack of one day", {copy}, none, none, "Понеделник – 02.03.2026 → Обяд + Закуска",
         {"g-1|Обяд|360", "g-1|Закуска|200"}, nullptr},
        {"no free unit", {copy}, none, none, "Вторник – 03.03.2026 → Обяд", {},
         "Няма невърнат купон с потвърдена цена в тази база: 2026-03-03 · Обяд"},
        {"unpriced and cancelled sales give nothing", {unpriced, cancelled}, none, none,
         "Понеделник – 02.03.2026 → Обяд", {}, "Няма невърнат купон с потвърдена цена в тази база: 2026-03-02 · Обяд"},
        {"a coupon a shared record holds", {copy}, held_g1, none, "Понеделник – 02.03.2026 → Обяд", {},
         "Няма невърнат купон с потвърдена цена в тази база: 2026-03-02 · Обяд"},
        {"a cancelled record gives its coupon back", {copy}, released, none, "Понеделник – 02.03.2026 → Обяд",
         {"g-1|Обяд|360"}, nullptr},
        {"a processed request without a record holds its coupon",
         // The older request takes the newest row first (walking order), the plan what is left.
         {lunch_on_monday("s-old", "2026-02-27T08:00:00+02:00"), copy}, none, processed_elsewhere,
         "Понеделник – 02.03.2026 → Обяд", {"s-old|Обяд|360"}, nullptr},
    };
    // Each case gets its own ledger, so sales and records of one cannot serve another.
    for (const Case& c : cases) {
        Ledger l;
        for (const SaleSpec& s : c.sales) l.sale(s);
        Json requests = Json::array({l.google_request("g-req", c.coupons)});
        for (const Json& r : c.requests) requests.push_back(r);
        l.snapshot(requests, c.records);
        if (c.error) {
            EXPECT_EQ(test_support::refusal([&] { rp::preview(l.store, "google:g-req", l.env); }), c.error) << c.name;
            continue;
        }
        const Json plan = rp::preview(l.store, "google:g-req", l.env);
        std::vector<std::string> taken;
        // Summed from the coupons, so the plan's total is checked against its own parts and not
        // against a constant.
        std::int64_t cents = 0;
        for (const Json& coupon : plan["coupons"]) {
            taken.push_back(coupon["saleId"].get<std::string>() + "|" + coupon["type"].get<std::string>() + "|" +
                            std::to_string(coupon["cents"].get<std::int64_t>()));
            cents += coupon["cents"].get<std::int64_t>();
        }
        EXPECT_EQ(taken, c.taken) << c.name;
        EXPECT_EQ(plan["cents"], cents) << c.name;
        // The request was asked for as "google:g-req"; the plan must carry the id without the
        // prefix.
        EXPECT_EQ(plan["requestId"], "g-req") << c.name;
        EXPECT_EQ(plan["className"], "1А") << c.name;
    }
}

// Compares the whole plan, so a member added to or dropped from it fails here. A new plan must
// also come without "existing".
TEST(RefundPlans, PlanCouponsCarryDateDayAndOrigin) {
    Ledger l;
    SaleSpec local;
    local.id = "s-1";
    // Index 2 is Wednesday: Monday 2026-03-02 plus two days gives the expected 2026-03-04.
    local.days[2] = {"Обяд", false};
    l.sale(local);
    l.local_request("ret-0000000001", {{"2026-03-04", "Обяд"}});
    const Json plan = rp::preview(l.store, "ret-0000000001", l.env);
    EXPECT_EQ(plan, (Json{{"requestId", "ret-0000000001"},
                          {"student", "Ана Колева"},
                          {"className", "1А"},
                          {"coupons", Json::array({Json{{"saleId", "s-1"},
                                                        {"date", "2026-03-04"},
                                                        {"type", "Обяд"},
                                                        {"dayIndex", 2},
                                                        {"cents", 360},
                                                        {"origin", "local"}}})},
                          {"cents", 360}}));
}

// Each case starts from a valid row and changes one member. The loop stores no sale, so if a check
// stopped working, the plan would fail later with the missing coupon message and the comparison
// would show it.
TEST(RefundPlans, RequestsThatCannotBePlanned) {
    struct Case {
        const char* name;
        Json row;  // members set on the shared request row
        const char* message;
    } cases[] = {
        {"still being written", Json{{"recordState", "PENDING"}},
         "Заявлението още се записва в Google. Изчакай потвърдено обновяване."},
        {"rejected", Json{{"rejected", true}}, "Заявлението е отказано. Не се начислява сума."},
        {"processed", Json{{"processed", true}}, "Няма необработено валидно заявление в запазеното копие."},
        {"not valid", Json{{"status", "НЕВАЛИДНО"}}, "Няма необработено валидно заявление в запазеното копие."},
        {"unknown pupil", Json{{"student", "Някой Непознат"}},
         "Ученикът не е разпознат еднозначно в локалната база."},
    };
    for (const Case& c : cases) {
        Ledger l;
        Json row = l.google_request("g-req", "Понеделник – 02.03.2026 → Обяд");
        for (const auto& [key, value] : c.row.items()) row[key] = value;
        l.snapshot(Json::array({row}));
        EXPECT_EQ(test_support::refusal([&] { rp::preview(l.store, "google:g-req", l.env); }), c.message) << c.name;
    }
    // A request that the snapshot does not hold gets the same message as a processed one.
    Ledger l;
    l.snapshot(Json::array());
    EXPECT_EQ(test_support::refusal([&] { rp::preview(l.store, "google:g-none", l.env); }),
              "Няма необработено валидно заявление в запазеното копие.");
    // A status written in lower case with blanks is still valid.
    SaleSpec s;
    // From here on a sale is needed, because this request has to pass the checks and reach the
    // allocation.
    s.id = "s-1";
    s.days[0] = {"Обяд", false};
    l.sale(s);
    Json row = l.google_request("g-req", "Понеделник – 02.03.2026 → Обяд");
    row["status"] = " валидно ";
    l.snapshot(Json::array({row}));
    EXPECT_EQ(rp::preview(l.store, "google:g-req", l.env)["cents"], 360);
}

// The same ledger is asked twice and just the environment changes, so the different answers come
// from the choice of source in assert_electronic. The paper record names "g-req" while the call
// uses the prefixed id, which also covers the stripping of the prefix.
TEST(RefundPlans, PaperReturnsFenceTheSharedRequestOnly) {
    Ledger l;
    SaleSpec s;
    s.id = "s-1";
    s.days[0] = {"Обяд", false};
    l.sale(s);
    l.snapshot(Json::array({l.google_request("g-req", "Понеделник – 02.03.2026 → Обяд")}), Json::array(),
               Json{{"paperRecords", Json::array({Json{{"requestId", "g-req"}}})}});
    EXPECT_EQ(test_support::refusal([&] { rp::preview(l.store, "google:g-req", l.env); }),
              "Опитът е прекратен или има хартиено връщане.");
    // Without the shared registry (the local synthetic mode) the cache's list is not asked.
    const platform::Env local = platform::fixed_env({{"MEALTIX_TEST_MODE", "1"}});
    EXPECT_EQ(rp::preview(l.store, "google:g-req", local)["cents"], 360);
}

TEST(RefundPlans, AStoredRefundAnswersWithItsOwnPlan) {
    Ledger l;
    SaleSpec s;
    s.id = "s-1";
    s.days[0] = {"Обяд", false};
    l.sale(s);
    l.snapshot(Json::array({l.google_request("g-req", "Понеделник – 02.03.2026 → Обяд")}));
    Json plan = rp::preview(l.store, "google:g-req", l.env);
    // The ledger would give 360, so an answer of 999 can come from the stored plan alone.
    plan["cents"] = 999;  // what was stored stays, whatever the ledger says now
    refund_queue::save(l.store, Json{{"requestId", "google:g-req"}, {"plan", plan}, {"syncStatus", "pending"}});
    Json expected = plan;
    expected["existing"] = true;
    EXPECT_EQ(rp::preview(l.store, "google:g-req", l.env), expected);

    // Saved again under the same id. The refusal shows that a cancelled refund is still found as
    // the request's stored record, so no new plan is built for it.
    plan["cancelled"] = true;
    refund_queue::save(l.store, Json{{"requestId", "google:g-req"}, {"plan", plan}, {"syncStatus", "synced"}});
    EXPECT_EQ(test_support::refusal([&] { rp::preview(l.store, "google:g-req", l.env); }),
              "Връщането е анулирано. Заявлението остава приключено.");
}

}  // namespace
}  // namespace mealtix
