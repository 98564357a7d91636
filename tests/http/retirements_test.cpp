// The built till retires a transfer that the shared ledger refused, through the gateway
// simulator: the retirement is applied once whatever the network does, the purchase is
// cancelled here, and the old transfer never reaches the shared ledger afterwards.
#include <gtest/gtest.h>

#include <chrono>

#include "selling_till.hpp"

namespace mealtix::testing {
namespace {

// One fixed id serves as the operation id, the key in the simulator's records and the tail of the
// till's entry. Reusing it is fine, as each RefusedTransfer has its own simulator.
constexpr const char* kRetirement = "retire-http-0001";

// A till whose first sale's transfer the shared ledger refused; its sale id.
struct RefusedTransfer {
    // The simulator must stay declared before the till: members are built in this order and the
    // till's initializer uses it, and the till is then destroyed first.
    GatewaySim sim;
    SellingTill till;
    std::string sale_id;
    std::string transfer_id;

    RefusedTransfer() : till(configured(sim)) {
        // The refusal is set before the till starts and sells, so the very first submit meets it.
        sim.control("POST", "outcome", Json{{"action", "importReserve"}, {"state", "conflict"}, {"error", "Отказ"}});
        till.start();
        sale_id = till.sell("Синтетичен Александър Петров");
        // The lookup matches on sale_id, which therefore has to be assigned before this wait.
        till.settle([&] { return transfer()["state"] == "conflict"; });
        // Only one sale has been made, so the first identity is that of its transfer.
        transfer_id = sent_identities(sim).begin()->first;
    }
    // Asks the till anew on each call, so it can be polled. With no matching row it returns null,
    // whose "state" equals no text, so a wait simply goes on.
    Json transfer() const {
        const Json list = till.till().post("/api/reserve-transfers", "{}").json();
        for (const Json& row : list["result"]["sales"])
            if (row["saleId"] == sale_id) return row;
        return nullptr;
    }
    Response retire() {
        return till.till().post("/api/transfer-retire", Json{{"operationId", kRetirement}, {"saleId", sale_id},
                                                             {"operator", "Мария"}, {"note", "Не е приета"}});
    }
    // Looks among the unresolved entries for "retirement:retire-http-0001"; null means that
    // nothing is left to resolve for it.
    Json device_entry() const {
        const Json overview = till.till().post("/api/sync-overview", "{}").json();
        for (const Json& e : overview["result"]["unresolved"])
            if (e["saleId"] == std::string("retirement:") + kRetirement) return e;
        return nullptr;
    }
    // Retired here, applied once there, and the old transfer sent only the one refused time.
    void expect_retired_once() {
        EXPECT_EQ(till.sale(sale_id)["status"], "cancelled");
        EXPECT_EQ(transfer()["state"], "retired");
        const Json apps = applications(sim);
        EXPECT_EQ(apps[kRetirement]["state"], "retired");
        // The refused try counts as an attempt but not as an application, hence 1 and 0.
        EXPECT_EQ(apps[transfer_id]["attempts"], 1);
        EXPECT_EQ(apps[transfer_id]["applied"], 0);
        EXPECT_TRUE(sim.control("GET", "ledger")["sales"].empty());
        EXPECT_TRUE(device_entry().is_null());
        // Another refresh gives the till an occasion to send the old transfer again; the count
        // must still be 1 afterwards.
        till.refresh();
        till.settle([] { return true; });
        EXPECT_EQ(sent_identities(sim).at(transfer_id), 1);
    }
};

TEST(RetirementDelivery, AppliedOnceUnderADroppedReply) {
    RefusedTransfer t;
    // Set after the constructor has finished, and only for the action that carries the retirement,
    // so the refused submit is not affected.
    t.sim.fault(Json{{"kind", "drop"}, {"action", "multiTill"}});
    const Response r = t.retire();
    ASSERT_EQ(r.status, 200) << r.body;
    // The till accepts the request before the gateway has confirmed it, so the first answer is
    // pending and the final state has to be awaited.
    EXPECT_EQ(r.json()["result"]["state"], "pending");
    t.till.settle([&] { return t.transfer()["state"] == "retired"; }, std::chrono::seconds(30));
    // A lower bound, since the till may need more than one resend after the dropped reply.
    EXPECT_GE(sent_identities(t.sim, "multiTill").at(kRetirement), 2);
    t.expect_retired_once();
}

TEST(RetirementDelivery, ATillKilledMidDrainSendsTheSameRetirementAfterItsRestart) {
    RefusedTransfer t;
    t.sim.fault(Json{{"kind", "timeout"}, {"seconds", 20}, {"apply", true}, {"action", "multiTill"}});
    ASSERT_EQ(t.retire().status, 200);
    wait_for_request(t.sim, "multiTill");
    // Waiting for the application makes the resend after the restart meet a retirement that is
    // already applied, which must not be applied again.
    wait_until([&] { return applications(t.sim).contains(kRetirement); }, "the held retirement applied");
    t.till.kill_and_restart();
    t.till.settle([&] { return t.transfer()["state"] == "retired"; }, std::chrono::seconds(30));
    EXPECT_EQ(sent_identities(t.sim, "multiTill").at(kRetirement), 2);
    t.expect_retired_once();
}

TEST(RetirementDelivery, AnOutcomeOtherThanRetiredStaysVisibleUntilReviewed) {
    // Either outcome, even "applied", must end as a conflict on the till, because only "retired"
    // permits the cancellation here.
    for (const char* state : {"applied", "conflict"}) {
        SCOPED_TRACE(state);
        RefusedTransfer t;
        t.sim.control("POST", "outcome", Json{{"action", "retire"}, {"state", state}});
        ASSERT_EQ(t.retire().status, 200);
        t.till.settle([&] { return t.device_entry()["state"] == "conflict"; });
        EXPECT_EQ(t.till.sale(t.sale_id)["status"], "active");
        EXPECT_EQ(t.transfer()["state"], "conflict");
        // Restarting changes nothing: the outcome is kept until someone reviews it.
        t.till.kill_and_restart();
        // Read straight after the restart with no wait, so the entry has to come from what the
        // till kept.
        EXPECT_EQ(t.device_entry()["state"], "conflict");
        // Without an operator and a note the review is refused.
        const Response blank = t.till.till().post("/api/transfer-retire-review", Json{{"id", kRetirement}});
        EXPECT_EQ(blank.status, 400);
        const Response review = t.till.till().post(
            "/api/transfer-retire-review", Json{{"id", kRetirement}, {"operator", "Мария"}, {"note", "Проверено"}});
        ASSERT_EQ(review.status, 200) << review.body;
        EXPECT_TRUE(t.device_entry().is_null());
        // The review only clears the entry; it does not cancel the sale.
        EXPECT_EQ(t.till.sale(t.sale_id)["status"], "active");
    }
}

}  // namespace
}  // namespace mealtix::testing
