/*
 * Builds small ledgers in temporary folders and checks what sync_overview::snapshot and its
 * helpers answer about them. Most tests go through Ledger: they write sale rows, then rows of the
 * transfer and change tables, and read the whole answer once through view(). Layers above are
 * replaced by lambdas put into Ledger::queues before view() is called. The clock is fixed_time, so
 * "today" is 2026-01-07 and the current week begins on 2026-01-05, and the dates in the rows are
 * chosen around these two. One test instead generates a large ledger with raw SQL and compares the
 * answers by their hash.
 */
#include "google/sync_overview.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "core/crypto.hpp"
#include "google/connection_file.hpp"
#include "google/operation_timing.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using namespace std::chrono;
using sync_overview::Operation;
using sync_overview::Operations;

// 10:00 in Sofia on Wednesday 7 January 2026.
clock::TimePoint fixed_time() { return sys_days{2026y / January / 7} + 8h; }

// A queue of a layer above this one, as its rows stand.
sync_overview::Queue fixed(const Operations& rows) {
    sync_overview::Queue queue;
    // The lambdas capture rows by copy, so the queue keeps its own rows and does not depend on the
    // lifetime of the argument.
    queue.open = [rows](Store&) {
        std::vector<std::string> keys;
        // Only keys whose state is one of kOpenStates are returned; a row in another state can
        // still be read through queue.of when its key is asked for.
        for (const auto& [key, op] : rows)
            for (const char* state : sync_overview::kOpenStates)
                if (op.state == state) keys.push_back(key);
        return keys;
    };
    queue.of = [rows](Store&, const std::vector<std::string>& keys) {
        Operations out;
        // A key without a row is left out of the result instead of getting an empty operation. The
        // captured map is const inside the lambda, hence at() and not operator[].
        for (const std::string& key : keys)
            if (rows.count(key)) out[key] = rows.at(key);
        return out;
    };
    return queue;
}

// A store with its queues for one test. The order of the members matters: dir is built before s,
// which opens its file in that folder, and destroyed after it, so the store is closed before the
// folder goes. s must also exist before the constructor body writes settings.
struct Ledger {
    test_support::TempFolder dir;
    Store s{dir.path / "tixel.sqlite", fixed_time};
    sync_overview::Queues queues;
    Ledger() {
        // The week is the Monday of the week of fixed_time and equals the default week in sale(),
        // so a sale without overrides belongs to the current week.
        s.settings(Json{{"employee", "Мария"}, {"week", "2026-01-05"}, {"tillName", "Каса 1"}});
        queues.transfers = sync_overview::transfer_queue();
        queues.changes = sync_overview::change_queue();
        queues.unsent = sync_overview::unsent_groups;
    }
    // Read from the store's own configuration, so a default sale counts as recorded on this till.
    // Tests override "source" to get a copy or a foreign sale.
    std::string device() { return s.config()["device"].get<std::string>(); }
    // A sale row as written, newest last; body members override the defaults.
    void sale(const std::string& id, Json body = Json::object()) {
        // The default creation time is half an hour before fixed_time on the same Sofia day, so a
        // sale without overrides is one of today's.
        Json b = {{"id", id},          {"student", "p1"},
                  {"name", "Иван"},    {"grade", 5},
                  {"letter", "Б"},     {"week", "2026-01-05"},
                  {"total", 560},      {"status", "active"},
                  {"source", device()}, {"employee", "Мария"},
                  {"created", "2026-01-07T09:30:00+02:00"}};
        // A null in body replaces the default with null and does not remove the key; the sale
        // "no-source" relies on this.
        for (auto& [k, v] : body.items()) b[k] = v;
        // Set after the merge, so body cannot change the revision.
        b["revision"] = 1;
        sales::insert_row(s, b);
    }
    // ensure_tables comes first because the insert needs the reserve_transfers table. The
    // operation id is built from the sale id, so a test can name it: sale "early-pending" has
    // operation "mac_t_early-pending".
    void transfer(const std::string& sale_id, const std::string& state, const std::string& error = "") {
        reserve::ensure_tables(s);
        s.db.run("INSERT INTO reserve_transfers(id, sale_id, payload, state, error, receipt) VALUES (?, ?, '{}', ?, ?, '')",
                 "mac_t_" + sale_id, sale_id, state, error);
    }
    // Takes an id of its own, unlike transfer(), because one sale can have several change rows,
    // such as "gc-old" and "gc-1" for "c-applied".
    void change(const std::string& id, const std::string& sale_id, const std::string& state) {
        s.db.run("INSERT INTO google_sale_operations(id, local_id, payload, state, error, result) "
                 "VALUES (?, ?, '{}', ?, '', '')",
                 id, sale_id, state);
    }
    // The members of a request are, in order: whether to show all days, the offset into the
    // resolved purchases, and the sale ids to check for knownPendingIds. The default asks for
    // today's purchases from offset 0.
    Json view(sync_overview::Request request = {}) { return sync_overview::snapshot(s, queues, request, {}, fixed_time); }
};

// Returns a pointer into list, so the list must outlive it. Gives nullptr when no entry has this
// saleId, which the tests also use to check that a sale is absent.
const Json* entry(const Json& list, const std::string& sale_id) {
    for (const Json& e : list)
        if (e["saleId"] == sale_id) return &e;
    return nullptr;
}

// Times with an offset are moved to Sofia before the date is taken: 22:30Z in January plus 2 hours
// is 00:30 the next day. 21:30Z in July passes midnight only with the 3 hours of summer time; with
// 2 hours it would still be 23:30 on the 6th. Text that is no date, and values that are no
// strings, give an empty day and no error.
TEST(SyncOverview, DayIsTheSofiaDate) {
    struct Case {
        Json value;
        const char* day;
    } cases[] = {
        {"2026-01-06T22:30:00Z", "2026-01-07"},       // past midnight in Sofia
        {"2026-07-06T21:30:00Z", "2026-07-07"},       // summer time
        {"2026-01-06T23:30:00+02:00", "2026-01-06"},  // already Sofia time
        {"2026-01-06T23:30:00", "2026-01-06"},        // naive: as written
        {"2026-01-06", "2026-01-06"},
        {"вчера", ""},
        {12, ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(sync_overview::day(c.value), c.day) << c.value.dump();
}

TEST(SyncOverview, EachSaleGetsTheStateOfItsQueues) {
    Ledger l;
    Operations followups;
    // The keys are sale ids and the first member is the operation id. The queue's "waiting" is
    // shown as "pending" in the overview.
    followups["f-wait"] = {"fu-1", "waiting", "", false, Json{{"operation", "change"}}};
    followups["f-sent"] = {"fu-2", "conflict", "Отказано", false, nullptr};
    l.queues.followups = fixed(followups);
    // Lists the operation "fu-2" as already sent. The followup of "f-sent" then comes out with
    // canDismiss false, while that of "f-wait" stays dismissible.
    l.queues.sent_identities = {[](Store&) { return std::vector<std::string>{"fu-2"}; }};
    // Both "excl" and "never" are named as candidates, but the predicate accepts only "excl".
    // Being named is therefore not enough: "never" must stay "local".
    l.queues.exclusions = [](Store&) {
        return sync_overview::Exclusions{{"excl", "never"}, [](const Json& sale) { return sale["id"] == "excl"; }};
    };
    struct Case {
        const char* id;
        const char* state;
        const char* kind;
    } cases[] = {
        {"never", "local", "local"},       {"t-pending", "pending", "transfer"}, {"t-conflict", "conflict", "transfer"},
        {"t-synced", "synced", "transfer"}, {"t-retired", "retired", "transfer"}, {"c-applied", "pending", "change"},
        {"c-synced", "synced", "change"},   {"f-wait", "pending", "followup"},   {"f-sent", "conflict", "followup"},
        {"excl", "excluded", "local"},
    };
    for (const Case& c : cases) l.sale(c.id, {{"created", "2026-01-07T08:00:00+02:00"}});
    l.transfer("t-pending", "pending");
    l.transfer("t-conflict", "conflict", "Грешка при прехвърляне");
    l.transfer("t-synced", "synced");
    l.transfer("t-retired", "retired");
    // "c-applied" has a synced transfer as well as an applied change. The change decides the
    // state, so the sale is pending again although its transfer is finished; the superseded
    // "gc-old" is passed over and "gc-1" is reported.
    l.transfer("c-applied", "synced");
    l.change("gc-old", "c-applied", "superseded");
    l.change("gc-1", "c-applied", "applied");
    l.change("gc-2", "c-synced", "synced");
    // Google copies are listed only when a queue of this till holds them.
    l.sale("copy", {{"source", "google-snapshot"}});
    l.sale("copy-changed", {{"source", "google-csv"}});
    l.change("gc-3", "copy-changed", "synced");

    // Of the three ids asked about, only "never" comes back: "copy" is a Google copy and "nothing"
    // has no sale row.
    const Json out = l.view({false, 0, {"never", "copy", "nothing"}});
    Json all = out["unresolved"];
    for (const Json& e : out["resolved"]) all.push_back(e);
    // Ten cases plus "copy-changed" make 11 entries. That is below the page size of 50, so the
    // resolved list is not cut and joining both lists gives the whole overview.
    ASSERT_EQ(all.size(), std::size(cases) + 1);
    EXPECT_EQ(entry(all, "copy"), nullptr);
    ASSERT_NE(entry(all, "copy-changed"), nullptr);
    for (const Case& c : cases) {
        const Json* e = entry(all, c.id);
        ASSERT_NE(e, nullptr) << c.id;
        EXPECT_EQ((*e)["state"], c.state) << c.id;
        EXPECT_EQ((*e)["label"], sync_overview::label(c.state)) << c.id;
        EXPECT_EQ((*e)["operationKind"], c.kind) << c.id;
    }
    EXPECT_EQ((*entry(all, "c-applied"))["operationId"], "gc-1");
    EXPECT_EQ((*entry(all, "t-conflict"))["error"], "Грешка при прехвърляне");
    EXPECT_EQ((*entry(all, "never"))["tillName"], "Каса 1");
    EXPECT_EQ((*entry(all, "copy-changed"))["tillName"], "");
    EXPECT_EQ((*entry(all, "never"))["className"], "5Б");
    EXPECT_EQ((*entry(all, "f-wait"))["followup"]["canDismiss"], true);
    EXPECT_EQ((*entry(all, "f-sent"))["followup"]["canDismiss"], false);
    EXPECT_EQ((*entry(all, "f-wait"))["followup"]["draft"]["operation"], "change");
    EXPECT_EQ(out["untransferredCount"], 1);
    EXPECT_EQ(out["knownPendingIds"], Json::array({"never"}));
    // Pending are "t-pending", "c-applied" and "f-wait"; attention counts the conflicts
    // "t-conflict" and "f-sent". A sale in state "local" is recorded but counts as neither.
    EXPECT_EQ(out["counts"], (Json{{"recorded", 11}, {"pending", 3}, {"attention", 2}}));
    EXPECT_EQ(out["today"], "2026-01-07");
}

TEST(SyncOverview, AMonthlyPurchaseIsOneGroupWithItsWorstStateAndSummedCents) {
    Ledger l;
    const char* weeks[] = {"2026-01-05", "2026-01-12", "2026-01-19", "2026-01-26"};
    for (int i = 0; i < 4; ++i)
        l.sale("m-" + std::to_string(i), {{"monthlyId", "month-1"}, {"week", weeks[i]}, {"total", 1000 + i},
                                          {"status", i == 3 ? "cancelled" : "active"}});
    for (int i = 0; i < 4; ++i) l.transfer("m-" + std::to_string(i), i == 1 ? "conflict" : "synced");

    const Json out = l.view();
    ASSERT_EQ(out["unresolved"].size(), 1u);
    EXPECT_TRUE(out["resolved"].empty());
    const Json& group = out["unresolved"][0];
    // The part with the worst state represents the group: m-1 is in conflict while the other three
    // are synced, so its id and state are shown.
    EXPECT_EQ(group["saleId"], "m-1");
    EXPECT_EQ(group["state"], "conflict");
    // 1000 + 1001 + 1002 + 1003 = 4006. The cancelled part m-3 stays in the sum and shows only in
    // saleStatus.
    EXPECT_EQ(group["cents"], 4006);
    EXPECT_EQ(group["saleStatus"], "partially-cancelled");
    EXPECT_EQ(group["monthlyId"], "month-1");
    EXPECT_EQ(out["counts"]["recorded"], 1);
}

TEST(SyncOverview, ResolvedPurchasesArePagedByFiftyNewestFirst) {
    // The two totals lie on both sides of a page boundary. At offset 50, 120 sales leave 20 more
    // and the next offset is 100; 100 sales end exactly there, so the next offset must be null and
    // not lead to an empty page.
    for (int total : {120, 100}) {
        Ledger l;
        for (int i = 0; i < total; ++i) {
            char created[40];
            // Odd numbers fall on 6 January and even ones on the 7th, so each day gets half.
            // Minute and second come from i, so within a day a higher number is newer: with 120
            // sales the newest is s-118 at 09:01:58.
            std::snprintf(created, sizeof created, "2026-01-0%dT09:%02d:%02d+02:00", i % 2 ? 6 : 7, i / 60, i % 60);
            l.sale("s-" + std::to_string(i), {{"created", created}});
        }
        Json out = l.view({true, 50, {}});
        ASSERT_EQ(out["resolved"].size(), 50u) << total;
        EXPECT_EQ(out["nextOffset"], total == 120 ? Json(100) : Json(nullptr)) << total;
        // A negative offset is treated as 0: the newest sale comes first and the next offset is
        // 50.
        out = l.view({true, -5, {}});
        EXPECT_EQ(out["resolved"][0]["saleId"], total == 120 ? "s-118" : "s-98") << total;
        EXPECT_EQ(out["nextOffset"], 50);
        // Without all days only today's: every second sale.
        out = l.view();
        EXPECT_EQ(out["resolved"].size(), 50u);
        for (const Json& e : out["resolved"]) EXPECT_EQ(e["day"], "2026-01-07");
        EXPECT_EQ(out["nextOffset"], total == 120 ? Json(50) : Json(nullptr)) << total;
    }
}

TEST(SyncOverview, AttentionComesFirstWithTheOtherQueuesAndTheirTimings) {
    Ledger l;
    l.sale("late-conflict", {{"created", "2026-01-07T09:50:00+02:00"}});
    l.sale("early-pending", {{"created", "2026-01-07T08:00:00+02:00"}});
    l.sale("early-conflict", {{"created", "2026-01-07T08:10:00+02:00"}});
    l.transfer("late-conflict", "conflict");
    l.transfer("early-pending", "pending");
    l.transfer("early-conflict", "conflict");
    // Timings are kept by operation id, so this must be the id that transfer() builds. Operations
    // without a recorded timing get a null startedAtMs.
    operation_timing::record(l.s, "mac_t_early-pending", "Изпратено", true);
    l.queues.attention = {[](Store&) {
        return Json::array({Json{{"kind", "refund"}, {"saleId", "refund:r1"}, {"state", "conflict"},
                                 {"created", "2026-01-07T09:00:00+02:00"}, {"operationId", "mac_refund"}}});
    }};
    // The first row repeats an operation that the overview already shows for "early-pending", so
    // it is dropped even though its saleId differs. The second has a new operation id and is
    // added.
    l.queues.appended = {[](Store&) {
        return Json::array({Json{{"saleId", "x"}, {"state", "conflict"}, {"operationId", "mac_t_early-pending"}},
                            Json{{"saleId", "retire"}, {"state", "conflict"}, {"operationId", "mac_retire"}}});
    }};

    const Json out = l.view();
    std::vector<std::string> order;
    for (const Json& e : out["unresolved"]) order.push_back(e["saleId"].get<std::string>());
    // Conflicts run from oldest to newest (08:10, 09:00, 09:50), with the refund sorted in among
    // the sales. The pending sale follows although its 08:00 is the earliest time, and the
    // appended row stays last although it is a conflict.
    EXPECT_EQ(order, (std::vector<std::string>{"early-conflict", "refund:r1", "late-conflict", "early-pending", "retire"}));
    const Json& timed = out["unresolved"][3];
    EXPECT_EQ(timed["confirmedStage"], "Изпратено");
    EXPECT_TRUE(timed["startedAtMs"].is_number());
    EXPECT_TRUE(out["unresolved"][0]["startedAtMs"].is_null());
    // Two sales, the refund and the appended "retire" make 4, so the rows of the other queues are
    // counted too.
    EXPECT_EQ(out["counts"]["attention"], 4);
    EXPECT_EQ(out["counts"]["pending"], 1);
}

TEST(SyncOverview, RecentSalesAreTodaysOwnPurchasesOfTheCurrentWeek) {
    Ledger l;
    l.sale("yesterday", {{"created", "2026-01-06T09:00:00+02:00"}});
    l.sale("other-week", {{"created", "2026-01-07T09:55:00+02:00"}, {"week", "2026-01-12"}});
    l.sale("copy", {{"created", "2026-01-07T09:56:00+02:00"}, {"source", "google-snapshot"}});
    l.sale("missing", {{"created", "2026-01-07T09:57:00+02:00"}, {"missing", true}});
    l.sale("a", {{"created", "2026-01-07T09:00:00+02:00"}});
    l.sale("b", {{"created", "2026-01-07T09:10:00+02:00"}, {"status", "cancelled"}});
    // This part is for a later week and is written before m-1. The group still belongs to the
    // current week through m-1, which also represents it, whereas "other-week" has no such part
    // and is left out.
    l.sale("m-2", {{"created", "2026-01-07T09:20:00+02:00"}, {"monthlyId", "mm"}, {"week", "2026-01-12"},
                   {"monthlyOriginal", {{"cents", 900}}}});
    l.sale("m-1", {{"created", "2026-01-07T09:20:00+02:00"}, {"monthlyId", "mm"}});
    l.sale("c", {{"created", "2026-01-07T09:05:00+02:00"}});

    const Json recent = l.view()["recentSales"];
    // "mm", "b" and "c" are the newest three. "a" meets the same conditions but is the fourth, so
    // the list ends before it.
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0]["monthlyId"], "mm");
    EXPECT_EQ(recent[0]["saleId"], "m-1");
    // 560 from the total of m-1 plus 900 from the monthlyOriginal of m-2, which takes the place of
    // that part's own total of 560.
    EXPECT_EQ(recent[0]["cents"], 1460);
    EXPECT_EQ(recent[0]["weeks"], Json::array({"2026-01-05", "2026-01-12"}));
    EXPECT_EQ(recent[1]["saleId"], "b");
    EXPECT_EQ(recent[1]["cancelled"], true);
    EXPECT_EQ(recent[2]["saleId"], "c");
}

TEST(SyncOverview, OldPurchasesShowThroughTheirOpenQueuesAndTheirGroups) {
    Ledger l;
    // A monthly purchase bought in the autumn: one part in conflict, one created today
    // (found as today's), one found only through its group.
    l.sale("m-old", {{"monthlyId", "mm"}, {"created", "2025-10-01T09:00:00+03:00"}, {"total", 100}});
    l.sale("m-conflict", {{"monthlyId", "mm"}, {"created", "2025-10-01T09:00:00+03:00"}, {"total", 200}});
    l.sale("m-today", {{"monthlyId", "mm"}, {"total", 400}});
    l.transfer("m-conflict", "conflict");
    // An old sale in conflict, an old one whose change waits, and an old one edited today
    // (its row is the newest, its day stays the old one).
    l.sale("old-conflict", {{"created", "2025-09-01T09:00:00+03:00"}});
    l.transfer("old-conflict", "conflict");
    l.sale("old-changed", {{"created", "2025-09-02T09:00:00+03:00"}, {"transferred", true}});
    l.transfer("old-changed", "synced");
    l.change("gc-1", "old-changed", "pending");
    l.sale("old-synced", {{"created", "2025-09-03T09:00:00+03:00"}, {"transferred", true}});
    l.transfer("old-synced", "synced");
    l.sale("old-edited", {{"created", "2025-09-04T09:00:00+03:00"}});

    const Json out = l.view();
    std::vector<std::string> unresolved;
    for (const Json& e : out["unresolved"]) unresolved.push_back(e["saleId"].get<std::string>());
    // Conflicts come first, oldest first, then the pending change. "old-changed" is from 2
    // September, earlier than the group of 1 October, but still follows it.
    EXPECT_EQ(unresolved, (std::vector<std::string>{"old-conflict", "m-conflict", "old-changed"}));
    const Json& group = *entry(out["unresolved"], "m-conflict");
    // 100 + 200 + 400: one part in an open queue brings in the whole group, including m-old, which
    // has no queue row and was not created today.
    EXPECT_EQ(group["cents"], 700);
    EXPECT_EQ(group["day"], "2025-10-01");
    // The group's day is its representative's, so it is not today's.
    EXPECT_EQ(out["counts"]["recorded"], 0);
    EXPECT_TRUE(out["resolved"].empty());
    EXPECT_EQ(out["recentSales"].size(), 1u);
    // The recent sales take only the part created today, so the same group that shows 700 above
    // shows 400 here.
    EXPECT_EQ(out["recentSales"][0]["cents"], 400);
    EXPECT_EQ(out["untransferredCount"], 1);  // old-edited

    const Json all = l.view({true, 0, {}});
    std::vector<std::string> resolved;
    for (const Json& e : all["resolved"]) resolved.push_back(e["saleId"].get<std::string>());
    EXPECT_EQ(resolved, (std::vector<std::string>{"old-edited", "old-synced"}));
}

TEST(SyncOverview, UntransferredCountsEachGroupNeverSentOverTheYears) {
    Ledger l;
    l.sale("never-1", {{"created", "2023-02-01T09:00:00+02:00"}});
    l.sale("never-2", {{"created", "2024-02-01T09:00:00+02:00"}});
    l.sale("no-source", {{"created", "2024-02-02T09:00:00+02:00"}, {"source", nullptr}});
    // Both parts were never sent, yet they add only 1 to the count. In the group "one-pending"
    // below, a single queued part is enough to leave the whole group out.
    l.sale("m-a", {{"monthlyId", "two-parts"}, {"created", "2024-03-01T09:00:00+02:00"}});
    l.sale("m-b", {{"monthlyId", "two-parts"}, {"created", "2024-03-01T09:00:00+02:00"}});
    l.sale("p-a", {{"monthlyId", "one-pending"}, {"created", "2024-03-02T09:00:00+02:00"}});
    l.sale("p-b", {{"monthlyId", "one-pending"}, {"created", "2024-03-02T09:00:00+02:00"}});
    l.transfer("p-b", "pending");
    l.sale("queued", {{"created", "2024-04-01T09:00:00+02:00"}});
    l.transfer("queued", "synced");
    l.sale("changed-copy", {{"created", "2024-04-02T09:00:00+02:00"}, {"source", "google-snapshot"}});
    l.change("gc-1", "changed-copy", "synced");
    l.sale("copy", {{"created", "2024-04-03T09:00:00+02:00"}, {"source", "google-csv"}});
    l.sale("s-a", {{"monthlyId", "all-sent"}, {"created", "2024-05-01T09:00:00+02:00"}});
    l.sale("s-b", {{"monthlyId", "all-sent"}, {"created", "2024-05-01T09:00:00+02:00"}});
    l.transfer("s-a", "synced");
    l.transfer("s-b", "synced");
    // never-1, never-2, no-source and the group two-parts.
    EXPECT_EQ(l.view()["untransferredCount"], 4);
    // The same when the queues hold more rows than there are unsent groups, so that the
    // sent sales are found from the sales' side.
    for (int i = 0; i < 10; ++i) l.transfer("gone-" + std::to_string(i), "synced");
    // The ten "gone-" rows name sales that are not in the ledger, so they must not lower the
    // count.
    EXPECT_EQ(l.view()["untransferredCount"], 4);

}

TEST(SyncOverview, AllDaysPagesFollowTheInstantWhateverTheTextOfTheTime) {
    Ledger l;
    // 360 sales over twelve days, their times written in Sofia, in UTC and far west, so
    // that the order of the texts is not the order of the instants.
    struct Sale {
        std::string id;
        std::int64_t ms;
    };
    std::vector<Sale> sales;
    const char* forms[] = {"%sT%02d:%02d:00+02:00", "%sT%02d:%02d:00Z", "%sT%02d:%02d:00-11:00"};
    // The opposite sign of the offset written in the text at the same index: 10:00+02:00 becomes
    // 08:00 UTC and 12:00-11:00 becomes 23:00 UTC. The order must match that of forms.
    const int shifts[] = {-2, 0, 11};  // hours to add to the written time for UTC
    const char* dates[] = {"2025-12-27", "2025-12-28", "2025-12-29", "2025-12-30", "2025-12-31", "2026-01-01",
                           "2026-01-02", "2026-01-03", "2026-01-04", "2026-01-05", "2026-01-06", "2026-01-07"};
    for (int i = 0; i < 360; ++i) {
        // Date and minute together occur once for each i: i % 12 picks the date and i / 12 the
        // minute, from 0 to 29. The hours run from 10 to 17.
        const int form = i % 3, date = i % 12, hour = i % 8 + 10, minute = i / 12 % 60;
        char created[40];
        std::snprintf(created, sizeof created, forms[form], dates[date], hour, minute);
        const std::string id = "s-" + std::to_string(i);
        l.sale(id, {{"created", created}});
        const auto d = clock::date(dates[date]);
        sales.push_back({id, duration_cast<milliseconds>((sys_days{d} + hours(hour + shifts[form]) + minutes(minute))
                                                               .time_since_epoch())
                                 .count()});
    }
    std::stable_sort(sales.begin(), sales.end(), [](const Sale& a, const Sale& b) { return a.ms > b.ms; });
    std::vector<std::string> pages;
    Json next = 0;
    // Follows nextOffset as a caller would, until it is null. With 360 sales that is eight pages,
    // the last from offset 350 with ten entries.
    while (!next.is_null()) {
        const Json out = l.view({true, next.get<long long>(), {}});
        for (const Json& e : out["resolved"]) pages.push_back(e["saleId"].get<std::string>());
        next = out["nextOffset"];
    }
    std::vector<std::string> expected;
    for (const Sale& s : sales) expected.push_back(s.id);
    // Equal instants keep no order of their own: compare the instants of both lists.
    ASSERT_EQ(pages.size(), expected.size());
    std::map<std::string, std::int64_t> ms;
    for (const Sale& s : sales) ms[s.id] = s.ms;
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(ms[pages[i]], ms[expected[i]]) << i;
    // Comparing instants does not show which sale stands at a position; the set shows that none
    // appears on two pages.
    EXPECT_EQ(std::set<std::string>(pages.begin(), pages.end()).size(), pages.size());
}

// A ledger of 400 purchases of every kind written as an older till wrote them, then
// opened; the overview's answers to five requests, one after another.
std::string mixed_ledger_answers(const std::filesystem::path& file, const clock::Now& now) {
    { Store s(file, now); reserve::ensure_tables(s); }
    {
        // The store above is closed by now; its only task was to create the tables. The settings
        // hold JSON texts, hence the quotes inside the SQL values. The device is set to "dev-1" to
        // match the source given to most of the rows below.
        sql::Database db(file.string());
        db.run("UPDATE settings SET value = '\"dev-1\"' WHERE key = 'device'");
        db.run("UPDATE settings SET value = '\"2026-01-05\"' WHERE key = 'week'");
        db.run("UPDATE settings SET value = '\"Каса\"' WHERE key = 'tillName'");
        std::mt19937 rng(7);
        // Uses the remainder because the numbers of mt19937 are fixed by the standard, while those
        // of the library's distributions are not. Each draw moves the generator on, so adding,
        // removing or moving one changes the rows after it and with them the expected hash.
        auto pick = [&](int n) { return static_cast<int>(rng() % n); };
        const char* days[] = {"2025-11-03", "2025-12-01", "2025-12-15", "2026-01-05",
                              "2026-01-06", "2026-01-07", "2026-01-08"};
        const char* times[] = {"T09:00:00+02:00", "T23:30:00Z", "T06:15:00.5+02:00",
                               "T22:10:00Z",      "T12:00:00",  "T00:30:00+02:00"};
        // Writes the row directly and names only these five columns, so nothing derived from the
        // body is filled in here.
        auto sale = [&](const Json& b) {
            db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, 'p1', ?, ?, 1)",
                   b["id"].get<std::string>(), b["week"].get<std::string>(), json::storage(b));
        };
        auto transfer = [&](const std::string& id, const char* state, const char* error) {
            db.run("INSERT INTO reserve_transfers(id, sale_id, payload, state, error, receipt) "
                   "VALUES (?, ?, '{}', ?, ?, '')",
                   "mac_t" + id, id, state, error);
        };
        // One transaction for all rows. It must be committed before this block closes the
        // database, or the store opened afterwards would not see them.
        db.begin_immediate();
        int monthly = 0;
        for (int i = 0; i < 400; ++i) {
            Json b = {{"student", "p1"},   {"name", "Ученик " + std::to_string(i % 17)},
                      {"grade", 1 + i % 2}, {"letter", "А"},
                      {"total", 100 + pick(900)}, {"status", pick(6) == 0 ? "cancelled" : "active"},
                      {"employee", "Мария"}};
            const std::string id = "s" + std::to_string(i);
            const int kind = pick(10);
            b["source"] = kind == 0 ? "google-snapshot" : kind == 1 ? "google-csv" : kind == 2 ? "other-till" : "dev-1";
            // Drawn independently of the queue rows below, so the flag in the body and the queues
            // can disagree.
            if (pick(5) == 0) b["transferred"] = true;
            if (pick(9) == 0) b["missing"] = true;
            if (pick(7) == 0) b["displayName"] = "Показано " + std::to_string(i);
            b["created"] = std::string(days[pick(7)]) + times[pick(6)];
            b["week"] = "2026-01-05";
            // About one in eight becomes a monthly purchase of two to four parts, which share the
            // name, source, total and creation time of b. The second part is always cancelled, so
            // such groups are at least partially cancelled.
            if (pick(8) == 0) {
                const std::string m = "m" + std::to_string(monthly++);
                const int parts = 2 + pick(3);
                for (int p = 0; p < parts; ++p) {
                    Json part = b;
                    part["id"] = m + "_" + std::to_string(p);
                    part["monthlyId"] = m;
                    part["week"] = p == 0 ? "2026-01-05" : "2026-01-1" + std::to_string(p);
                    if (p == 1) part["status"] = "cancelled";
                    if (pick(2) == 0) part["monthlyOriginal"] = Json{{"cents", 1234}};
                    sale(part);
                    if (pick(3) == 0) transfer(part["id"].get<std::string>(), pick(2) ? "synced" : "conflict", "грешка");
                }
                continue;
            }
            b["id"] = id;
            sale(b);
            // Draws 0 to 3 give a transfer in each state, 5 to 7 a change, and the other five no
            // row. A single sale thus never has both kinds.
            const int q = pick(12);
            const char* states[] = {"pending", "synced", "conflict", "retired"};
            if (q < 4) transfer(id, states[q], q == 2 ? "отказ" : "");
            if (q == 5 || q == 6 || q == 7)
                db.run("INSERT INTO google_sale_operations(id, local_id, payload, state, error, result) "
                       "VALUES (?, ?, '{}', ?, '', '')",
                       "mac_c" + id, id, q == 5 ? "applied" : q == 6 ? "superseded" : "conflict");
        }
        db.commit();
    }
    Store s(file, now);
    sync_overview::Queues queues;
    queues.transfers = sync_overview::transfer_queue();
    queues.changes = sync_overview::change_queue();
    queues.followups = sync_overview::followup_queue();
    queues.sent_identities = {sync_overview::change_identities};
    queues.unsent = sync_overview::unsent_groups;
    const std::vector<sync_overview::Request> requests = {
        {}, {true, 0, {}}, {true, 50, {}}, {true, 100, {"s3", "s5", "m1_0", "nope"}}, {false, -5, {"s10"}}};
    std::string out;
    // An indent of 1 puts only the closing brace of a whole answer at the start of a line; the
    // test uses this to cut out the first answer.
    for (const auto& r : requests) out += sync_overview::snapshot(s, queues, r, {}, now).dump(1) + "\n";
    return out;
}

// The answers of the overview when it still read every sale's body for what it filters
// and orders by, before the columns derived from the bodies: the same, byte for byte.
TEST(SyncOverview, AMixedLedgerGetsTheSameAnswersOnTheDerivedColumns) {
    test_support::TempFolder dir;
    const std::string answers = mixed_ledger_answers(dir.path / "tixel.sqlite", fixed_time);
    // The + 2 keeps the line break and the closing brace, so the text is one complete JSON object.
    const Json first = Json::parse(answers.substr(0, answers.find("\n}\n") + 2));
    EXPECT_EQ(first["untransferredCount"], 136);
    EXPECT_EQ(first["counts"], (Json{{"recorded", 56}, {"pending", 52}, {"attention", 87}}));
    EXPECT_EQ(first["resolved"].size(), 36u);
    // Covers the text of all five answers, including spacing and the order of keys. The readable
    // checks above cover only the first answer but show sooner what has changed.
    EXPECT_EQ(crypto::sha256_hex(answers), "73fc4a78bb0e2c9b74e6263afd20fc72833b2de1c5a47181d22c4d69f80b0451");
}

// Only the JSON value true names the test environment; the string "true" and the number 1 do not.
// Each value gets a fresh Ledger, so no connection is carried over.
TEST(SyncOverview, InboundNamesTheTestEnvironmentOnlyWhenTestOnlyIsTrue) {
    for (const auto& [value, environment] : std::vector<std::pair<Json, const char*>>{
             {true, "ТЕСТ"}, {"true", "Работен комплект"}, {1, "Работен комплект"}, {false, "Работен комплект"}}) {
        Ledger l;
        connection_file::write_connection(l.s, Json{{"testOnly", value}});
        const Json inbound = l.view()["inboundGoogle"];
        EXPECT_EQ(inbound["environment"], environment) << value.dump();
        EXPECT_EQ(inbound["enabled"], false);
    }
}

TEST(SyncOverview, RelatedPurchasesAreTheUntransferredSalesOfLocalCoupons) {
    const Json sales = Json::array({Json{{"id", "a"}},
                                    Json{{"id", "b"}, {"remoteId", "rb"}},
                                    Json{{"id", "c"}, {"transferred", true}},
                                    Json{{"id", "d"}}});
    const Json plan = {{"coupons", Json::array({Json{{"saleId", "rb"}, {"origin", "local"}},
                                                Json{{"saleId", "a"}, {"origin", "local"}},
                                                Json{{"saleId", "c"}, {"origin", "local"}},
                                                Json{{"saleId", "d"}, {"origin", "google"}}})}};
    // "b" is found through its remoteId but returned by its local id. "c" is already transferred
    // and the coupon of "d" comes from Google, so both are left out. The result is a, b although
    // the coupons name "rb" first.
    EXPECT_EQ(sync_overview::related_purchase_ids(sales, plan), Json::array({"a", "b"}));
}

}  // namespace
}  // namespace mealtix
