// The built till in the local synthetic mode against the gateway simulator: the recovery
// methods hand the gateway's answer through, and a failed call stores nothing.
#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "gateway_sim.hpp"
#include "testing/fixtures.hpp"
#include "till.hpp"
#include "testing/synthetic_connection.hpp"

namespace mealtix::testing {
namespace {

using test_support::TempFolder;

// Sends the recovery calls to a started till over its RPC route and compares each reply with the
// request the simulator says it received. A Call pairs a method and its arguments with the
// expected gateway request, and rpc posts it. The simulator's request count and a dump of the
// ledger, both taken before the first call, later show what was sent and whether anything was
// stored. The other tests cover a till without a simulator address and one that must refuse to
// start with it.
const char* const kDeployment = test_support::kSyntheticDeployment;

// A disposable synthetic profile whose connection holds the registry's TEST identifiers.
void synthetic_profile(const fs::path& folder) {
    files::atomic_replace(folder / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY\n");
    files::atomic_replace(folder / "google-connection.json",
                          json::ascii(test_support::synthetic_connection()));
}

// Reads the ledger from the profile folder, not through the till's HTTP routes. Two dumps are
// compared as text, so the test need not know which table a call could touch.
std::string ledger_contents(const fs::path& folder) {
    sql::Database db((folder / "tixel.sqlite").string());
    return test_support::database_contents(db);
}

struct Call {
    const char* method;
    Json args;
    Json echo;  // the gateway request without its key, as the simulator echoes it
};

// The entries differ in how arguments are wrapped: the status call becomes a job with only an
// action, resume nests its object under the job's data, and form recovery puts it directly under
// data.
const Call kCalls[] = {
    {"getReadRecoveryStatus", Json::array(), {{"action", "readRecovery"}, {"job", {{"action", "status"}}}}},
    {"resumeReadOperation", Json::array({Json{{"operationId", "read-op-1"}, {"ученик", "Ана"}}}),
     {{"action", "readRecovery"},
      {"job", {{"action", "resume"}, {"data", {{"operationId", "read-op-1"}, {"ученик", "Ана"}}}}}}},
    {"requestMissingFormRecovery", Json::array({Json{{"form", "F-12"}}}),
     {{"action", "formRecovery"}, {"data", {{"form", "F-12"}}}}},
};

Response rpc(const Till& till, const Call& c) {
    // These two fields go to the till with each call, but the expected echoes hold neither, so the
    // comparison also fails if they are passed on to the gateway.
    return till.post("/api/rpc", Json{{"method", c.method}, {"args", c.args}, {"operatorName", "Мария"},
                                      {"operationId", "recovery-op-1"}});
}

TEST(GoogleRecovery, PassesTheSimulatorsAnswerThroughAndStoresNothingOnFailure) {
    GatewaySim sim;
    sim.control("POST", "config", Json{{"token", "synthetic-local"}, {"key", "till-key"}});
    sim.control("POST", "reply", Json{{"action", "readRecovery"}, {"members", {{"state", "resumable"}}}});
    TempFolder dir;
    synthetic_profile(dir.path);
    Till till(dir.path, {{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_SYNTHETIC_GATEWAY", sim.origin()}});
    ASSERT_EQ(till.start(), std::nullopt);
    // The start-up cycle reads the snapshot first; what follows is counted after it.
    till.wait_for_first_copy();
    const std::size_t base = sim.requests().size();
    const std::string before = ledger_contents(dir.path);

    for (const Call& c : kCalls) {
        const Response r = rpc(till, c);
        ASSERT_EQ(r.status, 200) << c.method << ": " << r.body;
        const Json result = r.json()["result"];
        EXPECT_EQ(result["ok"], true) << c.method;
        EXPECT_EQ(result["gatewayVersion"], 1);
        EXPECT_EQ(result["protocol"], 3);
        EXPECT_EQ(result["echo"], c.echo) << c.method;
        // The configured reply adds a state only to readRecovery answers, so the form recovery
        // answer must come back without one.
        EXPECT_EQ(result.contains("state"), std::string(c.method) != "requestMissingFormRecovery") << c.method;
    }
    EXPECT_EQ(sim.requests().size(), base + 3);

    // One setting has to cover the whole loop: each of the three calls is expected to meet the
    // 503.
    sim.fault(Json{{"kind", "status"}, {"status", 503}, {"times", 0}});
    for (const Call& c : kCalls) {
        const Response r = rpc(till, c);
        EXPECT_EQ(r.status, 400) << c.method;
        EXPECT_EQ(r.json()["error"],
                  "Няма потвърдена връзка с Google. Google API върна HTTP 503. Операцията остава непотвърдена.")
            << c.method;
    }
    // Three successful calls and three failed ones make six, so a failed call is sent once and not
    // repeated within the request.
    EXPECT_EQ(sim.requests().size(), base + 6);
    // The dump was taken before the successful calls too, so they are also shown to leave the
    // ledger unchanged.
    EXPECT_EQ(ledger_contents(dir.path), before);

    // The arguments the page must give are checked before anything is sent.
    const Response bad = rpc(till, Call{"resumeReadOperation", Json::array({"read-op-1"}), nullptr});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["error"], "Данните за възстановяване трябва да са обект.");
    EXPECT_EQ(sim.requests().size(), base + 6);
}

TEST(GoogleRecovery, WithoutTheSyntheticGatewayNothingLeavesTheTill) {
    GatewaySim sim;
    TempFolder dir;
    synthetic_profile(dir.path);
    Till till(dir.path, {{"MEALTIX_TEST_MODE", "1"}});
    ASSERT_EQ(till.start(), std::nullopt);
    // The status call takes no arguments, so the refusal cannot come from the argument check.
    const Response r = rpc(till, kCalls[0]);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"],
              "Няма потвърдена връзка с Google. LOCAL TEST: реалните Google заявки са забранени; използвай "
              "синтетичен транспорт.");
}

TEST(GoogleRecovery, TheSyntheticGatewayStopsStartUpInTheSharedModes) {
    // The last entry shows that test mode is not enough once release acceptance is also set.
    const std::map<std::string, std::string> modes[] = {
        {},
        {{"MEALTIX_COMMON_TEST", "1"}},
        {{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_RELEASE_ACCEPTANCE", "1"}},
    };
    // Each environment is copied because the array is const and the gateway address is added to
    // it.
    for (auto env : modes) {
        TempFolder dir;
        env["MEALTIX_SYNTHETIC_GATEWAY"] = "http://127.0.0.1:9";
        Till till(dir.path, env);
        EXPECT_EQ(till.run(), 1);
        // A missing database shows that start-up ended before the ledger was created.
        EXPECT_FALSE(fs::exists(dir.path / "tixel.sqlite"));
        const std::string log = files::read(dir.path / "startup-error.log");
        // The leading space and the final newline tie the message to the end of a log line and
        // leave the text before it free.
        EXPECT_NE(log.find(" RuleError: Синтетичният Google шлюз е позволен само в синтетичен тестов профил.\n"),
                  std::string::npos)
            << log;
    }
}

}  // namespace
}  // namespace mealtix::testing
