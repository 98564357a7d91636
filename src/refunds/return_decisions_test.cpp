/*
 * Exercises the return decision flow end to end on a small ledger: a decision is saved, waits in
 * the queue, is sent through a scripted gateway, and the result is read back from the store, the
 * request row and the refund preview. The fixture seeds two pupils with overlapping purchases, so
 * a wrong pupil or purchase shows up as a different sale id. The fake gateway takes the place of
 * the network and turns script words into receipts or exceptions. Cases in a table mostly get a
 * fresh ledger, because a saved decision changes what the next save may do. Refusal tests compare
 * the exact user message, and some also compare the database before and after.
 */
#include "refunds/return_decisions.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include "core/errors.hpp"
#include "refunds/refund_plans.hpp"
#include "refunds/refund_processing.hpp"
#include "refunds/refund_queue.hpp"
#include "refunds/refund_queues.hpp"
#include "refunds/refund_requests.hpp"
#include "testing/fixtures.hpp"
#include "testing/refund_ledger.hpp"

namespace mealtix {
namespace {

using refund_test::SaleSpec;
using test_support::refusal;
namespace rd = return_decisions;

// Two coupons separated by " | ", each written as day, date and menu. 02.03.2026 is a Monday, so
// the coupons fall on days[0] and days[1] of a sale in that week. The queue must send this text on
// unchanged as `originalCoupons`.
const char* const kMonTue = "Понеделник – 02.03.2026 → Обяд | Вторник – 03.03.2026 → Закуска";

// One shared request of Ана Колева (1А) for Monday's lunch and Tuesday's snack, a local
// request of hers, her purchase of both, and Иван Колев of the same class with a purchase
// of Monday's lunch only.
struct Decisions : refund_test::Ledger {
    // The order matters: the pupils are inserted before the sale is reassigned to one of them, and
    // the snapshot is shared last. Its two coupons are matched by Ana's sale alone, while Ivan's
    // sale covers just the Monday one.
    Decisions() {
        return_decision_queue::initialize(store);
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p-ivan', 'Иван Колев', 1, 'А')");
        store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p-bob', 'Боби Стоев', 2, 'Б')");
        SaleSpec s;
        s.id = "s-ana";
        // A day is a pair of lunch name and snack flag: {"Обяд", false} is a lunch without a
        // snack, and {"", true} on the next day is a snack without a lunch.
        s.days[0] = {"Обяд", false};
        s.days[1] = {"", true};
        sale(s);
        SaleSpec other;
        other.id = "s-ivan";
        other.days[0] = {"Обяд", false};
        // `sale` returns the stored body, which is then edited to belong to Ivan. The pupil is
        // held both in the `student` column and inside the body, so both are written together;
        // changing one alone would leave the row contradicting itself.
        Json body = sale(other);
        body["student"] = "p-ivan";
        body["name"] = "Иван Колев";
        store.db.run("UPDATE sales SET student = 'p-ivan', body = ? WHERE id = 's-ivan'", json::storage(body));
        local_request("local-req-1", {{"2026-03-02", "Обяд"}});
        share({});
    }
    // The snapshot with the shared request, its own decision when given.
    void share(const Json& decision, const Json& extra = Json{{"decisionsVersion", 1}}) {
        // Builds the row afresh and takes a new snapshot, so a test can call this again later to
        // change what Google reports while the local decision stays in the store.
        Json row = google_request("g-req", kMonTue);
        // A null value and an empty object both count as empty here, so `share({})` gives a row
        // without a decision.
        if (!decision.empty()) {
            row["decision"] = decision;
            // The original names are copied from the row itself, since a row carrying a decision
            // is expected to keep what was first written beside what was decided.
            row["originalStudent"] = row["student"];
            row["originalClassName"] = row["className"];
        }
        snapshot(Json::array({row}), Json::array(), extra);
    }
    // Starts from a valid resolution to Ana and lets `members` overwrite single fields, so a case
    // states just what differs. `save({})` passes null, over which the loop runs zero times, and
    // the defaults go through as they are.
    Json save(const Json& members) {
        Json body = {{"requestId", "google:g-req"}, {"action", "resolve"}, {"operator", "Мария"},
                     {"note", ""},                  {"studentId", "p-ana"}, {"saleIds", nullptr}};
        for (const auto& [key, value] : members.items()) body[key] = value;
        return rd::save(store, body);
    }
    // Dereferences the optional directly, so it may be called only when a decision is stored. A
    // test that expects none asks `stored` itself.
    Json decision(const std::string& id = "google:g-req") { return *return_decision_queue::stored(store, id); }
    Json row(const std::string& id = "google:g-req") { return *rd::request(store, id); }
    std::string contents() { return test_support::database_contents(store.db); }
};

// Answers each submission from a script: a receipt state, or "lost" / "refused" for a
// dropped connection or another failure.
struct FakeGateway {
    // Operation id and job of each submission in order. The entry is added before the reply is
    // chosen, so lost and refused submissions are recorded too.
    std::vector<std::pair<std::string, Json>> sent;
    std::deque<std::string> script;
    refund_queue::Submit submit() {
        // Captures `this`: the gateway object has to outlive the function it hands out. Changes to
        // `script` between two drains take effect, because the script is read at the time of
        // sending.
        return [this](const std::string& op, const Json& job) -> Json {
            sent.emplace_back(op, job);
            // An exhausted script answers "applied", so a test without a script gets its decisions
            // synced.
            const std::string next = script.empty() ? "applied" : script.front();
            if (!script.empty()) script.pop_front();
            if (next == "lost") throw GoogleConnectionError("Няма потвърдена връзка с Google.", true);
            if (next == "refused") throw RuleError("Невалиден отговор.");
            Json receipt = {{"operationId", op}, {"state", next}};
            if (next == "conflict") receipt["error"] = "Заявлението е променено в Google.";
            return receipt;
        };
    }
};

// A refusal must come before the first write. A full dump of the database is compared, so a stray
// event or a half-stored decision fails the case just as a wrong message would.
TEST(ReturnDecisions, RefusalsLeaveTheLedgerAsItWas) {
    struct Case {
        const char* name;
        Json body;
        std::string message;
    };
    const std::string invalid = "Невалидна бележка или служител.";
    const std::string not_open = "Липсва заявление или вече е обработено. Нужна е отделна корекция.";
    // Members listed here replace the valid defaults of `save`, leaving one reason for refusal per
    // case. The lengths of 121 and 1001 characters are refused, and a note or operator of blanks
    // counts as missing where text is required.
    const std::vector<Case> cases = {
        {"unknown action", {{"action", "approve"}}, invalid},
        {"blank operator", {{"operator", "  "}}, invalid},
        {"long operator", {{"operator", std::string(121, 'a')}}, invalid},
        {"long note", {{"note", std::string(1001, 'a')}}, invalid},
        {"note not a text", {{"note", 5}}, invalid},
        {"rejection without reason", {{"action", "reject"}, {"note", "  "}}, "Въведи причина за отказа."},
        {"unknown request", {{"requestId", "google:nobody"}}, not_open},
        {"unknown pupil", {{"studentId", "p-none"}}, "Избери ученик от списъка."},
        {"empty purchase list", {{"saleIds", Json::array()}}, "Избери конкретни покупки."},
    };
    for (const Case& c : cases) {
        Decisions d;
        const std::string before = d.contents();
        EXPECT_EQ(refusal([&] { d.save(c.body); }), c.message) << c.name;
        EXPECT_EQ(d.contents(), before) << c.name;
    }
}

// Follows two decisions on one shared request. While the first is pending a second is refused,
// because the gateway has not yet confirmed the state it would build on; once drained to "synced",
// the second is accepted and points back to the first.
TEST(ReturnDecisions, ASecondDecisionWaitsForTheFirstAndKeepsItAsPrevious) {
    Decisions d;
    d.save({});
    const Json first = d.decision();
    EXPECT_EQ(first["syncStatus"], "pending");
    EXPECT_EQ(first["student"], "Ана Колева");
    // The id can be computed again from the stored decision, although that already carries its own
    // `operationId` and `syncStatus`. A change to the id's inputs must keep this equality.
    EXPECT_EQ(first["operationId"], return_decision_queue::operation_id(first));
    EXPECT_EQ(refusal([&] { d.save({{"studentId", "p-ivan"}}); }), "Изчакай потвърждението на предишното действие.");

    FakeGateway gateway;
    return_decision_queue::drain(d.store, gateway.submit());
    ASSERT_EQ(gateway.sent.size(), 1u);
    const Json& job = gateway.sent[0].second;
    // The job carries the shared ledger's own id "g-req", while the local store knows the same
    // request as "google:g-req".
    EXPECT_EQ(job["requestId"], "g-req");
    EXPECT_EQ(job["action"], "resolve");
    EXPECT_EQ(job["originalCoupons"], kMonTue);
    // A null `saleIds` means no purchases were chosen, and the job then omits the member instead
    // of sending null.
    EXPECT_FALSE(job.contains("saleIds"));
    EXPECT_EQ(d.decision()["syncStatus"], "synced");

    d.save({{"studentId", "p-ivan"}, {"note", " друг ученик "}});
    const Json second = d.decision();
    // The replaced decision is kept whole as `previous`, and its operation id also becomes
    // `expectedDecisionId`, which tells the gateway which decision this one was based on.
    EXPECT_EQ(second["previous"]["operationId"], first["operationId"]);
    EXPECT_EQ(second["expectedDecisionId"], first["operationId"]);
    EXPECT_EQ(second["note"], "друг ученик");
    EXPECT_EQ(d.count("SELECT count(*) FROM events WHERE kind = 'return-resolve' AND target = 'google:g-req'"), 2);
}

TEST(ReturnDecisions, RejectingALocalRequestSettlesItAtOnce) {
    Decisions d;
    d.save({{"requestId", "local-req-1"}, {"action", "reject"}, {"note", " дублирано "}});
    // No drain has run at this point: "local" is set by the save itself.
    EXPECT_EQ(d.decision("local-req-1")["syncStatus"], "local");
    auto q = d.store.db.prepare("SELECT body FROM requests WHERE id = 'local-req-1'");
    ASSERT_TRUE(q.step());
    const Json request = json::parse(q.text(0));
    EXPECT_EQ(request["status"], "rejected");
    EXPECT_EQ(request["rejectionNote"], "дублирано");
    EXPECT_TRUE(d.row("local-req-1")["rejected"]);
    // This save asks for a resolution, the default action, and is refused because a rejected
    // request stays rejected. The refund preview below refuses the same request for the same
    // reason.
    EXPECT_EQ(refusal([&] { d.save({{"requestId", "local-req-1"}}); }), "Заявлението вече е отказано.");
    EXPECT_EQ(refusal([&] { refund_plans::preview(d.store, "local-req-1", d.env); }),
              "Заявлението е отказано. Не се начислява сума.");
}

TEST(ReturnDecisions, ResolvingALocalRequestMovesItToThePupil) {
    Decisions d;
    d.save({{"requestId", "local-req-1"}, {"studentId", "p-ivan"}});
    const Json row = d.row("local-req-1");
    EXPECT_EQ(row["student"], "Иван Колев");
    EXPECT_EQ(row["originalStudent"], "Ана Колева");
    // Both pupils have a Monday lunch, so the coupon could be found in either purchase. Getting
    // "s-ivan" proves that the preview searches under the decided pupil and not the one first
    // written on the request.
    EXPECT_EQ(refund_plans::preview(d.store, "local-req-1", d.env)["coupons"][0]["saleId"], "s-ivan");
}

// Tabulates precedence between a local and a remote decision. With no local one the remote
// applies. A pending or conflicting local one holds against a remote resolution, a synced one
// gives way to the remote, and a remote rejection beats a pending local resolution.
TEST(ReturnDecisions, WhichDecisionApplies) {
    struct Case {
        const char* local_status;  // "" none
        const char* local_action;
        const char* remote_action;  // "" none
        const char* applies;        // "local", "remote", "none"
    };
    const std::vector<Case> cases = {
        {"", "", "", "none"},
        {"pending", "resolve", "", "local"},
        {"synced", "resolve", "", "local"},
        {"pending", "resolve", "reject", "remote"},
        {"pending", "reject", "resolve", "local"},
        {"synced", "reject", "resolve", "remote"},
        {"conflict", "resolve", "resolve", "local"},
        {"", "", "resolve", "remote"},
    };
    for (const Case& c : cases) {
        // The row is built by hand and given to `apply` directly, so precedence is tested without
        // a store. The two resolutions name different pupils, which makes the winner visible in
        // the result.
        Json row = {{"requestId", "google:r"}, {"student", "Ана"}, {"className", "1А"}};
        // A rejection names no pupil: the row keeps its own.
        if (*c.remote_action) {
            row["decision"] = {{"action", c.remote_action}};
            if (std::string(c.remote_action) == "resolve") row["decision"]["student"] = "Отдалечен";
        }
        Json decisions = Json::array();
        if (*c.local_status) {
            Json local = {{"requestId", "google:r"}, {"action", c.local_action}, {"syncStatus", c.local_status},
                          {"originalStudent", "Ана"}};
            if (std::string(c.local_action) == "resolve") local["student"] = "Местен";
            decisions.push_back(local);
        }
        const Json out = return_decision_queue::apply(row, decisions);
        const std::string applies = c.applies;
        if (applies == "none") {
            // With no decision on either side the row must come back untouched, without added
            // members such as `rejected` or `originalStudent`.
            EXPECT_EQ(out, row);
            continue;
        }
        const std::string action = applies == "local" ? c.local_action : c.remote_action;
        EXPECT_EQ(out["rejected"], action == "reject") << c.local_status << "/" << c.remote_action;
        if (action == "resolve")
            EXPECT_EQ(out["student"], applies == "local" ? "Местен" : "Отдалечен") << c.local_status;
        else
            EXPECT_EQ(out["student"], "Ана");
        EXPECT_EQ(out["originalStudent"], "Ана");
    }
}

// The same precedence as in the table, but reached through the store and the snapshot, as callers
// of `request` see it.
TEST(ReturnDecisions, ASharedRejectionInTheSnapshotWinsOverAPendingResolution) {
    Decisions d;
    d.save({});
    d.share({{"action", "reject"}, {"note", "дубликат"}, {"operator", "Google"}, {"createdAt", "2026-03-04"}});
    EXPECT_TRUE(d.row()["rejected"]);
    EXPECT_EQ(d.row()["decision"]["operator"], "Google");
}

TEST(ReturnDecisions, BindingRefusals) {
    struct Case {
        const char* name;
        Json sale_ids;
        std::string message;
    };
    // The order of the checks shows in "two pupils": both purchases together do cover the request,
    // yet the mixed pupils are refused. "s-ivan" alone lacks Tuesday's snack, which gives the
    // coverage refusal.
    const std::vector<Case> cases = {
        {"not a list", "s-ana", "Избери конкретни покупки."},
        {"repeated", Json::array({"s-ana", "s-ana"}), "Избери конкретни покупки."},
        {"blank id", Json::array({""}), "Избери конкретни покупки."},
        {"not a candidate", Json::array({"s-none"}), "Покупката е променена или отменена. Обнови данните."},
        {"two pupils", Json::array({"s-ana", "s-ivan"}), "Покупките трябва да бъдат за един ученик."},
        {"not every coupon", Json::array({"s-ivan"}), "Покупките не покриват всички купони."},
    };
    for (const Case& c : cases) {
        Decisions d;
        EXPECT_EQ(refusal([&] { rd::validate_binding(d.store, "google:g-req", c.sale_ids); }), c.message) << c.name;
    }
    Decisions d;
    const Json first = rd::validate_binding(d.store, "google:g-req", Json::array({"s-ana"}));
    EXPECT_EQ(first["studentId"], "p-ana");
    EXPECT_EQ(first["className"], "1А");
}

TEST(ReturnDecisions, PurchaseCandidatesAndTheBoundPreview) {
    Decisions d;
    const Json purchases = rd::purchase_candidates(d.store, "google:g-req")["purchases"];
    ASSERT_EQ(purchases.size(), 2u);
    // Picks Ana's entry by its id, so the assertions below don't depend on the order of the two
    // purchases.
    const Json& ana = purchases[0]["saleId"] == "s-ana" ? purchases[0] : purchases[1];
    EXPECT_EQ(ana["studentId"], "p-ana");
    EXPECT_EQ(ana["total"], 5.6);
    EXPECT_EQ(ana["coupons"].size(), 2u);

    // With purchases named, the pupil may be left blank, since the purchases already belong to
    // one.
    d.save({{"saleIds", Json::array({"s-ana"})}, {"studentId", ""}});
    FakeGateway gateway;
    return_decision_queue::drain(d.store, gateway.submit());
    EXPECT_EQ(gateway.sent[0].second["saleIds"], Json::array({"s-ana"}));
    const Json plan = refund_plans::preview(d.store, "google:g-req", d.env);
    // The whole purchase is refunded: a total of 5.6 becomes 560 cents, and both coupons must come
    // from the bound sale.
    EXPECT_EQ(plan["cents"], 560);
    for (const Json& coupon : plan["coupons"]) EXPECT_EQ(coupon["saleId"], "s-ana");
}

// Only the weeks that can hold a wanted coupon are read; the answer keeps the ledger's
// newest-first order across them.
TEST(ReturnDecisions, PurchaseCandidatesOfTheWantedWeeksOnly) {
    Decisions d;
    d.share({});
    Json row = d.google_request("g-two", "Петък – 06.03.2026 → Обяд | Понеделник – 09.03.2026 → Специално меню");
    d.snapshot(Json::array({row}), Json::array(), Json{{"decisionsVersion", 1}});
    // id, week, day holding the lunch, lunch
    const std::vector<std::tuple<const char*, const char*, int, const char*>> sales = {
        {"s-next", "2026-03-09", 0, "Кюфте"},     // next Monday's special lunch
        {"s-before", "2026-02-23", 4, "Обяд"},   // a Friday a week too early
        {"s-later", "2026-03-16", 0, "Пържола"},  // a Monday a week too late
        {"s-fri", "2026-03-02", 4, "Обяд"},      // the Friday four days after its Monday
    };
    for (const auto& [id, week, day, lunch] : sales) {
        SaleSpec s;
        s.id = id;
        s.days[day] = {lunch, false};
        Json body = d.sale(s);
        // The week is stored in the column and in the body, and both are moved. Updating just the
        // column would let the week filter and the coupon dates disagree.
        body["week"] = week;
        d.store.db.run("UPDATE sales SET week = ?, body = ? WHERE id = ?", week, json::storage(body), id);
    }
    const Json purchases = rd::purchase_candidates(d.store, "google:g-two")["purchases"];
    std::vector<std::string> ids;
    for (const Json& p : purchases) ids.push_back(p["saleId"]);
    // "s-fri" was inserted last and so comes first, although its week is the earlier one. "s-next"
    // matches because a lunch named "Кюфте" answers to the special menu coupon.
    EXPECT_EQ(ids, (std::vector<std::string>{"s-fri", "s-next"}));
}

TEST(ReturnDecisions, DeliveryOutcomesAndTheRefundThatWaits) {
    // Without the gateway's support nothing is sent.
    {
        Decisions d;
        d.save({});
        // Shares the request again with empty extras, which removes `decisionsVersion` from the
        // snapshot.
        d.share({}, Json::object());
        FakeGateway gateway;
        return_decision_queue::drain(d.store, gateway.submit());
        EXPECT_TRUE(gateway.sent.empty());
    }
    struct Case {
        const char* reply;
        const char* status;
        const char* error;
    };
    // A lost connection leaves the outcome unknown, so the decision stays pending with no error. A
    // conflict receipt and any other failure both end in "conflict", with their message stored for
    // the user.
    const std::vector<Case> cases = {
        {"pending", "pending", ""},
        {"lost", "pending", ""},
        {"conflict", "conflict", "Заявлението е променено в Google."},
        {"refused", "conflict", "Невалиден отговор."},
    };
    for (const Case& c : cases) {
        Decisions d;
        d.save({});
        FakeGateway gateway;
        gateway.script = {c.reply};
        return_decision_queue::drain(d.store, gateway.submit());
        EXPECT_EQ(d.decision()["syncStatus"], c.status) << c.reply;
        EXPECT_EQ(d.decision()["error"], c.error) << c.reply;
    }
    // A decision in conflict stops the preview; the refund is not sent while it waits.
    Decisions d;
    d.save({});
    FakeGateway gateway;
    gateway.script = {"conflict"};
    return_decision_queue::drain(d.store, gateway.submit());
    EXPECT_EQ(refusal([&] { refund_plans::preview(d.store, "google:g-req", d.env); }),
              "Решението е в конфликт с Google. Прегледай го преди обработване.");
    Json record = {{"requestId", "google:g-req"}, {"syncStatus", "pending"}, {"plan", {{"requestId", "g-req"}}}};
    refund_queue::save(d.store, record);
    // Drops the decision's own submission, so the emptiness check below speaks about the refund
    // alone.
    gateway.sent.clear();
    refund_processing::drain(d.store, gateway.submit());
    EXPECT_TRUE(gateway.sent.empty());
}

// Walks one operation through failure, re-check and dismissal. Both a delivery error and a
// conflict receipt show as "conflict", but just the receipt is a confirmed refusal and allows
// dismissal.
TEST(ReturnDecisions, RecheckAndDismissal) {
    const std::string no_refusal = "Няма потвърден отказ от Google. Първо свери същото решение.";
    // A delivery error is no refusal by Google: only a re-check applies.
    Decisions d;
    d.save({});
    const std::string op = d.decision()["operationId"];
    // A re-check needs a decision in conflict; this one is still pending.
    EXPECT_EQ(refusal([&] { return_decision_queue::recheck(d.store, op); }), "Няма конфликтно решение за сверяване.");
    FakeGateway gateway;
    gateway.script = {"refused"};
    return_decision_queue::drain(d.store, gateway.submit());
    const std::string before = d.contents();
    EXPECT_EQ(refusal([&] { return_decision_queue::dismiss_rejected(d.store, op); }), no_refusal);
    EXPECT_EQ(d.contents(), before);
    EXPECT_EQ(return_decision_queue::device_operations(d.store)[0]["canDismiss"], false);

    return_decision_queue::recheck(d.store, op);
    EXPECT_EQ(d.decision()["syncStatus"], "pending");
    EXPECT_EQ(d.decision()["error"], "Резултатът се проверява");
    gateway.script = {"conflict"};
    return_decision_queue::drain(d.store, gateway.submit());
    // The re-check sends the same operation id again, so the gateway is asked about the same
    // decision and not given a second one.
    EXPECT_EQ(gateway.sent.back().first, op);
    const Json item = return_decision_queue::device_operations(d.store)[0];
    EXPECT_EQ(item["saleId"], "decision:" + op);
    EXPECT_EQ(item["label"], "Решение по заявление · Нужен е преглед");
    EXPECT_EQ(item["canDismiss"], true);

    return_decision_queue::dismiss_rejected(d.store, op);
    // This decision replaced nothing, so after the dismissal the request has none at all. The
    // event count shows that the removal itself is recorded.
    EXPECT_FALSE(return_decision_queue::stored(d.store, "google:g-req"));
    EXPECT_EQ(d.count("SELECT count(*) FROM events WHERE kind = 'rejected-return-decision-dismissed'"), 1);
    EXPECT_TRUE(return_decision_queue::device_operations(d.store).empty());
}

TEST(ReturnDecisions, DismissalPutsThePreviousDecisionBack) {
    Decisions d;
    d.save({});
    FakeGateway gateway;
    return_decision_queue::drain(d.store, gateway.submit());
    const Json first = d.decision();
    d.save({{"action", "reject"}, {"note", "не е наш ученик"}});
    gateway.script = {"conflict"};
    return_decision_queue::drain(d.store, gateway.submit());
    return_decision_queue::dismiss_rejected(d.store, d.decision()["operationId"]);
    // Compares the whole object: the earlier decision returns with its id, status and note as they
    // were before the rejection.
    EXPECT_EQ(d.decision(), first);
}

TEST(ReturnDecisions, PupilsAreOfferedByClassThenLikenessOfTheName) {
    // The score is twice the matched characters over the combined length: "bcd" matches, so 2 * 3
    // / 8 = 0.75. Two empty texts count as equal and give 1.
    EXPECT_DOUBLE_EQ(rd::similarity("abcd", "bcde"), 0.75);
    EXPECT_DOUBLE_EQ(rd::similarity("", ""), 1.0);
    EXPECT_DOUBLE_EQ(rd::similarity("ана", "боб"), 0.0);
    // Longest block first, then both of its sides: "ab" + "d" of "abxd" / "abd".
    EXPECT_DOUBLE_EQ(rd::similarity("abxd", "abd"), 6.0 / 7.0);

    Decisions d;
    d.store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p-ana2', 'Анна Колева', 2, 'Б')");
    // This pupil has Ana's exact name and class, yet is absent from the expected order because the
    // id is listed in `ad_hoc`.
    d.store.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p-tmp', 'Ана Колева', 1, 'А')");
    d.store.db.run("INSERT INTO ad_hoc(id) VALUES ('p-tmp')");
    std::vector<std::string> order;
    const Json offered = rd::candidates(d.store, "google:g-req");
    for (const Json& pupil : offered["students"]) order.push_back(pupil["id"]);
    // Class outranks likeness: Ivan of 1А comes before "Анна Колева" of 2Б, whose name is much
    // closer. Within 2Б the closer name comes before Боби.
    EXPECT_EQ(order, (std::vector<std::string>{"p-ana", "p-ivan", "p-ana2", "p-bob"}));
    EXPECT_EQ(refusal([&] { rd::candidates(d.store, "google:none"); }), "Заявлението не е намерено.");
}

// A decision that has not settled blocks a restore; one still to be sent keeps the
// poller awake.
TEST(ReturnDecisions, OpenDecisionsBlockARestoreAndKeepTheSyncAwake) {
    struct Case {
        const char* status;
        bool blocks;
        bool pending;
    };
    for (const Case& c : std::vector<Case>{{"local", false, false},
                                           {"synced", false, false},
                                           {"pending", true, true},
                                           {"conflict", true, false}}) {
        Decisions d;
        EXPECT_FALSE(refund_queues::open_decisions_blocker().holds(d.store));
        // Writes the bare status straight into the queue, skipping `save`, so each status can be
        // set without a gateway. A conflict blocks a restore but is not pending: it waits for a
        // person, not for the next sending.
        return_decision_queue::put(d.store, Json{{"requestId", "google:g-req"}, {"syncStatus", c.status}});
        EXPECT_EQ(refund_queues::open_decisions_blocker().holds(d.store), c.blocks) << c.status;
        EXPECT_EQ(refund_queues::decisions_pending().holds(d.store), c.pending) << c.status;
    }
}

}  // namespace
}  // namespace mealtix
