// Changes of shared sales through the built till in the local synthetic mode against the
// gateway simulator: delivered once under lost replies and failures, and a stale
// revision kept as a conflict until staff act on it.
#include <gtest/gtest.h>

#include "gateway_sim.hpp"
#include "testing/fixtures.hpp"
#include "testing/synthetic_connection.hpp"
#include "till.hpp"

namespace mealtix::testing {
namespace {

using test_support::TempFolder;

// Follows a cancellation of one shared sale from its preview to its final state, on the till's
// side and the simulator's. Counter prepares the simulator and the profile before it starts the
// till, then waits until the shared row can be previewed. submit_cancel builds the change from a
// fresh preview, settle keeps asking for cycles until the wanted state appears, and
// changes_applied reads what the simulator recorded. A change goes from pending to synced, or from
// pending to conflict and, once dismissed, to superseded.
constexpr const char* kCopy = "google-sale:g1";

// The total fits two lunches at 360 each, 720, with no snacks. The id g1 is the part of kCopy
// after its prefix.
Json shared_row() {
    Json days = Json::array();
    for (int d = 0; d < 5; ++d) days.push_back(Json{{"lunch", d < 2 ? "Обяд" : ""}, {"snack", false}});
    return Json{{"id", "g1"},         {"name", "Иван Петров"}, {"className", "А"},  {"status", "active"},
                {"created", "2026-12-14T08:00:00.000Z"},       {"employee", "Google"}, {"week", "2026-12-14"},
                {"days", days},       {"total", 720}};
}

struct Counter {
    GatewaySim sim;
    TempFolder dir;
    // Declared last so that it is destroyed first, while the simulator and the profile folder
    // still exist. It is a pointer because the till can only be built after the constructor has
    // written the profile.
    std::unique_ptr<Till> till;
    Counter() {
        // The row must be in the simulator before the till starts, so that the start-up cycle can
        // already bring it in.
        sim.control("POST", "ledger", Json{{"sales", Json::array({shared_row()})}});
        files::atomic_replace(dir.path / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY\n");
        files::atomic_replace(dir.path / "google-connection.json", json::ascii(test_support::synthetic_connection()));
        till = std::make_unique<Till>(dir.path, std::map<std::string, std::string>{
                                                    {"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_SYNTHETIC_GATEWAY", sim.origin()}});
        // start() returns a value on failure. An exception is used because the fatal gtest
        // assertions cannot be used in a constructor.
        if (till->start()) throw std::runtime_error("the till did not start");
        // The status itself is ignored; the wait ends when the copy can be previewed, so tests can
        // submit a change at once.
        till->wait_for_status([this](const Json&) { return !operations_of_copy().is_null(); });
    }
    // Throws on anything but 200, which ends the test instead of letting it go on with a null
    // result. Tests that expect a refusal call till->post directly.
    Json result(const char* path, const Json& body) const {
        const Response r = till->post(path, body);
        if (r.status != 200) throw std::runtime_error(std::string(path) + ": " + r.body);
        return r.json()["result"];
    }
    // The sale change status, or null while the copy is not in the ledger yet.
    Json operations_of_copy() const {
        // The preview serves only as a probe here: a 200 becomes true and its body is dropped.
        const Response r = till->post("/api/google-sale-preview", Json{{"saleId", kCopy}});
        return r.status == 200 ? Json(true) : Json();
    }
    // between: what happens elsewhere after the preview was shown.
    Json submit_cancel(const std::string& id, const std::function<void()>& between = {}) const {
        const Json preview = result("/api/google-sale-preview", Json{{"saleId", kCopy}});
        // Runs between reading the revision and sending it, so whatever it changes at the gateway
        // makes expectedRevision out of date.
        if (between) between();
        Json payload = {{"saleId", id},
                        {"targetSaleId", preview["sale"]["saleId"]},
                        {"expectedRevision", preview["sale"]["revision"]},
                        {"weekStart", preview["config"]["weekStart"]},
                        {"operation", "cancel"},
                        {"localSnapshot", true},
                        {"operatorName", "Мария"},
                        {"prices",
                         {{"lunchPrice", preview["config"]["lunchPrice"]},
                          {"specialPrice", preview["config"]["specialPrice"]},
                          {"snackPrice", preview["config"]["snackPrice"]}}}};
        // The change's own id stands both outside and inside the payload, while localSaleId names
        // the ledger copy. The whole preview goes back as the context.
        return result("/api/google-sale-submit",
                      Json{{"saleId", id}, {"localSaleId", kCopy}, {"payload", payload}, {"context", preview}});
    }
    Json operation(const std::string& id) const {
        const Json status = result("/api/google-sale-status", Json::object());
        for (const Json& op : status["operations"])
            if (op["id"] == id) return op;
        // For settle, a null simply counts as a state not reached yet.
        return nullptr;
    }
    // Asks for cycles (each waits out the back-off) until the change reaches the state.
    Json settle(const std::string& id, const std::string& state) const {
        // Kept outside the lambda so that the operation seen in the last check is what settle
        // returns. The state is checked before a refresh is posted, so no further cycle is asked
        // for once it matches.
        Json op;
        till->wait_for_status([&](const Json&) {
            op = operation(id);
            if (op["state"] == state) return true;
            till->post("/api/google-refresh", "{}");
            return false;
        });
        return op;
    }
    Json changes_applied() const {
        Json out = Json::array();
        // Held in a named variable because items() refers to it for the whole loop.
        const Json applications = sim.control("GET", "applications")["applications"];
        for (const auto& [identity, entry] : applications.items())
            if (entry["kind"] == "saleChange") out.push_back(entry);
        return out;
    }
};

TEST(GoogleSaleChangesHttp, AChangeIsAppliedOnceUnderItsIdentityThroughLostRepliesAndFailures) {
    // Each fault is limited to the saleChange action, so it does not target the snapshot reads.
    const Json faults[] = {
        {{"kind", "drop"}, {"action", "saleChange"}},
        {{"kind", "status"}, {"status", 503}, {"action", "saleChange"}},
        {{"kind", "refuse"}, {"error", "Lock timeout"}, {"action", "saleChange"}},
    };
    for (const Json& fault : faults) {
        // A new till and simulator for each fault let change-0001 be used again without meeting an
        // earlier run's records.
        Counter c;
        c.sim.fault(fault);
        EXPECT_EQ(c.submit_cancel("change-0001")["state"], "pending") << fault;
        const Json op = c.settle("change-0001", "synced");
        EXPECT_EQ(op["error"], "") << fault;
        const Json applied = c.changes_applied();
        // One entry with applied at 1 means that a single identity reached the gateway and took
        // effect once, even if it was delivered again.
        ASSERT_EQ(applied.size(), 1u) << fault << applied;
        EXPECT_EQ(applied[0]["applied"], 1) << fault;
        EXPECT_EQ(applied[0]["state"], "applied") << fault;
        // The Google copy shows the cancellation, and no second change is open.
        EXPECT_EQ(c.sim.control("GET", "ledger")["sales"][0]["status"], "cancelled") << fault;
    }
}

TEST(GoogleSaleChangesHttp, AChangeAgainstARevisionAnotherTillChangedStaysAConflictUntilDismissed) {
    Counter c;
    // Another till's change moves the shared row to its next revision after this preview.
    c.submit_cancel("change-0001", [&] {
        Json moved = shared_row();
        moved["name"] = "Иван Петров-Иванов";
        c.sim.control("POST", "ledger", Json{{"upsertSales", Json::array({moved})}});
    });
    const Json op = c.settle("change-0001", "conflict");
    // Searches for part of the message, so other text around it does not matter.
    EXPECT_NE(op["error"].get<std::string>().find("Поръчката е променена или отменена"), std::string::npos) << op;
    // It stays visible and blocks new changes until staff dismiss it; nothing was applied.
    c.till->post("/api/google-refresh", "{}");
    EXPECT_EQ(c.operation("change-0001")["state"], "conflict");
    const Response blocked = c.till->post("/api/google-sale-preview", Json{{"saleId", kCopy}});
    EXPECT_EQ(blocked.status, 400);
    EXPECT_EQ(blocked.json()["error"], "Покупката чака потвърждение или сверяване на промяна от Google.");
    // The refused change may have left an entry, but its applied count must be 0; an empty list
    // passes too.
    for (const Json& entry : c.changes_applied()) EXPECT_EQ(entry["applied"], 0);
    EXPECT_EQ(c.sim.control("GET", "ledger")["sales"][0]["status"], "active");

    EXPECT_EQ(c.result("/api/google-sale-dismiss", Json{{"id", "change-0001"}})["state"], "superseded");
    // The same preview that was refused with 400 above works again once the conflict is dismissed.
    EXPECT_EQ(c.till->post("/api/google-sale-preview", Json{{"saleId", kCopy}}).status, 200);
}

}  // namespace
}  // namespace mealtix::testing
