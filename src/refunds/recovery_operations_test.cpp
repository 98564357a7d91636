/*
 * Runs the retirement flow against a test ledger with a scripted gateway in place of the real one.
 * The fixture puts sales into a chosen transfer state, submits through the public functions and
 * answers each sent job with a reply the test can bend. The cases follow a job through its life:
 * refused at submission, settled by a good receipt, kept pending by a bad one, and held in
 * conflict until reviewed. The last case checks which row states hold back a restore and which
 * count as pending for the poller.
 */
#include "refunds/recovery_operations.hpp"

#include <gtest/gtest.h>

#include "google/reserve_transfers.hpp"
#include "ledger/sales.hpp"
#include "refunds/refund_queues.hpp"
#include "refunds/refund_recovery.hpp"
#include "testing/refund_ledger.hpp"

namespace mealtix {
namespace {

using refund_test::SaleSpec;
using test_support::refusal;

// The gateway here is the lambda in drain, steered by reply_state and sale_ids. Left at their
// defaults, they produce a receipt that fits the job exactly.
struct Retirement : refund_test::Ledger {
    std::vector<Json> sent;
    std::string reply_state = "retired";
    Json sale_ids;  // null: the ids of the job's transfers

    Retirement() {
        // Setting values are stored as JSON text, hence the quotes inside the SQL string.
        store.db.run("UPDATE settings SET value = '\"dev-1\"' WHERE key = 'device'");
        store.settings(Json{{"tillName", "Каса 1"}});
        // Turns the feature on; without this field submit refuses at its first check and drain
        // sends nothing.
        snapshot(Json::array(), Json::array(), Json{{"transferRetirementVersion", 1}});
        recovery_operations::initialize(store);
    }
    // A local sale queued for transfer, then put into the given transfer state.
    void queued(SaleSpec spec, const char* state = "conflict") {
        // The sale must exist before a candidate can be found for it; if none was made, there is
        // nothing to queue.
        Json body = sale(spec);
        if (!body.is_object()) return;
        std::string signature;
        // Approval is given a signature along with the sale id, so it is taken from the candidate
        // computed for this very sale.
        for (const Json& r : reserve::candidates(store))
            if (r["saleId"] == spec.id) signature = r["signature"];
        reserve::approve(store, Json::array({{{"saleId", spec.id}, {"signature", signature}}}), "Мария");
        // The state is forced by SQL, so "synced" or "conflict" can be set up without playing
        // through a transfer.
        store.db.run("UPDATE reserve_transfers SET state = ? WHERE sale_id = ?", std::string(state), spec.id);
    }
    // Sets the id in the sale's body; submit then finds the parts of the purchase through the
    // column derived from it.
    void monthly(const std::string& id, const std::string& monthly_id) {
        Json body = sales::find(store, id);
        body["monthlyId"] = monthly_id;
        sales::update_row(store, body);
    }
    // The operation id is fixed, so a second submit with this data on the same ledger is a repeat,
    // not a new request.
    Json data(const std::string& sale_id = "s-1", const std::string& note = "Не е приета") {
        return Json{{"operationId", "retire-0001"}, {"saleId", sale_id}, {"operator", "Мария"}, {"note", note}};
    }
    void drain() {
        recovery_operations::drain(store, [this](Store&, const Json& job) {
            // Jobs are recorded before the reply is built, so sent counts attempts, including
            // those whose reply is then rejected.
            sent.push_back(job);
            Json ids = Json::array();
            for (const Json& t : job["transfers"]) ids.push_back(t["sale"]["id"]);
            return Json{{"operationId", job["operationId"]}, {"state", reply_state},
                        {"saleIds", sale_ids.is_null() ? ids : sale_ids}};
        });
    }
    // Reads the first row, which is enough because no test here stores a second retirement in one
    // ledger.
    std::string state() { return recovery_operations::rows(store).at(0)["state"].get<std::string>(); }
};

// Each case breaks one rule and expects its exact message, which also pins the order of the
// checks: "no feature" has no sale either, yet the feature message wins.
TEST(TransferRetirement, RefusedRequestsStoreNothing) {
    struct Case {
        const char* what;
        std::function<void(Retirement&)> arrange;
        Json data;
        const char* message;
    };
    Retirement probe;
    // Cases start from this valid request, so a refusal comes from the one field or ledger state
    // they change.
    const Json good = probe.data();
    auto with = [&](const char* key, Json value) {
        Json d = good;
        d[key] = std::move(value);
        return d;
    };
    const auto conflict = [](Retirement& l) { l.queued(SaleSpec{}); };
    const Case cases[] = {
        {"no feature", [](Retirement& l) { l.snapshot(Json::array()); }, good,
         "Обнови Google копието с поддръжка на безопасно приключване."},
        {"blank operator", conflict, with("operator", ""), "Задай служител, причина и номер на операцията."},
        {"short id", conflict, with("operationId", "abc"), "Задай служител, причина и номер на операцията."},
        {"no sale", {}, good, "Липсва покупка."},
        {"accepted", [](Retirement& l) { l.queued(SaleSpec{}, "synced"); }, good,
         "Няма неприети части. Използвай обичайната отмяна на потвърдената покупка."},
        {"never queued", [](Retirement& l) { l.sale(SaleSpec{}); }, good,
         "Има потвърдена част. Обнови и използвай обичайната отмяна на покупката."},
        {"accepted part chosen",
         [](Retirement& l) {
             // One accepted and one unaccepted part: the purchase could be retired through s-1,
             // but the request names s-2.
             l.queued(SaleSpec{});
             l.queued(SaleSpec{.id = "s-2"}, "synced");
             l.monthly("s-1", "m-1");
             l.monthly("s-2", "m-1");
         },
         with("saleId", "s-2"), "Избери конфликтната неприета част."},
        {"history too large",
         [](Retirement& l) {
             l.queued(SaleSpec{});
             for (const std::string id : {"s-2", "s-3"}) {
                 l.queued(SaleSpec{.id = id});
                 l.monthly(id, "m-1");
             }
             l.monthly("s-1", "m-1");
             // UTF-16 counts the emoji twice: 3 parts of 16 000 code points each pass 90 000 units.
             std::string big;
             for (int i = 0; i < 16000; ++i) big += "😀";
             // The bulk goes straight into the stored payloads, which submit copies into the job.
             // That makes 3 × 16000 × 2 = 96000 units from the emoji alone, while counting code
             // points would give 48000 and let the job through.
             l.store.db.run("UPDATE reserve_transfers SET payload = json_set(payload, '$.tillName', ?)", big);
         },
         good, "Историята е твърде голяма. Нужна е отделна проверка."},
    };
    for (const Case& c : cases) {
        Retirement l;
        if (c.arrange) c.arrange(l);
        // Comparing the whole database, not just the retirements table, also catches a stray log
        // entry or a changed sale.
        const std::string before = test_support::database_contents(l.store.db);
        EXPECT_EQ(refusal([&] { recovery_operations::submit(l.store, c.data); }), c.message) << c.what;
        EXPECT_EQ(test_support::database_contents(l.store.db), before) << c.what;
    }
}

// Three parts in conflict, pending and synced show that the first two are retired together and the
// accepted one is left alone.
TEST(TransferRetirement, MonthlyPurchaseRetiresEveryUnacceptedPartOnce) {
    Retirement l;
    l.queued(SaleSpec{});
    l.queued(SaleSpec{.id = "s-2"}, "pending");
    l.queued(SaleSpec{.id = "s-3"}, "synced");
    for (const char* id : {"s-1", "s-2", "s-3"}) l.monthly(id, "m-1");

    EXPECT_EQ(recovery_operations::submit(l.store, l.data()),
              (Json{{"ok", true}, {"operationId", "retire-0001"}, {"state", "pending"}}));
    // The same request again returns the stored answer; the event count below shows that it was
    // not logged twice.
    EXPECT_EQ(recovery_operations::submit(l.store, l.data())["state"], "pending");
    EXPECT_EQ(refusal([&] { recovery_operations::submit(l.store, l.data("s-1", "друга")); }),
              "Повторен номер с различни данни.");
    // A new operation id for the sibling s-2 is still refused, because the pending job already
    // covers that sale.
    Json other = l.data("s-2");
    other["operationId"] = "retire-0002";
    EXPECT_EQ(refusal([&] { recovery_operations::submit(l.store, other); }), "Проверката вече чака потвърждение.");
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'transfer-retirement-requested'"), 1);

    // Overview: the open operation is listed until it settles.
    const Json items = recovery_operations::overview(l.store);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["saleId"], "retirement:retire-0001");
    EXPECT_EQ(items[0]["label"], "Резултатът се проверява");
    EXPECT_EQ(items[0]["targetSaleId"], "s-1");

    l.drain();
    ASSERT_EQ(l.sent.size(), 1u);
    ASSERT_EQ(l.sent[0]["transfers"].size(), 2u);
    EXPECT_EQ(l.state(), "retired");
    for (const char* id : {"s-1", "s-2"}) {
        const Json sale = sales::find(l.store, id);
        EXPECT_EQ(sale["status"], "cancelled") << id;
        // Revision 2 means a single increment from 1, so the sale was closed once.
        EXPECT_EQ(sale["revision"], 2) << id;
        EXPECT_EQ(*reserve::transfer_state(l.store, id), "retired") << id;
    }
    EXPECT_EQ(sales::find(l.store, "s-3")["status"], "active");
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'cancel' AND employee = 'Мария'"), 2);
    EXPECT_TRUE(recovery_operations::overview(l.store).empty());

    // The transfers' own drain never sends a retired one again.
    int submits = 0;
    // With s-1 and s-2 retired and s-3 synced, the ordinary transfer drain has nothing left to
    // send.
    reserve::drain(l.store, [&](Store&, const Json&) {
        ++submits;
        return Json::object();
    });
    EXPECT_EQ(submits, 0);
}

// Four cases spoil the receipt and one changes the sale after submission. All must end alike, with
// the job pending and both the sale and its transfer untouched.
TEST(TransferRetirement, ReceiptOrSaleThatNoLongerFitsLeavesTheRowPending) {
    struct Case {
        const char* what;
        Json sale_ids;
        std::string state;
        std::function<void(Retirement&)> meanwhile;
    };
    const Case cases[] = {
        {"other sales", Json::array({"s-1", "s-9"}), "retired", {}},
        {"no sales named", Json::array(), "retired", {}},
        {"a sale named by a number besides", Json::array({"s-1", 5}), "retired", {}},
        {"not a final state", nullptr, "pending", {}},
        {"transferred meanwhile", nullptr, "retired",
         [](Retirement& l) {
             Json body = sales::find(l.store, "s-1");
             body["transferred"] = true;
             // Writes the body directly, standing in for a confirmation that arrives between the
             // request and its receipt.
             l.store.db.run("UPDATE sales SET body = ? WHERE id = 's-1'", json::storage(body));
         }},
    };
    for (const Case& c : cases) {
        Retirement l;
        l.queued(SaleSpec{});
        recovery_operations::submit(l.store, l.data());
        if (c.meanwhile) c.meanwhile(l);
        l.sale_ids = c.sale_ids;
        l.reply_state = c.state;
        // Taken after the change made in the meantime, so the later comparison shows just what
        // drain did to the sale.
        const Json sale = sales::find(l.store, "s-1");
        // Draining twice and counting two sends proves that the rejected job stays in the queue
        // and is tried again.
        l.drain();
        l.drain();
        EXPECT_EQ(l.sent.size(), 2u) << c.what;
        EXPECT_EQ(l.state(), "pending") << c.what;
        EXPECT_EQ(sales::find(l.store, "s-1"), sale) << c.what;
        EXPECT_EQ(*reserve::transfer_state(l.store, "s-1"), "conflict") << c.what;
    }
}

TEST(TransferRetirement, ConflictStaysListedUntilReviewed) {
    Retirement l;
    l.queued(SaleSpec{});
    recovery_operations::submit(l.store, l.data());
    // Review is refused while the job is pending, since there is no outcome to acknowledge yet.
    EXPECT_EQ(refusal([&] { recovery_operations::review(l.store, "retire-0001", "Мария", "видяно"); }),
              "Резултатът още не е потвърден.");
    l.reply_state = "conflict";
    l.drain();
    EXPECT_EQ(l.state(), "conflict");
    // A conflict receipt passes the check on its sale ids but settles the row without cancelling
    // anything.
    EXPECT_EQ(sales::find(l.store, "s-1")["status"], "active");
    Json items = recovery_operations::overview(l.store);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["state"], "conflict");
    EXPECT_EQ(items[0]["label"], "Покупката е приета. Обнови и използвай обичайната отмяна.");
    // An operator made of blanks counts as missing, and the row stays in conflict for the valid
    // review that follows.
    EXPECT_EQ(refusal([&] { recovery_operations::review(l.store, "retire-0001", " ", "видяно"); }),
              "Задай служител и бележка.");
    EXPECT_EQ(recovery_operations::review(l.store, "retire-0001", "Мария", "видяно"), (Json{{"ok", true}}));
    EXPECT_EQ(l.state(), "reviewed");
    EXPECT_TRUE(recovery_operations::overview(l.store).empty());
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'transfer-retirement-reviewed' AND target = 's-1'"), 1);
}

TEST(TransferRetirement, PendingAndConflictRowsHoldBackARestoreAndOnlyPendingOnesThePoller) {
    struct Case {
        const char* state;
        bool blocks, pending;
    };
    // The two flags differ for "conflict" alone: it blocks a restore because someone must still
    // look at it, but there is no reply left to poll for.
    for (const Case& c : {Case{"pending", true, true}, Case{"conflict", true, false}, Case{"applied", false, false},
                          Case{"retired", false, false}, Case{"reviewed", false, false}}) {
        Retirement l;
        l.queued(SaleSpec{});
        recovery_operations::submit(l.store, l.data());
        l.store.db.run("UPDATE transfer_retirements SET state = ?", std::string(c.state));
        refund_recovery::initialize(l.store);
        // The attempt table gets a row in the same state, so both queues are held to the same
        // expectations in the loop below.
        l.store.db.run("INSERT INTO refund_attempt_retirements VALUES ('attempt-0001', '{}', ?, '')", std::string(c.state));
        for (const auto& [blocker, pending] :
             {std::pair{refund_queues::transfer_retirements_blocker(), refund_queues::transfer_retirements_pending()},
              std::pair{refund_queues::attempt_retirements_blocker(), refund_queues::attempt_retirements_pending()}}) {
            EXPECT_EQ(blocker.holds(l.store), c.blocks) << c.state;
            EXPECT_EQ(blocker.label, "неприключили операции на устройството");
            EXPECT_EQ(pending.holds(l.store), c.pending) << c.state;
        }
        EXPECT_EQ(recovery_operations::pending(l.store), c.pending) << c.state;
        EXPECT_EQ(refund_recovery::pending(l.store), c.pending) << c.state;
    }
}

}  // namespace
}  // namespace mealtix
