/*
 * Fills a test ledger with refund queue records and checks what refund_overview::items makes of
 * them. Each record is built by record, which wraps a one-coupon plan and lets a case override
 * single members, and is stored through refund_queue::save. The first test saves a whole table of
 * states at once and compares the entries by request id. The second changes the purchase instead
 * of the refund, to show that the related sales depend on the sale's own state.
 */
#include "refunds/refund_overview.hpp"

#include <gtest/gtest.h>

#include "refunds/refund_queue.hpp"
#include "testing/refund_ledger.hpp"

namespace mealtix {
namespace {

using refund_test::SaleSpec;

// One coupon carries the whole sum, 360 in both places, so the plan adds up whichever sale it
// draws on.
Json plan(const std::string& request_id, const std::string& sale_id, const std::string& origin) {
    return Json{{"requestId", request_id},
                {"student", "Ана Колева"},
                {"className", "3Б"},
                {"cents", 360},
                {"coupons", Json::array({Json{{"saleId", sale_id},
                                              {"date", refund_test::kWeek},
                                              {"type", "Обяд"},
                                              {"dayIndex", 0},
                                              {"cents", 360},
                                              {"origin", origin}}})}};
}

// Starts from a refund that needs nothing more: processed, unpaid and without error. A case
// therefore names just the members that should get it listed, or keep it out.
Json record(const std::string& id, const Json& members) {
    Json r{{"requestId", id},
           {"plan", plan(id, "s-1", "local")},
           {"createdAt", "2026-03-02T09:00:00+02:00"},
           {"syncStatus", "synced"},
           {"error", ""},
           {"paidAt", ""},
           {"paidBy", ""}};
    // Runs after the defaults so that a case wins over them: "pending" replaces "synced", while a
    // member such as cancellationPending is added.
    for (const auto& [key, value] : members.items()) r[key] = value;
    return r;
}

TEST(RefundOverview, ListsTheRefundsThatWaitOrNeedReviewWithTheirState) {
    refund_test::Ledger ledger;
    SaleSpec unsent;  // s-1: a local purchase the refund waits for
    unsent.days[0] = {"Обяд", false};
    ledger.sale(unsent);
    // A payment that is pending is listed until it is acknowledged, which is the one difference
    // between r-paying and r-acknowledged. r-closed is in conflict like r-refused, but its
    // processClosedAt keeps it off the list.
    const struct {
        const char* id;
        Json members;
        const char* state;  // "" when the refund is not listed
        const char* error;
    } cases[] = {
        {"r-pending", {{"syncStatus", "pending"}, {"error", "Чака прехвърляне"}}, "pending", "Чака прехвърляне"},
        {"r-synced", Json::object(), "", ""},
        {"r-cancel", {{"cancellationPending", true}}, "pending", ""},
        {"r-paying", {{"paymentPending", true}, {"paymentAcknowledged", false}}, "pending", ""},
        {"r-acknowledged", {{"paymentPending", true}, {"paymentAcknowledged", true}}, "", ""},
        {"r-refused", {{"syncStatus", "conflict"}, {"error", "Отказано"}, {"processReceipt", {{"state", "conflict"}}}},
         "conflict", "Отказано"},
        {"r-payout",
         {{"paymentConflict", true},
          {"paymentPending", true},
          {"paymentOperationId", "mac_1"},
          {"paymentError", "Сумата се различава."},
          {"error", "стара"},
          {"paidLocallyAt", "2026-03-03T10:00:00+02:00"},
          {"paidBy", "Мария"},
          {"paymentRemoteEvidence", {{"paidAt", "2026-03-03T11:00:00Z"}, {"paidBy", "Иван"}, {"cents", 300}}}},
         "conflict", "Сумата се различава."},
        {"r-closed", {{"syncStatus", "conflict"}, {"processClosedAt", "2026-03-04T10:00:00+02:00"}}, "", ""},
    };
    // Everything is stored before the one call below, so the refunds to leave out are tested among
    // those to list.
    for (const auto& c : cases) refund_queue::save(ledger.store, record(c.id, c.members));

    const Json items = refund_overview::items(ledger.store);
    std::map<std::string, Json> by_id;
    // Keyed by request id, so the checks do not depend on the order of the entries.
    for (const Json& item : items) by_id[item["requestId"].get<std::string>()] = item;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (std::string(c.state).empty()) {
            EXPECT_EQ(by_id.count(c.id), 0u);
            continue;
        }
        // Asserted, not just expected, because the lines below read from this entry.
        ASSERT_EQ(by_id.count(c.id), 1u);
        const Json& item = by_id[c.id];
        EXPECT_EQ(item["state"], c.state);
        EXPECT_EQ(item["label"], std::string(c.state) == "conflict" ? "Връщане · нужен е преглед"
                                                                    : "Връщане · чака потвърждение от Google");
        // For r-payout the text must come from paymentError, although the record also holds an
        // older text in error.
        EXPECT_EQ(item["error"], c.error);
        EXPECT_EQ(item["saleId"], std::string("refund:") + c.id);
        // The coupon of every case draws on s-1, which has not been transferred yet.
        EXPECT_EQ(item["relatedSaleIds"], Json::array({"s-1"}));
        EXPECT_EQ(item["day"], "2026-03-02");
    }
    // r-refused holds a process receipt in conflict; r-payout is in conflict over its payment
    // alone, and that does not allow retiring the process.
    EXPECT_EQ(by_id["r-refused"]["canRetireProcess"], true);
    EXPECT_EQ(by_id["r-payout"]["canRetireProcess"], false);
    const Json& evidence = by_id["r-payout"]["paymentEvidence"];
    // The two sides disagree on the sum: 360 is what the plan says, 300 what the remote evidence
    // says. The evidence has no word of a cancellation, which reads as false.
    EXPECT_EQ(evidence, (Json{{"localAt", "2026-03-03T10:00:00+02:00"},
                              {"localBy", "Мария"},
                              {"localCents", 360},
                              {"remoteAt", "2026-03-03T11:00:00Z"},
                              {"remoteBy", "Иван"},
                              {"remoteCents", 300},
                              {"remoteCancelled", false}}));
}

// The refund stays listed because it is itself pending; what goes away is the purchase it was
// waiting for.
TEST(RefundOverview, APurchaseAlreadyTransferredIsNoLongerWaitedFor) {
    refund_test::Ledger ledger;
    SaleSpec sent;
    sent.remote = "g-9";
    sent.transferred = true;
    sent.days[0] = {"Обяд", false};
    ledger.sale(sent);
    refund_queue::save(ledger.store, record("r-1", {{"syncStatus", "pending"}}));
    const Json items = refund_overview::items(ledger.store);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["relatedSaleIds"], Json::array());
}

}  // namespace
}  // namespace mealtix
