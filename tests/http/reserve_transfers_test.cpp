// The built till in the local synthetic mode delivers its sales to the gateway
// simulator: once per sale whatever the network does, and bound to the shared copy.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "gateway_sim.hpp"
#include "testing/fixtures.hpp"
#include "testing/synthetic_connection.hpp"
#include "till.hpp"

namespace mealtix::testing {
namespace {

using test_support::TempFolder;

// A till on a disposable synthetic profile that sends its sales automatically.
class SellingTill {
public:
    // prepared() runs while till_ is being built, so the profile already holds its marker and
    // connection file when the till gets the folder. That needs dir_ to be built first, which the
    // order of the members ensures.
    explicit SellingTill(const GatewaySim& sim)
        : till_(prepared(dir_.path), {{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_SYNTHETIC_GATEWAY", sim.origin()}}) {}

    // Must be called before any sale, since it sets week_, which sell() sends. The first copy is
    // awaited before automatic sending is switched on. A failed ASSERT ends only this method, and
    // the calling test goes on.
    void start() {
        ASSERT_EQ(till_.start(), std::nullopt);
        till_.wait_for_first_copy();
        const Response set = till_.post("/api/settings", Json{{"employee", "Мария"}, {"autoGoogleSales", true}});
        ASSERT_EQ(set.status, 200) << set.body;
        week_ = clock::format_date(clock::add_days(clock::monday_of(clock::sofia_today()), 7));
        ASSERT_EQ(rpc("setPurchaseWeek", Json::array({week_}), "week-select-1").status, 200);
    }

    // Gives back the whole response and checks nothing, so that each caller judges the status
    // itself.
    Response rpc(const std::string& method, const Json& args, const std::string& operation_id) const {
        return till_.post("/api/rpc", Json{{"method", method}, {"args", args}, {"operatorName", "Мария"},
                                           {"operationId", operation_id}});
    }
    // Sells a lunch on Monday to the pupil; the local sale id.
    std::string sell(const std::string& name) const {
        Json days = Json::array({Json{{"special", ""}, {"lunch", true}, {"snack", false}}});
        while (days.size() < 5) days.push_back(Json{{"special", ""}, {"lunch", false}, {"snack", false}});
        // One id serves as both the sale's id and the operation's id. It is new for each call, so
        // two calls are two sales and not a repeat.
        const std::string op = crypto::uuid4();
        const Response r = rpc("saveSale",
                               Json::array({Json{{"saleId", op},
                                                 {"weekStart", week_},
                                                 {"prices", {{"lunchPrice", 3.6}, {"snackPrice", 2.0}, {"specialPrice", 4.5}}},
                                                 {"name", name},
                                                 {"classLetter", "а"},
                                                 {"days", days},
                                                 {"operatorName", "Мария"}}}),
                               op);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["result"]["targetSaleId"].get<std::string>();
    }
    // Reads the state anew on each call; two calls in a row may see different rows while a cycle
    // is running.
    Json sales() const { return till_.get("/api/state").json()["sales"]; }
    Json sale(const std::string& id) const {
        for (const Json& s : sales())
            if (s["id"] == id) return s;
        // An unknown id gives a JSON null, which the tests use to show that a row is absent.
        return nullptr;
    }
    // The sale must already be in the state, since value() needs an object and not the null that
    // sale() gives for an unknown id. A sale without the field counts as not bound.
    bool bound(const std::string& id) const { return sale(id).value("transferred", false) == true; }
    // Waits (up to limit) until the condition holds with no cycle running.
    void settle(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) const {
        // The steady clock keeps the limit right even if the wall clock is set meanwhile. The
        // condition is asked only after a status that reports no running cycle, so it is not
        // judged on a half-finished one; otherwise the loop tries again after 100 ms.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const Response r = till_.post("/api/google-status", "{}");
            if (r.status == 200 && r.json()["result"]["syncing"] != true && done()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // FAIL returns from this method only. The test goes on with its own checks, and the last
        // status is in the message to explain them.
        FAIL() << "the till did not settle: " << till_.post("/api/google-status", "{}").body;
    }
    Json refresh() const { return till_.post("/api/google-refresh", "{}").json()["result"]; }
    Till& till() { return till_; }

private:
    // Static because it runs before the object is complete: it uses only its argument and hands
    // the same path on to the till's constructor.
    static fs::path prepared(const fs::path& folder) {
        files::atomic_replace(folder / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY\n");
        files::atomic_replace(folder / "google-connection.json", json::ascii(test_support::synthetic_connection()));
        return folder;
    }

    // The order matters both ways: the folder is made before the till that uses it, and the till
    // is destroyed before the folder.
    TempFolder dir_;
    Till till_;
    std::string week_;
};

// Returns the simulator it was given, so that it can be configured within the expression that
// builds the till, and so before the till starts.
GatewaySim& configured(GatewaySim& sim) {
    sim.control("POST", "config", Json{{"token", "synthetic-local"}, {"key", "till-key"}});
    return sim;
}

// An object keyed by operation id. Each value tells how often the operation was applied, for which
// sale, and with what problem.
Json applications(const GatewaySim& sim) { return sim.control("GET", "applications")["applications"]; }

// The operation ids of every submit the simulator received.
std::set<std::string> submitted(const GatewaySim& sim) {
    // A set, so a resend under the same id adds nothing, while a resend under a new id would show
    // as a second entry.
    std::set<std::string> ids;
    for (const Json& r : sim.requests())
        if (r.value("action", Json()) == "submit") ids.insert(r["request"]["operationId"].get<std::string>());
    return ids;
}

// Runs a refresh first, so the proof is the one of that refresh and not an earlier one.
std::string sales_proof(SellingTill& t) { return json::text_of(t.refresh()["salesProof"], "state"); }

TEST(ReserveDelivery, ASaleIsDeliveredOnceAndBoundToItsSharedCopy) {
    GatewaySim sim;
    SellingTill t(configured(sim));
    t.start();
    const std::string id = t.sell("Синтетичен Александър Петров");
    t.settle([&] { return t.bound(id); });

    const Json sale = t.sale(id);
    // The id in the shared ledger is the local one, which lets the local row be bound to its copy
    // in place of being listed twice.
    EXPECT_EQ(sale["remoteId"], id);
    EXPECT_EQ(sale["readOnly"], true);
    EXPECT_EQ(sale["googleRevision"], "r1");
    EXPECT_EQ(t.sales().size(), 1u);  // no second, Google copy of it
    const Json apps = applications(sim);
    ASSERT_EQ(apps.size(), 1u);
    const Json& app = apps.begin().value();
    EXPECT_EQ(app["applied"], 1);
    EXPECT_EQ(app["saleId"], id);
    EXPECT_TRUE(app["problem"].is_null()) << app["problem"];
    EXPECT_EQ(sales_proof(t), "verified");

    // Changes now go through Google only.
    const Response cancel = t.till().post("/api/cancel", Json{{"id", id}, {"revision", sale["revision"]}, {"confirmedDelta", -360}});
    // The revision is current and -360 is the price of the one lunch, 3.60, in cents. The refusal
    // therefore comes from the sale being bound, not from a wrong argument.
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
        std::chrono::seconds limit;
    } cases[] = {
        {"reply dropped after applying", {{"kind", "drop"}, {"action", "submit"}}, std::chrono::seconds(20)},
        {"503", {{"kind", "status"}, {"status", 503}, {"action", "submit"}}, std::chrono::seconds(20)},
        {"transient refusal", {{"kind", "refuse"}, {"error", "Lock timeout"}, {"action", "submit"}}, std::chrono::seconds(20)},
        // Held longer than the till waits for a reply, applied meanwhile.
        {"time-out", {{"kind", "timeout"}, {"seconds", 60}, {"apply", true}, {"action", "submit"}},
         std::chrono::seconds(90)},
    };
    // Each case gets a simulator and a till of its own, so the counts of submits and applications
    // start from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GatewaySim sim;
        SellingTill t(configured(sim));
        t.start();
        // Set after start-up and before the sale, and limited to submits, so it meets the sale's
        // delivery and not the reading of the first copy.
        sim.fault(c.fault);
        const std::string id = t.sell("Синтетичен Александър Петров");
        // The time-out case needs its longer limit: the reply is held for 60 seconds, beyond the
        // usual 20, and the resend comes on top of that.
        t.settle([&] { return t.bound(id); }, c.limit);

        const Json apps = applications(sim);
        ASSERT_EQ(apps.size(), 1u);
        // In the dropped and timed-out cases the first submit was already applied, so the resend
        // must be recognised and not applied again.
        EXPECT_EQ(apps.begin().value()["applied"], 1);
        const auto ids = submitted(sim);
        // The ledger's only key is the only id ever submitted: each try carried the same identity.
        EXPECT_EQ(ids, std::set<std::string>{apps.begin().key()});
        std::size_t submits = 0;
        for (const Json& r : sim.requests()) submits += r.value("action", Json()) == "submit";
        EXPECT_GE(submits, 2u);  // the failed try and the one that confirmed it
        EXPECT_EQ(t.sales().size(), 1u);
    }
}

TEST(ReserveDelivery, TwoTillsOnOneSharedLedgerEachHoldTheirOwnSaleBound) {
    GatewaySim sim;
    configured(sim);
    // Two profiles on one simulator. The simulator is declared first and so outlives both tills.
    SellingTill a(sim), b(sim);
    a.start();
    b.start();
    const std::string from_a = a.sell("Синтетичен Александър Петров");
    a.settle([&] { return a.bound(from_a); });
    const std::string from_b = b.sell("Синтетичен Мария Иванова");
    b.settle([&] { return b.bound(from_b); });
    // The first till settled before the second one sold, so its copy may be older than that sale.
    // It has to read the ledger again before the other's row can appear.
    a.refresh();
    a.settle([&] { return !a.sale("google-sale:" + from_b).is_null(); });

    // The tuples hold pointers, so the same two tills are checked from both sides without being
    // copied.
    for (auto [till, own, other] : {std::tuple{&a, from_a, from_b}, std::tuple{&b, from_b, from_a}}) {
        const Json sales = till->sales();
        // The till's own sale and the other's copy. A third row would mean that its own sale had
        // come back from the ledger as a separate one.
        EXPECT_EQ(sales.size(), 2u);
        EXPECT_TRUE(till->bound(own));
        const Json copy = till->sale("google-sale:" + other);
        EXPECT_EQ(copy["source"], "google-snapshot");
        EXPECT_EQ(copy["remoteId"], other);
        EXPECT_EQ(copy["readOnly"], true);
        // The other till's sale is listed only under the prefixed id; a row under the bare id
        // would pass for a local sale.
        EXPECT_TRUE(till->sale(other).is_null());
        EXPECT_EQ(sales_proof(*till), "verified");
    }
    const Json apps = applications(sim);
    EXPECT_EQ(apps.size(), 2u);
    for (const auto& [op, app] : apps.items()) EXPECT_EQ(app["applied"], 1) << op;
}

}  // namespace
}  // namespace mealtix::testing
