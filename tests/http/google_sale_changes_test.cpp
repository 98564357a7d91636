// Changes of shared sales through the built till in the local synthetic mode against the
// gateway simulator: delivered once under lost replies and failures, and a stale
// revision kept as a conflict until staff act on it.
#include <gtest/gtest.h>

#include "selling_till.hpp"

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
    std::unique_ptr<Till> till;
    explicit Counter(std::map<std::string, std::string> extra_env = {}) {
        sim.control("POST", "ledger", Json{{"sales", Json::array({shared_row()})}});
        till = std::make_unique<Till>(synthetic_profile(dir.path), synthetic_env(sim, std::move(extra_env)));
        if (till->start()) throw std::runtime_error("the till did not start");
        till->wait_for_status([this](const Json&) { return !operations_of_copy().is_null(); });
    }
    Json result(const char* path, const Json& body) const {
        const Response r = till->post(path, body);
        if (r.status != 200) throw std::runtime_error(std::string(path) + ": " + r.body);
        return r.json()["result"];
    }
    // The sale change status, or null while the copy is not in the ledger yet.
    Json operations_of_copy() const {
        const Response r = till->post("/api/google-sale-preview", Json{{"saleId", kCopy}});
        return r.status == 200 ? Json(true) : Json();
    }
    // between: what happens elsewhere after the preview was shown.
    Json submit_cancel(const std::string& id, const std::function<void()>& between = {}) const {
        const Json preview = result("/api/google-sale-preview", Json{{"saleId", kCopy}});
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
        return result("/api/google-sale-submit",
                      Json{{"saleId", id}, {"localSaleId", kCopy}, {"payload", payload}, {"context", preview}});
    }
    Json operation(const std::string& id) const {
        const Json status = result("/api/google-sale-status", Json::object());
        for (const Json& op : status["operations"])
            if (op["id"] == id) return op;
        return nullptr;
    }
    // Asks for cycles (each waits out the back-off) until the change reaches the state.
    Json settle(const std::string& id, const std::string& state) const {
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
        const Json applications = sim.control("GET", "applications")["applications"];
        for (const auto& [identity, entry] : applications.items())
            if (entry["kind"] == "saleChange") out.push_back(entry);
        return out;
    }
};

// The cancellation reached the shared ledger once, under one identity sent at least twice.
void expect_applied_once(const Counter& c) {
    const Json applied = c.changes_applied();
    ASSERT_EQ(applied.size(), 1u) << applied;
    EXPECT_EQ(applied[0]["applied"], 1);
    EXPECT_EQ(applied[0]["state"], "applied");
    const auto sent = sent_identities(c.sim, "saleChange");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GE(sent.begin()->second, 2);
    EXPECT_EQ(applications(c.sim).count(sent.begin()->first), 1u);
    // The Google copy shows the cancellation once, and no second change is open.
    const Json shared = c.sim.control("GET", "ledger")["sales"][0];
    EXPECT_EQ(shared["status"], "cancelled");
    EXPECT_EQ(shared["changeHistory"].size(), 1u);
    EXPECT_EQ(c.result("/api/google-sale-status", Json::object())["operations"].size(), 1u);
}

TEST(GoogleSaleChangesHttp, AChangeIsAppliedOnceUnderItsIdentityThroughLostRepliesAndFailures) {
    const Json faults[] = {
        {{"kind", "drop"}, {"action", "saleChange"}},
        {{"kind", "status"}, {"status", 503}, {"action", "saleChange"}},
        {{"kind", "refuse"}, {"error", "Lock timeout"}, {"action", "saleChange"}},
        // Held longer than the till waits for a reply, applied meanwhile.
        {{"kind", "timeout"}, {"seconds", 10}, {"apply", true}, {"action", "saleChange"}},
    };
    for (const Json& fault : faults) {
        SCOPED_TRACE(fault.dump());
        Counter c(std::map<std::string, std::string>{{"MEALTIX_SYNTHETIC_API_TIMEOUT_MS", "3000"}});
        c.sim.fault(fault);
        EXPECT_EQ(c.submit_cancel("change-0001")["state"], "pending");
        const Json op = c.settle("change-0001", "synced");
        EXPECT_EQ(op["error"], "");
        expect_applied_once(c);
    }
}

TEST(GoogleSaleChangesHttp, ATillKilledWhileItWaitsForTheReplyResendsTheSameIdentityAfterItsRestart) {
    // The simulator holds the reply; it applies the change first, or only once it comes again.
    for (const bool applied_first : {true, false}) {
        SCOPED_TRACE(applied_first ? "applied, reply held" : "held without applying");
        Counter c;
        c.sim.fault(Json{{"kind", "timeout"}, {"seconds", 20}, {"apply", applied_first}, {"action", "saleChange"}});
        EXPECT_EQ(c.submit_cancel("change-0001")["state"], "pending");
        wait_until(
            [&] {
                if (!sent_identities(c.sim, "saleChange").empty()) return true;
                c.till->post("/api/google-refresh", "{}");  // a cycle already past its drain leaves it for the next
                return false;
            },
            "the change reached the simulator");
        if (applied_first) wait_until([&] { return !c.changes_applied().empty(); }, "the held change applied");
        const auto before = sent_identities(c.sim, "saleChange");

        c.till->kill();
        ASSERT_EQ(c.till->start(), std::nullopt);
        c.settle("change-0001", "synced");

        const auto after = sent_identities(c.sim, "saleChange");
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after.begin()->first, before.begin()->first);
        EXPECT_EQ(after.begin()->second, 2);  // the held try, then the one after the restart
        expect_applied_once(c);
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
