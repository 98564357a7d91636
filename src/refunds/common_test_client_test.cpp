/*
 * Drives the client against a store in the fixture's directory, with a lambda standing in for the
 * gateway. SharedLedger starts with registry revision 5 and one return, g-1; a test sets reply or
 * fail, makes a call, and then looks at the answer, at what was sent and at the cached snapshot.
 * Steps within a test depend on their order, because the cache carries over: once revision 6 is
 * stored, a later reply of 4 counts as old.
 */
#include "refunds/common_test_client.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "google/connection_file.hpp"
#include "google/google_cache.hpp"
#include "platform/environment_guard.hpp"
#include "testing/refund_ledger.hpp"
#include "testing/synthetic_connection.hpp"

namespace mealtix {
namespace {

namespace ct = common_test_client;
namespace eg = environment_guard;
using test_support::refusal;

// The environments registry is read from here, both by the fixture and by call.
const std::filesystem::path kRoot = std::filesystem::path(MEALTIX_SOURCE_DIR) / "resources";

Json coupon(const char* date, const char* type, int cents, const char* reference) {
    return Json{{"date", date}, {"type", type}, {"cents", cents}, {"reference", reference}, {"origin", "paper"}};
}

// Sums the coupons so that the record's cents agree with them: 450 and 200 give 650. The members
// of extra are written last and so override the defaults, for instance revision 2 in place of 1.
Json record(const char* id, const Json& coupons, const Json& extra = Json::object()) {
    int cents = 0;
    for (const Json& c : coupons) cents += c["cents"].get<int>();
    Json r = {{"requestId", id},   {"student", "Ана Колева"}, {"className", "1А"}, {"coupons", coupons},
              {"cents", cents},    {"revision", 1},           {"origin", "paper"},  {"createdAt", "2026-03-03T10:00:00+02:00"},
              {"paidAt", ""},      {"cancelled", false},      {"settlement", ""}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

// A complete, valid registry for the shared TEST environment; tests that need a bad one change a
// member afterwards.
Json registry(int revision, const Json& records, const Json& closures = Json::array()) {
    return Json{{"commonTestRegistryVersion", 1},
                {"registryRevision", revision},
                {"environment", "common-test"},
                {"paperRecords", records},
                {"returnAttemptClosures", closures}};
}

// A shared TEST profile with its connection, and a cached snapshot of registry revision 5.
struct SharedLedger : refund_test::Ledger {
    platform::Env common;
    // The arguments of the latest remote call, kept for checks on what left the till.
    Json sent;
    Json reply;
    // While true, the remote throws instead of answering.
    bool fail = false;

    SharedLedger() {
        common = platform::fixed_env({{"MEALTIX_COMMON_TEST", "1"}, {"MEALTIX_DATA", dir.path.string()}});
        // Both markers must be in place before the first call, which starts by asserting the
        // profile.
        files::atomic_replace(dir.path / eg::api_test_marker, "TEST");
        // The sheet id is taken from the environments registry, so the marker agrees with the
        // resources and no copy of the id has to be kept here.
        const Json test = eg::registry(kRoot)["environments"]["test"];
        files::atomic_replace(dir.path / eg::common_test_marker,
                              Json{{"environment", "common-test"}, {"salesSheetId", test["salesSheetId"]}}.dump());
        // The ledger read checks the stored credentials against the expected target before it
        // tries the remote, so even the offline test needs a connection.
        connection_file::write_connection(store, test_support::synthetic_connection());
        snapshot(Json::array(), Json::array(),
                 registry(5, Json::array({record("g-1", Json::array({coupon("2026-03-02", "Обяд", 360, "a-1")}))})));
    }

    ct::Remote remote() {
        // Captures this, so the remote must not outlive the fixture. It reads fail and reply when
        // called, which lets a test change them between calls, and it records the arguments before
        // it may throw.
        return [this](const Json& args) -> Json {
            sent = args;
            if (fail) throw GoogleConnectionError("Няма потвърдена връзка с Google. изключено", true);
            return reply;
        };
    }
    Json call(const std::string& method, const Json& args) {
        return ct::call(store, method, args, remote(), kRoot, common);
    }
    // Dereferences without a check; the constructor has already stored a snapshot.
    Json cached() { return *google_cache::stored_snapshot(store); }
};

TEST(CommonTestClient, AMutationIsSentWithoutThePrefixAndMovesTheCacheForward) {
    SharedLedger l;
    // The same requestId as the cached return, so it has to replace that one.
    const Json paid = record("g-1", Json::array({coupon("2026-03-02", "Обяд", 360, "a-1")}),
                             Json{{"revision", 2}, {"paidAt", "2026-03-04T10:00:00+02:00"}});
    const Json closure = {{"state", "retired"}, {"requestId", "g-2"}};
    l.reply = {{"ok", true}, {"environment", "common-test"}, {"applied", true}, {"registryRevision", 6},
               {"requestId", "g-1"}, {"record", paid}};
    const Json answer = l.call("payPaperReturn", Json::array({Json{{"requestId", "google:g-1"}, {"operationId", "op-1234567890"}}}));
    // The answer comes back unchanged, although its record has also been merged into the cache.
    EXPECT_EQ(answer, l.reply);
    EXPECT_EQ(l.sent["job"]["method"], "payPaperReturn");
    EXPECT_EQ(l.sent["job"]["args"][0]["requestId"], "g-1");
    EXPECT_EQ(l.cached()["registryRevision"], 6);
    // Comparing the whole list shows that the new g-1 took the place of the old one and was not
    // added beside it.
    EXPECT_EQ(l.cached()["paperRecords"], Json::array({paid}));

    // A lower revision leaves the cache; an unapplied answer needs none.
    l.reply = {{"ok", true}, {"environment", "common-test"}, {"applied", true}, {"registryRevision", 4},
               {"requestId", "g-2"}, {"receipt", closure}};
    // Revision 4 is below the cached 6, so the receipt for g-2 must not show up among the
    // closures.
    l.call("retireReturnAttempt", Json::array({Json{{"requestId", "g-2"}}}));
    EXPECT_EQ(l.cached()["registryRevision"], 6);
    EXPECT_TRUE(l.cached()["returnAttemptClosures"].empty());
    l.reply = {{"ok", true}, {"environment", "common-test"}, {"applied", false}, {"reason", "Не."}};
    // The reply has no registryRevision, yet the call succeeds: the revision is checked only for
    // applied answers.
    EXPECT_EQ(l.call("cancelPaperReturn", Json::array({Json::object()})), l.reply);

    // Each reply has one thing wrong. The first has a good revision but the wrong environment, the
    // second the right environment but its revision as text.
    struct Case {
        Json reply;
        const char* message;
    } cases[] = {
        {{{"ok", true}, {"environment", "production"}, {"applied", true}, {"registryRevision", 9}},
         "Непотвърдена TEST среда."},
        {{{"ok", true}, {"environment", "common-test"}, {"applied", true}, {"registryRevision", "9"}},
         "Непотвърдена ревизия на TEST операцията."},
    };
    for (const Case& c : cases) {
        l.reply = c.reply;
        EXPECT_EQ(refusal([&] { l.call("processPaperReturn", Json::array({Json::object()})); }), c.message);
    }
    // Both refused replies carried a 9, so a cache still at 6 shows that neither got through.
    EXPECT_EQ(l.cached()["registryRevision"], 6);
    // Refused by name, before the remote is tried.
    EXPECT_EQ(refusal([&] { l.call("saveSale", Json::array()); }), "Непознат TEST метод.");
    l.fail = true;
    // Unlike the ledger read, a mutation passes the connection failure on; only the presence of a
    // message is checked, not its wording.
    EXPECT_NE(refusal([&] { l.call("processPaperReturn", Json::array({Json::object()})); }), "");
}

// Covers two ways into the fallback, a remote that throws and an answer that fails its check, and
// then the good read that moves the cache.
TEST(CommonTestClient, TheLedgerReadFallsBackToTheCachedRegistry) {
    SharedLedger l;
    l.fail = true;
    const Json answer = l.call("getPaperReturnLedger", Json::array());
    EXPECT_TRUE(answer["readOnly"].get<bool>());
    EXPECT_TRUE(answer["fromCache"].get<bool>());
    EXPECT_EQ(answer["registryRevision"], 5);
    EXPECT_EQ(answer["records"].size(), 1u);
    EXPECT_EQ(answer["lastSuccess"], "2026-03-04T09:00:00+02:00");
    // The text thrown by the remote must come through in the warning.
    EXPECT_NE(answer["warning"].get<std::string>().find("изключено"), std::string::npos);

    // An answer of another environment is no registry either.
    l.fail = false;
    // Revision 7 is newer than the cached 5, so the environment alone is what keeps this answer
    // out.
    l.reply = registry(7, Json::array());
    l.reply["environment"] = "production";
    EXPECT_TRUE(l.call("getPaperReturnLedger", Json::array())["fromCache"].get<bool>());
    EXPECT_EQ(l.cached()["registryRevision"], 5);

    // A valid ledger of a newer revision replaces the cached registry.
    l.reply = registry(7, Json::array());
    l.reply["ok"] = true;
    // A good read returns the gateway's own answer, without the marks of a cached one.
    EXPECT_EQ(l.call("getPaperReturnLedger", Json::array()), l.reply);
    EXPECT_EQ(l.cached()["registryRevision"], 7);
    // A read replaces the record list as a whole, so g-1 is gone; a mutation would have kept it.
    EXPECT_TRUE(l.cached()["paperRecords"].empty());
}

TEST(CommonTestClient, KitchenSummaryAndNoticeReadTheCacheOnly) {
    SharedLedger l;
    const Json two = record("g-2", Json::array({coupon("2026-03-03", "Кюфте", 450, "b-1"),
                                                coupon("2026-03-10", "Закуска", 200, "b-2")}));
    // Falls on the same day as the Кюфте coupon of g-2, so that day stays in the summary and its
    // Обяд must show 0.
    const Json gone = record("g-3", Json::array({coupon("2026-03-03", "Обяд", 360, "c-1")}),
                             Json{{"cancelled", true}, {"revision", 2},
                                  {"cancellation", {{"cancelledAt", "2026-03-04T10:00:00+02:00"}}}});
    // The cached g-1 is read while the arguments are built, before the new snapshot takes its
    // place.
    l.snapshot(Json::array(), Json::array(), registry(5, Json::array({l.cached()["paperRecords"][0], two, gone})));
    const Json summary = ct::kitchen_summary(l.cached(), refund_test::kWeek, l.common);
    ASSERT_TRUE(summary["available"].get<bool>()) << summary.dump();
    EXPECT_EQ(summary["byDate"]["2026-03-02"]["Обяд"], 1);
    EXPECT_EQ(summary["byDate"]["2026-03-03"]["Кюфте"], 1);
    EXPECT_EQ(summary["byDate"]["2026-03-03"]["Обяд"], 0);  // the cancelled return counts nothing
    EXPECT_EQ(summary["byDate"]["2026-03-03"].size(), 6u);
    // One row each from g-1 and g-2.
    EXPECT_EQ(summary["details"]["rows"].size(), 2u);  // 2026-03-10 lies in the next week
    // Without a week the counts remain and only the details are null.
    EXPECT_TRUE(ct::kitchen_summary(l.cached(), "", l.common)["details"].is_null());
    EXPECT_EQ(ct::refund_notice(l.cached(), l.common)["revision"], 5);

    // Without the shared registry, or with a doubtful one, neither is available.
    const platform::Env local = platform::fixed_env({{"MEALTIX_TEST_MODE", "1"}});
    Json broken = l.cached();
    broken["paperRecords"][1]["coupons"][0]["type"] = "Супа";
    Json stale = l.cached();
    // An empty time is shorter than the 19 characters that cached_registry asks for.
    stale["lastSuccess"] = "";
    const Json off = Json{{"version", 1}, {"available", false}};
    // The same good cache as above; only the environment differs.
    EXPECT_EQ(ct::kitchen_summary(l.cached(), refund_test::kWeek, local), off);
    EXPECT_EQ(ct::refund_notice(l.cached(), local), off);
    EXPECT_EQ(ct::kitchen_summary(broken, refund_test::kWeek, l.common), off);
    EXPECT_EQ(ct::kitchen_summary(stale, refund_test::kWeek, l.common), off);
}

}  // namespace
}  // namespace mealtix
