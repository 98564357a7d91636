// A change of a local sale whose transfer still waits, through the built till against
// the gateway simulator: kept, bound once to the confirmed sale, then delivered once.
#include <gtest/gtest.h>

#include "selling_till.hpp"

namespace mealtix::testing {
namespace {

constexpr const char* kFollowup = "followup-0001";
constexpr const char* kRenamed = "Синтетичен Александър Петров-Иванов";

Json result(const Till& till, const char* path, const Json& body) {
    const Response r = till.post(path, body);
    if (r.status != 200) throw std::runtime_error(std::string(path) + ": " + r.body);
    return r.json()["result"];
}

// Renames the pupil and adds a snack on Monday, against the preview shown.
Json rename_with_snack(const std::string& sale_id, const Json& preview) {
    Json days = Json::array({Json{{"special", ""}, {"lunch", true}, {"snack", true}}});
    while (days.size() < 5) days.push_back(Json{{"special", ""}, {"lunch", false}, {"snack", false}});
    const Json& config = preview["config"];
    Json payload = {{"saleId", kFollowup},
                    {"targetSaleId", preview["sale"]["saleId"]},
                    {"expectedRevision", preview["sale"]["revision"]},
                    {"weekStart", config["weekStart"]},
                    {"operation", "update"},
                    {"localSnapshot", true},
                    {"operatorName", "Мария"},
                    {"prices",
                     {{"lunchPrice", config["lunchPrice"]},
                      {"specialPrice", config["specialPrice"]},
                      {"snackPrice", config["snackPrice"]}}},
                    {"name", kRenamed},
                    {"classLetter", preview["sale"]["classLetter"]},
                    {"weekLunch", false},
                    {"weekSnack", false},
                    {"days", days}};
    return Json{{"saleId", kFollowup}, {"localSaleId", sale_id}, {"payload", payload}, {"context", preview}};
}

Json change_of(const Till& till, const std::string& id) {
    const Json operations = result(till, "/api/google-sale-status", Json::object())["operations"];
    for (const Json& op : operations)
        if (op["id"] == id) return op;
    return nullptr;
}

// The sale as the page shows it.
Json shown(const SellingTill& t, const std::string& id) {
    const Json sales = t.rpc("getSales", Json::array(), crypto::uuid4()).json()["result"];
    for (const Json& sale : sales)
        if (sale["saleId"] == id) return sale;
    throw std::runtime_error("the sale " + id + " is not shown: " + sales.dump());
}

TEST(SaleFollowupsHttp, AChangeWhileTheTransferWaitsIsBoundOnceAndDeliveredOnceAfterIt) {
    GatewaySim sim;
    configured(sim);
    // The shared ledger keeps the transfer pending until the rule is cleared.
    sim.control("POST", "outcome", Json{{"action", "importReserve"}, {"state", "pending"}, {"times", 0}});
    SellingTill t(sim);
    t.start();
    const std::string id = t.sell("Синтетичен Александър Петров");
    wait_until([&] { return !applications(sim).empty() && applications(sim).begin().value()["state"] == "pending"; },
               "the transfer answered pending");

    const Json preview = result(t.till(), "/api/google-sale-preview", Json{{"saleId", id}});
    ASSERT_EQ(preview["waitingTransfer"], true) << preview;
    const Json request = rename_with_snack(id, preview);
    EXPECT_EQ(result(t.till(), "/api/google-sale-submit", request)["state"], "waiting");
    EXPECT_EQ(shown(t, id)["followup"]["state"], "waiting");
    EXPECT_TRUE(change_of(t.till(), kFollowup).is_null());  // nothing is sent before the sale is bound

    sim.control("DELETE", "outcomes");
    t.settle([&] {
        if (result(t.till(), "/api/google-sale-submit", request)["state"] == "synced") return true;
        t.refresh();
        return false;
    });

    // One change, bound to the confirmed shared sale at its first revision.
    const Json change = change_of(t.till(), kFollowup);
    EXPECT_EQ(change["state"], "synced");
    EXPECT_EQ(change["payload"]["targetSaleId"], id);
    EXPECT_EQ(change["payload"]["expectedRevision"], "r1");
    EXPECT_EQ(result(t.till(), "/api/google-sale-status", Json::object())["operations"].size(), 1u);
    std::map<std::string, int> applied;
    const Json apps = applications(sim);
    for (const auto& [identity, app] : apps.items()) applied[app["kind"]] += app["applied"].get<int>();
    EXPECT_EQ(applied, (std::map<std::string, int>{{"importReserve", 1}, {"saleChange", 1}}));

    // The shared row and the till's bound sale both show the change.
    const Json shared = sim.control("GET", "ledger")["sales"];
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0]["name"], kRenamed);
    EXPECT_EQ(shared[0]["googleRevision"], "r2");
    ASSERT_EQ(shared[0]["changeHistory"].size(), 1u);
    EXPECT_EQ(shared[0]["changeHistory"][0]["operationId"], kFollowup);
    const Json sale = t.sale(id);
    EXPECT_EQ(t.sales().size(), 1u);
    EXPECT_EQ(sale["name"], kRenamed);
    EXPECT_EQ(sale["googleRevision"], "r2");
    EXPECT_EQ(sale["total"], shared[0]["total"]);
    EXPECT_EQ(sale["readOnly"], true);
    EXPECT_TRUE(shown(t, id)["followup"].is_null());
}

}  // namespace
}  // namespace mealtix::testing
