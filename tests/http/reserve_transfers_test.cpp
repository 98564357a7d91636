// The built till in the local synthetic mode delivers its sales to the gateway
// simulator: once per sale whatever the network does, and bound to the shared copy.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "selling_till.hpp"

namespace mealtix::testing {
namespace {

// The identities of every submit the simulator received.
std::set<std::string> submitted(const GatewaySim& sim) {
    // The counts are dropped on purpose: a resend under the same identity leaves this set as it
    // was, and only a new identity makes it grow.
    std::set<std::string> ids;
    for (const auto& [id, count] : sent_identities(sim)) ids.insert(id);
    return ids;
}

// The till gives up on a held reply after 3 s instead of the real API's wait.
const std::map<std::string, std::string> kShortReplyWait = {{"MEALTIX_SYNTHETIC_API_TIMEOUT_MS", "3000"}};

// Each call refreshes the till first, so the proof read is the one from that refresh, and calling
// this is not free of side effects.
std::string sales_proof(SellingTill& t) { return json::text_of(t.refresh()["salesProof"], "state"); }

TEST(ReserveDelivery, ASaleIsDeliveredOnceAndBoundToItsSharedCopy) {
    GatewaySim sim;
    SellingTill t(configured(sim));
    t.start();
    const std::string id = t.sell("Синтетичен Александър Петров");
    // Delivery goes on after the sale has returned its id, so everything below has to wait until
    // the sale is bound.
    t.settle([&] { return t.bound(id); });

    const Json sale = t.sale(id);
    // The shared copy carries the till's own sale id, which is how the local row and the remote
    // one are matched.
    EXPECT_EQ(sale["remoteId"], id);
    EXPECT_EQ(sale["readOnly"], true);
    EXPECT_EQ(sale["googleRevision"], "r1");
    EXPECT_EQ(t.sales().size(), 1u);  // no second, Google copy of it
    const Json apps = applications(sim);
    // This has to stop the test, because the next line dereferences the first element and an empty
    // result has none.
    ASSERT_EQ(apps.size(), 1u);
    const Json& app = apps.begin().value();
    EXPECT_EQ(app["applied"], 1);
    EXPECT_EQ(app["saleId"], id);
    EXPECT_TRUE(app["problem"].is_null()) << app["problem"];
    EXPECT_EQ(sales_proof(t), "verified");

    // Changes now go through Google only.
    const Response cancel = t.till().post("/api/cancel", Json{{"id", id}, {"revision", sale["revision"]}, {"confirmedDelta", -360}});
    // The request names the sale by its id and the revision read above, yet a bound sale still
    // refuses a local cancel.
    EXPECT_EQ(cancel.status, 400) << cancel.body;
    const Json status = t.till().post("/api/google-status", "{}").json()["result"]["autoSales"];
    EXPECT_EQ(status["synced"], 1);
    EXPECT_EQ(status["pending"], 0);
    EXPECT_EQ(status["error"], "");
}

TEST(ReserveDelivery, AnUnconfirmedAttemptIsResentUnderTheSameIdentityAndAppliedOnce) {
    const struct {
        const char* what;
        Json fault;
        // How long the till may take to get the sale bound in spite of the fault. The time-out
        // case gets more, as 3 s pass before the till gives up on a reply that is held for 10 s.
        std::chrono::seconds limit;
    } cases[] = {
        {"reply dropped after applying", {{"kind", "drop"}, {"action", "submit"}}, std::chrono::seconds(20)},
        {"503", {{"kind", "status"}, {"status", 503}, {"action", "submit"}}, std::chrono::seconds(20)},
        {"transient refusal", {{"kind", "refuse"}, {"error", "Lock timeout"}, {"action", "submit"}}, std::chrono::seconds(20)},
        // Held longer than the till waits for a reply, applied meanwhile.
        {"time-out", {{"kind", "timeout"}, {"seconds", 10}, {"apply", true}, {"action", "submit"}},
         std::chrono::seconds(30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own simulator and till, so the counts below start from zero.
        GatewaySim sim;
        SellingTill t(configured(sim), kShortReplyWait);
        t.start();
        // The fault must be in place before the sale, or the first submit could get through
        // untouched and nothing would be resent.
        sim.fault(c.fault);
        const std::string id = t.sell("Синтетичен Александър Петров");
        t.settle([&] { return t.bound(id); }, c.limit);

        const Json apps = applications(sim);
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(apps.begin().value()["applied"], 1);
        const auto ids = submitted(sim);
        // Applications are keyed by identity, so this proves that all the tries shared one
        // identity and that it is the one applied.
        EXPECT_EQ(ids, std::set<std::string>{apps.begin().key()});
        std::size_t submits = 0;
        // A request without an action yields null here, which differs from "submit" and adds 0; a
        // match adds 1.
        for (const Json& r : sim.requests()) submits += r.value("action", Json()) == "submit";
        EXPECT_GE(submits, 2u);  // the failed try and the one that confirmed it
        EXPECT_EQ(t.sales().size(), 1u);
    }
}

TEST(ReserveDelivery, ATillKilledWhileItWaitsForTheReplyResendsTheSameIdentityAfterItsRestart) {
    // The simulator holds the reply; it applies the job first, or only once it comes again.
    for (const bool applied_first : {true, false}) {
        SCOPED_TRACE(applied_first ? "applied, reply held" : "held without applying");
        GatewaySim sim;
        // The short reply wait is left out here: giving up after 3 s could send a second try
        // before the kill and spoil the exact count of 2 below.
        SellingTill t(configured(sim));
        t.start();
        sim.fault(Json{{"kind", "timeout"}, {"seconds", 20}, {"apply", applied_first}, {"action", "submit"}});
        const std::string id = t.sell("Синтетичен Александър Петров");
        // The kill must come after the first submit has arrived, otherwise there would be no
        // earlier identity to compare with.
        wait_for_request(sim, "submit");
        // A received request need not be applied yet, so this case also waits for the application
        // before the till is killed.
        if (applied_first) wait_until([&] { return !applications(sim).empty(); }, "the held job applied");
        const auto before = submitted(sim);
        EXPECT_EQ(applications(sim).size(), applied_first ? 1u : 0u);

        t.kill_and_restart();
        t.settle([&] { return t.bound(id); });

        EXPECT_EQ(submitted(sim), before);
        // The count is exact: with one sale there is one identity, and a third try would mean a
        // needless resend after the restart.
        EXPECT_EQ(sent_identities(sim).begin()->second, 2);  // the held try, then the one after the restart
        const Json apps = applications(sim);
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(apps.begin().key(), *before.begin());
        EXPECT_EQ(apps.begin().value()["applied"], 1);
        EXPECT_EQ(t.sales().size(), 1u);
        EXPECT_EQ(t.sale(id)["remoteId"], id);
        // The ledger is checked besides the applications, so that a second row for the same sale
        // would show even if the job counts looked right.
        const Json shared = sim.control("GET", "ledger")["sales"];
        ASSERT_EQ(shared.size(), 1u);
        EXPECT_EQ(shared[0]["id"], id);
        EXPECT_EQ(sales_proof(t), "verified");
    }
}

TEST(ReserveDelivery, TwoTillsOnOneSharedLedgerEachHoldTheirOwnSaleBound) {
    GatewaySim sim;
    // The simulator is configured once, before both tills are built on it, so they share one
    // ledger.
    configured(sim);
    SellingTill a(sim), b(sim);
    a.start();
    b.start();
    const std::string from_a = a.sell("Синтетичен Александър Петров");
    a.settle([&] { return a.bound(from_a); });
    const std::string from_b = b.sell("Синтетичен Мария Иванова");
    b.settle([&] { return b.bound(from_b); });
    // Till a bound its sale before the one from b existed, so it needs another refresh to learn of
    // it.
    a.refresh();
    a.settle([&] { return !a.sale("google-sale:" + from_b).is_null(); });

    // The tuples hold pointers so that the loop works on the two running tills themselves; the
    // second tuple swaps the own and the other id.
    for (auto [till, own, other] : {std::tuple{&a, from_a, from_b}, std::tuple{&b, from_b, from_a}}) {
        const Json sales = till->sales();
        EXPECT_EQ(sales.size(), 2u);
        EXPECT_TRUE(till->bound(own));
        const Json copy = till->sale("google-sale:" + other);
        EXPECT_EQ(copy["source"], "google-snapshot");
        EXPECT_EQ(copy["remoteId"], other);
        EXPECT_EQ(copy["readOnly"], true);
        // The other till's sale is found only under the prefixed id. A hit under the bare id would
        // mean that it was taken for a sale of this till.
        EXPECT_TRUE(till->sale(other).is_null());
        EXPECT_EQ(sales_proof(*till), "verified");
    }
    const Json apps = applications(sim);
    EXPECT_EQ(apps.size(), 2u);
    for (const auto& [op, app] : apps.items()) EXPECT_EQ(app["applied"], 1) << op;
}

}  // namespace
}  // namespace mealtix::testing
