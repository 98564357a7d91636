// A decision on a shared refund request, through the built till against the gateway
// simulator: delivered once under its own identity, whatever happens to the reply or
// to the till on the way.
#include <gtest/gtest.h>

#include <algorithm>

#include "selling_till.hpp"

namespace mealtix::testing {
namespace {

constexpr const char* kRequest = "google:rq-1";

Json shared_request() {
    return Json{{"requestId", "rq-1"},
                {"student", "Синтетична Мила Петрова"},
                {"className", "1А"},
                {"coupons", "Понеделник – 14.09.2026 → Обяд"},
                {"status", "ВАЛИДНО"},
                {"totalCoupons", "1"},
                {"refundAmount", "3,60 €"},
                {"submittedAt", "14.09.2026 07:00:00"},
                {"processed", false}};
}

Json result(const Till& till, const char* path, const Json& body) {
    const Response r = till.post(path, body);
    if (r.status != 200) throw std::runtime_error(std::string(path) + ": " + r.body);
    return r.json()["result"];
}

// The request as the till shows it, once it has read the shared copy.
Json request_of(const Till& till) { return result(till, "/api/return-candidates", Json{{"requestId", kRequest}}); }

// Starts the till on the shared ledger with the request and waits until it shows it.
void start_with_request(GatewaySim& sim, SellingTill& t) {
    sim.control("POST", "ledger", Json{{"requests", Json::array({shared_request()})}});
    t.start();
    t.settle([&] {
        if (t.till().post("/api/return-candidates", Json{{"requestId", kRequest}}).status == 200) return true;
        t.refresh();
        return false;
    });
}

// The till's decision once it no longer waits for the gateway; null while it does.
Json settled_decision(SellingTill& t) {
    const Json decision = request_of(t.till())["request"]["decision"];
    const Json status = decision.value("syncStatus", Json("shared"));
    if (status == "pending") {
        t.refresh();
        return nullptr;
    }
    return decision;
}

// The one application of the decision the simulator counted, and how often it was sent.
void expect_applied_once(const GatewaySim& sim, const char* kind) {
    const Json apps = applications(sim);
    ASSERT_EQ(apps.size(), 1u) << apps;
    const Json& app = apps.begin().value();
    EXPECT_EQ(app["kind"], kind);
    EXPECT_EQ(app["applied"], 1);
    EXPECT_EQ(app["requestId"], "rq-1");
    EXPECT_TRUE(app["problem"].is_null()) << app["problem"];
    const auto sent = sent_identities(sim);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.begin()->first, apps.begin().key());
    EXPECT_GE(sent.begin()->second, 2);  // the unconfirmed try and the one that confirmed it
    const Json shared = sim.control("GET", "ledger")["requests"][0]["decision"];
    EXPECT_EQ(shared["operationId"], apps.begin().key());
    EXPECT_EQ(shared["action"], kind);
}

TEST(ReturnDecisionsHttp, ADroppedReplyIsAskedAgainAndTheDecisionAppliedOnce) {
    GatewaySim sim;
    SellingTill t(configured(sim));
    start_with_request(sim, t);
    const Json pupil = request_of(t.till())["students"][0];
    // The gateway applies the decision, then the reply is lost.
    sim.fault(Json{{"kind", "drop"}, {"action", "submit"}, {"job", "resolve"}});
    EXPECT_EQ(result(t.till(), "/api/return-decision",
                     Json{{"requestId", kRequest}, {"action", "resolve"}, {"operator", "Мария"},
                          {"studentId", pupil["id"]}})["ok"],
              true);

    Json decision;
    t.settle([&] { return !(decision = settled_decision(t)).is_null(); });
    expect_applied_once(sim, "resolve");
    EXPECT_EQ(decision["student"], pupil["name"]);
    const Json row = request_of(t.till())["request"];
    EXPECT_EQ(row["student"], pupil["name"]);
    EXPECT_EQ(row["originalStudent"], "Синтетична Мила Петрова");
    EXPECT_EQ(row["rejected"], false);
}

TEST(ReturnDecisionsHttp, ATillKilledWhileTheGatewayHoldsTheReplySendsTheSameDecisionAfterItsRestart) {
    GatewaySim sim;
    SellingTill t(configured(sim));
    start_with_request(sim, t);
    sim.fault(Json{{"kind", "timeout"}, {"seconds", 20}, {"apply", true}, {"action", "submit"}, {"job", "reject"}});
    EXPECT_EQ(result(t.till(), "/api/return-decision",
                     Json{{"requestId", kRequest}, {"action", "reject"}, {"operator", "Мария"}, {"note", "Дубликат"}})["ok"],
              true);
    wait_until([&] { return !applications(sim).empty(); }, "the held decision applied");
    // Meanwhile the sync overview lists it among the open operations of this till.
    const Json open = result(t.till(), "/api/sync-overview", Json::object())["unresolved"];
    const auto listed = std::find_if(open.begin(), open.end(), [](const Json& e) { return e["kind"] == "decision"; });
    ASSERT_NE(listed, open.end()) << open;
    EXPECT_EQ((*listed)["state"], "pending");
    EXPECT_EQ((*listed)["label"], "Решение по заявление · Чака Google");
    EXPECT_EQ((*listed)["requestId"], kRequest);
    EXPECT_EQ((*listed)["canDismiss"], false);

    t.kill_and_restart();
    Json decision;
    t.settle([&] { return !(decision = settled_decision(t)).is_null(); });
    expect_applied_once(sim, "reject");
    EXPECT_EQ(decision["note"], "Дубликат");
    EXPECT_EQ(request_of(t.till())["request"]["rejected"], true);
    // A rejected request is not refunded.
    const Response preview = t.till().post("/api/google-preview", Json{{"requestId", kRequest}});
    EXPECT_EQ(preview.status, 400);
    EXPECT_NE(preview.body.find("Заявлението е отказано."), std::string::npos) << preview.body;
}

}  // namespace
}  // namespace mealtix::testing
