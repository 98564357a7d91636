/*
 * Runs the options, request checks and inventory against a fresh Ledger per test or per case,
 * filled with sales, queue entries and a snapshot of requests and refund records. The helpers
 * flatten the JSON answers into short strings, so an expectation shows a whole result at once. The
 * cases cover the allowed week, what makes a coupon unavailable, the inventories that are refused,
 * how wanted coupons pair with bought ones, and how processed requests without a record take
 * coupons.
 */
#include "refunds/purchase_options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/errors.hpp"
#include "refunds/refund_queue.hpp"
#include "testing/fixtures.hpp"
#include "testing/refund_ledger.hpp"

namespace mealtix {
namespace {

using refund_test::Ledger;
using refund_test::SaleSpec;
namespace po = purchase_options;

Json query(const char* from, const char* to, const char* name = "Ана Колева", const char* letter = "А") {
    return Json{{"from", from}, {"to", to}, {"name", name}, {"classLetter", letter}};
}

// The day's pair is the lunch name and the snack flag, so this sale holds two coupons on
// 2026-03-02. Tests that need fewer overwrite days[0].
SaleSpec lunch_on_monday(const char* id, const char* created = "2026-03-02T08:00:00+02:00") {
    SaleSpec s;
    s.id = id;
    s.created = created;
    s.days[0] = {"Обяд", true};
    return s;
}

// "date type status bought/available/pending/returned/cancelled" of each group.
std::vector<std::string> groups(const Json& answer) {
    // With two bought, one free and one cancelled the string ends in 2/1/0/0/1. The last four
    // numbers add up to the first, as each coupon is counted under one state.
    std::vector<std::string> out;
    for (const Json& g : answer["options"])
        out.push_back(g["date"].get<std::string>() + " " + g["type"].get<std::string>() + " " +
                      g["status"].get<std::string>() + " " + std::to_string(g["bought"].get<int>()) + "/" +
                      std::to_string(g["available"].get<int>()) + "/" + std::to_string(g["pending"].get<int>()) +
                      "/" + std::to_string(g["returned"].get<int>()) + "/" +
                      std::to_string(g["cancelled"].get<int>()));
    return out;
}

// Replaces the stored body of a sale that l.sale has already written, for states set directly in
// the JSON, such as a missing mark or a damaged week. The body must keep its id, since that
// selects the row.
void rewrite(Ledger& l, Json body) {
    l.store.db.run("UPDATE sales SET body = ? WHERE id = ?", json::storage(body), body["id"].get<std::string>());
}

TEST(PurchaseOptions, RefusesRangesOtherThanOneWeekAndNamesTheGradeOneClassByItsLetter) {
    Ledger l;
    l.sale(lunch_on_monday("s-1"));
    // In order: seven days apart, end before start, a day that does not exist, and an empty start.
    // They share one message because week_range turns each failure into the same error.
    for (const auto& [from, to] : {std::pair{"2026-03-02", "2026-03-09"}, std::pair{"2026-03-06", "2026-03-02"},
                                   std::pair{"2026-03-02", "2026-02-30"}, std::pair{"", "2026-03-06"}})
        EXPECT_EQ(test_support::refusal([&] { po::options(l.store, query(from, to)); }), "Избери седмица за проверката.")
            << from << ".." << to;

    // Six days apart is the widest range accepted, so Monday to Sunday passes.
    const Json ok = po::options(l.store, query("2026-03-02", "2026-03-08"));
    EXPECT_EQ(ok["student"], Json({{"name", "Ана Колева"}, {"classLetter", "А"}}));
    // The snack comes first because groups are sorted by the bytes of the type, and З precedes О.
    EXPECT_EQ(groups(ok), (std::vector<std::string>{"2026-03-02 Закуска Купен 1/1/0/0/0", "2026-03-02 Обяд Купен 1/1/0/0/0"}));
    EXPECT_TRUE(ok["options"][0]["selectable"].get<bool>());
    EXPECT_EQ(ok["options"][0]["purchased"], 1);

    // An unresolved name is an answer and not an error: it carries a message and no student.
    const Json unknown = po::options(l.store, query("2026-03-02", "2026-03-06", "Никой Непознат"));
    EXPECT_TRUE(unknown["unknown"].get<bool>());
    EXPECT_EQ(unknown["message"], "Купоните не са проверени — ученикът не е разпознат еднозначно.");
    EXPECT_FALSE(unknown.contains("student"));
}

// Each case: what the ledger holds besides the Monday lunch and snack of s-1, and the
// Monday groups the options show.
TEST(PurchaseOptions, CountsEachCouponOnceByWhatHoldsIt) {
    struct Case {
        const char* name;
        std::function<void(Ledger&)> setup;
        std::vector<std::string> monday;
    };
    // Builds a setup step that queues a refund of Monday's lunch only. The inner lambda captures
    // by copy because it runs after this call has returned, when the parameters are gone.
    const auto queued = [](const char* status, bool cancelled) {
        return [=](Ledger& l) {
            Json plan = {{"requestId", "r-q"},
                         {"coupons", Json::array({Json{{"saleId", "s-1"}, {"date", "2026-03-02"}, {"type", "Обяд"},
                                                       {"dayIndex", 0}, {"cents", 360}}})},
                         {"cents", 360}};
            if (cancelled) plan["cancelled"] = true;
            refund_queue::save(l.store, Json{{"requestId", "r-q"}, {"syncStatus", status}, {"plan", plan}});
        };
    };
    const Case cases[] = {
        {"nothing else", [](Ledger&) {}, {"Закуска Купен 1/1/0/0/0", "Обяд Купен 1/1/0/0/0"}},
        {"a pending sale change holds the whole purchase",
         [](Ledger& l) {
             // The change names the sale, not a coupon, so the lunch and the snack are both
             // expected as pending.
             l.store.db.run("INSERT INTO google_sale_operations VALUES ('op-1', 's-1', ?, 'pending', '', '')",
                            json::storage(Json{{"payload", {{"targetSaleId", "s-1"}}}}));
         },
         {"Закуска Чака сверяване 1/0/1/0/0", "Обяд Чака сверяване 1/0/1/0/0"}},
        {"a synced sale change holds nothing",
         [](Ledger& l) {
             l.store.db.run("INSERT INTO google_sale_operations VALUES ('op-1', 's-1', ?, 'synced', '', '')",
                            json::storage(Json{{"payload", {{"targetSaleId", "s-1"}}}}));
         },
         {"Закуска Купен 1/1/0/0/0", "Обяд Купен 1/1/0/0/0"}},
        {"a refund waiting for Google", queued("pending", false), {"Закуска Купен 1/1/0/0/0", "Обяд Чака сверяване 1/0/1/0/0"}},
        {"a confirmed refund", queued("synced", false), {"Закуска Купен 1/1/0/0/0", "Обяд Вече върнат 1/0/0/1/0"}},
        {"a cancelled refund", queued("pending", true), {"Закуска Купен 1/1/0/0/0", "Обяд Купен 1/1/0/0/0"}},
        {"a shared refund record",
         [](Ledger& l) {
             // The record arrives through the snapshot rather than the local queue and still turns
             // the lunch, and only the lunch, into a returned one.
             l.snapshot(Json::array(), Json::array({refund_test::record("g-r", {{"s-1", "2026-03-02", "Обяд", 0, 360}})}));
         },
         {"Закуска Купен 1/1/0/0/0", "Обяд Вече върнат 1/0/0/1/0"}},
        {"a monthly cancellation took the lunch off",
         [](Ledger& l) {
             SaleSpec s = lunch_on_monday("s-1");
             // The current Monday keeps only the snack, while monthlyOriginal below still lists
             // the lunch. The lunch is therefore expected as one bought and one cancelled, not
             // absent.
             s.days[0] = {"", true};
             Json body = l.sale(s);
             body["monthlyOriginal"] = Json{{"days", Json::array({Json{{"lunch", "Обяд"}, {"snack", true}},
                                                                  Json{{"lunch", ""}, {"snack", false}},
                                                                  Json{{"lunch", ""}, {"snack", false}},
                                                                  Json{{"lunch", ""}, {"snack", false}},
                                                                  Json{{"lunch", ""}, {"snack", false}}})},
                                            {"cents", 560}};
             rewrite(l, body);
         },
         {"Закуска Купен 1/1/0/0/0", "Обяд Отменен 1/0/0/0/1"}},
        {"a cancelled purchase next to an active one",
         [](Ledger& l) {
             // The second purchase has the same date and types, so it joins the same groups. They
             // stay bought because one coupon in each is still free.
             SaleSpec s = lunch_on_monday("s-2");
             s.status = "cancelled";
             l.sale(s);
         },
         {"Закуска Купен 2/1/0/0/1", "Обяд Купен 2/1/0/0/1"}},
        {"a purchase the Google copy no longer has",
         [](Ledger& l) {
             // The numbers equal those of the first case: a missing sale adds nothing, not even to
             // the bought count.
             Json body = l.sale(lunch_on_monday("s-2"));
             body["missing"] = true;
             rewrite(l, body);
         },
         {"Закуска Купен 1/1/0/0/0", "Обяд Купен 1/1/0/0/0"}},
    };
    // A new ledger for each case keeps holds and sales of one case out of the next. The s-1 sale
    // is stored before the setup, so a setup may replace it.
    for (const Case& c : cases) {
        Ledger l;
        l.sale(lunch_on_monday("s-1"));
        c.setup(l);
        std::vector<std::string> monday;
        // Cuts off the date that the groups share, leaving the type, status and counts to compare.
        for (const std::string& g : groups(po::options(l.store, query("2026-03-02", "2026-03-06"))))
            monday.push_back(g.substr(std::string("2026-03-02 ").size()));
        EXPECT_EQ(monday, c.monday) << c.name;
    }
}

TEST(PurchaseOptions, RefusesAnInventoryItCannotVerify) {
    struct Case {
        const char* name;
        std::function<void(Ledger&)> setup;
        const char* message;
    } cases[] = {
        {"a purchase id twice",
         [](Ledger& l) {
             // The two sales differ in their own ids but share the remote id g-1, which is what
             // identifies a purchase here.
             SaleSpec copy = lunch_on_monday("google-sale:g-1");
             copy.remote = "g-1";
             l.sale(copy);
             SaleSpec local = lunch_on_monday("s-local");
             local.remote = "g-1";
             l.sale(local);
         },
         "Купоните не са проверени — повторен ID на покупка."},
        {"a purchase without a week",
         [](Ledger& l) {
             Json body = l.sale(lunch_on_monday("s-1"));
             body["week"] = "";
             rewrite(l, body);
         },
         "Купоните не са проверени — липсват потвърдени дати."},
        {"a purchase with four days",
         [](Ledger& l) {
             Json body = l.sale(lunch_on_monday("s-1"));
             // Index 4 is the fifth day, so four remain and the size check refuses the sale.
             body["days"].erase(4);
             rewrite(l, body);
         },
         "Купоните не са проверени — липсват потвърдени дати."},
    };
    for (const Case& c : cases) {
        Ledger l;
        c.setup(l);
        EXPECT_EQ(test_support::refusal([&] { po::options(l.store, query("2026-03-02", "2026-03-06")); }), c.message)
            << c.name;
    }
}

std::vector<std::string> statuses(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& c : answer["checks"])
        out.push_back(c["date"].get<std::string>() + " " + c["type"].get<std::string>() + " " +
                      c["status"].get<std::string>());
    return out;
}

TEST(PurchaseOptions, RequestChecksMatchEachWantedCouponToOnePurchase) {
    Ledger l;
    // Monday has a lunch of another name and no snack, and Tuesday a single lunch, so the request
    // below asks for more than was bought.
    SaleSpec chop = lunch_on_monday("s-chop");
    chop.days[0] = {"Пържола", false};
    chop.days[1] = {"Обяд", false};
    l.sale(chop);
    SaleSpec gone = lunch_on_monday("s-gone");
    // Clears the Monday coupons set by the helper. Otherwise this cancelled sale would answer the
    // wanted snack as cancelled, and the check without a purchase would not be tested.
    gone.days[0] = {"", false};
    gone.days[2] = {"Обяд", false};
    gone.status = "cancelled";
    l.sale(gone);
    l.snapshot(Json::array({l.google_request(
        "g-req", "Понеделник – 02.03.2026 → Специално меню + Закуска | Вторник – 03.03.2026 → Обяд + Обяд | "
                 "Сряда – 04.03.2026 → Обяд")}));

    const Json answer = po::request_checks(l.store, Json("google:g-req"));
    EXPECT_EQ(answer["requestId"], "google:g-req");
    EXPECT_EQ(statuses(answer), (std::vector<std::string>{
                                    "2026-03-02 Специално меню Купен",  // the bought Пържола answers it
                                    "2026-03-02 Закуска Няма покупка",
                                    "2026-03-03 Обяд Купен",
                                    "2026-03-03 Обяд Няма покупка",  // one coupon serves one wanted pair
                                    "2026-03-04 Обяд Отменен",
                                }));

    // An id that is not in the view is an error, unlike an unknown pupil, which gets checks marked
    // as unchecked.
    EXPECT_EQ(test_support::refusal([&] { po::request_checks(l.store, Json("google:none")); }),
              "Заявлението не е намерено. Обнови списъка.");

    Json stranger = l.google_request("g-who", "Понеделник – 02.03.2026 → Обяд");
    stranger["student"] = "Никой Непознат";
    l.snapshot(Json::array({stranger}));
    const Json unknown = po::request_checks(l.store, Json("google:g-who"));
    EXPECT_TRUE(unknown["unknown"].get<bool>());
    EXPECT_EQ(statuses(unknown), std::vector<std::string>{"2026-03-02 Обяд Купоните не са проверени"});
}

TEST(PurchaseOptions, ADecisionBindsTheChecksToItsPurchases) {
    Ledger l;
    l.sale(lunch_on_monday("s-1"));
    Json row = l.google_request("g-req", "Понеделник – 02.03.2026 → Обяд");
    // The decision names a purchase the pupil does not have. All units are filtered out, so the
    // lunch of s-1 is not offered although it is free.
    row["decision"] = Json{{"saleIds", Json::array({"s-other"})}};
    l.snapshot(Json::array({row}));
    EXPECT_EQ(statuses(po::request_checks(l.store, Json("google:g-req"))),
              std::vector<std::string>{"2026-03-02 Обяд Няма покупка"});
}

TEST(PurchaseOptions, ALegacyProcessedRequestTakesTheEarliestMatchingCoupon) {
    Ledger l;
    // The newer sale is stored first, so a pass in storage order alone would not explain why s-old
    // is the one taken.
    l.sale(lunch_on_monday("s-new", "2026-03-01T09:00:00+02:00"));
    l.sale(lunch_on_monday("s-old", "2026-02-27T08:00:00+02:00"));
    Json done = l.google_request("g-done", "Понеделник – 02.03.2026 → Обяд");
    done["processed"] = true;
    l.snapshot(Json::array({done, l.google_request("g-req", "Понеделник – 02.03.2026 → Обяд + Обяд")}));

    std::map<std::string, bool> returned;
    // The inventory reads only the id of the pupil, so a bare object is enough. Snacks are left
    // out because the request asks for a lunch.
    for (const po::Unit& unit : po::inventory(l.store, Json{{"id", "p-ana"}}))
        if (unit.type == "Обяд") returned[unit.sale_id] = unit.returned;
    EXPECT_EQ(returned, (std::map<std::string, bool>{{"s-new", false}, {"s-old", true}}));
    // The request wants two lunches. The free one of s-new sorts first and answers the first, and
    // the returned one of s-old is left for the second.
    EXPECT_EQ(statuses(po::request_checks(l.store, Json("google:g-req"))),
              (std::vector<std::string>{"2026-03-02 Обяд Купен", "2026-03-02 Обяд Вече върнат"}));
    // Index 1 is the lunch group, after the snack. Two were bought, one is free and one returned,
    // and the free one keeps the group's status at bought.
    EXPECT_EQ(groups(po::options(l.store, query("2026-03-02", "2026-03-06")))[1],
              "2026-03-02 Обяд Купен 2/1/0/1/0");

    // With a refund record of its own the request holds nothing beyond that record.
    l.snapshot(Json::array({done}), Json::array({refund_test::record("g-done", {{"s-new", "2026-03-02", "Обяд", 0, 360}})}));
    returned.clear();
    for (const po::Unit& unit : po::inventory(l.store, Json{{"id", "p-ana"}}))
        if (unit.type == "Обяд") returned[unit.sale_id] = unit.returned;
    // The record names s-new, so that coupon is returned. s-old is free again, which shows that
    // the request did not also take the earliest coupon.
    EXPECT_EQ(returned, (std::map<std::string, bool>{{"s-new", true}, {"s-old", false}}));

    // Two such requests of the pupil take both coupons; one of another pupil takes none.
    l.store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p-ivo', 'Иво Колев', 1, 'А')");
    Json again = l.google_request("g-again", "Понеделник – 02.03.2026 → Обяд");
    again["processed"] = true;
    Json other = done;
    // Both ids are changed because the code reads the remote id first. With the old one this row
    // would share its identity with the copied request.
    other["requestId"] = "google:g-other";
    other["remoteId"] = "g-other";
    other["student"] = "Иво Колев";
    const auto taken = [&](const Json& requests) {
        l.snapshot(requests);
        std::map<std::string, bool> out;
        for (const po::Unit& unit : po::inventory(l.store, Json{{"id", "p-ana"}}))
            if (unit.type == "Обяд") out[unit.sale_id] = unit.returned;
        return out;
    };
    // The first request takes s-old, and the second finds it returned and moves on to s-new.
    EXPECT_EQ(taken(Json::array({done, again})), (std::map<std::string, bool>{{"s-new", true}, {"s-old", true}}));
    // The other pupil's row comes first on purpose: if it took a coupon, it would be s-old, and
    // the second request would then mark s-new as well.
    EXPECT_EQ(taken(Json::array({other, done})), (std::map<std::string, bool>{{"s-new", false}, {"s-old", true}}));
}

}  // namespace
}  // namespace mealtix
