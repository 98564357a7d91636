/*
 * Runs refund processing, cancellation and recheck against a prepared ledger, then plays the sync
 * cycle by calling drain with a scripted gateway. Most tests follow one path: preview a plan,
 * commit it through process or cancel, drain, then read the queue record back to see its status,
 * error and receipt. The ledger's database is the state shared between these steps, so their order
 * matters: a record has to be queued before it can be read, changed or drained. Refusals are
 * compared by their exact text, and database dumps taken before and after show that a refused or
 * repeated call wrote nothing.
 */
#include "refunds/refund_processing.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "refunds/refund_plans.hpp"
#include "refunds/refund_queue.hpp"
#include "testing/fixtures.hpp"
#include "testing/refund_ledger.hpp"

namespace mealtix {
namespace {

using refund_test::SaleSpec;
using test_support::refusal;
namespace proc = refund_processing;

// The request text holds weekday, date and meal; it resolves to the coupon 2026-03-02, day index
// 0. Several days are joined with " | " in the tests that need more than one coupon.
const char* const kMonday = "Понеделник – 02.03.2026 → Обяд";

// A ledger with one shared request for Monday's lunch of a Google copy.
struct Refunds : refund_test::Ledger {
    // The sale carries both a lunch and a snack on day 0, yet the request asks for the lunch
    // alone, so the default plan has one coupon of 360 cents. The local id "google-sale:g-1" and
    // the remote id "g-1" differ on purpose: plans and jobs are expected to name the remote one.
    Refunds() {
        SaleSpec s;
        s.id = "google-sale:g-1";
        s.remote = "g-1";
        s.source = "google-snapshot";
        s.days[0] = {"Обяд", true};
        sale(s);
        snapshot(Json::array({google_request("g-req", kMonday)}));
    }
    Json plan(const std::string& id = "google:g-req") { return refund_plans::preview(store, id, env); }
    // Dereferences the lookup without a check, so a record must already be queued for the id. Call
    // it after process or cancel, not on a fresh ledger.
    Json record(const std::string& id = "google:g-req") { return *refund_queue::open_record(store, id); }
    // Overwrites single members of a queued record and saves it past the checks of process and
    // cancel. Tests use it to reach states such as "synced" or paid without a drain; the other
    // members keep their values.
    void set(const std::string& id, const Json& members) {
        Json r = record(id);
        for (const auto& [key, value] : members.items()) r[key] = value;
        refund_queue::save(store, r);
    }
    // A dump of the whole database. Equal dumps before and after a call prove that no table
    // changed, which is stronger than comparing the one record.
    std::string contents() { return test_support::database_contents(store.db); }
};

// Answers each submission from a script and keeps what was sent.
struct FakeGateway {
    struct Sent {
        std::string operation_id;
        Json job;
    };
    // Filled before the script is read, so a submission that ends in a lost connection is counted
    // here too.
    std::vector<Sent> sent;
    // Per submission: a receipt state ("pending", "applied", "conflict"), "lost" for a
    // dropped connection, or "garbled" for a reply without the operation's identity.
    std::deque<std::string> script;

    // The returned function holds a pointer to this gateway, so the gateway must outlive each
    // drain that uses it. One script entry is used up per submission, and an empty script answers
    // "applied".
    refund_queue::Submit submit() {
        return [this](const std::string& op, const Json& job) {
            sent.push_back({op, job});
            const std::string next = script.empty() ? "applied" : script.front();
            if (!script.empty()) script.pop_front();
            if (next == "lost") throw GoogleConnectionError("Няма потвърдена връзка с Google. Изтекло време.", true);
            Json reply = {{"operationId", next == "garbled" ? "other" : op}, {"state", next}};
            // The state is made a valid "applied" so that the wrong operation id is the sole
            // reason for the refusal by checked_receipt.
            if (next == "garbled") reply["state"] = "applied";
            if (next == "conflict") reply["error"] = "Google отказа връщането.";
            return proc::checked_receipt(reply, op);
        };
    }
};

// Processing is idempotent per request: the first call stores the attempt, and a later call by
// another employee reports alreadyProcessed and leaves the first operator and operation id in
// place.
TEST(RefundProcessing, ProcessStoresOneAttemptAndRefusesAChangedPlan) {
    Refunds l;
    const Json plan = l.plan();
    EXPECT_EQ(refusal([&] { proc::process(l.store, "google:g-req", plan, "  ", l.env); }), "Задай служител.");

    Json changed = plan;
    // The coupon and the total are lowered together from 360 to 300, so the plan still adds up.
    // The refusal must therefore come from comparing it with the current purchases, not from
    // checking its sum.
    changed["coupons"][0]["cents"] = 300;
    changed["cents"] = 300;
    const std::string before = l.contents();
    EXPECT_EQ(refusal([&] { proc::process(l.store, "google:g-req", changed, "Мария", l.env); }),
              "Покупките са променени. Прегледай отново сумата.");
    EXPECT_EQ(l.contents(), before);

    // The operator's name is passed with spaces around it and stored trimmed; the name of blanks
    // above counts as missing for the same reason.
    EXPECT_EQ(proc::process(l.store, "google:g-req", plan, " Мария ", l.env), (Json{{"ok", true}, {"queued", true}}));
    const Json stored = l.record();
    EXPECT_EQ(stored["plan"], plan);
    EXPECT_EQ(stored["operator"], "Мария");
    EXPECT_EQ(stored["syncStatus"], "pending");
    EXPECT_EQ(stored["previousAttempts"], Json::array());
    // 68 characters are the 4 of the "mac_" prefix plus 64 more.
    EXPECT_EQ(stored["processOperationId"].get<std::string>().size(), 68u);
    EXPECT_TRUE(stored["processOperationId"].get<std::string>().starts_with("mac_"));

    const std::string after = l.contents();
    EXPECT_EQ(proc::process(l.store, "google:g-req", plan, "Иван", l.env),
              (Json{{"ok", true}, {"alreadyProcessed", true}}));
    EXPECT_EQ(l.contents(), after);
    // The coupon is held now: another request for it finds nothing left.
    l.snapshot(Json::array({l.google_request("g-req", kMonday), l.google_request("g-two", kMonday)}));
    // The first refund is still pending here and nothing was delivered, so a coupon is held from
    // the moment its refund is queued, not from the gateway's receipt.
    EXPECT_EQ(refusal([&] { l.plan("google:g-two"); }),
              "Няма невърнат купон с потвърдена цена в тази база: 2026-03-02 · Обяд");
}

TEST(RefundProcessing, AnOpenChangeOfThePurchaseHoldsProcessingBack) {
    Refunds l;
    // Puts a pending operation on the purchase directly into its table. While such a row is open
    // the purchase may still change, so a refund must not be fixed on it.
    l.store.db.run("INSERT INTO google_sale_operations(id, local_id, payload, state, error, result) "
                   "VALUES ('op-1', ?, '{}', 'pending', '', '')",
                   "google-sale:g-1");
    // The plan is built inside the lambda, so the test accepts the refusal from the preview as
    // well as from process.
    EXPECT_EQ(refusal([&] { proc::process(l.store, "google:g-req", l.plan(), "Мария", l.env); }),
              "Покупката чака потвърждение или сверяване на промяна от Google.");
}

TEST(RefundProcessing, EntryPointsProcessOnlyWhatWasConfirmed) {
    Refunds l;
    SaleSpec s;
    s.id = "s-local";
    s.days[1] = {"Обяд", false};
    l.sale(s);
    l.local_request("ret-0000000001", {{"2026-03-03", "Обяд"}});

    const std::string before = l.contents();
    // A missing amount, a wrong one, a floating-point 360.0 and the text "360" all count as
    // unconfirmed. Each gets the plan and the amount back instead of an error, and the dump below
    // shows that asking changes nothing. Only the integer 360 starts the processing.
    for (const Json& amount : {Json(nullptr), Json(359), Json(360.0), Json("360")}) {
        const Json out = proc::process_confirmed(l.store, Json{{"id", "ret-0000000001"}, {"confirmedAmount", amount}}, l.env);
        EXPECT_EQ(out["requiresConfirmation"], true) << amount;
        EXPECT_EQ(out["amount"], 360);
        EXPECT_EQ(out["plan"]["coupons"][0]["saleId"], "s-local");
    }
    EXPECT_EQ(l.contents(), before);
    EXPECT_EQ(proc::process_confirmed(l.store, Json{{"id", "ret-0000000001"}, {"confirmedAmount", 360}}, l.env),
              (Json{{"ok", true}, {"queued", true}}));
    // No operator was passed in the body; the name comes from the current employee.
    EXPECT_EQ(l.record("ret-0000000001")["operator"], "Мария");

    // The RPC takes only the plan exactly as previewed, members in any order.
    const char* unseen = "Прегледай купоните и потвърди проверената сума преди обработване.";
    Json plan = l.plan();
    EXPECT_EQ(refusal([&] { proc::mark_processed(l.store, Json::array({"google:g-req"}), l.env); }), unseen);
    Json other = plan;
    // Changing the total alone, with the coupons left as they were, is enough for the refusal.
    other["cents"] = 1;
    EXPECT_EQ(refusal([&] { proc::mark_processed(l.store, Json::array({"google:g-req", other}), l.env); }), unseen);
    std::vector<std::string> keys;
    // Inserting each key at the front makes the rebuilt object receive its members in reverse
    // order, while their values stay equal to the preview.
    for (const auto& [key, value] : plan.items()) keys.insert(keys.begin(), key);
    Json reordered = Json::object();
    for (const std::string& key : keys) reordered[key] = plan[key];
    EXPECT_EQ(proc::mark_processed(l.store, Json::array({"google:g-req", reordered}), l.env)["queued"], true);
}

// Walks one refund through its whole cancellation: refused while pending, refused for a changed
// plan or a paid refund, then queued, delivered and repeated. The steps build on each other's
// stored state and cannot be reordered.
TEST(RefundProcessing, CancellationOnlyOfAConfirmedUnpaidRefundSeenUnchanged) {
    Refunds l;
    SaleSpec two;
    two.id = "google-sale:g-2";
    two.remote = "g-2";
    two.source = "google-snapshot";
    two.created = "2026-03-02T09:00:00+02:00";
    // Day 1 is Tuesday. With Monday's lunch from the first sale and Tuesday's from this one, the
    // plan has two coupons, which the swap below needs.
    two.days[1] = {"Обяд", false};
    l.sale(two);
    l.snapshot(Json::array({l.google_request("g-req", "Понеделник – 02.03.2026 → Обяд | Вторник – 03.03.2026 → Обяд")}));
    const Json plan = l.plan();
    proc::process(l.store, "google:g-req", plan, "Мария", l.env);

    const auto cancel = [&](const Json& seen) { return proc::cancel(l.store, "google:g-req", "грешка", "Мария", seen); };
    // The refund is still pending here, yet the message is about the reason, so operator and
    // reason are checked before the refund's state. A blank reason fails, and so does one of 1001
    // characters, one over the limit.
    EXPECT_EQ(refusal([&] { proc::cancel(l.store, "google:g-req", " ", "Мария", plan); }),
              "Задай служител и причина (до 1000 символа).");
    EXPECT_EQ(refusal([&] { proc::cancel(l.store, "google:g-req", std::string(1001, 'a'), "Мария", plan); }),
              "Задай служител и причина (до 1000 символа).");
    const char* not_allowed = "Анулиране е позволено само за потвърдено, неизплатено връщане.";
    EXPECT_EQ(refusal([&] { cancel(plan); }), not_allowed);  // still pending

    // Stands in for a drain with an "applied" receipt, since a refund can be cancelled only once
    // Google has confirmed it.
    l.set("google:g-req", Json{{"syncStatus", "synced"}});
    Json swapped = plan;
    // Same coupons and same total, but another order. The order of coupons is part of what staff
    // saw, unlike the order of an object's members, so this counts as a change.
    std::swap(swapped["coupons"][0], swapped["coupons"][1]);
    const std::string before = l.contents();
    EXPECT_EQ(refusal([&] { cancel(swapped); }), "Връщането е променено. Обнови и прегледай отново.");
    EXPECT_EQ(refusal([&] { cancel(Json()); }), "Връщането е променено. Обнови и прегледай отново.");
    // Each of the three payment marks has to block the cancellation by itself. Every case gets a
    // fresh ledger so that one mark can't hide the lack of another, and the plan previewed on the
    // first ledger is accepted because both hold the same sales.
    for (const Json& paid : {Json{{"paidAt", "2026-03-04T11:00:00+02:00"}}, Json{{"paymentPending", true}},
                             Json{{"paidLocallyAt", "2026-03-04T11:00:00+02:00"}}}) {
        Refunds p;
        p.sale(two);
        p.snapshot(Json::array({p.google_request("g-req", "Понеделник – 02.03.2026 → Обяд | Вторник – 03.03.2026 → Обяд")}));
        proc::process(p.store, "google:g-req", plan, "Мария", p.env);
        Json members = paid;
        members["syncStatus"] = "synced";
        p.set("google:g-req", members);
        EXPECT_EQ(refusal([&] { proc::cancel(p.store, "google:g-req", "грешка", "Мария", plan); }), not_allowed) << paid;
    }
    EXPECT_EQ(l.contents(), before);

    EXPECT_EQ(cancel(plan), (Json{{"ok", true}, {"queued", true}}));
    // Repeating a cancellation that is still waiting gives the same reply but no second event, as
    // the count of 1 below shows.
    EXPECT_EQ(cancel(plan), (Json{{"ok", true}, {"queued", true}}));
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'refund-cancellation-request'"), 1);
    EXPECT_EQ(l.record()["cancellationReason"], "грешка");

    FakeGateway gateway;
    proc::drain(l.store, gateway.submit());
    ASSERT_EQ(gateway.sent.size(), 1u);
    EXPECT_EQ(gateway.sent[0].job["action"], "cancel");
    EXPECT_EQ(gateway.sent[0].job["reason"], "грешка");
    EXPECT_EQ(l.record()["plan"]["cancelled"], true);
    EXPECT_EQ(l.record()["cancellationPending"], false);
    // The stored plan now carries the cancelled mark and no longer equals the one passed in. The
    // answer is still alreadyCancelled, so that state is recognised before the plans are compared.
    EXPECT_EQ(cancel(plan), (Json{{"ok", true}, {"alreadyCancelled", true}}));
    EXPECT_EQ(refusal([&] { l.plan(); }), "Връщането е анулирано. Заявлението остава приключено.");
    // Its coupons are free again for another request.
    l.snapshot(Json::array({l.google_request("g-req", kMonday), l.google_request("g-two", kMonday)}));
    EXPECT_EQ(l.plan("google:g-two")["coupons"][0]["saleId"], "g-1");
}

// Here the refund was never queued on this till. Without a shared record the cancellation is
// refused; with one, cancel builds the queue record from it.
TEST(RefundProcessing, CancellingARefundKnownOnlyFromTheSharedLedger) {
    Refunds l;
    const char* missing = "Липсва потвърдено връщане от Google.";
    EXPECT_EQ(refusal([&] { proc::cancel(l.store, "google:g-req", "грешка", "Мария", Json::object()); }), missing);
    Json shared = refund_test::record("g-req", {{"g-1", "2026-03-02", "Обяд", 0, 360}});
    shared["operator"] = "Иван";
    l.snapshot(Json::array({l.google_request("g-req", kMonday)}), Json::array({shared}));
    EXPECT_EQ(proc::cancel(l.store, "google:g-req", "грешка", "Мария", shared)["queued"], true);
    const Json made = l.record();
    EXPECT_EQ(made["plan"], shared);
    // The operator stays the one who processed the refund, not the employee cancelling it. The
    // status starts as "synced" because the shared ledger already holds the refund, and
    // cancellationPending marks what is left to deliver.
    EXPECT_EQ(made["operator"], "Иван");
    EXPECT_EQ(made["syncStatus"], "synced");
    EXPECT_EQ(made["cancellationPending"], true);
}

// Maps each kind of reply to the record it leaves. A "conflict" and an unusable receipt both end
// in "conflict", while a lost connection leaves the record pending with no error, so the next
// drain can send it again.
TEST(RefundProcessing, DrainFollowsEachReceipt) {
    struct Case {
        const char* script;
        const char* status;
        const char* error;
    } cases[] = {
        {"pending", "pending", ""},
        {"applied", "synced", ""},
        {"conflict", "conflict", "Google отказа връщането."},
        {"garbled", "conflict", "Невалидно потвърждение от защитената опашка."},
        {"lost", "pending", ""},
    };
    for (const Case& c : cases) {
        Refunds l;
        proc::process(l.store, "google:g-req", l.plan(), "Мария", l.env);
        const std::string op = l.record()["processOperationId"];
        FakeGateway gateway;
        gateway.script = {c.script};
        proc::drain(l.store, gateway.submit());
        const Json after = l.record();
        EXPECT_EQ(after["syncStatus"], c.status) << c.script;
        EXPECT_EQ(after["error"], c.error) << c.script;
        ASSERT_EQ(gateway.sent.size(), 1u);
        EXPECT_EQ(gateway.sent[0].operation_id, op);
        // The job names things as the shared ledger does: "google:g-req" becomes "g-req" and the
        // coupon's sale is "g-1", not the local "google-sale:g-1".
        EXPECT_EQ(gateway.sent[0].job,
                  (Json{{"action", "process"},
                        {"requestId", "g-req"},
                        {"operator", "Мария"},
                        {"preview", Json{{"cents", 360},
                                         {"coupons", Json::array({Json{{"saleId", "g-1"},
                                                                       {"date", "2026-03-02"},
                                                                       {"dayIndex", 0},
                                                                       {"type", "Обяд"},
                                                                       {"cents", 360}}})}}}}))
            << c.script;
        // A receipt is kept for pending, applied and conflict replies. A lost reply brings none,
        // and a garbled one is rejected before it can be stored.
        const bool stored = std::string(c.script) != "lost" && std::string(c.script) != "garbled";
        EXPECT_EQ(after.contains("processReceipt"), stored) << c.script;
        // A pending receipt is asked again under the same identity.
        if (std::string(c.script) == "pending") {
            // The script is used up by now, so this submission is answered "applied". Keeping the
            // operation id lets the gateway recognise the same processing instead of taking it for
            // a second refund.
            proc::drain(l.store, gateway.submit());
            ASSERT_EQ(gateway.sent.size(), 2u);
            EXPECT_EQ(gateway.sent[1].operation_id, op);
            EXPECT_EQ(l.record()["syncStatus"], "synced");
        }
    }
}

// A recheck applies only to a processing in conflict: it is refused with no record and while the
// record is pending. It puts the record back to pending and leaves the sending to the next drain.
TEST(RefundProcessing, RecheckSendsARefusedProcessingAgain) {
    Refunds l;
    const char* elsewhere = "Използвай прегледа на конкретната финансова операция.";
    EXPECT_EQ(refusal([&] { proc::recheck_processing(l.store, "google:g-req"); }), elsewhere);
    proc::process(l.store, "google:g-req", l.plan(), "Мария", l.env);
    EXPECT_EQ(refusal([&] { proc::recheck_processing(l.store, "google:g-req"); }), elsewhere);  // not in conflict

    FakeGateway gateway;
    gateway.script = {"conflict"};
    proc::drain(l.store, gateway.submit());
    proc::drain(l.store, gateway.submit());  // a conflict waits for staff
    EXPECT_EQ(gateway.sent.size(), 1u);
    EXPECT_EQ(proc::recheck_processing(l.store, "google:g-req"), (Json{{"ok", true}}));
    EXPECT_EQ(l.record()["syncStatus"], "pending");
    EXPECT_EQ(l.record()["error"], "Резултатът се проверява");
    proc::drain(l.store, gateway.submit());
    EXPECT_EQ(gateway.sent[1].operation_id, gateway.sent[0].operation_id);
    EXPECT_EQ(l.record()["syncStatus"], "synced");

    // The status is forced back to "conflict" while the stored receipt still says "applied". The
    // recheck goes by the receipt, so a processing that was accepted isn't sent again.
    l.set("google:g-req", Json{{"syncStatus", "conflict"}});
    EXPECT_EQ(refusal([&] { proc::recheck_processing(l.store, "google:g-req"); }),
              "Обработването е прието. Обнови Google копието.");
    // The applied receipt is still there, but the message changes, so a payment identity is looked
    // at first: once a payout has begun, the conflict belongs to that operation.
    l.set("google:g-req", Json{{"paymentOperationId", "mac_x"}});
    EXPECT_EQ(refusal([&] { proc::recheck_processing(l.store, "google:g-req"); }), elsewhere);
}

// The first record keeps its outcome, the second stays pending without a receipt, and the third
// isn't even tried. The count of 2 includes the lost submission.
TEST(RefundProcessing, ALostConnectionLeavesTheRestOfTheListUntouched) {
    Refunds l;
    SaleSpec more;
    more.id = "google-sale:g-3";
    more.remote = "g-3";
    more.source = "google-snapshot";
    // The three requests need two Monday lunches and one snack. The default sale supplies one
    // lunch and the snack, and this sale the second lunch; without it the third plan would find no
    // coupon.
    more.days[0] = {"Обяд", false};
    l.sale(more);
    l.snapshot(Json::array({l.google_request("g-a", "Понеделник – 02.03.2026 → Обяд"),
                            l.google_request("g-b", "Понеделник – 02.03.2026 → Закуска"),
                            l.google_request("g-c", "Понеделник – 02.03.2026 → Обяд")}));
    for (const char* id : {"google:g-a", "google:g-b", "google:g-c"}) proc::process(l.store, id, l.plan(id), "Мария", l.env);
    const Json third = l.record("google:g-c");

    FakeGateway gateway;
    gateway.script = {"applied", "lost", "applied"};
    proc::drain(l.store, gateway.submit());
    EXPECT_EQ(gateway.sent.size(), 2u);
    EXPECT_EQ(l.record("google:g-a")["syncStatus"], "synced");
    EXPECT_EQ(l.record("google:g-b")["syncStatus"], "pending");
    EXPECT_FALSE(l.record("google:g-b").contains("processReceipt"));
    EXPECT_EQ(l.record("google:g-c"), third);
}

// A local request passes two gates before it is sent: the gateway must support manual requests,
// then the till's purchases must have reached Google. Both leave a reason in the record's error,
// and failing the second keeps it pending, so a later drain carries on by itself.
TEST(RefundProcessing, LocalRequestsWaitForTheirPurchasesAndTheGatewayVersion) {
    Refunds l;
    SaleSpec own;
    own.id = "s-own";
    own.days[1] = {"Кюфте", true};
    l.sale(own);
    l.local_request("ret-0000000001", {{"2026-03-03", "Кюфте"}, {"2026-03-03", "Закуска"}});
    proc::process(l.store, "ret-0000000001", l.plan("ret-0000000001"), "Мария", l.env);

    FakeGateway gateway;
    l.snapshot(Json::array(), Json::array(), Json{{"manualRequestsVersion", nullptr}});
    proc::drain(l.store, gateway.submit());
    EXPECT_EQ(l.record("ret-0000000001")["error"], "Нужно е обновяване на Google връзката за местни заявления.");

    l.snapshot(Json::array());
    proc::drain(l.store, gateway.submit());
    EXPECT_TRUE(gateway.sent.empty());
    EXPECT_EQ(l.record("ret-0000000001")["syncStatus"], "pending");
    EXPECT_EQ(l.record("ret-0000000001")["error"], "Чака прехвърляне на локалните покупки в Google. Не изплащай сума.");

    // Saves the same sale again as transferred. Nothing else changes between the two drains, so
    // the transfer alone releases the refund.
    own.transferred = true;
    l.sale(own);
    proc::drain(l.store, gateway.submit());
    ASSERT_EQ(gateway.sent.size(), 1u);
    // The two coupons of one date are merged into a single day: the lunch "Кюфте" is sent as
    // "Специално меню" and the snack becomes the flag true.
    EXPECT_EQ(gateway.sent[0].job["manual"],
              (Json{{"requestId", "ret-0000000001"},
                    {"student", "Ана Колева"},
                    {"className", "1А"},
                    {"operatorName", "Мария"},
                    {"allowLate", false},
                    {"days", Json::array({Json{{"date", "2026-03-03"}, {"lunch", "Специално меню"}, {"snack", true}}})}}));
    EXPECT_EQ(l.record("ret-0000000001")["syncStatus"], "synced");
}

// Unlike a purchase that has not been transferred yet, a transferred one that no longer matches
// won't come right by waiting. The record goes to conflict and nothing is sent.
TEST(RefundProcessing, ATransferredPurchaseThatChangedIsAConflict) {
    struct Case {
        const char* name;
        std::function<void(SaleSpec&)> change;
    } cases[] = {
        {"cancelled", [](SaleSpec& s) { s.status = "cancelled"; }},
        {"another price", [](SaleSpec& s) { s.prices["Обяд"] = 400; }},
        {"the day no longer holds it", [](SaleSpec& s) { s.days[1] = {"", true}; }},
    };
    for (const Case& c : cases) {
        Refunds l;
        SaleSpec own;
        own.id = "s-own";
        own.days[1] = {"Обяд", true};
        l.sale(own);
        l.local_request("ret-0000000001", {{"2026-03-03", "Обяд"}});
        proc::process(l.store, "ret-0000000001", l.plan("ret-0000000001"), "Мария", l.env);
        // The change must come after process. Made earlier, it would be part of the preview, and
        // there would be no difference for the drain to find.
        own.transferred = true;
        c.change(own);
        l.sale(own);
        FakeGateway gateway;
        proc::drain(l.store, gateway.submit());
        EXPECT_TRUE(gateway.sent.empty()) << c.name;
        EXPECT_EQ(l.record("ret-0000000001")["syncStatus"], "conflict") << c.name;
        EXPECT_EQ(l.record("ret-0000000001")["error"],
                  "Прехвърленият купон е променен или анулиран. Нужно е сверяване на връщането.")
            << c.name;
    }
}

// With this version in the snapshot the drain skips the cancellation and leaves the record exactly
// as it was, without the error text that waiting local requests get. The fixture's default
// snapshot then lets it through.
TEST(RefundProcessing, ACancellationWaitsSilentlyForItsGatewayVersion) {
    Refunds l;
    const Json plan = l.plan();
    proc::process(l.store, "google:g-req", plan, "Мария", l.env);
    l.set("google:g-req", Json{{"syncStatus", "synced"}});
    proc::cancel(l.store, "google:g-req", "грешка", "Мария", plan);
    l.snapshot(Json::array({l.google_request("g-req", kMonday)}), Json::array(),
               Json{{"refundCancellationVersion", 2}});
    const Json before = l.record();
    FakeGateway gateway;
    proc::drain(l.store, gateway.submit());
    EXPECT_TRUE(gateway.sent.empty());
    EXPECT_EQ(l.record(), before);

    // A refused cancellation ends the pending state and shows the refusal.
    l.snapshot(Json::array({l.google_request("g-req", kMonday)}));
    gateway.script = {"conflict"};
    proc::drain(l.store, gateway.submit());
    EXPECT_EQ(l.record()["syncStatus"], "conflict");
    // The flag must be cleared along with the conflict, otherwise the refused cancellation would
    // still look as if it were waiting for delivery.
    EXPECT_EQ(l.record()["cancellationPending"], false);
    EXPECT_EQ(l.record()["error"], "Google отказа връщането.");
}

}  // namespace
}  // namespace mealtix
