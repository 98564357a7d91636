#pragma once
// A till in the local synthetic mode that sells and sends its sales to the gateway
// simulator automatically, and what the simulator tells of its deliveries.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "gateway_sim.hpp"
#include "testing/fixtures.hpp"
#include "testing/synthetic_connection.hpp"
#include "till.hpp"

namespace mealtix::testing {

// The till's environment on a synthetic profile against the simulator, with extra
// variables (e.g. a shorter wait for the simulator's answer).
inline std::map<std::string, std::string> synthetic_env(const GatewaySim& sim,
                                                        std::map<std::string, std::string> extra = {}) {
    extra["MEALTIX_TEST_MODE"] = "1";
    extra["MEALTIX_SYNTHETIC_GATEWAY"] = sim.origin();
    return extra;
}

// Marks the folder as a disposable synthetic profile with its connection.
inline fs::path synthetic_profile(const fs::path& folder) {
    files::atomic_replace(folder / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY\n");
    files::atomic_replace(folder / "google-connection.json", json::ascii(test_support::synthetic_connection()));
    return folder;
}

// A till on a disposable synthetic profile that sends its sales automatically.
class SellingTill {
public:
    explicit SellingTill(const GatewaySim& sim, std::map<std::string, std::string> extra_env = {})
        : till_(synthetic_profile(dir_.path), synthetic_env(sim, std::move(extra_env))) {}

    void start() {
        ASSERT_EQ(till_.start(), std::nullopt);
        till_.wait_for_first_copy();
        const Response set = till_.post("/api/settings", Json{{"employee", "Мария"}, {"autoGoogleSales", true}});
        ASSERT_EQ(set.status, 200) << set.body;
        week_ = clock::format_date(clock::add_days(clock::monday_of(clock::sofia_today()), 7));
        ASSERT_EQ(rpc("setPurchaseWeek", Json::array({week_}), "week-select-1").status, 200);
    }
    // SIGKILL, then the same program again on the same profile.
    void kill_and_restart() {
        till_.kill();
        ASSERT_EQ(till_.start(), std::nullopt);
    }

    Response rpc(const std::string& method, const Json& args, const std::string& operation_id) const {
        return till_.post("/api/rpc", Json{{"method", method}, {"args", args}, {"operatorName", "Мария"},
                                           {"operationId", operation_id}});
    }
    // Sells a lunch on Monday to the pupil; the local sale id.
    std::string sell(const std::string& name) const {
        Json days = Json::array({Json{{"special", ""}, {"lunch", true}, {"snack", false}}});
        while (days.size() < 5) days.push_back(Json{{"special", ""}, {"lunch", false}, {"snack", false}});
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
    Json sales() const { return till_.get("/api/state").json()["sales"]; }
    Json sale(const std::string& id) const {
        for (const Json& s : sales())
            if (s["id"] == id) return s;
        return nullptr;
    }
    bool bound(const std::string& id) const { return sale(id).value("transferred", false) == true; }
    // Waits (up to limit) until the condition holds with no cycle running.
    void settle(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const Response r = till_.post("/api/google-status", "{}");
            if (r.status == 200 && r.json()["result"]["syncing"] != true && done()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the till did not settle: " << till_.post("/api/google-status", "{}").body;
    }
    Json refresh() const { return till_.post("/api/google-refresh", "{}").json()["result"]; }
    Till& till() { return till_; }
    const Till& till() const { return till_; }

private:
    test_support::TempFolder dir_;
    Till till_;
    std::string week_;
};

inline GatewaySim& configured(GatewaySim& sim) {
    sim.control("POST", "config", Json{{"token", "synthetic-local"}, {"key", "till-key"}});
    return sim;
}

inline Json applications(const GatewaySim& sim) { return sim.control("GET", "applications")["applications"]; }

// The operation ids of every request of the gateway action the simulator received, and
// how many requests carried them.
inline std::map<std::string, int> sent_identities(const GatewaySim& sim, const std::string& action = "submit") {
    std::map<std::string, int> ids;
    for (const Json& r : sim.requests()) {
        if (r.value("action", Json()) != action) continue;
        const Json& request = r["request"];
        const Json& id = request.contains("operationId") ? request["operationId"] : request["job"]["operationId"];
        ++ids[id.get<std::string>()];
    }
    return ids;
}

// Waits until the condition holds (at most 10 s).
inline void wait_until(const std::function<bool()>& done, const std::string& what) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "still not: " << what;
}

// Waits until the simulator has received a request of the gateway action.
inline void wait_for_request(const GatewaySim& sim, const std::string& action) {
    wait_until([&] { return !sent_identities(sim, action).empty(); }, action + " reached the simulator");
}

}  // namespace mealtix::testing
