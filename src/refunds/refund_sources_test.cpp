/*
 * Checks that the edit guard, the sale list, the kitchen report, the duplicate check, the coupon
 * availability and the purchase history agree on which coupons of one sale are returned. Each case
 * builds a fresh ledger, plants a Google refund record, a local queue record or both, and then
 * asks every one of these readers in turn. A second test replaces and clears the snapshot between
 * reads to show that the answers follow the stored one.
 */
#include "refunds/refund_sources.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/purchase_history.hpp"
#include "core/errors.hpp"
#include "google/coupon_availability.hpp"
#include "google/google_cache.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "shell/app.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using namespace std::chrono;

// A Monday, so day index 0 of the sale and the date of the refunded coupon are the same day.
const char* const kWeek = "2026-03-02";
const char* const kBlocked =
    "Поръчката има върнат купон или чака потвърждение за връщане. Не може да се редактира или отменя.";

// A ledger on Wednesday 4 March 2026 with one sale of this week: Monday's lunch and
// snack for Иван, bound to its Google copy g-1.
struct Ledger {
    test_support::TempFolder dir;
    clock::TimePoint time = sys_days{2026y / March / 4} + 10h;
    // The store reads the time through this object, so the member must be declared before the
    // store and a Ledger must stay where it was built; the folder comes first because the database
    // file lies in it.
    Store store{dir.path / "tixel.sqlite", [this] { return time; }};
    Bridge bridge{store, shell::rpc_catalogue()};

    Ledger() {
        Bridge::initialize(store);
        store.settings(Json{{"employee", "Мария"}, {"week", kWeek}});
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p-ivan', 'Иван Петров', 1, 'А')");
        Json days = Json::array();
        for (int i = 0; i < 5; ++i) days.push_back(Json{{"lunch", i == 0 ? "Обяд" : ""}, {"snack", i == 0}});
        // The id and the remoteId differ on purpose: refunds are matched by g-1, so a refund
        // naming s-1 does not touch this sale. The total of 560 is what the cancellation below
        // hands back as a confirmedDelta of -560.
        const Json body = {{"id", "s-1"},       {"remoteId", "g-1"},   {"student", "p-ivan"},
                           {"name", "Иван Петров"}, {"grade", 1},       {"letter", "А"},
                           {"week", kWeek},     {"days", days},        {"prices", store.config()["prices"]},
                           {"total", 560},      {"status", "active"},  {"revision", 1},
                           {"source", "dev-1"}, {"created", "2026-03-02T08:00:00+02:00"}, {"employee", "Мария"}};
        store.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES ('s-1', 'p-ivan', ?, ?, 1)", kWeek,
                     json::storage(body));
    }
    // Replaces the whole snapshot, so a second call drops the records of the first.
    void records(const Json& list) {
        google_cache::replace_snapshot(store, Json{{"requests", Json::array()},
                                                   {"records", list},
                                                   {"sales", Json::array()},
                                                   {"lastSuccess", "2026-03-04T09:00:00+02:00"}});
    }
    void queue(const std::string& id, const Json& body) {
        // Created on demand, so a case that queues nothing leaves this step out and runs on the
        // ledger as initialized.
        store.db.run("CREATE TABLE IF NOT EXISTS reserve_refunds(id TEXT PRIMARY KEY, body TEXT NOT NULL)");
        store.db.run("INSERT INTO reserve_refunds(id, body) VALUES (?, ?)", id, json::storage(body));
    }
};

// A refund of Monday's lunch of the given purchase.
Json plan(const std::string& request, const std::string& sale, bool cancelled = false) {
    // The sale id alone decides which purchase the coupon belongs to; the rest of the body is the
    // same for every case.
    Json out = {{"requestId", request},
                {"student", "Иван Петров"},
                {"className", "1А"},
                {"coupons", Json::array({Json{{"saleId", sale},
                                              {"date", kWeek},
                                              {"type", "Обяд"},
                                              {"dayIndex", 0},
                                              {"cents", 360},
                                              {"origin", "google"}}})},
                {"cents", 360}};
    if (cancelled) out["cancelled"] = true;
    return out;
}

Json queued(const Json& plan_body, const char* status, const Json& extra = Json::object()) {
    Json out = {{"requestId", plan_body["requestId"]}, {"plan", plan_body}, {"syncStatus", status}, {"error", ""}};
    // Extra keys are laid over the defaults, which is how a case adds processClosedAt to a record.
    for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

using test_support::refusal;

// Every reader of returned coupons over one refunded sale: a pending refund already
// guards the sale, while the views leave a coupon out only once Google confirmed it.
TEST(RefundSources, EveryConsumerSeesTheRefundedCoupon) {
    struct Case {
        const char* name;
        std::function<void(Ledger&)> setup;
        bool guarded;   // the sale can be neither cancelled nor changed
        bool returned;  // the views leave Monday's lunch out
    };
    // The two flags part only for the pending local refund, which blocks edits while the views
    // still show the lunch. The record of another purchase names s-1, the local id, and the lookup
    // by g-1 finds nothing.
    const Case cases[] = {
        {"no refund", [](Ledger& l) { l.records(Json::array()); }, false, false},
        {"Google refund record", [](Ledger& l) { l.records(Json::array({plan("r-1", "g-1")})); }, true, true},
        {"record of another purchase", [](Ledger& l) { l.records(Json::array({plan("r-1", "s-1")})); }, false,
         false},
        {"cancelled Google record", [](Ledger& l) { l.records(Json::array({plan("r-1", "g-1", true)})); }, false,
         false},
        {"pending local refund", [](Ledger& l) { l.queue("q-1", queued(plan("q-1", "g-1"), "pending")); }, true,
         false},
        {"synced local refund", [](Ledger& l) { l.queue("q-1", queued(plan("q-1", "g-1"), "synced")); }, true, true},
        {"Google record whose local plan was cancelled",
         [](Ledger& l) {
             // Alone, this record would return the lunch. The local plan below shares its request
             // id r-1 and is cancelled, which drops the record even though the plan's own coupon
             // names a different sale.
             l.records(Json::array({plan("r-1", "g-1")}));
             l.queue("google:r-1", queued(plan("r-1", "other", true), "synced"));
         },
         false, false},
        {"attempt closed by a retirement",
         [](Ledger& l) {
             // The coupon does name g-1, but processClosedAt takes the record out of the open
             // queue, so its plan neither guards the sale nor returns anything.
             l.queue("q-1", queued(plan("q-1", "g-1"), "local", {{"processClosedAt", "2026-03-03T10:00:00+02:00"}}));
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger l;
        c.setup(l);
        // Kept from before the cancellation below, because the unguarded cases put this body back
        // afterwards.
        const Json sale = sales::find(l.store, "s-1");

        // The edit guard, for a cancellation and for a change alike.
        EXPECT_EQ(refusal([&] { sales::assert_sale_refundable_edit(l.store, sale); }), c.guarded ? kBlocked : "");
        // This really cancels the sale when nothing guards it; the revision and the delta match
        // the stored sale, so a refusal can come only from the refund.
        EXPECT_EQ(refusal([&] {
                      sales::cancel(l.store, Json{{"id", "s-1"}, {"revision", 1}, {"confirmedDelta", -560}});
                  }),
                  c.guarded ? kBlocked : "");
        EXPECT_EQ(sales::find(l.store, "s-1")["status"], c.guarded ? "active" : "cancelled");
        // The views below need an active sale, so the cancellation just made is undone by writing
        // the earlier body back.
        if (!c.guarded) l.store.db.run("UPDATE sales SET body = ? WHERE id = 's-1'", json::storage(sale));

        // The sale context and the kitchen.
        const Json current = l.bridge.call("getSales", Json::array());
        // Stops the test here if the list is empty, since the next lines index its first entry.
        ASSERT_EQ(current.size(), 1u);
        EXPECT_EQ(current[0]["refundedCents"], c.returned ? 360 : 0);
        EXPECT_EQ(current[0]["days"][0]["returned"], c.returned ? Json::array({"Обяд"}) : Json::array());
        const Json monday = l.bridge.call("getKitchenReport", Json::array())["days"][0];
        // Only the lunch was refunded: its count falls from 1 to 0, while the snack stays at 1 in
        // every case.
        EXPECT_EQ(monday["regularLunch"], c.returned ? 0 : 1);
        EXPECT_EQ(monday["snack"], 1);

        // Selling the same day again finds only what the pupil still holds.
        Json days = Json::array();
        // The new lunch is a different dish from the one already bought, yet it must still clash
        // with it: the match is reported under the held coupon's type.
        for (int i = 0; i < 5; ++i) days.push_back(Json{{"lunch", i == 0 ? "Кюфте" : ""}, {"snack", i == 0}});
        const Json duplicates = coupon_availability::duplicate_check(l.bridge, "p-ivan", days, "");
        std::vector<std::string> matched;
        for (const Json& m : duplicates["matches"]) matched.push_back(m["type"].get<std::string>());
        // The order counts in this comparison: the duplicate check gives the snack first, while
        // the availability below gives the lunch first.
        EXPECT_EQ(matched, c.returned ? std::vector<std::string>{"Закуска"}
                                      : (std::vector<std::string>{"Закуска", "Обяд"}));

        const Json query = {{"name", "Иван Петров"}, {"classLetter", "А"}, {"from", kWeek}, {"to", "2026-03-06"}};
        const Json available = coupon_availability::availability(l.bridge, query);
        std::vector<std::string> usable;
        for (const Json& p : available["purchases"]) usable.push_back(p["type"].get<std::string>());
        EXPECT_EQ(usable, c.returned ? std::vector<std::string>{"Закуска"}
                                     : (std::vector<std::string>{"Обяд", "Закуска"}));

        // Unlike the availability, the history keeps a returned coupon in its list and marks it,
        // so there are two rows in every case.
        const Json history = purchase_history::history(l.bridge, "Иван Петров", "А");
        ASSERT_EQ(history["purchases"].size(), 2u);
        for (const Json& p : history["purchases"])
            EXPECT_EQ(p["returned"], c.returned && p["type"] == "Обяд") << p;
    }
}

// The views keep no copy of an old snapshot: a new one, or none, is seen at once.
TEST(RefundSources, ANewSnapshotIsSeenAtOnce) {
    Ledger l;
    // Asks the bridge again on each call, so every expectation below reads the snapshot stored at
    // that moment.
    const auto refunded = [&] { return l.bridge.call("getSales", Json::array())[0]["refundedCents"]; };
    EXPECT_EQ(refunded(), 0);
    l.records(Json::array({plan("r-1", "g-1")}));
    EXPECT_EQ(refunded(), 360);
    l.records(Json::array());
    EXPECT_EQ(refunded(), 0);
    // The record is put back first so that clearing has something to remove; after the empty list
    // above, a result of 0 would prove nothing.
    l.records(Json::array({plan("r-1", "g-1")}));
    google_cache::clear(l.store);
    EXPECT_EQ(refunded(), 0);


    // The views' copy leaves the sales list to the ledger.
    l.records(Json::array({plan("r-1", "g-1")}));
    const auto cached = refund_sources::snapshot(l.store);
    EXPECT_FALSE(cached->contains("sales"));
    // The empty default has no sales either, but its lastSuccess is empty, so this line shows that
    // the stored snapshot was the one read.
    EXPECT_EQ((*cached)["lastSuccess"], "2026-03-04T09:00:00+02:00");
}

}  // namespace
}  // namespace mealtix
