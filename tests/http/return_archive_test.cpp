// The built till archives a processed request in the shared ledger of the gateway
// simulator: once whatever the network does, and only on the revision it saw.
#include <gtest/gtest.h>

#include <chrono>

#include "selling_till.hpp"

namespace mealtix::testing {
namespace {

// The till's wait for an answer, 3 s, passed through its environment. A lost or held reply then
// costs a test only seconds, well inside the 20 or 30 s that settle() allows.
const std::map<std::string, std::string> kShortReplyWait = {{"MEALTIX_SYNTHETIC_API_TIMEOUT_MS", "3000"}};

// A processed request of the shared ledger.
Json shared_request(const std::string& id) {
    // The ledger keeps the bare id, while the till shows it with a prefix: "g-1" here is
    // "google:g-1" in change() and archive_of().
    return Json{{"requestId", id},
                {"student", "Синтетичен Александър Петров"},
                {"className", "А"},
                {"coupons", "Понеделник – 07.09.2026 → Обяд"},
                {"status", "ВАЛИДНО"},
                {"totalCoupons", "1"},
                {"refundAmount", "3,60 €"},
                {"submittedAt", "01.09.2026 10:00:00"},
                {"submittedAtMs", 1},
                {"processed", true}};
}

// The operation id follows the revision, so revision 2 gives "op-other-till-2". Entries of two
// revisions differ in it, and neither can be taken for this till's "op-archive-…" changes.
Json shared_entry(const std::string& id, int revision, bool archived) {
    return Json{{"requestId", id},    {"revision", revision},   {"archived", archived},
                {"operator", "Иван"}, {"note", "другата каса"}, {"at", "2026-09-01T10:00:00+03:00"},
                {"operationId", "op-other-till-" + std::to_string(revision)}};
}

// The revision is the one the operator saw: 0 for a request with no archive entry yet, otherwise
// that of the entry shown.
Json change(const std::string& id, int revision, bool archived = true) {
    return Json{{"operationId", id},       {"requestId", "google:g-1"}, {"expectedRevision", revision},
                {"archived", archived},    {"operator", "Мария"},       {"note", "платено в брой"}};
}

// The request's archive state as the refund view shows it.
Json archive_of(SellingTill& t) {
    const Json view = t.rpc("getCouponReturnRequests", Json::array(), "view-read-1").json();
    for (const Json& row : json::member(json::member(view, "result"), "requests"))
        if (row["requestId"] == "google:g-1") return row["archive"];
    // A request missing from the view gives this string and not null, so a check with is_null()
    // passes only for a request that is listed and has no archive entry.
    return "absent";
}

std::int64_t revision_of(const Json& archive) {
    const Json& revision = json::member(archive, "revision");
    // No integer revision counts as 0, so a poll can compare with 1 before any entry exists.
    return revision.is_number_integer() ? revision.get<std::int64_t>() : 0;
}

Json submit(SellingTill& t, const Json& body) { return t.till().post("/api/return-archive", body).json(); }

// Both runs lose the reply after the gateway has applied the change, so the till must send it
// again. The operation id is what lets the second sending confirm the first instead of adding a
// revision.
TEST(ReturnArchive, AChangeIsAppliedOnceWhetherTheReplyIsLostOrTheTillIsKilled) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed while the reply is held" : "reply dropped after applying");
        GatewaySim sim;
        // The request is in the ledger before the till starts, because start() waits for the first
        // copy and the check below reads that copy.
        configured(sim).control("POST", "ledger", Json{{"requests", Json::array({shared_request("g-1")})}});
        SellingTill t(sim, kShortReplyWait);
        t.start();
        ASSERT_TRUE(archive_of(t).is_null());

        if (killed)
            sim.fault(Json{{"kind", "timeout"}, {"seconds", 20}, {"apply", true}, {"action", "multiTill"}});
        else
            sim.fault(Json{{"kind", "drop"}, {"action", "multiTill"}});
        const Json queued = submit(t, change("op-archive-1", 0));
        ASSERT_EQ(queued["result"], Json({{"ok", true}, {"operationId", "op-archive-1"}, {"state", "pending"}}))
            << queued;
        if (killed) {
            // The kill must come after the change has arrived and been applied. Killed earlier,
            // the till could deliver it for the first time after the restart, and the two sendings
            // expected below would not occur.
            wait_for_request(sim, "multiTill");
            wait_until([&] { return !applications(sim).empty(); }, "the held change applied");
            t.kill_and_restart();
        }
        // Revision 1 alone is not enough: the sync status must be gone too, which shows that the
        // till no longer holds the change as open.
        t.settle([&] {
            const Json a = archive_of(t);
            return revision_of(a) == 1 && json::member(a, "syncStatus").is_null();; },
                 std::chrono::seconds(30));

        const Json state = archive_of(t);
        EXPECT_EQ(state["archived"], true);
        EXPECT_EQ(state["operationId"], "op-archive-1");
        const Json apps = applications(sim);
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(apps["op-archive-1"]["applied"], 1);
        EXPECT_TRUE(apps["op-archive-1"]["problem"].is_null()) << apps["op-archive-1"]["problem"];
        // Sent twice under one id but applied once: the try without a reply, then the one that
        // confirmed it.
        EXPECT_EQ(sent_identities(sim, "multiTill"), (std::map<std::string, int>{{"op-archive-1", 2}}));
        const Json shared = sim.control("GET", "ledger")["requestArchives"];
        ASSERT_EQ(shared.size(), 1u);
        EXPECT_EQ(shared[0]["revision"], 1);
        EXPECT_EQ(shared[0]["operator"], "Мария");
        // The same call again answers what became of it.
        EXPECT_EQ(submit(t, change("op-archive-1", 0))["result"]["state"], "applied");
    }
}

TEST(ReturnArchive, AChangeOnAStaleRevisionIsAConflictThatStaysUntilDismissed) {
    GatewaySim sim;
    configured(sim).control("POST", "ledger", Json{{"requests", Json::array({shared_request("g-1")})},
                                                   {"requestArchives", Json::array({shared_entry("g-1", 1, false)})}});
    SellingTill t(sim, kShortReplyWait);
    t.start();
    ASSERT_EQ(archive_of(t)["revision"], 1);
    // Another till moves the entry on before this one hears of it.
    sim.control("POST", "ledger", Json{{"requestArchives", Json::array({shared_entry("g-1", 2, true)})}});

    // Still accepted as pending, since this till's copy is at revision 1. The refusal comes later
    // from the ledger, which is already at 2.
    EXPECT_EQ(submit(t, change("op-archive-1", 1))["result"]["state"], "pending");
    t.settle([&] { return json::text_of(archive_of(t), "syncStatus") == "conflict"; });
    const Json refused = archive_of(t);
    EXPECT_EQ(refused["revision"], 1);
    EXPECT_EQ(refused["receipt"]["error"], "Архивът е променен. Обнови заявлението.");

    // It is not sent again, it is listed for attention, and it holds the request.
    t.refresh();
    // The condition is always true, so this waits only until no cycle runs. The count below then
    // includes whatever the refresh sent.
    t.settle([] { return true; });
    EXPECT_EQ(sent_identities(sim, "multiTill"), (std::map<std::string, int>{{"op-archive-1", 1}}));
    EXPECT_EQ(archive_of(t)["syncStatus"], "conflict");
    const Json answer = t.till().post("/api/sync-overview", "{}").json();
    const Json& overview = answer["result"];
    bool listed = false;
    for (const Json& item : overview["unresolved"])
        listed |= item["saleId"] == "archive:op-archive-1" && item["state"] == "conflict";
    EXPECT_TRUE(listed) << overview["unresolved"];
    // The expected revision 2 is the current one, so what refuses this change is the open conflict
    // and not a stale number.
    EXPECT_EQ(submit(t, change("op-archive-2", 2))["error"],
              "Заявлението има чакащо архивиране или конфликт. Прегледай го.");

    EXPECT_EQ(t.till().post("/api/return-archive-dismiss", Json{{"id", "op-archive-1"}}).json()["result"],
              Json({{"ok", true}}));
    // With the conflict dismissed, the other till's entry at revision 2 shows through. A second
    // dismissal finds nothing to dismiss and answers with an error.
    EXPECT_TRUE(json::same_unordered(archive_of(t), shared_entry("g-1", 2, true))) << archive_of(t);
    EXPECT_EQ(t.till().post("/api/return-archive-dismiss", Json{{"id", "op-archive-1"}}).json()["error"],
              "Няма доказано отказано архивиране.");

    // A new change on the new revision goes through.
    EXPECT_EQ(submit(t, change("op-archive-2", 2, false))["result"]["state"], "pending");
    t.settle([&] { return revision_of(archive_of(t)) == 3; });
    // The entry was archived at revision 2, so false here shows that the new change itself took
    // effect.
    EXPECT_EQ(archive_of(t)["archived"], false);
}

}  // namespace
}  // namespace mealtix::testing
